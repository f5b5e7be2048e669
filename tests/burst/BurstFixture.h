#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "burst/Run.h"
#include "burst/Scan.h"
#include "burst/Source.h"
#include "common/Prompt.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::burst::testing {

using tessaro::testing::PageSpec;
using tessaro::testing::PdfOptions;
using tessaro::testing::TempDir;

// The time every test run reads from its clock.
inline const std::chrono::system_clock::time_point kRunTime =
    std::chrono::system_clock::from_time_t(1800000000);

// A front end of runs that answers the closing question from a queue (No
// when it runs dry) and records every box, question, caption, document name
// and focus request. Its fields stand for the window's controls.
class RecordingHost : public RunObserver {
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
    // Stop is pressed once this many values have started (0: never).
    int stopAfter = 0;

    std::vector<Box> boxes;
    std::vector<std::string> questions;
    std::vector<std::string> captions;
    std::vector<std::string> activities;
    // Stop is pressed once an activity starts with this (empty: never).
    std::string stopAtActivity;
    std::vector<std::string> documentNames;
    std::vector<std::string> focus;
    std::vector<RunProgress> progressSeen;
    // Called after each caption is recorded.
    std::function<void(const std::string&)> onStatus;
    // The answer to a resume question, and the questions asked.
    ResumeDecision resumeAnswer = ResumeAnswer::Cancel;
    std::vector<RunQuestion> resumeQuestions;

    void show(const RunMessage& message) override;
    void status(const std::string& caption) override;
    void documentName(const std::string& name) override { documentNames.push_back(name); }
    void valueStarted(const std::string& value) override;
    void progress(const RunProgress& progress) override { progressSeen.push_back(progress); }
    void activity(const std::string& text) override {
        activities.push_back(text);
        if (!stopAtActivity.empty() && text.rfind(stopAtActivity, 0) == 0) {
            m_stopPressed = true;
        }
    }
    bool stopRequested() override {
        return m_stopPressed || (stopAfter > 0 && m_started >= stopAfter);
    }
    ResumeDecision ask(const RunQuestion& question) override {
        resumeQuestions.push_back(question);
        return resumeAnswer;
    }
    Answer question(const std::string& text);

    std::vector<std::string> boxTexts() const;

  private:
    int m_started = 0;
    bool m_stopPressed = false;
};

// The outcome of the value in the report; a failure when it has none.
const ValueOutcome& outcomeOf(const RunReport& report, const std::string& value);

// What the tests read of a run's report.
struct LastRun {
    bool endedEarly = false;
    int valuesProcessed = 0;
    int valuesFailed = 0;
    std::vector<std::filesystem::path> savedFiles;
    std::vector<std::string> processedValues;
    RunReport report;
};

// What the window does after a run.
enum class After { Stay, Exit, Reset };

struct TestOptions {
    RunEnvironment environment;
    std::optional<std::filesystem::path> outbox;
    unsigned threads = 2;
    bool strict = false;
};

// Plays the window's part around runs: holds the open document, builds each
// run's request from the host's fields and the settings file, and asks the
// closing question.
class TestSession {
  public:
    explicit TestSession(TestOptions options) : m_options(std::move(options)) {}

    Result<std::string> openDocument(const std::filesystem::path& path);
    void closeDocument() { m_document.reset(); }
    bool documentOpen() const { return m_document != nullptr; }
    std::string mailClientCode() const;

    // "Process PDF": automatic, or the chosen address in manual mode.
    After process(RecordingHost& host);
    // "Print PDF": the print document, whatever the mode.
    After print(RecordingHost& host);
    std::vector<std::string> addressList();
    std::vector<std::string> routingValues();
    // The page index a scan of the open document makes.
    PageIndex pageIndex();

    const LastRun& lastRun() const { return m_last; }
    const TestOptions& options() const { return m_options; }

  private:
    After run(RecordingHost& host, RunMode mode);

    TestOptions m_options;
    std::shared_ptr<SourceDocument> m_document;
    LastRun m_last;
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
    TestOptions options() const;

    void setMailClient(const std::string& code, const std::string& extra = "");
    void writeInput(const std::vector<PageSpec>& pages, const PdfOptions& pdfOptions = {});
    // A session over the working folder with the input opened.
    std::unique_ptr<TestSession> openSession(std::optional<std::filesystem::path> outbox = {});

    // An empty outbox folder, made anew.
    std::filesystem::path freshOutbox() const;
    // The file names in the outbox, sorted.
    std::vector<std::string> outboxFiles() const;

    std::vector<std::string> logLines() const;
    // The file names in the working folder other than the cover, the
    // settings file, the lock file and the delivery records, sorted.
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
