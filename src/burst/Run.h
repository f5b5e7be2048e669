#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burst/Fields.h"
#include "burst/RunMessages.h"
#include "burst/Scan.h"
#include "burst/Source.h"
#include "common/Result.h"
#include "common/Secret.h"
#include "mail/Channel.h"
#include "settings/Settings.h"

namespace tessaro::burst {

// What a run does with the document's routing values.
enum class RunMode {
    Automatic,   // every routing value, in order of first appearance
    OneAddress,  // the one address of the request (the manual mode)
    Print,       // only the pages tagged "print", gathered into print.pdf
};

// What a run of a document does when an earlier run of the same content
// was killed or left recipients unsent.
enum class ResumeChoice {
    Ask,     // the observer is asked
    Resume,  // only the values not sent before are sent
    All,     // every value is sent again
};

// How the recipients' files are encrypted, when they are (AES-256: see
// pdf::Encryption). The print document is never encrypted.
struct Protection {
    // The password that opens a value's file. An empty one (or none) leaves
    // the value without a file: it fails with its cause and is not mailed.
    // Called on the builder threads, for several values at once, so it must
    // be safe to call so.
    std::function<SecretString(const std::string& value)> password;
    // The owner password of every file; empty: each file gets a random one of
    // its own.
    SecretString owner;
    // [Protect] Password as written: with placeholders, each recipient's
    // letter fills it, and the letter's password (or its table row's) is
    // used instead of `password`.
    std::string passwordTemplate;
};

// The protection of the settings' [Protect] keys: none when it is off, else
// every file opened with the Password text as it stands.
inline std::optional<Protection> protectionOf(const settings::ProtectSettings& settings) {
    if (!settings.on) {
        return std::nullopt;
    }
    // A password with placeholders is each recipient's letter's to fill: as
    // written it opens nothing.
    const bool perRecipient = MessageText::parse(settings.passwordTemplate).hasPlaceholders();
    return Protection{
        [password = SecretString(perRecipient ? std::string() : settings.passwordTemplate)](
            const std::string&) { return password; },
        settings.owner, settings.passwordTemplate};
}

// The protection of a run in this working folder: on when [Protect]
// Password is set, or when the recipient table of `message` gives a password
// to some recipient (each file then opens with its own, and one without gets
// none); none when neither. An owner password that cannot be unprotected is
// an error naming the file and the key.
Result<std::optional<Protection>> readProtection(const std::filesystem::path& workingFolder,
                                                 const MessageSetup& message);

// All that a run reads, fixed at its start.
struct RunRequest {
    std::shared_ptr<SourceDocument> document;  // nullptr: no document is open
    std::string subject;
    std::string body;
    // The HTML part sent beside the body (multipart/alternative); empty: the
    // body alone.
    std::string html;
    bool noHeader = true;  // the cover's first page goes
    RunMode mode = RunMode::Automatic;
    std::string address;  // the value of a OneAddress run
    mail::MailConfig mail;
    // The fields, file name, copies and recipient table each message is made
    // with (MessageSetup::read), checked with the subject and body before
    // the run starts.
    MessageSetup message;
    // When set, each message is written to this folder instead of being sent.
    std::optional<std::filesystem::path> outbox;
    ResumeChoice resume = ResumeChoice::Ask;
    // A test send: the first recipient's message (or the one address's) goes
    // to this address only, without its copies, and counts for no one.
    std::optional<std::string> testTo;
    // A recipient whose earlier send is in doubt (it began and its outcome
    // was never recorded, or it may have been delivered) is sent again, with
    // the same Message-ID, instead of being listed.
    bool resendInDoubt = false;
    // When set, each recipient's file is encrypted with its own password.
    std::optional<Protection> protect;
    // Where a page without a routing tag goes ([Burst] FollowOnPages, read
    // with settings::readFollowOnPages): to nobody, or with the value of the
    // nearest tagged page before it.
    settings::FollowOnPages followOnPages = settings::FollowOnPages::Skip;
    // A page that would go to nobody (listed in RunReport::untaggedPages) or
    // a near-miss of a tag ends the run before any file is built or sent.
    bool strict = false;
};

// Where a run works; the same for every run of a front end.
struct RunEnvironment {
    std::filesystem::path workingFolder;
    // Where xrouteerrlog.txt is written: the process's current folder.
    std::filesystem::path logFolder = std::filesystem::current_path();
    std::function<std::chrono::system_clock::time_point()> clock = [] {
        return std::chrono::system_clock::now();
    };
    mail::ChannelEnvironment mail;
};

// What became of one routing value's message.
enum class MailState {
    NotMailed,   // see MailOutcome::why
    Sent,        // handed to the channel
    Written,     // written to the outbox, for a later send
    Failed,      // see MailOutcome::error
    NotSent,     // an earlier value's failure stopped the mailing; see MailOutcome::error
    SentBefore,  // an earlier run sent it; this run took that over
    InDoubt,     // an earlier send of it may have gone: not sent again; see MailOutcome::error
};

// Why a value was not mailed, when its state is NotMailed.
enum class NotMailed {
    NotSaved,       // its file was not saved
    NoPages,        // no page carries it
    PrintDocument,  // it is the print document
    NoChannel,      // no mail client is set: save only
    Stopped,        // the run was stopped before it
};

// The words for a reason: "no file was saved", "no page carries this value",
// "print document", "no mail channel is set", "stopped".
std::string_view reasonText(NotMailed why);

struct MailOutcome {
    MailState state = MailState::NotMailed;
    Error error;  // when Failed or NotSent: code mail::MailErrc
    NotMailed why = NotMailed::NoPages;
    std::string reason() const { return std::string(reasonText(why)); }
    int attempts = 0;
    std::string reply;
    std::string messageId;
    std::filesystem::path written;  // the outbox file
    std::string sha256;             // of the attachment as sent
};

// What a run did for one routing value.
struct ValueOutcome {
    std::string value;
    int pages = 0;                  // the value's pages found in the document
    std::filesystem::path file;     // the saved file; empty when none was saved
    std::optional<Error> notSaved;  // why the value's file was not saved (ValueErrc)
    MailOutcome mail;
    bool saved() const { return !file.empty(); }
};

// How a run ended.
enum class RunEnd {
    Finished,    // every value was handled
    EndedEarly,  // see RunReport::earlyEnd
    Stopped,     // the user stopped it between two values
};

// Why a run ended early.
enum class EarlyEnd {
    None,
    NoDocument,
    NoSubject,
    FolderBusy,
    FolderLockFailed,
    LogFailed,
    CoverProblem,
    NoAddressChosen,
    NoRoutingTags,
    EmptyFirstValue,
    NotResumed,  // an earlier run left values unsent and no choice was made
    NoOutbox,    // the outbox folder of a reviewed send cannot be read
    // A strict run found pages that would go to nobody or near-misses (in
    // the report): nothing was built or sent.
    StrictRefused,
    MessageRefused,  // the message setup, or a placeholder of the texts, is refused
    // The working folder, a file read from it or the sendmail program could
    // be changed by another user.
    FolderUntrusted,
};

struct RunReport {
    RunEnd end = RunEnd::Finished;
    EarlyEnd earlyEnd = EarlyEnd::None;
    // One outcome per routing value the run took up, in order.
    std::vector<ValueOutcome> values;
    // Where the run's delivery record was written (runs/<name>); empty when
    // none was.
    std::filesystem::path recordFolder;
    // The pages (from 0, in page order) that carry no routing tag and went
    // to nobody. Only an automatic run that found tags lists them: a print
    // run and a one-address run do not aim at every page.
    std::vector<int> untaggedPages;
    // The tags of the document that are nearly right, in page order.
    std::vector<NearMiss> nearMisses;
    // What the document's file gets wrong that its reading worked around
    // (SourceDocument::warnings).
    std::vector<std::string> documentWarnings;

    bool endedEarly() const { return end == RunEnd::EndedEarly; }
    // The run went its whole way (or was stopped, or found no document, or
    // an empty first value), so the front end asks the closing question.
    bool asksClosingQuestion() const;
    std::vector<std::filesystem::path> savedFiles() const;
    // Values whose file was not saved or whose message failed, was not
    // sent, or is in doubt.
    int failedCount() const;
};

// The counts of a report in one line, the kinds with none left out:
// "498 sent, 1 failed, 1 print document" (also "saved, not mailed",
// "stopped", "not found"). Empty for a report without values.
std::string summaryLine(const RunReport& report);

// What a stopped run did: "Stopped: 51 sent, 249 not sent" (the print
// document and the values saved only left out).
std::string stoppedLine(const RunReport& report);

// Each value that was not sent, with why: "anna@example.org: <cause>". The
// print document and values sent are left out.
std::vector<std::string> unsentDetails(const RunReport& report);

// The untagged pages in one sentence, numbered from 1 with runs of pages
// collapsed: "pages 2, 5-7 carry no routing tag and went to nobody". Empty
// when there are none.
std::string untaggedPagesLine(const RunReport& report);

// One warning a near-miss: "warning: page 3: ...".
std::vector<std::string> nearMissLines(const RunReport& report);

// The document's warnings, each as "warning: /path/file.pdf: ...".
std::vector<std::string> documentWarningLines(const RunReport& report);

// What the front ends show after the summary line: the document's warnings,
// the untagged pages' sentence, then the near-miss warnings.
std::vector<std::string> pageNotes(const RunReport& report);

// The summary the ledger keeps of a run: the summary line, then the
// untagged pages' sentence after "; ".
std::string recordedSummary(const RunReport& report);

// A run's progress: first the pages scanned, then the values done; before a
// run, the pages of the document read as it opens.
struct RunProgress {
    enum class Phase { Scan, Values, Read };
    Phase phase = Phase::Scan;
    int done = 0;
    int total = 0;
    // A wait the run has begun (a server's rate limit, a retry), counted
    // into the time left; zero when it is not waiting.
    std::chrono::milliseconds wait{0};
};

// Asked before a run mails a document that earlier runs (of the same
// content) sent to some recipients, or may have: the counts are over the
// document's routing values and every run of it.
struct RunQuestion {
    std::string document;
    std::string lastRun;  // the name of the latest earlier run
    int sent = 0;
    int failed = 0;
    int neverTried = 0;
    int inDoubt = 0;
    std::vector<std::string> inDoubtValues;
};

enum class ResumeAnswer { Resume, All, Cancel };

// The answer with the one choice beside it: whether the recipients in doubt
// are sent again too.
struct ResumeDecision {
    ResumeDecision(ResumeAnswer choice = ResumeAnswer::Cancel, bool inDoubt = false)
        : answer(choice), resendInDoubt(inDoubt) {}
    ResumeAnswer answer;
    bool resendInDoubt;
};

// The question's text; its three answers are the captions below.
std::string questionText(const RunQuestion& question);
inline constexpr const char* kSendTheRest = "Send the rest";
inline constexpr const char* kSendEveryoneAgain = "Send everyone again";
inline constexpr const char* kResendInDoubt = "Also send again the recipients in doubt";

// How a run speaks while it works. Each call returns once the front end has
// shown what it was given; a box is seen before the run goes on.
class RunObserver {
  public:
    virtual ~RunObserver() = default;

    // A message box.
    virtual void show(const RunMessage& message) = 0;
    // The status line's caption ("Search ... ", "# 1 found in page 3", ...).
    virtual void status(const std::string& caption) { (void)caption; }
    // What the run is doing, in a few words: "Reading pages", "Sending 37 of
    // 300", "Waiting 25 s: the server asked us to slow down (450 4.7.1 ...)",
    // and at its end "Stopped: 51 sent, 249 not sent" or "Finished: 300
    // sent". It comes after the captions it outdates.
    virtual void activity(const std::string& text) { (void)text; }
    // The name of the document being processed (its full path), or empty.
    virtual void documentName(const std::string& name) { (void)name; }
    // The value about to be processed.
    virtual void valueStarted(const std::string& value) { (void)value; }
    virtual void valueFinished(const ValueOutcome& outcome) { (void)outcome; }
    virtual void progress(const RunProgress& progress) { (void)progress; }
    // The wait cursor while a channel that wants it sends (true), the normal
    // one after.
    virtual void mailBusy(bool busy) { (void)busy; }
    // Asked between two values: true ends the run there.
    virtual bool stopRequested() { return false; }
    // Whether to send only what earlier runs did not send. Without an
    // answer the run changes nothing.
    virtual ResumeDecision ask(const RunQuestion& question) {
        (void)question;
        return ResumeAnswer::Cancel;
    }
};

// Runs the request: checks, the log, the scan, and for each routing value
// its file built from the cover and its pages, saved in the working folder
// and handed to the mail channel. The run holds the working folder's lock
// from its log to its last value.
RunReport runBurst(const RunRequest& request, RunObserver& observer,
                   const RunEnvironment& environment);

// Sends again, through the channel of `mail` and with that run's subject
// and body, every recipient of a run (runs/<name>, or its name) that no run
// has delivered: its failed and unsent ones from the files the run kept,
// each checked against the digest the ledger holds, and those it never
// tried built anew from its document, when that is still the same. A
// recipient in doubt is listed unless `resendInDoubt`. A run whose files were
// opened with a password builds a file again only with `protect`. A run that mailed
// through no channel cannot be resent: the run ends early with a LogFailed box.
RunReport resendRun(const std::filesystem::path& runFolder, const mail::MailConfig& mail,
                    RunObserver& observer, const RunEnvironment& environment,
                    bool resendInDoubt = false,
                    const std::optional<Protection>& protect = std::nullopt);

// The folder of an outbox where its messages go once they are sent.
inline constexpr std::string_view kSentFolder = "sent";

// Sends the reviewed messages of an outbox (its .eml files, in name order)
// as they were written, through the channel of `mail`, each to the one
// address of its To header, and moves each one the channel took into
// OUTBOX/sent/. A file that fails, or that is not one composed message to
// one address, stays where it is, with its cause in the report; a message
// the ledger knows as delivered is moved without being sent again. Each
// message sent counts, in the ledger, for the document and routing value
// its review run wrote it for. The run holds the working folder's lock;
// each report value is a recipient (or the file's name, for a file not
// read) with the file as it now lies.
RunReport sendReviewed(const std::filesystem::path& outbox, const mail::MailConfig& mail,
                       RunObserver& observer, const RunEnvironment& environment);

}  // namespace tessaro::burst
