#include "burst/Run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "burst/FileStem.h"
#include "burst/FolderLock.h"
#include "burst/ProcessLog.h"
#include "burst/RunRecord.h"
#include "burst/Scan.h"
#include "common/FileIo.h"
#include "common/Text.h"
#include "common/WorkingFolder.h"
#include "mail/Message.h"
#include "pdf/Document.h"
#include "pdf/Output.h"
#include "settings/Templates.h"

namespace tessaro::burst {
namespace {

constexpr const char* kSearching = "Search ... ";
constexpr const char* kNotFound = "Not found in the document";

std::string totalFound(int count) {
    return "Total found: " + std::to_string(count);
}

// The captions and boxes that building one value's file raises: passed
// straight to the observer, or, when the file is built ahead of its turn by
// a builder thread, kept and passed on in order when the value's turn
// comes, so the front end sees what a run one value at a time shows.
class ValueEvents {
  public:
    explicit ValueEvents(RunObserver* direct) : m_direct(direct) {}

    void status(std::string text) {
        if (m_direct) {
            m_direct->status(text);
        } else {
            m_kept.emplace_back(std::move(text));
        }
    }
    void show(RunMessage message) {
        if (m_direct) {
            m_direct->show(message);
        } else {
            m_kept.emplace_back(std::move(message));
        }
    }
    void passOn(RunObserver& observer) {
        for (auto& event : m_kept) {
            if (auto* text = std::get_if<std::string>(&event)) {
                observer.status(*text);
            } else {
                observer.show(std::get<RunMessage>(event));
            }
        }
        m_kept.clear();
    }

  private:
    RunObserver* m_direct;
    std::vector<std::variant<std::string, RunMessage>> m_kept;
};

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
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

// The record's outcome of a value whose outcome is known.
std::string_view recordOutcome(const ValueOutcome& value) {
    if (value.notSaved) {
        return outcome::kNotSaved;
    }
    switch (value.mail.state) {
        case MailState::Sent:
            return outcome::kSent;
        case MailState::Failed:
            return outcome::kFailed;
        case MailState::NotSent:
            return outcome::kNotSent;
        case MailState::SentBefore:
            return outcome::kSentBefore;
        case MailState::NotMailed:
            break;
    }
    if (value.mail.why == NotMailed::PrintDocument) {
        return outcome::kPrint;
    }
    if (value.mail.why == NotMailed::Stopped) {
        return outcome::kStopped;
    }
    if (!value.saved()) {
        return outcome::kNotFound;
    }
    return outcome::kSavedOnly;
}

constexpr const char* kReviewedMode = "reviewed";

// Why an earlier run's value was not mailed, by its record's outcome.
NotMailed notMailedOf(std::string_view recorded) {
    if (recorded == outcome::kPrint) {
        return NotMailed::PrintDocument;
    }
    if (recorded == outcome::kSavedOnly) {
        return NotMailed::NoChannel;
    }
    if (recorded == outcome::kNotSaved) {
        return NotMailed::NotSaved;
    }
    if (recorded == outcome::kStopped) {
        return NotMailed::Stopped;
    }
    return NotMailed::NoPages;
}

// Renames without ever replacing an existing file; false with errno set.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the flag: a second name, then the first goes.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    return ::unlink(from.c_str()) == 0;
}

// Moves a sent message into the folder of sent messages under its own name,
// or "<stem> (n).eml" when a message of that name was sent before, so no
// earlier one is replaced; the new path.
Result<std::filesystem::path> moveToSent(const std::filesystem::path& file,
                                         const std::filesystem::path& sentFolder) {
    const std::string stem = file.stem().string();
    const std::string extension = file.extension().string();
    for (int n = 1;; ++n) {
        const std::filesystem::path target =
            sentFolder / (n == 1 ? file.filename().string() : numberedStem(stem, n) + extension);
        if (renameNoReplace(file, target)) {
            if (Result<void> synced = syncToDisk(target, "sent message"); !synced) {
                return synced.error();
            }
            syncFolder(file.parent_path());
            return target;
        }
        if (errno != EEXIST) {
            return fail(Errc::Unwritable, "The sent message " + file.string() +
                                              " cannot be moved into " + sentFolder.string() +
                                              ": " + std::strerror(errno) + ".");
        }
    }
}

// The messages that earlier reviewed sends of the working folder handed
// over, each as its Message-ID and recipient (a copy of a reviewed file
// edited for another recipient keeps the ID, yet is another message).
std::string sentKey(const std::string& messageId, const std::string& recipient) {
    return messageId + '\n' + recipient;
}

std::set<std::string> reviewedSentBefore(const std::filesystem::path& workingFolder) {
    std::set<std::string> ids;
    for (const std::filesystem::path& folder : listRuns(workingFolder)) {
        Result<PastRun> run = readRun(folder);
        if (!run || run->info.mode != kReviewedMode) {
            continue;
        }
        for (const RecordLine& line : run->lines) {
            if (!line.messageId.empty() &&
                (line.outcome == outcome::kSent || line.outcome == outcome::kSentBefore)) {
                ids.insert(sentKey(line.messageId, line.value));
            }
        }
    }
    return ids;
}

bool isReviewedFile(const std::filesystem::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    return !isTemporaryName(name) && entry.is_regular_file(ec) && name.size() > 4 &&
           equalsIgnoreCase(std::string_view(name).substr(name.size() - 4), ".eml");
}

// One run's working state: what it has saved so far and where.
class Runner {
  public:
    Runner(const RunRequest& request, RunObserver& observer, const RunEnvironment& environment)
        : m_request(request), m_observer(observer), m_environment(environment) {}

    RunReport run();
    RunReport resend(const PastRun& past);
    RunReport sendOutbox(const std::filesystem::path& outbox);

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
    // Marks the record finished; a report of a run that has one says where.
    RunReport finish() {
        syncDeferred();
        if (m_record) {
            m_report.recordFolder = m_record->folder();
            (void)m_record->finish(summaryLine(m_report));
        }
        return std::move(m_report);
    }
    // Asks whether to resume an earlier run of the document, when one left
    // values unsent; false when the run must not go on.
    bool settleResume(const std::string& sha256);
    Result<void> openRecord(const std::string& sha256, RunInfo info);
    std::string channelName() const;
    // A run that sends mail flushes each file to the disk before it is sent
    // and each record line as it is written, so what it reports as sent is on
    // the disk. A run that sends nothing (a print run, no mail channel, an
    // outbox for review) makes only files a rerun makes again, and its record
    // is not resumed from: its files and record are flushed once, at its end
    // (on this machine's disk, hundreds of flushes took a third of the run).
    Durability durability() const {
        const bool sends = !printRun() && !m_request.mail.clientCode.empty() && !m_request.outbox;
        return sends || m_resending ? Durability::Now : Durability::Later;
    }
    // Flushes what the run wrote with Durability::Later.
    void syncDeferred();
    // Writes the value's line. A record that cannot be written could not
    // tell a later run what was sent, so the first such failure stops the
    // mailing with one box; the files go on being saved. False when the line
    // was not written.
    bool writeRecord(const RecordLine& line) {
        if (!m_record) {
            return true;
        }
        Result<void> written = m_record->write(line);
        if (!written && !m_recordError) {
            m_recordError = written.error();
            if (!m_mailingStopped) {
                m_mailingStopped = fail(mail::MailErrc::Write, written.error().message);
                m_observer.show(message::MailError{line.value, written.error().message, true});
            }
        }
        return written.ok();
    }
    bool writeOutcome(const ValueOutcome& value);
    // An earlier run sent the value: its line is carried over.
    void carryOver(const RecordLine& earlier);
    // A value delivered by an earlier run, in this run's record and in its
    // report.
    void recordCarriedOver(const RecordLine& earlier);
    void reportCarriedOver(const RecordLine& earlier);
    bool printRun() const { return m_request.mode == RunMode::Print; }
    // The request's own checks: a document, a subject.
    std::optional<RunReport> checkRequest();
    // The working folder's lock, taken or not.
    std::optional<RunReport> checkLock(const FolderLock& lock);
    // What a run needs before its scan: stale temporaries gone, the resume
    // settled, the log, the cover, the delivery record.
    std::optional<RunReport> prepare();
    bool writeLog(const std::string& line);
    void openChannel();
    void processOne(const std::string& value);
    // Every routing value in order of first appearance.
    std::optional<RunReport> processAll();
    // The values from `from` on are marked stopped.
    void markStopped(const std::vector<std::string>& values, int from);
    // A stopped resend keeps every line it did not reach in its record.
    void keepRemaining(const std::vector<RecordLine>& lines, int from);
    std::optional<RunMessage> coverProblem();
    void scan();
    const ValueGroups& valueGroups();
    Result<std::filesystem::path> outputPath(const std::string& value, const std::string& stem);
    void processValue(const std::string& value);
    // The value's second half, once its file is built: mailed, recorded,
    // reported.
    void finishValue(ValueOutcome outcome);
    // Builds the value's file and writes it under a temporary name; the
    // outcome says how many pages it has. False when the value failed and its
    // box was raised; `pending` is empty when no file was written.
    bool buildFile(const std::string& value, ValueOutcome& outcome, ValueEvents& events,
                   std::optional<pdf::PendingFile>& pending);
    // The first half of buildFile, which builders do at once: the value's
    // document, its pages copied with `copier`, and with `inMemory` its file
    // written into memory. False when the value failed or has no pages; a
    // failure to name comes first, so those of removing the cover page and
    // of writing wait in `made`.
    struct MadeFile {
        std::optional<pdf::Output> output;
        std::optional<Error> coverPageKept;
        std::optional<Result<std::string>> bytes;
    };
    bool makeFile(const std::string& value, ValueOutcome& outcome, ValueEvents& events,
                  pdf::PageCopier* copier, bool inMemory, MadeFile& made);
    // The second half, which builders take in the order of the values: the
    // file's name, which depends on the names taken before it, then the
    // file written under a temporary name.
    bool nameFile(const std::string& value, ValueOutcome& outcome, ValueEvents& events,
                  MadeFile& made, std::optional<pdf::PendingFile>& pending);
    // Gives the written file its name (and flushes it, when the run sends):
    // the outcome then names the saved file. False when there was none or
    // it failed, with its box shown.
    bool commitFile(ValueOutcome& outcome, std::optional<pdf::PendingFile>& pending);
    // The values of processAll, each file built by builder threads ahead of
    // its turn while the run mails the ones before.
    std::optional<RunReport> processPipelined(const std::vector<std::string>& values);
    // Hands the saved file to the channel; true when the "Tessaro Mail
    // Error:" box was shown, which ends the value's step at once.
    bool mailFile(const std::string& value, ValueOutcome& outcome);
    // Whether the mailing is over for this value before anything is handed
    // to the channel: an earlier failure stopped it, or there is no channel.
    // Its value is mailFile's.
    std::optional<bool> mailingRefused(const std::string& value, ValueOutcome& outcome,
                                       bool noCodeFails);
    // Records "sending", hands the message over with `send` and takes in
    // what the channel did; returns as mailFile.
    bool handOver(const std::string& value, ValueOutcome& outcome,
                  const std::function<mail::SendResult()>& send);
    // One reviewed file of the outbox: sent and moved, or left with its
    // cause.
    void sendFile(const std::filesystem::path& file, const std::filesystem::path& sentFolder,
                  const std::set<std::string>& sentBefore);
    void failValue(ValueOutcome& outcome, message::ValueFailed failed, ValueEvents& events) {
        outcome.notSaved = failed.error;
        outcome.mail.why = NotMailed::NotSaved;
        events.show(std::move(failed));
    }

    const RunRequest& m_request;
    RunObserver& m_observer;
    const RunEnvironment& m_environment;
    RunReport m_report;
    std::filesystem::path m_coverPath;
    std::optional<ProcessLog> m_log;
    std::optional<Error> m_logError;
    // The cover document, opened once for the run: every output starts as a
    // copy of it.
    std::shared_ptr<pdf::Document> m_cover;
    ScanResult m_scan;
    std::optional<ValueGroups> m_groups;
    std::unique_ptr<mail::Channel> m_channel;
    // The output files saved by this run, by their names in lower case: the
    // value and the name as saved.
    struct SavedFile {
        std::string value;
        std::string fileName;
    };
    std::map<std::string, SavedFile> m_savedByName;
    // The working folder's names, read once per run for the output lookups.
    std::optional<FolderIndex> m_outputNames;
    // Set by the first failure that concerns the channel: no later value is
    // handed to it.
    std::optional<Error> m_mailingStopped;
    std::optional<RunRecord> m_record;
    std::optional<Error> m_recordError;
    // Files or record lines written and not yet flushed to the disk.
    bool m_unsynced = false;
    // A resend or a reviewed send: it sends for real whatever the request.
    bool m_resending = false;
    // The values an earlier run sent, by value, when this run resumes it.
    std::map<std::string, RecordLine> m_deliveredBefore;
    std::string m_takesOver;
};

std::string Runner::channelName() const {
    if (printRun()) {
        return "";
    }
    const std::string& code = m_request.mail.clientCode;
    return m_request.outbox ? "outbox " + code : code;
}

bool Runner::settleResume(const std::string& sha256) {
    if (m_request.mode != RunMode::Automatic || m_request.outbox ||
        m_request.resume == ResumeChoice::All) {
        return true;
    }
    std::optional<PastRun> earlier = latestRunOf(m_environment.workingFolder, sha256);
    if (!earlier) {
        return true;
    }
    ResumeChoice choice = m_request.resume;
    if (choice == ResumeChoice::Ask) {
        if (!earlier->leftUndelivered()) {
            return true;
        }
        RunQuestion question;
        question.document = m_request.document->path().string();
        question.earlierRun = earlier->folder;
        question.earlierFinished = earlier->info.finished;
        for (const RecordLine& line : earlier->finalLines()) {
            question.delivered += line.delivered() ? 1 : 0;
            question.undelivered += line.undelivered() ? 1 : 0;
        }
        switch (m_observer.ask(question)) {
            case ResumeAnswer::Resume:
                break;
            case ResumeAnswer::All:
                return true;
            case ResumeAnswer::Cancel:
                return false;
        }
    }
    for (const RecordLine& line : earlier->finalLines()) {
        if (line.delivered()) {
            m_deliveredBefore[line.value] = line;
        }
    }
    m_takesOver = earlier->id();
    return true;
}

Result<void> Runner::openRecord(const std::string& sha256, RunInfo info) {
    info.sha256 = sha256;
    info.channel = channelName();
    info.subject = m_request.subject;
    info.body = m_request.body;
    info.takesOver = m_takesOver;
    Result<RunRecord> record = RunRecord::create(m_environment.workingFolder, m_environment.clock(),
                                                 std::move(info), durability());
    if (!record) {
        return record.error();
    }
    m_unsynced = m_unsynced || durability() == Durability::Later;
    m_record.emplace(std::move(record.value()));
    m_report.recordFolder = m_record->folder();
    return {};
}

bool Runner::writeOutcome(const ValueOutcome& value) {
    RecordLine line;
    line.value = value.value;
    line.file = value.file.string();
    line.pages = value.pages;
    line.outcome = std::string(recordOutcome(value));
    const bool mailed = value.mail.state == MailState::Sent ||
                        value.mail.state == MailState::Failed ||
                        value.mail.state == MailState::NotSent;
    line.channel = mailed ? channelName() : "";
    line.attempts = value.mail.attempts;
    line.reply = value.mail.reply;
    if (line.reply.empty()) {
        // The cause stands where no server or program replied.
        if (value.notSaved) {
            line.reply = value.notSaved->message;
        } else if (value.mail.state == MailState::Failed ||
                   value.mail.state == MailState::NotSent) {
            line.reply = value.mail.error.message;
        }
    }
    line.messageId = value.mail.messageId;
    line.time = recordTime(m_environment.clock());
    return writeRecord(line);
}

void Runner::carryOver(const RecordLine& earlier) {
    recordCarriedOver(earlier);
    reportCarriedOver(earlier);
}

void Runner::recordCarriedOver(const RecordLine& earlier) {
    RecordLine line = earlier;
    line.outcome = std::string(outcome::kSentBefore);
    writeRecord(line);
}

void Runner::reportCarriedOver(const RecordLine& earlier) {
    ValueOutcome value;
    value.value = earlier.value;
    value.pages = earlier.pages;
    value.mail.state = MailState::SentBefore;
    value.mail.attempts = earlier.attempts;
    value.mail.reply = earlier.reply;
    value.mail.messageId = earlier.messageId;
    m_report.values.push_back(std::move(value));
    m_observer.valueFinished(m_report.values.back());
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
    m_observer.progress({RunProgress::Phase::Scan, 0, pages});
    m_scan = scanPages(
        source.words(), [this](const std::string& caption) { m_observer.status(caption); },
        [this, pages](int done) {
            m_observer.progress({RunProgress::Phase::Scan, done, pages});
        });
    m_observer.progress({RunProgress::Phase::Scan, pages, pages});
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
    return std::nullopt;
}

std::optional<RunReport> Runner::checkLock(const FolderLock& lock) {
    const std::filesystem::path& folder = m_environment.workingFolder;
    if (lock.status() == FolderLock::Status::Busy) {
        return endEarly(EarlyEnd::FolderBusy, message::FolderBusy{folder});
    }
    if (lock.status() == FolderLock::Status::Failed) {
        return endEarly(EarlyEnd::FolderLockFailed,
                        message::FolderLockFailed{folder, lock.path(), lock.cause()});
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
    if (!settleResume(*sha256)) {
        return endQuietly(EarlyEnd::NotResumed);
    }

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
    RunInfo info;
    info.document = source.path().string();
    info.mode = modeName(m_request.mode);
    if (Result<void> opened = openRecord(*sha256, std::move(info)); !opened) {
        return endEarly(EarlyEnd::LogFailed, message::LogFailed{opened.error().message});
    }
    // What earlier runs delivered goes into this record before anything is
    // sent, so a resume of this run, however it ends, never sends it again.
    for (const auto& [value, earlier] : m_deliveredBefore) {
        recordCarriedOver(earlier);
    }
    return std::nullopt;
}

void Runner::syncDeferred() {
    if (!m_unsynced) {
        return;
    }
    m_unsynced = false;
    // One flush per file system: the working folder, the record's folder
    // under it, and the outbox, which may be elsewhere.
    std::vector<std::filesystem::path> folders{m_environment.workingFolder};
    if (m_request.outbox) {
        folders.push_back(*m_request.outbox);
    }
    std::set<dev_t> flushed;
    for (const std::filesystem::path& folder : folders) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0 && !flushed.insert(status.st_dev).second) {
            continue;
        }
        if (Result<void> synced = syncFileSystem(folder, "folder"); !synced) {
            m_observer.show(message::FilesNotOnDisk{synced.error().message});
            return;
        }
    }
}

void Runner::openChannel() {
    if (printRun()) {
        return;
    }
    m_channel = mail::makeChannel(m_request.mail, m_environment.mail);
    if (m_channel && m_request.outbox) {
        m_channel = mail::makeOutbox(std::move(m_channel), *m_request.outbox, durability());
    }
}

void Runner::processOne(const std::string& value) {
    m_observer.progress({RunProgress::Phase::Values, 0, 1});
    processValue(value);
    m_observer.progress({RunProgress::Phase::Values, 1, 1});
}

std::optional<RunReport> Runner::processAll() {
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
    const int count = static_cast<int>(addressTable.size());
    m_observer.progress({RunProgress::Phase::Values, 0, count});
    return processPipelined(addressTable);
}

namespace {

// One value's file as a builder thread left it for the value's turn.
struct BuiltValue {
    ValueOutcome outcome;
    ValueEvents events{nullptr};
    std::optional<pdf::PendingFile> pending;
    // Sent by an earlier run: nothing was built.
    bool carriedOver = false;
    std::exception_ptr failure;
};

// How many values the builders may get ahead of the one being mailed: enough
// to keep them busy while a message goes, few enough that a Stop leaves few
// files saved and not mailed.
constexpr int kBuiltAhead = 4;
// Building is two thirds copying pages and a third writing the file, both
// done at once by the builders; only naming and saving the file are taken in
// turn. Each builder after the first copies from a parse of the document of
// its own.
constexpr std::size_t kBuilders = 2;

}  // namespace

std::optional<RunReport> Runner::processPipelined(const std::vector<std::string>& values) {
    const int count = static_cast<int>(values.size());
    // Made before the builders start, which read them.
    valueGroups();
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, BuiltValue> ready;
    int claimed = 0;  // values a builder has taken up
    int named = 0;    // values whose files were named and saved, in order
    int taken = 0;    // values the run's thread has taken from `ready`
    bool stop = false;
    bool threw = false;  // a builder threw: no later value is taken up
    // The builders alone use the output names and the saved files' table
    // while they run, one at a time and in the order of the values; the run's
    // own thread mails, records and speaks to the front end, value by value,
    // in order.
    std::vector<std::unique_ptr<pdf::PageCopier>> copiers;
    for (std::size_t b = 1; b < kBuilders; ++b) {
        copiers.push_back(std::make_unique<pdf::PageCopier>(m_request.document->document()));
    }
    auto build = [&](pdf::PageCopier* copier) {
        while (true) {
            int i = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] {
                    return stop || threw || claimed >= count || claimed - taken < kBuiltAhead;
                });
                if (stop || threw || claimed >= count) {
                    return;
                }
                i = claimed++;
            }
            BuiltValue next;
            next.outcome.value = values[static_cast<std::size_t>(i)];
            MadeFile made;
            bool madeOk = false;
            if (m_deliveredBefore.count(next.outcome.value) > 0) {
                next.carriedOver = true;
            } else {
                try {
                    madeOk =
                        makeFile(next.outcome.value, next.outcome, next.events, copier, true, made);
                } catch (...) {
                    next.failure = std::current_exception();
                }
            }
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return stop || named == i; });
                if (stop) {
                    return;
                }
            }
            if (madeOk && !next.failure) {
                try {
                    nameFile(next.outcome.value, next.outcome, next.events, made, next.pending);
                } catch (...) {
                    next.failure = std::current_exception();
                }
            }
            made = MadeFile{};
            {
                std::lock_guard<std::mutex> lock(mutex);
                threw = threw || next.failure != nullptr;
                ready.emplace(i, std::move(next));
                named = i + 1;
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> builders;
    // Joined on every way out of the loop, before the copiers go.
    auto stopBuilder = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        for (std::thread& builder : builders) {
            if (builder.joinable()) {
                builder.join();
            }
        }
    };
    struct Joiner {
        std::function<void()> stop;
        ~Joiner() { stop(); }
    } joiner{stopBuilder};
    builders.emplace_back(build, nullptr);
    for (const std::unique_ptr<pdf::PageCopier>& copier : copiers) {
        builders.emplace_back(build, copier.get());
    }

    for (int i = 0; i < count; ++i) {
        const std::string& value = values[static_cast<size_t>(i)];
        if (i > 0 && m_observer.stopRequested()) {
            // Files built ahead go with their temporary names: a stopped
            // value has no file, as in a run that builds one at a time.
            stopBuilder();
            ready.clear();
            markStopped(values, i);
            break;
        }
        if (i > 0) {
            m_observer.valueStarted(value);
        }
        if (!writeLog(std::string(kLogValuePrefix) + value)) {
            return endEarly(EarlyEnd::LogFailed, message::LogFailed{m_logError->message});
        }
        BuiltValue next;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return ready.count(i) > 0; });
            auto built = ready.find(i);
            next = std::move(built->second);
            ready.erase(built);
            ++taken;
        }
        changed.notify_all();
        if (next.failure) {
            std::rethrow_exception(next.failure);
        }
        if (next.carriedOver) {
            reportCarriedOver(m_deliveredBefore.at(value));
        } else {
            next.events.passOn(m_observer);
            commitFile(next.outcome, next.pending);
            finishValue(std::move(next.outcome));
        }
        m_observer.progress({RunProgress::Phase::Values, i + 1, count});
    }
    return std::nullopt;
}

void Runner::markStopped(const std::vector<std::string>& values, int from) {
    for (size_t rest = static_cast<size_t>(from); rest < values.size(); ++rest) {
        if (auto earlier = m_deliveredBefore.find(values[rest]);
            earlier != m_deliveredBefore.end()) {
            reportCarriedOver(earlier->second);
            continue;
        }
        ValueOutcome stopped;
        stopped.value = values[rest];
        stopped.mail.why = NotMailed::Stopped;
        writeOutcome(stopped);
        m_report.values.push_back(std::move(stopped));
    }
    m_report.end = RunEnd::Stopped;
}

RunReport Runner::run() {
    if (std::optional<RunReport> ended = checkRequest()) {
        return std::move(*ended);
    }
    // Two runs on one working folder would overwrite each other's files
    // between save and send; the second one changes nothing.
    FolderLock lock = FolderLock::acquire(m_environment.workingFolder);
    if (std::optional<RunReport> ended = checkLock(lock)) {
        return std::move(*ended);
    }
    if (std::optional<RunReport> ended = prepare()) {
        return std::move(*ended);
    }
    scan();
    openChannel();
    if (m_request.mode == RunMode::OneAddress) {
        m_observer.valueStarted(m_request.address);
        if (m_request.address.empty()) {
            return endEarly(EarlyEnd::NoAddressChosen, message::NoAddressChosen{});
        }
        processOne(m_request.address);
    } else if (m_request.mode == RunMode::Automatic) {
        if (std::optional<RunReport> ended = processAll()) {
            return std::move(*ended);
        }
    } else {
        m_observer.valueStarted(std::string(kPrintValue));
        processOne(std::string(kPrintValue));
    }
    // The files are done: another run may start while the closing question
    // waits.
    RunReport report = finish();
    lock.release();
    return report;
}

void Runner::keepRemaining(const std::vector<RecordLine>& lines, int from) {
    for (size_t rest = static_cast<size_t>(from); rest < lines.size(); ++rest) {
        const RecordLine& line = lines[rest];
        if (line.delivered()) {
            carryOver(line);
            continue;
        }
        // Still owed: a later resend or resume finds it here.
        RecordLine stopped = line;
        if (line.undelivered() && line.outcome != outcome::kNotSaved) {
            stopped.outcome = std::string(outcome::kStopped);
        }
        stopped.time = recordTime(m_environment.clock());
        writeRecord(stopped);
        ValueOutcome value;
        value.value = line.value;
        value.pages = line.pages;
        value.mail.why = NotMailed::Stopped;
        m_report.values.push_back(std::move(value));
    }
    m_report.end = RunEnd::Stopped;
}

RunReport Runner::resend(const PastRun& past) {
    m_resending = true;
    const std::filesystem::path& folder = m_environment.workingFolder;
    FolderLock lock = FolderLock::acquire(folder);
    if (std::optional<RunReport> ended = checkLock(lock)) {
        return std::move(*ended);
    }
    removeStaleTemporaries(folder);
    RunInfo info = past.info;
    info.mode = "resend";
    m_takesOver = past.id();
    if (Result<void> opened = openRecord(past.info.sha256, std::move(info)); !opened) {
        return endEarly(EarlyEnd::LogFailed, message::LogFailed{opened.error().message});
    }
    m_channel = mail::makeChannel(m_request.mail, m_environment.mail);

    const std::vector<RecordLine> lines = past.finalLines();
    const int count = static_cast<int>(lines.size());
    m_observer.progress({RunProgress::Phase::Values, 0, count});
    for (int i = 0; i < count; ++i) {
        const RecordLine& line = lines[static_cast<size_t>(i)];
        if (i > 0 && m_observer.stopRequested()) {
            keepRemaining(lines, i);
            break;
        }
        m_observer.valueStarted(line.value);
        ValueOutcome value;
        value.value = line.value;
        value.pages = line.pages;
        std::error_code ec;
        if (line.delivered()) {
            carryOver(line);
        } else if (!line.undelivered() || line.outcome == outcome::kNotSaved) {
            // Printed, not found, saved only, or never saved: nothing to resend.
            RecordLine same = line;
            writeRecord(same);
            value.file = line.file;
            value.mail.why = notMailedOf(line.outcome);
            if (line.outcome == outcome::kNotSaved) {
                value.notSaved = fail(ValueErrc::NotSaved, line.reply);
                value.file.clear();
            }
            m_report.values.push_back(std::move(value));
            m_observer.valueFinished(m_report.values.back());
        } else {
            if (!line.file.empty() && std::filesystem::is_regular_file(line.file, ec)) {
                value.file = line.file;
                mailFile(line.value, value);
            } else {
                value.mail.state = MailState::NotSent;
                value.mail.error =
                    fail(Errc::NotFound, "the saved file " + line.file + " is no longer there");
            }
            writeOutcome(value);
            m_report.values.push_back(std::move(value));
            m_observer.valueFinished(m_report.values.back());
        }
        m_observer.progress({RunProgress::Phase::Values, i + 1, count});
    }
    RunReport report = finish();
    lock.release();
    return report;
}

RunReport Runner::sendOutbox(const std::filesystem::path& outbox) {
    m_resending = true;
    const std::filesystem::path& folder = m_environment.workingFolder;
    FolderLock lock = FolderLock::acquire(folder);
    if (std::optional<RunReport> ended = checkLock(lock)) {
        return std::move(*ended);
    }
    removeStaleTemporaries(folder);

    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(outbox, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (isReviewedFile(*it)) {
            files.push_back(it->path());
        }
    }
    if (ec) {
        return endEarly(EarlyEnd::NoOutbox,
                        message::LogFailed{"The outbox folder " + outbox.string() +
                                           " cannot be read: " + ec.message() + "."});
    }
    if (files.empty()) {
        return finish();
    }
    std::sort(files.begin(), files.end());
    const std::filesystem::path sentFolder = outbox / kSentFolder;
    std::filesystem::create_directories(sentFolder, ec);
    if (ec) {
        return endEarly(
            EarlyEnd::NoOutbox,
            message::LogFailed{"The folder " + sentFolder.string() +
                               " for the sent messages cannot be created: " + ec.message() + "."});
    }
    const std::set<std::string> sentBefore = reviewedSentBefore(folder);
    RunInfo info;
    info.document = outbox.string();
    info.mode = kReviewedMode;
    if (Result<void> opened = openRecord("", std::move(info)); !opened) {
        return endEarly(EarlyEnd::LogFailed, message::LogFailed{opened.error().message});
    }
    m_channel = mail::makeChannel(m_request.mail, m_environment.mail);

    const int count = static_cast<int>(files.size());
    m_observer.progress({RunProgress::Phase::Values, 0, count});
    for (int i = 0; i < count; ++i) {
        if (i > 0 && m_observer.stopRequested()) {
            for (int rest = i; rest < count; ++rest) {
                ValueOutcome stopped;
                stopped.value = files[static_cast<size_t>(rest)].filename().string();
                stopped.mail.why = NotMailed::Stopped;
                writeOutcome(stopped);
                m_report.values.push_back(std::move(stopped));
            }
            m_report.end = RunEnd::Stopped;
            break;
        }
        sendFile(files[static_cast<size_t>(i)], sentFolder, sentBefore);
        m_observer.progress({RunProgress::Phase::Values, i + 1, count});
    }
    RunReport report = finish();
    lock.release();
    return report;
}

void Runner::sendFile(const std::filesystem::path& file, const std::filesystem::path& sentFolder,
                      const std::set<std::string>& sentBefore) {
    ValueOutcome outcome;
    outcome.value = file.filename().string();
    outcome.file = file;
    auto done = [&] {
        writeOutcome(outcome);
        m_report.values.push_back(std::move(outcome));
        m_observer.valueFinished(m_report.values.back());
    };
    m_observer.valueStarted(outcome.value);
    if (m_mailingStopped) {
        outcome.mail.state = MailState::NotSent;
        outcome.mail.error = *m_mailingStopped;
        return done();
    }
    // Nothing is sent that is not one whole message to one address.
    Result<std::string> bytes = readWholeFile(file, "reviewed message");
    Result<mail::ReviewedMessage> reviewed =
        bytes ? mail::readComposed(*bytes)
              : Result<mail::ReviewedMessage>(fail(mail::MailErrc::Compose, bytes.error().message));
    if (!reviewed) {
        outcome.mail.state = MailState::Failed;
        outcome.mail.error =
            Error{reviewed.error().code, "The reviewed message " + file.string() +
                                             " is not sent: " + reviewed.error().message};
        m_observer.show(message::MailError{outcome.value, outcome.mail.error.message});
        return done();
    }
    const std::string recipient = reviewed->recipient;
    outcome.value = recipient;
    if (!reviewed->messageId.empty() &&
        sentBefore.count(sentKey(reviewed->messageId, recipient)) > 0) {
        // An earlier send handed it over and could not move it: it goes to
        // the sent messages now and is not sent twice.
        outcome.mail.messageId = reviewed->messageId;
        Result<std::filesystem::path> moved = moveToSent(file, sentFolder);
        if (!moved) {
            outcome.mail.state = MailState::Failed;
            outcome.mail.error = fail(mail::MailErrc::Write, moved.error().message);
            m_observer.show(message::MailError{recipient, moved.error().message});
        } else {
            outcome.mail.state = MailState::SentBefore;
            outcome.file = *moved;
        }
        return done();
    }
    if (mailingRefused(recipient, outcome, true)) {
        return done();
    }
    handOver(recipient, outcome, [&] { return m_channel->deliver(recipient, *bytes); });
    // The record keeps the ID as the file's own header gives it, the one a
    // later send compares.
    if (!reviewed->messageId.empty()) {
        outcome.mail.messageId = reviewed->messageId;
    }
    if (outcome.mail.state == MailState::Sent) {
        Result<std::filesystem::path> moved = moveToSent(file, sentFolder);
        if (moved) {
            outcome.file = *moved;
        } else if (!m_mailingStopped) {
            // Every later message would be sent and stay behind in the same
            // way, to go again with the next send: the mailing stops here.
            m_mailingStopped = fail(mail::MailErrc::Write, moved.error().message);
            m_observer.show(message::MailError{
                recipient, "The message was sent. " + moved.error().message, true});
        }
    }
    done();
}

Result<std::filesystem::path> Runner::outputPath(const std::string& value,
                                                 const std::string& stem) {
    if (std::optional<std::string> problem = stemProblem(stem)) {
        return fail(ValueErrc::NameRefused, *problem);
    }
    // Two values can share a file name ("a.b@x" and "ab@x", or two that
    // differ only in letter case); the later one gets "<stem> (2).pdf" (or
    // the first number free in this run), so it neither replaces the file
    // mailed for the earlier one nor loses its own pages.
    std::string fileName = stem + std::string(kPdfExtension);
    for (int n = 2;; ++n) {
        auto earlier = m_savedByName.find(toLowerAscii(fileName));
        if (earlier == m_savedByName.end() || earlier->second.value == value) {
            break;
        }
        const std::string numbered = numberedStem(stem, n);
        if (std::optional<std::string> problem = stemProblem(numbered)) {
            return fail(ValueErrc::NameRefused, *problem);
        }
        fileName = numbered + std::string(kPdfExtension);
    }
    // As on Windows, an existing file whose name differs only in letter case
    // is the file of that name: it is replaced, not joined by a second one.
    if (!m_outputNames) {
        m_outputNames.emplace(m_environment.workingFolder);
    }
    const std::filesystem::path output = m_outputNames->find(fileName);
    if (equalsIgnoreCase(fileName, kCoverFileName) || samePath(output, m_coverPath)) {
        return fail(ValueErrc::NameRefused,
                    "the file " + fileName + " would replace the cover document");
    }
    if (samePath(output, m_request.document->path())) {
        return fail(ValueErrc::NameRefused,
                    "the file " + fileName + " would replace the document being processed");
    }
    return output;
}

bool Runner::buildFile(const std::string& value, ValueOutcome& outcome, ValueEvents& events,
                       std::optional<pdf::PendingFile>& pending) {
    MadeFile made;
    return makeFile(value, outcome, events, nullptr, false, made)
               ? nameFile(value, outcome, events, made, pending)
               : outcome.mail.why == NotMailed::NoPages;
}

bool Runner::makeFile(const std::string& value, ValueOutcome& outcome, ValueEvents& events,
                      pdf::PageCopier* copier, bool inMemory, MadeFile& made) {
    SourceDocument& source = *m_request.document;
    Result<pdf::Output> output = pdf::Output::fromCover(*m_cover);
    if (!output) {
        failValue(outcome,
                  {value, fail(ValueErrc::CoverUnreadable, output.error().message), m_coverPath},
                  events);
        return false;
    }
    const int coverPages = output->pageCount();

    events.status(kSearching);
    const int pages = source.pageCount();
    const ValueGroups& groups = valueGroups();
    int matches = 0;
    if (auto found = groups.find(value); found != groups.end()) {
        const std::vector<int>& matched = found->second;
        // Pages that follow each other in the input are copied with one
        // request; the captions stay one pair per page, in page order.
        size_t first = 0;
        while (first < matched.size() && matched[first] < pages) {
            size_t last = first;
            while (last + 1 < matched.size() && matched[last + 1] == matched[last] + 1 &&
                   matched[last + 1] < pages) {
                ++last;
            }
            for (size_t k = first; k <= last; ++k) {
                ++matches;
                events.status("# " + std::to_string(matches) + " found in page " +
                              std::to_string(matched[k] + 1));
                events.status(kSearching);
            }
            const int count = static_cast<int>(last - first + 1);
            Result<void> copied =
                copier != nullptr ? output->appendPages(*copier, matched[first], count)
                                  : output->appendPages(source.document(), matched[first], count);
            if (!copied) {
                outcome.pages = matches;
                failValue(outcome,
                          {value, fail(ValueErrc::PagesNotCopied, copied.error().message),
                           source.path(), matched[first] + 1, matched[last] + 1},
                          events);
                return false;
            }
            first = last + 1;
        }
    }
    outcome.pages = matches;
    if (matches == 0) {
        outcome.mail.why = NotMailed::NoPages;
        return false;
    }
    if (m_request.noHeader && coverPages >= 1) {
        if (Result<void> removed = output->removeFirstPage(); !removed) {
            made.coverPageKept = removed.error();
        }
    }
    if (!inMemory) {
        made.output.emplace(std::move(output.value()));
    } else if (!made.coverPageKept) {
        // The document goes now, and with it its hold on the parse its pages
        // came from.
        made.bytes = output->render();
    }
    return true;
}

bool Runner::nameFile(const std::string& value, ValueOutcome& outcome, ValueEvents& events,
                      MadeFile& made, std::optional<pdf::PendingFile>& pending) {
    const std::string stem = fileStemOf(value);
    const Result<std::filesystem::path> target = outputPath(value, stem);
    if (!target) {
        failValue(outcome, {value, target.error(), {}}, events);
        return false;
    }
    if (made.coverPageKept) {
        failValue(outcome, {value, fail(ValueErrc::CoverPageKept, made.coverPageKept->message), {}},
                  events);
        return false;
    }
    Result<pdf::PendingFile> written =
        made.bytes ? pdf::Output::writeRendered(*target, m_coverPath, *made.bytes)
                   : made.output->write(*target);
    if (!written) {
        failValue(outcome, {value, fail(ValueErrc::NotSaved, written.error().message), *target},
                  events);
        return false;
    }
    // The name is taken now, for the values built after this one; the file
    // gets it when its value's turn comes.
    const std::string fileName = target->filename().string();
    m_savedByName[toLowerAscii(fileName)] = SavedFile{value, fileName};
    m_outputNames->add(*target);
    pending.emplace(std::move(written.value()));
    return true;
}

bool Runner::commitFile(ValueOutcome& outcome, std::optional<pdf::PendingFile>& pending) {
    if (!pending) {
        return false;
    }
    ValueEvents events(&m_observer);
    const std::filesystem::path target = pending->target();
    Result<void> committed = pending->commit();
    pending.reset();
    if (!committed) {
        failValue(outcome,
                  {outcome.value, fail(ValueErrc::NotSaved, committed.error().message), target},
                  events);
        return false;
    }
    // A file is on the disk before it is mailed, so a power loss after the
    // send cannot leave the recipient's copy empty.
    if (durability() == Durability::Now) {
        if (Result<void> synced = syncToDisk(target, "file"); !synced) {
            failValue(outcome,
                      {outcome.value, fail(ValueErrc::NotSaved, synced.error().message), target},
                      events);
            return false;
        }
    }
    outcome.file = target;
    return true;
}

bool Runner::mailFile(const std::string& value, ValueOutcome& outcome) {
    if (value == kPrintValue || printRun()) {
        outcome.mail.why = NotMailed::PrintDocument;
        return false;
    }
    if (std::optional<bool> refused = mailingRefused(value, outcome, false)) {
        return *refused;
    }
    // The recipient sees the name made from the value, even where the run
    // replaced an existing file whose name differs in letter case; a value
    // whose name another value of the run took keeps its numbered name.
    const std::string naturalName = fileStemOf(value) + std::string(kPdfExtension);
    const std::string savedName = outcome.file.filename().string();
    mail::Delivery delivery;
    delivery.value = value;
    delivery.to = value;
    delivery.name = value;
    delivery.subject = m_request.subject;
    delivery.body = m_request.body;
    delivery.attachment.path = outcome.file;
    delivery.attachment.shownName =
        equalsIgnoreCase(savedName, naturalName) ? naturalName : savedName;
    return handOver(value, outcome, [&] { return m_channel->send(delivery); });
}

std::optional<bool> Runner::mailingRefused(const std::string& value, ValueOutcome& outcome,
                                           bool noCodeFails) {
    if (m_mailingStopped) {
        outcome.mail.state = MailState::NotSent;
        outcome.mail.error = *m_mailingStopped;
        return false;
    }
    if (m_channel) {
        return std::nullopt;
    }
    if (m_request.mail.clientCode.empty() && !noCodeFails) {
        outcome.mail.why = NotMailed::NoChannel;
        return false;
    }
    // A code no channel serves would otherwise save every file and send
    // nothing without a word.
    Error unknown =
        m_request.mail.clientCode.empty()
            ? fail(mail::MailErrc::UnknownClient, "No mail channel is set ([MailClient] Mail in " +
                                                      m_request.mail.settingsFile.string() +
                                                      " is empty): it must be OL, OE or SMTP.")
            : fail(mail::MailErrc::UnknownClient,
                   "The mail client code \"" + printable(m_request.mail.clientCode) +
                       "\" ([MailClient] Mail in " + m_request.mail.settingsFile.string() +
                       ") names no mail channel: it must be OL, OE or SMTP.");
    outcome.mail.state = MailState::Failed;
    outcome.mail.error = unknown;
    m_mailingStopped = unknown;
    m_observer.show(message::MailError{value, unknown.message, true});
    return true;
}

bool Runner::handOver(const std::string& value, ValueOutcome& outcome,
                      const std::function<mail::SendResult()>& send) {
    // The record says "sending" before the message leaves, so a run killed
    // during the send is known to have left this one value in doubt.
    RecordLine sending;
    sending.value = value;
    sending.file = outcome.file.string();
    sending.pages = outcome.pages;
    sending.channel = channelName();
    sending.outcome = std::string(outcome::kSending);
    sending.time = recordTime(m_environment.clock());
    if (!writeRecord(sending)) {
        outcome.mail.state = MailState::Failed;
        outcome.mail.error = *m_mailingStopped;
        return true;
    }
    const bool busy = m_channel->busyWhileSending();
    if (busy) {
        m_observer.mailBusy(true);
    }
    mail::SendResult sent = send();
    if (busy) {
        m_observer.mailBusy(false);
    }
    outcome.mail.attempts = sent.attempts;
    outcome.mail.reply = sent.reply;
    outcome.mail.messageId = sent.messageId;
    outcome.mail.written = sent.written;
    if (sent.ok()) {
        outcome.mail.state = MailState::Sent;
        return false;
    }
    outcome.mail.state = MailState::Failed;
    outcome.mail.error = *sent.failure;
    // The same failure would meet every later message (and a refused login
    // must not be tried again): the mailing stops here, the files go on.
    const bool runLevel = mail::isRunLevel(sent.failure->code);
    if (runLevel) {
        m_mailingStopped = *sent.failure;
    }
    bool mailErrorShown = false;
    if (sent.box == mail::FailureBox::CannotSend) {
        m_observer.show(message::MailCannotSend{value, sent.failure->message, runLevel});
    } else {
        m_observer.show(message::MailError{value, sent.failure->message, runLevel});
        mailErrorShown = true;
    }
    if (sent.followUp) {
        m_observer.show(message::MailError{value, *sent.followUp});
        outcome.mail.error.message += "\r" + *sent.followUp;
        mailErrorShown = true;
    }
    return mailErrorShown;
}

void Runner::processValue(const std::string& value) {
    ValueOutcome outcome;
    outcome.value = value;
    ValueEvents events(&m_observer);
    std::optional<pdf::PendingFile> pending;
    buildFile(value, outcome, events, pending);
    commitFile(outcome, pending);
    finishValue(std::move(outcome));
}

void Runner::finishValue(ValueOutcome outcome) {
    const std::string value = outcome.value;
    m_unsynced = m_unsynced || (outcome.saved() && durability() == Durability::Later);
    bool mailErrorShown = false;
    if (outcome.saved()) {
        mailErrorShown = mailFile(value, outcome);
    }
    const int matches = outcome.pages;
    const bool coverFailed =
        outcome.notSaved && outcome.notSaved->code == ValueErrc::CoverUnreadable;
    writeOutcome(outcome);
    m_report.values.push_back(std::move(outcome));
    m_observer.valueFinished(m_report.values.back());
    // After the mail failure box, or when the cover could not be opened, the
    // closing steps of the value are skipped, so the status line still reads
    // what it read.
    if (mailErrorShown || coverFailed) {
        return;
    }
    m_observer.status(matches >= 1 ? totalFound(matches) : std::string(kNotFound));
}

}  // namespace

bool RunReport::asksClosingQuestion() const {
    return end != RunEnd::EndedEarly || earlyEnd == EarlyEnd::NoDocument ||
           earlyEnd == EarlyEnd::EmptyFirstValue;
}

std::vector<std::filesystem::path> RunReport::savedFiles() const {
    std::vector<std::filesystem::path> files;
    for (const ValueOutcome& value : values) {
        if (value.saved()) {
            files.push_back(value.file);
        }
    }
    return files;
}

int RunReport::failedCount() const {
    int failed = 0;
    for (const ValueOutcome& value : values) {
        if (value.notSaved || value.mail.state == MailState::Failed ||
            value.mail.state == MailState::NotSent) {
            ++failed;
        }
    }
    return failed;
}

namespace {

enum class Kind { Sent, SentBefore, Failed, NotSent, Print, SavedOnly, Stopped, NotFound, Count };

Kind kindOf(const ValueOutcome& value) {
    if (value.notSaved || value.mail.state == MailState::Failed) {
        return Kind::Failed;
    }
    if (value.mail.state == MailState::NotSent) {
        return Kind::NotSent;
    }
    if (value.mail.state == MailState::Sent) {
        return Kind::Sent;
    }
    if (value.mail.state == MailState::SentBefore) {
        return Kind::SentBefore;
    }
    if (value.saved()) {
        return value.value == kPrintValue || value.mail.why == NotMailed::PrintDocument
                   ? Kind::Print
                   : Kind::SavedOnly;
    }
    return value.mail.why == NotMailed::Stopped ? Kind::Stopped : Kind::NotFound;
}

}  // namespace

std::string_view reasonText(NotMailed why) {
    switch (why) {
        case NotMailed::NotSaved:
            return "no file was saved";
        case NotMailed::NoPages:
            return "no page carries this value";
        case NotMailed::PrintDocument:
            return "print document";
        case NotMailed::NoChannel:
            return "no mail channel is set";
        case NotMailed::Stopped:
            return "stopped";
    }
    return "not mailed";
}

std::string summaryLine(const RunReport& report) {
    constexpr int kKinds = static_cast<int>(Kind::Count);
    int counts[kKinds] = {};
    for (const ValueOutcome& value : report.values) {
        ++counts[static_cast<int>(kindOf(value))];
    }
    const int prints = counts[static_cast<int>(Kind::Print)];
    const std::string names[kKinds] = {"sent",
                                       "sent before",
                                       "failed",
                                       "not sent",
                                       prints == 1 ? "print document" : "print documents",
                                       "saved, not mailed",
                                       "stopped",
                                       "not found"};
    std::string line;
    for (int kind = 0; kind < kKinds; ++kind) {
        if (counts[kind] == 0) {
            continue;
        }
        if (!line.empty()) {
            line += ", ";
        }
        line += std::to_string(counts[kind]) + " " + names[kind];
    }
    return line;
}

std::vector<std::string> unsentDetails(const RunReport& report) {
    std::vector<std::string> lines;
    for (const ValueOutcome& value : report.values) {
        const Kind kind = kindOf(value);
        if (kind == Kind::Sent || kind == Kind::SentBefore || kind == Kind::Print) {
            continue;
        }
        std::string cause;
        if (value.notSaved) {
            cause = value.notSaved->message;
        } else if (value.mail.state == MailState::Failed) {
            cause = value.mail.error.message;
        } else if (value.mail.state == MailState::NotSent) {
            cause = "not sent: " + value.mail.error.message;
        } else {
            cause = value.mail.reason();
        }
        // A cause of several lines reads as one.
        for (char& c : cause) {
            if (c == '\r' || c == '\n') {
                c = ' ';
            }
        }
        lines.push_back(printable(value.value) + ": " + cause);
    }
    return lines;
}

RunReport runBurst(const RunRequest& request, RunObserver& observer,
                   const RunEnvironment& environment) {
    return Runner(request, observer, environment).run();
}

RunReport resendRun(const std::filesystem::path& runFolder, const mail::MailConfig& mail,
                    RunObserver& observer, const RunEnvironment& environment) {
    Result<PastRun> past = readRun(runFolder);
    // Only a run that mailed through a channel can be resent: the "sent" of
    // an outbox run means written to the outbox, and a reviewed send's
    // files are messages, not recipients' PDFs.
    if (past && !past->info.resumable()) {
        past = fail(
            Errc::Invalid,
            "The run " + runFolder.string() + " did not mail through a mail channel (it was a " +
                past->info.mode + " run through " +
                (past->info.channel.empty() ? std::string("no channel") : past->info.channel) +
                "), so it has nothing to send again.");
    }
    if (!past) {
        observer.show(message::LogFailed{past.error().message});
        RunReport report;
        report.end = RunEnd::EndedEarly;
        report.earlyEnd = EarlyEnd::LogFailed;
        return report;
    }
    RunRequest request;
    request.subject = past->info.subject;
    request.body = past->info.body;
    request.mail = mail;
    return Runner(request, observer, environment).resend(*past);
}

RunReport sendReviewed(const std::filesystem::path& outbox, const mail::MailConfig& mail,
                       RunObserver& observer, const RunEnvironment& environment) {
    RunRequest request;
    request.mail = mail;
    return Runner(request, observer, environment).sendOutbox(outbox);
}

std::string questionText(const RunQuestion& question) {
    const std::string how =
        question.earlierFinished ? "left " : "was stopped before it ended and left ";
    return "An earlier run of " + question.document + " (" +
           question.earlierRun.filename().string() + ") " + how +
           std::to_string(question.undelivered) + " recipient(s) not sent; " +
           std::to_string(question.delivered) +
           " were sent.\rSend only to the recipients not sent yet?\r"
           "Yes: only those not sent. No: everyone again.";
}

}  // namespace tessaro::burst
