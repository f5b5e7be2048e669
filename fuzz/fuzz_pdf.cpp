#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "FuzzFile.h"
#include "burst/Host.h"
#include "burst/Session.h"
#include "pdf/Engine.h"

namespace {

namespace fs = std::filesystem;
using tessaro::Answer;

// A cover of one page, written by hand so the target needs no generator.
constexpr const char kCover[] =
    "%PDF-1.4\n"
    "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\n"
    "trailer << /Root 1 0 R >>\n"
    "%%EOF\n";

// The most routing values for which a whole run is made: each costs a save.
constexpr size_t kMaxRunValues = 8;

[[noreturn]] void violated() {
    __builtin_trap();
}

void require(bool condition) {
    if (!condition) {
        violated();
    }
}

bool holdsSpaceOrCr(const std::string& value) {
    return value.find(' ') != std::string::npos || value.find('\r') != std::string::npos;
}

// A working folder for the whole fuzzing process: the cover and a settings
// file whose empty mail client code sends nothing.
const fs::path& workingFolder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "tessaro-fuzz-pdf-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        fs::path made(pattern);
        if (std::FILE* f = std::fopen((made / "header.pdf").c_str(), "wb")) {
            std::fwrite(kCover, 1, sizeof kCover - 1, f);
            std::fclose(f);
        }
        if (std::FILE* f = std::fopen((made / "tso.ini").c_str(), "wb")) {
            std::fputs("[MailClient]\r\nMail=\r\n", f);
            std::fclose(f);
        }
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(workingFolder(), ec);
        });
        return made;
    }();
    return folder;
}

// Answers every box without a screen; No to the closing question.
class QuietHost : public tessaro::burst::Host {
  public:
    void message(const std::string&, const std::string&) override {}
    Answer question(const std::string&, const std::string&) override { return Answer::No; }
    void setBusy(bool) override {}
    std::string subject() override { return "Statement"; }
    void setSubject(const std::string&) override {}
    std::string body() override { return "Body"; }
    bool noHeader() override { return true; }
    bool manualMode() override { return false; }
    std::string chosenAddress() override { return {}; }
    std::string currentValue() override { return m_value; }
    void setCurrentValue(const std::string& text) override { m_value = text; }
    void setStatus(const std::string&) override {}
    void setDocumentName(const std::string&) override {}
    void focusSubject() override {}
    void focusAddressList() override {}

  private:
    std::string m_value;
};

// Every file the run saved opens again and holds at least the pages of its
// value (the cover's only page is removed).
void checkSaved(tessaro::burst::Session& session) {
    for (const fs::path& saved : session.lastRun().savedFiles) {
        require(saved.parent_path() == workingFolder());
        auto document = session.engine().CreateDocument();
        require(document->Open(saved));
        require(document->GetNumPages() >= 1);
        document->Close();
        std::error_code ec;
        fs::remove(saved, ec);
    }
}

}  // namespace

// Opens arbitrary bytes as the run's document, reads every word, works out the
// routing values and the manual list, and for a document with a few values
// makes the whole run into the working folder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessaro::fuzz::InputFile file(data, size, ".pdf");
    tessaro::burst::SessionOptions options;
    options.workingFolder = workingFolder();
    options.logFolder = workingFolder();
    options.threads = 2;
    tessaro::burst::Session session(options);
    if (!session.openDocument(file.path())) {
        session.unload();
        return 0;
    }
    const std::vector<std::string> values = session.routingValues();
    require(std::set<std::string>(values.begin(), values.end()).size() == values.size());
    for (const std::string& value : values) {
        require(!holdsSpaceOrCr(value));
    }
    const std::vector<std::string> list = session.Build_dropdown();
    require(std::set<std::string>(list.begin(), list.end()).size() == list.size());
    for (const std::string& entry : list) {
        require(!holdsSpaceOrCr(entry));
    }
    if (!values.empty() && values.size() <= kMaxRunValues) {
        QuietHost host;
        (void)session.FindBtn_Click(host);
        const tessaro::burst::RunReport& report = session.lastRun();
        require(report.savedFiles.size() <= values.size());
        checkSaved(session);
    }
    session.unload();
    return 0;
}
