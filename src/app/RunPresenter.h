#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "burst/Run.h"
#include "burst/Source.h"
#include "common/Prompt.h"
#include "common/Result.h"

namespace tessaro::app {

// The controls of the main window that a run's presenter reads when a run
// starts and writes while it works.
class RunView {
  public:
    virtual ~RunView() = default;
    // EmailText, the mail subject.
    virtual std::string subject() = 0;
    virtual void setSubject(const std::string& text) = 0;
    // emailbody, the mail body, its lines ending in CR LF.
    virtual std::string body() = 0;
    // nohdrcheck: "No Header" is ticked.
    virtual bool noHeader() = 0;
    // Email_check: the manual mode.
    virtual bool manualMode() = 0;
    // The text of emaillist, the address chosen in the manual mode.
    virtual std::string chosenAddress() = 0;
    // InputText, the routing value being processed.
    virtual void setCurrentValue(const std::string& text) = 0;
    // LabelInfo, the status line; shown at once.
    virtual void setStatus(const std::string& caption) = 0;
    // pdfName, the name of the document being processed.
    virtual void setDocumentName(const std::string& caption) = 0;
    virtual void focusSubject() = 0;
    virtual void focusAddressList() = 0;
};

// How the window sets up its runs.
struct RunSetup {
    burst::RunEnvironment environment;
    // Word-extraction workers when a document opens (0 = one per core).
    unsigned threads = 0;
    // When set, every message is written to this folder instead of being sent.
    std::optional<std::filesystem::path> outbox;
};

// What the window does after a run.
enum class AfterRun {
    Stay,   // the run ended early; the window stays as it is
    Exit,   // Yes to the closing question: end the program
    Reset,  // No to the closing question: reset the window
};

// The window's side of a processing run: it holds the open document, turns
// the window's controls into a run's request, shows the run's messages in
// boxes and its captions in the status line, and asks the closing question.
class RunPresenter : public burst::RunObserver {
  public:
    RunPresenter(RunSetup setup, RunView& view, Prompt& prompt);

    // The window's load routine's part: re-reads the mail client code and
    // closes the document.
    void load();
    // Opens a document as the input; the file name, or why it was refused.
    Result<std::string> openDocument(const std::filesystem::path& path);
    void closeDocument();
    bool documentOpen() const { return m_document != nullptr; }

    // The "Process PDF" command: an automatic run, or the manual mode's run
    // of the chosen address, ending with the closing question.
    AfterRun FindBtn_Click();
    // The print command: gathers the pages tagged "print" into print.pdf,
    // whatever the mode.
    AfterRun printpdf_Click();
    // The manual-mode address list of the open document.
    std::vector<std::string> Build_dropdown();

    const std::string& mailClientCode() const { return m_mailClientCode; }
    const burst::RunReport& lastRun() const { return m_report; }
    const RunSetup& setup() const { return m_setup; }

    void show(const burst::RunMessage& message) override;
    void status(const std::string& caption) override;
    void documentName(const std::string& name) override;
    void valueStarted(const std::string& value) override;
    void mailBusy(bool busy) override;

  private:
    AfterRun run(burst::RunMode mode);
    // The value about to be built and mailed goes into InputText.
    void BurstAddress(const std::string& value);

    RunSetup m_setup;
    RunView& m_view;
    Prompt& m_prompt;
    std::shared_ptr<burst::SourceDocument> m_document;
    std::string m_mailClientCode;
    burst::RunReport m_report;
};

}  // namespace tessaro::app
