#include "burst/Run.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "burst/Build.h"
#include "burst/Csv.h"
#include "burst/Deliver.h"
#include "burst/FileStem.h"
#include "burst/FolderLock.h"
#include "burst/Ledger.h"
#include "burst/ProcessLog.h"
#include "burst/Record.h"
#include "burst/RunStages.h"
#include "burst/Scan.h"
#include "common/FileIo.h"
#include "common/Text.h"
#include "common/WorkingFolder.h"
#include "settings/Templates.h"
#include "settings/Trust.h"

namespace tessaro::burst {
namespace {

constexpr const char* kNotFound = "Not found in the document";

std::string totalFound(int count) {
    return "Total found: " + std::to_string(count);
}

const char* modeName(RunMode mode) {
    switch (mode) {
        case RunMode::Automatic:
            return "automatic";
        case RunMode::OneAddress:
            return "one address";
        case RunMode::Print:
            return "print";
    }
    return "";
}

}  // namespace

std::optional<RunReport> checkFolderLock(const FolderLock& lock,
                                         const std::filesystem::path& folder,
                                         RunObserver& observer) {
    if (lock.status() == FolderLock::Status::Busy) {
        observer.show(message::FolderBusy{folder});
        return earlyReport(EarlyEnd::FolderBusy);
    }
    if (lock.status() == FolderLock::Status::Failed) {
        observer.show(message::FolderLockFailed{folder, lock.path(), lock.cause()});
        return earlyReport(EarlyEnd::FolderLockFailed);
    }
    return std::nullopt;
}

std::optional<RunReport> refuseUntrustedFolder(const std::filesystem::path& folder,
                                               const mail::MailConfig& mail,
                                               RunObserver& observer) {
    // Only the "OL" and "OE" channels start the sendmail program.
    const bool startsProgram = mail.clientCode == "OL" || mail.clientCode == "OE";
    Result<void> trusted = settings::checkWorkingFolderTrust(
        folder, startsProgram ? mail.sendmail : std::filesystem::path());
    if (trusted) {
        return std::nullopt;
    }
    observer.show(message::FolderUntrusted{trusted.error().message});
    return earlyReport(EarlyEnd::FolderUntrusted);
}

RunReport earlyReport(EarlyEnd why) {
    RunReport report;
    report.end = RunEnd::EndedEarly;
    report.earlyEnd = why;
    return report;
}

void syncFolders(const std::vector<std::filesystem::path>& folders, RunObserver& observer) {
    // One flush per file system: the working folder, the ledger under it,
    // and the outbox, which may be elsewhere.
    std::set<dev_t> flushed;
    for (const std::filesystem::path& folder : folders) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0 && !flushed.insert(status.st_dev).second) {
            continue;
        }
        if (Result<void> synced = syncFileSystem(folder, "folder"); !synced) {
            observer.show(message::FilesNotOnDisk{synced.error().message});
            return;
        }
    }
}

std::string shownNameOf(const std::string& value, const std::string& savedName,
                        const std::string* stem) {
    // The recipient sees the name made from the value, even where the run
    // replaced an existing file whose name differs in letter case; a value
    // whose name another value took keeps its numbered name.
    const std::string naturalName =
        (stem != nullptr ? *stem : fileStemOf(value)) + std::string(kPdfExtension);
    return equalsIgnoreCase(savedName, naturalName) ? naturalName : savedName;
}

mail::Delivery deliveryOf(const std::string& value, const RunRequest& request,
                          const ValueOutcome& outcome, const std::string& sha256,
                          const Letter* letter) {
    mail::Delivery delivery;
    delivery.value = value;
    delivery.to = {value};
    delivery.name = value;
    delivery.subject = request.subject;
    delivery.body = request.body;
    delivery.html = request.html;
    delivery.attachment.path = outcome.file;
    delivery.attachment.shownName = shownNameOf(value, outcome.file.filename().string());
    delivery.attachment.sha256 = sha256;
    if (letter != nullptr) {
        delivery.to = letter->to;
        delivery.cc = letter->cc;
        delivery.bcc = letter->bcc;
        // A message has one Reply-To address.
        if (!letter->replyTo.empty()) {
            delivery.replyTo = letter->replyTo.front();
        }
        // The "OL" channel resolves the name as the recipient: it stays the
        // address where there is one To, and none where there are several.
        delivery.name = delivery.to.size() == 1 ? delivery.to.front() : std::string();
        delivery.subject = letter->subject;
        delivery.body = letter->body;
        delivery.html = letter->html.empty() ? request.html : letter->html;
        if (letter->fileStem) {
            delivery.attachment.shownName =
                shownNameOf(value, outcome.file.filename().string(), &*letter->fileStem);
        }
    }
    return delivery;
}

Result<std::optional<Protection>> readProtection(const std::filesystem::path& workingFolder,
                                                 const MessageSetup& message) {
    Result<settings::ProtectSettings> read = settings::readProtectSettings(workingFolder);
    if (!read) {
        return read.error();
    }
    std::optional<Protection> protect = protectionOf(*read);
    if (!protect && message.recipients) {
        for (const RecipientRow& row : message.recipients->rows()) {
            if (!row.password.empty()) {
                protect = Protection{{}, read->owner, ""};
                break;
            }
        }
    }
    return protect;
}

RunQuestion questionFor(const SourceDocument& document, const std::vector<std::string>& values,
                        const DocumentStanding& standing, const std::string& lastRun) {
    RunQuestion question;
    question.document = document.path().string();
    question.lastRun = lastRun;
    for (const std::string& value : values) {
        if (value == kPrintValue) {
            continue;
        }
        const ValueStanding* found = standing.find(value);
        switch (found ? found->standing : Standing::NeverTried) {
            case Standing::Delivered:
                ++question.sent;
                break;
            case Standing::InDoubt:
                ++question.inDoubt;
                question.inDoubtValues.push_back(value);
                break;
            case Standing::Failed:
                ++question.failed;
                break;
            case Standing::NeverTried:
                ++question.neverTried;
                break;
        }
    }
    return question;
}

std::optional<ValueOutcome> settledOutcome(const std::string& value, const ValueStanding* found,
                                           bool resendInDoubt) {
    if (!found) {
        return std::nullopt;
    }
    ValueOutcome outcome;
    outcome.value = value;
    outcome.mail.messageId = found->messageId;
    if (found->standing == Standing::Delivered) {
        outcome.mail.state = MailState::SentBefore;
        return outcome;
    }
    if (found->standing == Standing::InDoubt && !resendInDoubt) {
        outcome.mail.state = MailState::InDoubt;
        const std::string which =
            found->messageId.empty() ? "" : " (Message-ID " + found->messageId + ")";
        outcome.mail.error =
            Error{mail::MailErrc::MayHaveBeenDelivered,
                  "an earlier send" + which +
                      " began and may have reached the recipient, so it is not sent again; "
                      "sending again with the same Message-ID lets the recipient's mail program "
                      "drop a second copy"};
        return outcome;
    }
    return std::nullopt;
}

namespace {

// One run's working state, from its checks to its last value.
class Runner {
  public:
    Runner(const RunRequest& request, RunObserver& observer, const RunEnvironment& environment)
        : m_request(request), m_observer(observer), m_environment(environment) {}

    RunReport run();

  private:
    RunReport endEarly(EarlyEnd why, const RunMessage& message) {
        m_observer.show(message);
        return endQuietly(why);
    }
    RunReport endQuietly(EarlyEnd why) {
        m_report.end = RunEnd::EndedEarly;
        m_report.earlyEnd = why;
        return finish();
    }
    RunReport finish();
    bool printRun() const { return m_request.mode == RunMode::Print; }
    bool sends() const {
        return !printRun() && !m_request.mail.clientCode.empty() && !m_request.outbox;
    }
    // A run that sends mail flushes each file and ledger change to the disk
    // before the message goes, so what it reports as sent is on the disk. A
    // run that sends nothing makes only files a rerun makes again: its files
    // and ledger are flushed once, at its end.
    Durability durability() const { return sends() ? Durability::Now : Durability::Later; }
    std::optional<RunReport> checkRequest();
    std::optional<RunReport> prepare();
    bool writeLog(const std::string& line);
    std::optional<RunMessage> coverProblem();
    void scan();
    const ValueGroups& valueGroups();
    // The values the run takes up, or its early end.
    std::optional<RunReport> chooseValues(std::vector<std::string>& values);
    // Asks, when earlier runs sent the document to some of these values,
    // whether to send the rest or everyone again; the run's choice, or
    // nullopt when it must not go on.
    std::optional<ResumeDecision> settleResume(const std::vector<std::string>& values,
                                               const DocumentStanding& standing,
                                               const Ledger& ledger);
    // Opens the ledger, settles the question and records the run.
    std::optional<RunReport> openRecord(const std::vector<std::string>& values);
    bool resuming() const { return m_decision.answer == ResumeAnswer::Resume; }
    // One row per value, those settled before marked; which values are not
    // built.
    std::vector<bool> planValues(const std::vector<std::string>& values, FileBuilder& builder,
                                 DeliveryPlan& plan);
    std::unique_ptr<mail::Channel> openChannel() const;
    // A value's turn once its file is built: its message, unless it has
    // none to send.
    Turn turnOf(const std::string& value, BuiltFile built) const;
    void showValueCaption(const ValueOutcome& outcome, bool mailErrorShown);
    // Plans, builds and mails the values through the delivery loop.
    std::optional<RunReport> deliverValues(const std::vector<std::string>& values);

    const RunRequest& m_request;
    RunObserver& m_observer;
    const RunEnvironment& m_environment;
    RunReport m_report;
    std::string m_sha256;
    std::filesystem::path m_coverPath;
    std::optional<ProcessLog> m_log;
    std::optional<Error> m_logError;
    std::shared_ptr<pdf::Document> m_cover;
    // Makes each value's message; none in a print run.
    std::shared_ptr<const LetterMaker> m_letters;
    ScanResult m_scan;
    std::optional<ValueGroups> m_groups;
    std::optional<RunLedger> m_ledger;
    DocumentStanding m_standing;
    ResumeDecision m_decision;
};

RunReport Runner::finish() {
    // The pages that went to nobody and the near-misses close the log's list.
    if (m_log && !m_logError) {
        for (const std::string& note : pageNotes(m_report)) {
            if (!writeLog(note)) {
                m_observer.show(message::LogFailed{m_logError->message});
                break;
            }
        }
    }
    if (m_ledger) {
        m_report.recordFolder = m_ledger->folder();
        if (Result<void> ended =
                m_ledger->end(m_report.end != RunEnd::EndedEarly, recordedSummary(m_report));
            !ended) {
            m_observer.show(message::FilesNotOnDisk{ended.error().message});
        }
    }
    if (durability() == Durability::Later && m_ledger) {
        std::vector<std::filesystem::path> folders{m_environment.workingFolder};
        if (m_request.outbox) {
            folders.push_back(*m_request.outbox);
        }
        syncFolders(folders, m_observer);
    }
    return std::move(m_report);
}

std::optional<RunMessage> Runner::coverProblem() {
    const std::filesystem::path& folder = m_environment.workingFolder;
    std::error_code ec;
    if (!std::filesystem::exists(m_coverPath, ec)) {
        return message::CoverMissing{folder};
    }
    Result<std::shared_ptr<pdf::Document>> cover = pdf::Document::open(m_coverPath);
    if (!cover) {
        return message::CoverUnreadable{m_coverPath, cover.error().message, folder};
    }
    m_cover = std::move(cover.value());
    return std::nullopt;
}

void Runner::scan() {
    SourceDocument& source = *m_request.document;
    const int pages = source.pageCount();
    // The pages were read when the document was opened ("Reading pages");
    // this pass looks through their words for the routing tags.
    m_observer.activity(kFindingRecipients);
    m_observer.progress({RunProgress::Phase::Scan, 0, pages});
    m_scan = scanPages(
        source.words(), [this](const std::string& caption) { m_observer.status(caption); },
        [this, pages](int done) {
            m_observer.progress({RunProgress::Phase::Scan, done, pages});
        });
    m_observer.progress({RunProgress::Phase::Scan, pages, pages});
    // Only an automatic run aims at every page; a document without tags has
    // said so in its own box.
    if (m_request.mode == RunMode::Automatic && m_scan.tagCount > 0) {
        m_report.untaggedPages =
            pagesToNobody(m_scan, m_request.followOnPages == settings::FollowOnPages::Previous);
    }
    m_report.nearMisses = m_scan.nearMisses;
    m_report.documentWarnings = source.warnings();
}

const ValueGroups& Runner::valueGroups() {
    if (!m_groups) {
        if (!printRun()) {
            m_groups = groupPagesByValue(
                m_scan.pageIndex, [this](int page, int) { return m_scan.pageValues.at(page); });
        } else {
            // A print run reads fewer words after each tag.
            WordSource& words = m_request.document->words();
            m_groups = groupPagesByValue(m_scan.pageIndex, [&words](int page, int tagIndex) {
                return ExtractTagAddress(words, page, tagIndex, kPrintRunValueWords);
            });
        }
        if (m_request.followOnPages == settings::FollowOnPages::Previous) {
            addFollowOnPages(*m_groups, m_request.document->pageCount());
        }
    }
    return *m_groups;
}

std::optional<RunReport> Runner::checkRequest() {
    if (!m_request.document) {
        m_observer.documentName("");
        return endEarly(EarlyEnd::NoDocument, message::NoDocument{});
    }
    if (m_request.subject == settings::kSubjectPlaceholder ||
        trimSpaces(m_request.subject).empty()) {
        return endEarly(EarlyEnd::NoSubject, message::NoSubject{});
    }
    m_observer.documentName(m_request.document->path().string());
    if (refuseUntrustedFolder(m_environment.workingFolder, m_request.mail, m_observer)) {
        return endQuietly(EarlyEnd::FolderUntrusted);
    }
    if (!printRun()) {
        Result<std::shared_ptr<const LetterMaker>> letters = LetterMaker::prepare(
            m_request.message, m_request.subject, m_request.body, &m_request.document->document(),
            m_request.document->fileName(), m_environment.clock, m_request.html,
            m_request.protect ? m_request.protect->passwordTemplate : std::string());
        if (!letters) {
            return endEarly(EarlyEnd::MessageRefused,
                            message::MessageRefused{letters.error().message});
        }
        m_letters = std::move(letters.value());
    }
    return std::nullopt;
}

bool Runner::writeLog(const std::string& line) {
    Result<void> written = m_log->writeLine(line);
    if (!written) {
        m_logError = written.error();
    }
    return written.ok();
}

std::optional<RunReport> Runner::prepare() {
    const std::filesystem::path& folder = m_environment.workingFolder;
    SourceDocument& source = *m_request.document;
    removeStaleTemporaries(folder);

    Result<std::string> sha256 = hashFile(source.path());
    if (!sha256) {
        return endEarly(EarlyEnd::LogFailed, message::LogFailed{sha256.error().message});
    }
    m_sha256 = *sha256;

    Result<ProcessLog> log = ProcessLog::create(m_environment.logFolder);
    if (!log) {
        return endEarly(EarlyEnd::LogFailed, message::LogFailed{log.error().message});
    }
    m_log.emplace(std::move(log.value()));

    m_coverPath = findEntry(folder, kCoverFileName);
    if (std::optional<RunMessage> problem = coverProblem()) {
        return endEarly(EarlyEnd::CoverProblem, *problem);
    }
    if (!writeLog(std::string(kLogTimePrefix) + formatLocalTime(m_environment.clock())) ||
        !writeLog(std::string(kLogListHeading))) {
        return endEarly(EarlyEnd::LogFailed, message::LogFailed{m_logError->message});
    }
    return std::nullopt;
}

std::optional<RunReport> Runner::chooseValues(std::vector<std::string>& values) {
    if (m_request.mode == RunMode::OneAddress) {
        m_observer.valueStarted(m_request.address);
        if (m_request.address.empty()) {
            return endEarly(EarlyEnd::NoAddressChosen, message::NoAddressChosen{});
        }
        values = {m_request.address};
        return std::nullopt;
    }
    if (printRun()) {
        m_observer.valueStarted(std::string(kPrintValue));
        values = {std::string(kPrintValue)};
        return std::nullopt;
    }
    const std::vector<std::string>& addressTable = m_scan.addressTable;
    if (addressTable.empty()) {
        return endEarly(EarlyEnd::NoRoutingTags,
                        message::NoRoutingTags{m_request.document->path().string()});
    }
    m_observer.valueStarted(addressTable.front());
    if (addressTable.front().empty()) {
        // The run goes no further, yet it ends with the closing question.
        return endEarly(EarlyEnd::EmptyFirstValue, message::EmptyFirstValue{});
    }
    // A test send goes for the first recipient only.
    values = m_request.testTo ? std::vector<std::string>{addressTable.front()} : addressTable;
    return std::nullopt;
}

std::optional<ResumeDecision> Runner::settleResume(const std::vector<std::string>& values,
                                                   const DocumentStanding& standing,
                                                   const Ledger& ledger) {
    if (printRun() || m_request.testTo) {
        return ResumeDecision{ResumeAnswer::All};
    }
    switch (m_request.resume) {
        case ResumeChoice::Resume:
            return ResumeDecision{ResumeAnswer::Resume, m_request.resendInDoubt};
        case ResumeChoice::All:
            return ResumeDecision{ResumeAnswer::All};
        case ResumeChoice::Ask:
            break;
    }
    const std::vector<LedgerRun> earlier = ledger.runsOf(m_sha256);
    RunQuestion question = questionFor(*m_request.document, values, standing,
                                       earlier.empty() ? std::string() : earlier.back().name);
    if (question.sent == 0 && question.inDoubt == 0) {
        // Nothing of it reached anyone: there is nothing to send twice.
        return ResumeDecision{ResumeAnswer::Resume};
    }
    ResumeDecision decision = m_observer.ask(question);
    if (decision.answer == ResumeAnswer::Cancel) {
        return std::nullopt;
    }
    decision.resendInDoubt = decision.resendInDoubt || m_request.resendInDoubt;
    return decision;
}

std::optional<RunReport> Runner::openRecord(const std::vector<std::string>& values) {
    Result<Ledger> ledger = Ledger::open(m_environment.workingFolder, durability());
    if (!ledger) {
        return endEarly(EarlyEnd::LogFailed, message::LogFailed{ledger.error().message});
    }
    m_standing = ledger->standing(m_sha256);
    std::optional<ResumeDecision> decision = settleResume(values, m_standing, *ledger);
    if (!decision) {
        return endQuietly(EarlyEnd::NotResumed);
    }
    m_decision = *decision;

    LedgerRun run;
    run.kind = std::string(printRun()         ? runkind::kPrint
                           : m_request.testTo ? runkind::kTest
                           : m_request.outbox ? runkind::kReview
                                              : runkind::kProcess);
    run.mode = modeName(m_request.mode);
    run.document = m_request.document->path().string();
    run.sha256 = m_sha256;
    run.channel = printRun() ? "" : m_request.mail.clientCode;
    run.subject = m_request.subject;
    run.body = m_request.body;
    run.html = m_request.html;
    run.protectedFiles = m_request.protect.has_value();
    run.followOnPages = m_request.followOnPages == settings::FollowOnPages::Previous;
    run.noHeader = m_request.noHeader;
    Result<RunLedger> record = RunLedger::begin(std::move(ledger.value()), std::move(run),
                                                durability(), m_environment.clock);
    if (!record) {
        return endEarly(EarlyEnd::LogFailed, message::LogFailed{record.error().message});
    }
    m_ledger.emplace(std::move(record.value()));
    m_report.recordFolder = m_ledger->folder();
    return std::nullopt;
}

std::vector<bool> Runner::planValues(const std::vector<std::string>& values, FileBuilder& builder,
                                     DeliveryPlan& plan) {
    // A value keeps the file name it had in its first run, and no other
    // value takes it.
    for (const auto& [value, found] : m_standing.values) {
        if (!found.fileName.empty()) {
            builder.reserveName(value, found.fileName);
        }
    }
    std::vector<bool> skip;
    for (const std::string& value : values) {
        LedgerEntry entry;
        entry.position = static_cast<int>(plan.entries.size());
        // A test message reached no recipient of the document.
        entry.documentSha256 = m_request.testTo ? std::string() : m_sha256;
        entry.value = value;
        std::optional<ValueOutcome> settled;
        if (resuming() && value != kPrintValue) {
            settled = settledOutcome(value, m_standing.find(value), m_decision.resendInDoubt);
        }
        skip.push_back(settled.has_value());
        plan.settled.push_back(std::move(settled));
        plan.entries.push_back(std::move(entry));
    }
    return skip;
}

std::unique_ptr<mail::Channel> Runner::openChannel() const {
    if (printRun()) {
        return nullptr;
    }
    std::unique_ptr<mail::Channel> channel = mail::makeChannel(m_request.mail, m_environment.mail);
    if (channel && m_request.outbox) {
        channel = mail::makeOutbox(std::move(channel), *m_request.outbox, durability());
    }
    return channel;
}

Turn Runner::turnOf(const std::string& value, BuiltFile built) const {
    Turn turn;
    turn.outcome = std::move(built.outcome);
    if (built.letter && built.letter->problem && !turn.outcome.notSaved) {
        // Its message cannot be made (a field it lacks, no recipient): it
        // fails with that cause, its file saved when it could be named.
        turn.outcome.mail.state = MailState::Failed;
        turn.outcome.mail.error = *built.letter->problem;
        return turn;
    }
    if (!turn.outcome.saved()) {
        return turn;
    }
    if (value == kPrintValue || printRun()) {
        turn.outcome.mail.why = NotMailed::PrintDocument;
        return turn;
    }
    turn.delivery = deliveryOf(value, m_request, turn.outcome, built.sha256,
                               built.letter ? &*built.letter : nullptr);
    if (m_request.testTo) {
        turn.delivery->to = {*m_request.testTo};
        turn.delivery->cc.clear();
        turn.delivery->bcc.clear();
        turn.delivery->name = *m_request.testTo;
    }
    if (const ValueStanding* found = m_standing.find(value);
        found && found->standing == Standing::InDoubt && resuming()) {
        // Sent again after a send in doubt: the same message, so the
        // recipient's mail program can drop a second copy.
        turn.delivery->messageId = found->messageId;
    }
    return turn;
}

void Runner::showValueCaption(const ValueOutcome& outcome, bool mailErrorShown) {
    // After the mail failure box, or when the cover could not be opened, the
    // closing steps of the value are skipped, so the status line still reads
    // what it read.
    const bool coverFailed =
        outcome.notSaved && outcome.notSaved->code == ValueErrc::CoverUnreadable;
    if (mailErrorShown || coverFailed) {
        return;
    }
    m_observer.status(outcome.pages >= 1 ? totalFound(outcome.pages) : std::string(kNotFound));
}

std::optional<RunReport> Runner::deliverValues(const std::vector<std::string>& values) {
    if (std::optional<RunReport> ended = openRecord(values)) {
        return ended;
    }
    // The builders flush nothing themselves: a run that sends mail has the
    // delivery loop flush each file beside the dialogue before its message's
    // data goes (RunLedger), one that sends nothing flushes at its end.
    FileBuilder builder(BuildInput{m_request.document.get(), m_cover, m_coverPath,
                                   m_environment.workingFolder, &valueGroups(), m_request.noHeader,
                                   Durability::Later, m_request.protect, m_letters.get()});
    DeliveryPlan plan;
    const std::vector<bool> skip = planValues(values, builder, plan);
    Deliverer deliverer(m_observer, &*m_ledger, openChannel(), m_request.mail,
                        m_request.outbox.has_value());
    // Until the first message goes, the run reads the fields and builds the
    // first files.
    m_observer.activity(kMakingFiles);
    if (m_letters && m_letters->readsPages()) {
        // The fields of each value's first page are read on every core before
        // the builders start, which would otherwise read them one by one.
        std::vector<int> firstPages;
        const ValueGroups& groups = valueGroups();
        for (std::size_t i = 0; i < values.size(); ++i) {
            auto found = groups.find(values[i]);
            if (!skip[i] && found != groups.end() && !found->second.empty()) {
                firstPages.push_back(found->second.front());
            }
        }
        m_letters->prefetch(firstPages, std::min(8u, pdf::usableCores()));
    }
    std::optional<FileBuilder::Ahead> ahead;
    if (values.size() > 1) {
        ahead.emplace(builder, values, skip);
    }
    plan.announcedFrom = 1;
    if (m_request.mode == RunMode::Automatic) {
        plan.before = [&](int i) {
            return writeLog(std::string(kLogValuePrefix) + values[static_cast<size_t>(i)]);
        };
    }
    plan.turn = [&](int i) {
        const std::string& value = values[static_cast<size_t>(i)];
        return turnOf(value,
                      ahead ? ahead->take(i, m_observer) : builder.buildNow(value, m_observer));
    };
    plan.after = [this](const ValueOutcome& outcome, bool mailErrorShown) {
        showValueCaption(outcome, mailErrorShown);
    };
    const DeliveryEnd end = deliverer.deliver(plan, m_report.values);
    if (ahead) {
        ahead->stop();
    }
    if (end == DeliveryEnd::EndedByBefore) {
        return endEarly(EarlyEnd::LogFailed, message::LogFailed{m_logError->message});
    }
    if (end == DeliveryEnd::Stopped) {
        m_report.end = RunEnd::Stopped;
    }
    return std::nullopt;
}

RunReport Runner::run() {
    if (std::optional<RunReport> ended = checkRequest()) {
        return std::move(*ended);
    }
    // Two runs on one working folder would overwrite each other's files
    // between save and send; the second one changes nothing.
    FolderLock lock = FolderLock::acquire(m_environment.workingFolder);
    if (std::optional<RunReport> ended =
            checkFolderLock(lock, m_environment.workingFolder, m_observer)) {
        return std::move(*ended);
    }
    if (std::optional<RunReport> ended = prepare()) {
        return std::move(*ended);
    }
    scan();
    std::vector<std::string> values;
    if (std::optional<RunReport> ended = chooseValues(values)) {
        return std::move(*ended);
    }
    if (m_request.strict && (!m_report.untaggedPages.empty() || !m_report.nearMisses.empty())) {
        return endQuietly(EarlyEnd::StrictRefused);
    }
    if (std::optional<RunReport> ended = deliverValues(values)) {
        return std::move(*ended);
    }
    // The files are done: another run may start while the closing question
    // waits.
    RunReport report = finish();
    lock.release();
    return report;
}

}  // namespace

RunReport runBurst(const RunRequest& request, RunObserver& observer,
                   const RunEnvironment& environment) {
    return Runner(request, observer, environment).run();
}

}  // namespace tessaro::burst
