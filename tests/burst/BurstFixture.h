#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "burst/Host.h"
#include "burst/Session.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::burst::testing {

using tessaro::testing::PageSpec;
using tessaro::testing::PdfOptions;
using tessaro::testing::TempDir;

// The time every test run reads from its clock.
inline const std::chrono::system_clock::time_point kRunTime =
    std::chrono::system_clock::from_time_t(1800000000);

// A host that answers questions from a queue (No when it runs dry) and
// records every box, question, caption, document name and focus request.
class RecordingHost : public Host {
  public:
    struct Box {
        std::string text;
        std::string title;
    };

    std::string subjectText = "Your statement";
    std::string bodyText = "Please find your statement attached.";
    bool noHeaderTicked = true;
    bool manual = false;
    std::string chosen;
    std::string current;
    std::deque<Answer> answers;

    std::vector<Box> boxes;
    std::vector<std::string> questions;
    std::vector<std::string> captions;
    std::vector<std::string> documentNames;
    std::vector<std::string> focus;
    // Called after each caption is recorded.
    std::function<void(const std::string&)> onStatus;

    void message(const std::string& text, const std::string& title) override;
    Answer question(const std::string& text, const std::string& title) override;
    void setBusy(bool) override {}
    std::string subject() override { return subjectText; }
    void setSubject(const std::string& text) override { subjectText = text; }
    std::string body() override { return bodyText; }
    bool noHeader() override { return noHeaderTicked; }
    bool manualMode() override { return manual; }
    std::string chosenAddress() override { return chosen; }
    std::string currentValue() override { return current; }
    void setCurrentValue(const std::string& text) override { current = text; }
    void setStatus(const std::string& caption) override;
    void setDocumentName(const std::string& caption) override { documentNames.push_back(caption); }
    void focusSubject() override { focus.push_back("subject"); }
    void focusAddressList() override { focus.push_back("addressList"); }

    std::vector<std::string> boxTexts() const;
};

// A temporary home per test: the working folder with a one-page cover and a
// settings file whose mail client code is empty (no mail), a log folder, and
// a place for input documents.
class BurstTest : public ::testing::Test {
  public:
    BurstTest();

    std::filesystem::path work() const { return m_root / "tessaro"; }
    std::filesystem::path logs() const { return m_root / "logs"; }
    std::filesystem::path input() const { return m_root / "input.pdf"; }
    SessionOptions options() const;

    void setMailClient(const std::string& code, const std::string& extra = "");
    void writeInput(const std::vector<PageSpec>& pages, const PdfOptions& pdfOptions = {});
    // A session over the working folder with the input opened.
    std::unique_ptr<Session> openSession(std::optional<std::filesystem::path> outbox = {});

    // An empty outbox folder, made anew.
    std::filesystem::path freshOutbox() const;
    // The file names in the outbox, sorted.
    std::vector<std::string> outboxFiles() const;

    std::vector<std::string> logLines() const;
    // The file names in the working folder other than the cover, the
    // settings file and the lock file, sorted.
    std::vector<std::string> outputs() const;

    TempDir m_temp;
    std::filesystem::path m_root;
};

// The text of each page of a PDF, read back through the engine: the words
// joined, without the trailing space.
std::vector<std::string> pageTexts(const std::filesystem::path& pdf);

// A page that carries the tag and value on its first line and a marker line.
PageSpec taggedPage(const std::string& value, const std::string& marker);

}  // namespace tessaro::burst::testing
