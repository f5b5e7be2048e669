#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Child.h"
#include "support/TempDir.h"

namespace tessaro::reliability {

// A statement document: `recipients` routing values r000@example.org ...,
// `pagesEach` pages each, interleaved, plus one untagged page every tenth.
struct Statements {
    std::filesystem::path file;
    std::vector<std::string> values;          // in order of first appearance
    std::map<std::string, int> pagesOfValue;  // tagged pages per value
    int pages = 0;
    std::string untaggedLine;  // the log's line of the pages that go to nobody
};
Statements writeStatements(const std::filesystem::path& file, int recipients, int pagesEach,
                           const std::string& domain = "example.org");
// The same with pagesOf(r) pages for recipient r, dealt out round-robin.
Statements writeStatements(const std::filesystem::path& file, int recipients,
                           const std::function<int(int)>& pagesOf,
                           const std::string& domain = "example.org");

// A fresh working folder (cover of two pages, settings file with a mail
// client code so the outbox takes every message), an outbox and a folder the
// run is started in (where its log goes).
class Workspace {
  public:
    Workspace();
    const std::filesystem::path& root() const { return m_temp.path(); }
    std::filesystem::path home() const { return m_temp / "home"; }
    std::filesystem::path outbox() const { return m_temp / "outbox"; }
    std::filesystem::path runFolder() const { return m_temp / "run"; }
    std::filesystem::path log() const;
    // Where a run puts the value's PDF and its message.
    std::filesystem::path outputOf(const std::string& value) const;
    std::filesystem::path messageOf(const std::string& value) const;
    const std::string& coverBytes() const { return m_cover; }
    const std::string& settingsBytes() const { return m_settings; }

    // The argument list of `tessaro-cli process` for the document.
    std::vector<std::string> processArgs(const std::filesystem::path& document) const;
    ChildCommand processSpec(const std::filesystem::path& document) const;

    // Mails through the SMTP server on 127.0.0.1:port instead of the outbox
    // (the settings file says so; the audit expects it).
    void useSmtp(int port);
    // The argument list of `tessaro-cli process` for the document over SMTP,
    // with `extra` arguments after it.
    ChildCommand smtpProcessSpec(const std::filesystem::path& document,
                                 const std::vector<std::string>& extra = {}) const;

    // Writes the cover and the settings file into the working folder (again,
    // after something was mounted over it).
    void writeHomeFiles() const;

    // Gives every folder of the workspace to the user (for a child run as
    // that user).
    void giveTo(uid_t uid, gid_t gid) const;

  private:
    testing::TempDir m_temp;
    std::string m_cover;
    std::string m_settings;
};

// The recipients of the messages an SMTP server saved in `spool` (one
// "RCPT TO:<...>" line per recipient at the head of each file), with how many
// messages each received.
std::map<std::string, int> receivedBySpool(const std::filesystem::path& spool);

// What a look at the workspace after a run found.
struct Audit {
    std::vector<std::string> problems;        // lost or corrupted: must stay empty
    std::set<std::string> completeValues;     // values whose PDF is there and whole
    std::set<std::string> mailedValues;       // values with an .eml in the outbox
    std::vector<std::string> temporaryFiles;  // clearly named temporary files left
    int logLines = 0;
};

// Checks what must hold whatever happened to the run: every PDF under its
// final name opens and has its value's page count, cover and settings are
// byte for byte as before, no .eml for a value without its whole PDF, the log
// is readable up to its last complete line, and nothing else was left.
Audit audit(const Workspace& space, const Statements& document);

// The page count of a PDF as QPDF reads it, or -1 when it does not open.
int pageCount(const std::filesystem::path& file);

std::string describe(const Audit& found);

}  // namespace tessaro::reliability
