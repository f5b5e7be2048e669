#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/RunThread.h"
#include "burst/Run.h"
#include "burst/Source.h"
#include "common/Prompt.h"
#include "common/Result.h"

namespace tessaro::app {

inline constexpr const char* kPreviewTitle = "Preview";
inline constexpr const char* kTestMessageTitle = "Send Test Message";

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
    // The HTML part of the template the body came from, while the body is
    // still that template's; empty otherwise.
    virtual std::string htmlBody() { return {}; }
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
    // A run starts working (true) on its thread, or has ended (false): the
    // window holds its commands while it works and gives them back after.
    virtual void setRunning(bool running) = 0;
    // How far the run is.
    virtual void setProgress(const burst::RunProgress& progress) = 0;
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

// The check box of each mail failure box.
inline constexpr const char* kSilenceMailErrors = "Do not show further mail errors in this run";

// The last button of the resume question, which Esc and closing it press.
inline constexpr const char* kCancel = "Cancel";

// The folder of the working folder where a run set to review writes its
// messages instead of sending them.
std::filesystem::path reviewOutbox(const std::filesystem::path& workingFolder);

// The window's side of a processing run: it holds the open document, turns
// the window's controls into a run's request, works the run on a thread of
// its own, shows the run's messages in boxes and its captions in the status
// line, and asks the closing question. Everything here is called on the
// user-interface thread; the run's reports reach it there.
class RunPresenter : public burst::RunObserver {
  public:
    using RunEnded = std::function<void(AfterRun)>;

    RunPresenter(RunSetup setup, RunView& view, Prompt& prompt);

    // The window's load routine's part: re-reads the mail client code and
    // closes the document.
    void load();
    // Hears, on the user-interface thread, the opened document's file name
    // or why it was refused, and AfterRun::Exit when the window was closed
    // while it opened (the document is then not kept), else AfterRun::Stay.
    using DocumentOpened = std::function<void(const Result<std::string>&, AfterRun)>;
    // Opens a document as the input, on the run's thread: the window holds
    // its commands, and the status line and progress show its pages being
    // read, until opened hears how it went. A refused document leaves the
    // one open before in place. False, and nothing done, while a run works.
    bool openDocument(const std::filesystem::path& path, DocumentOpened opened);
    void closeDocument();
    bool documentOpen() const { return m_document != nullptr; }
    // The full path of the open document; empty when none is open.
    std::filesystem::path documentPath() const {
        return m_document ? m_document->path() : std::filesystem::path();
    }

    // The "Process PDF" command: an automatic run, or the manual mode's run
    // of the chosen address, ending with the closing question. The request is
    // read from the window now; the run then works on its thread, and ended
    // hears what the window does next once the question is answered. False,
    // and nothing done, while a run works.
    bool FindBtn_Click(RunEnded ended);
    // The print command: gathers the pages tagged "print" into print.pdf,
    // whatever the mode; otherwise as FindBtn_Click.
    bool printpdf_Click(RunEnded ended);
    // "Send Reviewed Messages": sends the reviewed messages of the working
    // folder's outbox through the mail channel, on the run's thread, and
    // ends with a box with what it did; ended hears AfterRun::Stay (Exit
    // when the window closed meanwhile). False, and nothing done, while a
    // run works.
    bool mnuSendReviewed_Click(RunEnded ended);
    // "Preview": the message the chosen recipient (the manual mode's address,
    // else the document's first) would be sent, in a box; nothing is saved
    // or sent.
    void mnuPreview_Click();
    // "Send Test Message": asks for an address (the sender's at first) and
    // sends that recipient's message there alone, as a test that counts for
    // no recipient; otherwise as FindBtn_Click.
    bool mnuTestMessage_Click(RunEnded ended);
    bool running() const { return m_thread.running(); }
    // Stop: the run ends after the value in progress and its closing question
    // follows. When the window is closing, no question is asked and the run
    // ends with AfterRun::Exit.
    void requestStop(bool closing = false);
    // "Review before sending": the run's messages go to the working folder's
    // outbox instead of being sent.
    void setReviewBeforeSending(bool review) { m_review = review; }
    bool reviewBeforeSending() const { return m_review; }
    // The manual-mode address list of the open document.
    std::vector<std::string> Build_dropdown();

    const std::string& mailClientCode() const { return m_mailClientCode; }
    const burst::RunReport& lastRun() const { return m_report; }
    const RunSetup& setup() const { return m_setup; }

    void show(const burst::RunMessage& message) override;
    void status(const std::string& caption) override;
    void documentName(const std::string& name) override;
    void valueStarted(const std::string& value) override;
    void progress(const burst::RunProgress& progress) override;
    void mailBusy(bool busy) override;
    // Earlier runs sent the document to some of its recipients, or may
    // have: one box with "Send the rest", "Send everyone again" and Cancel,
    // and, when some are in doubt, the check box that sends those again too.
    burst::ResumeDecision ask(const burst::RunQuestion& question) override;

  private:
    enum class Focus { None, Subject, AddressList };

    bool run(burst::RunMode mode, RunEnded ended, std::optional<std::string> testTo = std::nullopt);
    // The request of a run read from the window and the settings now; none,
    // with its box shown, when a setting stops it.
    std::optional<burst::RunRequest> readRequest(burst::RunMode mode);
    void runEnded(burst::RunReport report, const RunEnded& ended);
    void sendEnded(burst::RunReport report, const std::filesystem::path& outbox,
                   const RunEnded& ended);
    void startWork(RunThread::Work work, std::function<void(burst::RunReport)> finished);
    // The value about to be built and mailed goes into InputText.
    void BurstAddress(const std::string& value);

    RunSetup m_setup;
    RunView& m_view;
    Prompt& m_prompt;
    std::shared_ptr<burst::SourceDocument> m_document;
    std::string m_mailClientCode;
    burst::RunReport m_report;
    bool m_review = false;
    bool m_closing = false;
    bool m_mailErrorsSilenced = false;
    // A focus request of the run's boxes, carried out once the window has
    // its controls back.
    Focus m_focus = Focus::None;
    // Last, so a run still working ends before the rest goes.
    RunThread m_thread{*this};
};

}  // namespace tessaro::app
