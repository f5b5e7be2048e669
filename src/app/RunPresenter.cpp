/*
 * Turns the main window's controls into work for a worker thread and turns the outcome into boxes,
 * focus moves and a verdict on what the window does next. A command refuses while work is under
 * way, gathers its input on the user-interface thread and passes startWork two callables: one for
 * the worker, one that runs back on the user-interface thread once the worker has been joined.
 * While a run works, its messages, captions and questions arrive through the observer overrides.
 * The flags for closing, silenced mail errors and focus link the stages: startWork clears them,
 * requestStop and show set them, and the ending handlers read them.
 */
#include "app/RunPresenter.h"

#include <utility>
#include <variant>

#include "burst/Preview.h"
#include "burst/Scan.h"
#include "common/AppInfo.h"
#include "common/Text.h"
#include "settings/Settings.h"

namespace tessaro::app {

// The view and the prompt are held by reference, so both must outlive the presenter, including the
// wait for a working run in its destruction.
RunPresenter::RunPresenter(RunSetup setup, RunView& view, Prompt& prompt)
    : m_setup(std::move(setup)), m_view(view), m_prompt(prompt) {}

void RunPresenter::load() {
    m_mailClientCode = settings::readIni(m_setup.environment.workingFolder);
    m_document.reset();
}

bool RunPresenter::openDocument(const std::filesystem::path& path, DocumentOpened opened) {
    if (running()) {
        return false;
    }
    // Filled on the worker, read once it has ended.
    auto result = std::make_shared<std::optional<Result<std::shared_ptr<burst::SourceDocument>>>>();
    // The work must return a RunReport, which has no room for a document, so the outcome travels
    // through the shared result and the report stays empty. No lock is needed: RunThread joins the
    // worker before it calls the second callable.
    startWork(
        [path, threads = m_setup.threads, result](burst::RunObserver& observer) {
            result->emplace(burst::SourceDocument::open(path, threads, &observer));
            return burst::RunReport();
        },
        [this, result, opened = std::move(opened)](const burst::RunReport&) {
            m_view.setRunning(false);
            // The reading's caption is done with once the document is open
            // or refused.
            m_view.setStatus("");
            Result<std::shared_ptr<burst::SourceDocument>>& document = **result;
            // A refusal is reported before closing is looked at, so the caller gets the error even
            // when the window is going; m_closing then only picks Exit over Stay.
            if (!document) {
                opened(document.error(), m_closing ? AfterRun::Exit : AfterRun::Stay);
                return;
            }
            if (m_closing) {
                opened(document.value()->fileName(), AfterRun::Exit);
                return;
            }
            // The run and the address list work on the document just opened.
            m_document = std::move(document.value());
            // The name is read through m_document because the pointer inside the result has just
            // been moved away.
            opened(m_document->fileName(), AfterRun::Stay);
        });
    return true;
}

void RunPresenter::closeDocument() {
    // This gives up only the presenter's share of the document. A request built earlier was given
    // its own pointer in readRequest.
    m_document.reset();
}

// Both the run that writes messages for review and the command that sends them get their folder
// here, so the two must keep agreeing. A working folder of /data/work gives /data/work/outbox.
std::filesystem::path reviewOutbox(const std::filesystem::path& workingFolder) {
    return workingFolder / "outbox";
}

// Takes a snapshot of the controls and settings on the user-interface thread, so the worker has no
// need to touch the window. An empty return means the user has already seen the reason in a box,
// and callers add none of their own.
std::optional<burst::RunRequest> RunPresenter::readRequest(burst::RunMode mode) {
    // A mistyped setting stops the run before it starts.
    Result<settings::FollowOnPages> followOn =
        settings::readFollowOnPages(m_setup.environment.workingFolder);
    if (!followOn) {
        m_prompt.message(followOn.error().message, appTitle());
        return std::nullopt;
    }
    burst::RunRequest request;
    request.document = m_document;
    request.followOnPages = *followOn;
    request.subject = m_view.subject();
    request.body = m_view.body();
    request.html = m_view.htmlBody();
    request.noHeader = m_view.noHeader();
    request.mode = mode;
    // In the other modes the address keeps its default, whatever the window's list shows.
    if (mode == burst::RunMode::OneAddress) {
        request.address = m_view.chosenAddress();
    }
    // Read now, so a mail or message setup saved since the last run applies
    // to this one.
    request.mail = mail::MailConfig::read(m_setup.environment.workingFolder);
    request.message = burst::MessageSetup::read(m_setup.environment.workingFolder);
    // A print run skips the protection settings, so an error in them cannot stop it.
    if (mode != burst::RunMode::Print) {
        Result<std::optional<burst::Protection>> protect =
            burst::readProtection(m_setup.environment.workingFolder, request.message);
        if (!protect) {
            m_prompt.message(protect.error().message, appTitle());
            return std::nullopt;
        }
        request.protect = std::move(protect.value());
    }
    // Review takes precedence over the outbox given at setup: with both set, messages go to the
    // working folder's outbox. With neither, the field is empty.
    request.outbox =
        m_review ? std::optional(reviewOutbox(m_setup.environment.workingFolder)) : m_setup.outbox;
    return request;
}

// False means only that other work is under way, and ended is then not called. A setting that
// stops the run still returns true, with ended called with Stay before this returns, so callers
// must be ready to hear it during the call.
bool RunPresenter::run(burst::RunMode mode, RunEnded ended, std::optional<std::string> testTo) {
    if (running()) {
        return false;
    }
    std::optional<burst::RunRequest> request = readRequest(mode);
    if (!request) {
        ended(AfterRun::Stay);
        return true;
    }
    request->testTo = std::move(testTo);
    // The request and the environment are owned by the callable, so later changes in the window do
    // not reach a run already started.
    startWork(
        [request = std::move(*request),
         environment = m_setup.environment](burst::RunObserver& observer) {
            return burst::runBurst(request, observer, environment);
        },
        [this, ended = std::move(ended)](burst::RunReport report) {
            runEnded(std::move(report), ended);
        });
    return true;
}

void RunPresenter::mnuPreview_Click() {
    if (!m_document || running()) {
        return;
    }
    // Manual mode with an empty address falls back to the automatic request here, whereas
    // FindBtn_Click asks for OneAddress whenever manual mode is on.
    const bool chosen = m_view.manualMode() && !m_view.chosenAddress().empty();
    std::optional<burst::RunRequest> request =
        readRequest(chosen ? burst::RunMode::OneAddress : burst::RunMode::Automatic);
    if (!request) {
        return;
    }
    Result<std::vector<burst::MessagePreview>> previews =
        burst::previewMessages(*request, m_setup.environment);
    if (!previews) {
        m_prompt.message(previews.error().message, appTitle());
    } else if (!previews->empty()) {
        // Only the first preview is shown, however many come back; an empty list shows no box.
        m_prompt.message(burst::previewText(previews->front()), kPreviewTitle);
    }
}

bool RunPresenter::mnuTestMessage_Click(RunEnded ended) {
    if (!m_document || running()) {
        return false;
    }
    const mail::MailConfig mail = mail::MailConfig::read(m_setup.environment.workingFolder);
    // Without SMTP settings the question starts with an empty address.
    const std::string from = mail.smtp ? mail.smtp->from : std::string();
    std::optional<std::string> address = m_prompt.askText(
        "Send the first recipient's message (in manual mode, the chosen one's) to this address "
        "alone, as a test:",
        kTestMessageTitle, from);
    // A cancelled box and an answer of nothing but spaces both end here, returning false without
    // calling ended.
    if (!address || trimSpaces(*address).empty()) {
        return false;
    }
    const bool chosen = m_view.manualMode() && !m_view.chosenAddress().empty();
    return run(chosen ? burst::RunMode::OneAddress : burst::RunMode::Automatic, std::move(ended),
               trimSpaces(*address));
}

// Callers must have checked running() first: the flags are reset and the window is told before the
// thread is asked to start, and the result of that start is not looked at.
void RunPresenter::startWork(RunThread::Work work, std::function<void(burst::RunReport)> finished) {
    // These three belong to a single run. A closing flag left over from an earlier one would make
    // the next end with Exit and no question.
    m_closing = false;
    m_mailErrorsSilenced = false;
    m_focus = Focus::None;
    m_view.setRunning(true);
    m_thread.start(std::move(work), std::move(finished));
}

bool RunPresenter::mnuSendReviewed_Click(RunEnded ended) {
    if (running()) {
        return false;
    }
    const std::filesystem::path& folder = m_setup.environment.workingFolder;
    const std::filesystem::path outbox = reviewOutbox(folder);
    // The folder and mail settings are copied into the callables at the click, so the worker reads
    // no member of the presenter. The ending needs the folder too, to name it when nothing was
    // waiting.
    startWork(
        [outbox, mail = mail::MailConfig::read(folder),
         environment = m_setup.environment](burst::RunObserver& observer) {
            return burst::sendReviewed(outbox, mail, observer, environment);
        },
        [this, outbox, ended = std::move(ended)](burst::RunReport report) {
            sendEnded(std::move(report), outbox, ended);
        });
    return true;
}

// Unlike runEnded this asks no question, so the answer is Stay unless the window is closing. The
// report is stored first, which keeps lastRun() current on both paths.
void RunPresenter::sendEnded(burst::RunReport report, const std::filesystem::path& outbox,
                             const RunEnded& ended) {
    m_report = std::move(report);
    m_view.setRunning(false);
    if (m_closing) {
        ended(AfterRun::Exit);
        return;
    }
    // A send that ended early has said why in its own box.
    if (!m_report.endedEarly()) {
        std::string text = m_report.values.empty()
                               ? "No reviewed messages are waiting in " + outbox.string() + "."
                               : "Reviewed messages: " + burst::summaryLine(m_report);
        for (const std::string& line : burst::unsentDetails(m_report)) {
            text += "\r" + line;
        }
        m_prompt.message(text, appTitle());
    }
    ended(AfterRun::Stay);
}

void RunPresenter::runEnded(burst::RunReport report, const RunEnded& ended) {
    m_report = std::move(report);
    // The controls must be given back before the focus calls below, since they are held while the
    // run works.
    m_view.setRunning(false);
    if (m_closing) {
        ended(AfterRun::Exit);
        return;
    }
    if (m_focus == Focus::Subject) {
        m_view.focusSubject();
    } else if (m_focus == Focus::AddressList) {
        m_view.focusAddressList();
    }
    // The print document's place, which no box names, stays in view while
    // the closing question waits.
    for (const burst::ValueOutcome& value : m_report.values) {
        if (value.saved() && value.value == burst::kPrintValue) {
            m_view.setStatus("The print document is " + value.file.string());
        }
    }
    if (!m_report.asksClosingQuestion()) {
        // A run that ended early has said why in its own box; when it found
        // no tag, the tags that are nearly right are likely why.
        std::string warnings;
        if (m_report.earlyEnd == burst::EarlyEnd::NoRoutingTags) {
            for (const std::string& line : burst::nearMissLines(m_report)) {
                // The separator goes in front of each line but the first, so lines A and B become
                // "A\rB" with no stray break at either end. The question and its details are built
                // the same way.
                warnings += (warnings.empty() ? "" : "\r") + line;
            }
        }
        if (!warnings.empty()) {
            m_prompt.message(warnings, appTitle());
        }
        ended(AfterRun::Stay);
        return;
    }
    // The counts, the pages that went to nobody, then the question; the
    // near-miss warnings lead the details.
    std::string question = burst::summaryLine(m_report);
    if (const std::string untagged = burst::untaggedPagesLine(m_report); !untagged.empty()) {
        question += (question.empty() ? "" : "\r") + untagged;
    }
    // A stopped run has not completed: it says what it did before the stop.
    const std::string closing = m_report.end == burst::RunEnd::Stopped
                                    ? burst::stoppedLine(m_report) + ".\rWould you like to Exit?"
                                    : std::string(burst::kClosingQuestion);
    // The summary and the untagged line may each be empty. If both are, the box holds the closing
    // sentence alone.
    question += (question.empty() ? "" : "\r") + closing;
    std::string details;
    for (const std::string& line : burst::documentWarningLines(m_report)) {
        details += (details.empty() ? "" : "\r") + line;
    }
    for (const std::string& line : burst::nearMissLines(m_report)) {
        details += (details.empty() ? "" : "\r") + line;
    }
    for (const std::string& line : burst::unsentDetails(m_report)) {
        details += (details.empty() ? "" : "\r") + line;
    }
    // Any answer other than Yes resets the window.
    ended(m_prompt.questionWithDetails(question, appTitle(), details) == Answer::Yes
              ? AfterRun::Exit
              : AfterRun::Reset);
}

void RunPresenter::requestStop(bool closing) {
    // Closing sticks: requestStop(true) followed by requestStop(false) leaves it true, and only
    // the next startWork clears it.
    m_closing = m_closing || closing;
    m_thread.requestStop();
}

bool RunPresenter::FindBtn_Click(RunEnded ended) {
    return run(m_view.manualMode() ? burst::RunMode::OneAddress : burst::RunMode::Automatic,
               std::move(ended));
}

bool RunPresenter::printpdf_Click(RunEnded ended) {
    // run() makes this check too, but only after the two writes below, which would overwrite the
    // fields of the run in progress.
    if (running()) {
        return false;
    }
    m_view.setCurrentValue(std::string(burst::kPrintValue));
    // Must come before run(), because readRequest takes the request's subject from this same
    // control.
    m_view.setSubject("Processing for Printing");
    return run(burst::RunMode::Print, std::move(ended));
}

std::vector<std::string> RunPresenter::Build_dropdown() {
    if (!m_document) {
        return {};
    }
    return burst::addressList(*m_document);
}

// The worker waits until this returns, so an open box holds up the run. Returning at once while
// closing lets it go on to its stop.
void RunPresenter::show(const burst::RunMessage& message) {
    // The window is closing: what the run still meets goes only into its
    // report.
    if (m_closing) {
        return;
    }
    const bool mailFailure = std::holds_alternative<burst::message::MailCannotSend>(message) ||
                             std::holds_alternative<burst::message::MailError>(message);
    if (mailFailure) {
        // Once silenced, the failures go only into the run's report.
        if (!m_mailErrorsSilenced) {
            // The tick lasts for the rest of the run, until startWork clears it.
            m_mailErrorsSilenced = m_prompt.messageWithCheckBox(burst::messageText(message),
                                                                appTitle(), kSilenceMailErrors);
        }
        return;
    }
    m_prompt.message(burst::messageText(message), appTitle());
    // The controls are held while the run works; the focus moves once the
    // window has them back.
    if (std::holds_alternative<burst::message::NoSubject>(message)) {
        // Only noted here; runEnded moves the focus. If several messages ask for it, the last one
        // wins.
        m_focus = Focus::Subject;
    } else if (std::holds_alternative<burst::message::NoAddressChosen>(message)) {
        m_focus = Focus::AddressList;
    }
}

void RunPresenter::status(const std::string& caption) {
    m_view.setStatus(caption);
}

void RunPresenter::documentName(const std::string& name) {
    m_view.setDocumentName(name);
}

void RunPresenter::valueStarted(const std::string& value) {
    BurstAddress(value);
}

void RunPresenter::BurstAddress(const std::string& value) {
    m_view.setCurrentValue(value);
}

void RunPresenter::progress(const burst::RunProgress& progress) {
    m_view.setProgress(progress);
}

void RunPresenter::mailBusy(bool busy) {
    m_prompt.setBusy(busy);
}

burst::ResumeDecision RunPresenter::ask(const burst::RunQuestion& question) {
    // Cancel is last, so Esc and closing the box send nothing; only a
    // button pressed on purpose sends anyone a second copy.
    const std::vector<std::string> buttons = {burst::kSendTheRest, burst::kSendEveryoneAgain,
                                              kCancel};
    bool ticked = false;
    const int chosen = m_prompt.choose(burst::questionText(question), appTitle(), buttons, 0,
                                       question.inDoubt > 0 ? burst::kResendInDoubt : "", &ticked);
    // The cases are positions in the buttons list above, so reordering that list means changing
    // them too. Position 2, Cancel, and any other value take the default, where the tick is
    // dropped.
    switch (chosen) {
        case 0:
            return {burst::ResumeAnswer::Resume, ticked};
        case 1:
            return {burst::ResumeAnswer::All, ticked};
        default:
            return burst::ResumeAnswer::Cancel;
    }
}

}  // namespace tessaro::app
