#include "burst/Run.h"

#include <map>
#include <system_error>
#include <utility>

#include "burst/FileStem.h"
#include "burst/FolderLock.h"
#include "burst/ProcessLog.h"
#include "burst/Scan.h"
#include "common/Text.h"
#include "common/WorkingFolder.h"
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

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}

// One run's working state: what it has saved so far and where.
class Runner {
  public:
    Runner(const RunRequest& request, RunObserver& observer, const RunEnvironment& environment)
        : m_request(request), m_observer(observer), m_environment(environment) {}

    RunReport run();

  private:
    RunReport endEarly(EarlyEnd why, const RunMessage& message) {
        m_observer.show(message);
        m_report.end = RunEnd::EndedEarly;
        m_report.earlyEnd = why;
        return std::move(m_report);
    }
    bool printRun() const { return m_request.mode == RunMode::Print; }
    std::optional<RunMessage> coverProblem();
    void scan();
    const ValueGroups& valueGroups();
    Result<std::filesystem::path> outputPath(const std::string& value, const std::string& stem);
    void processValue(const std::string& value);
    // Builds and saves the value's file; the outcome says what was saved.
    // False when the value failed and its box was shown.
    bool buildFile(const std::string& value, ValueOutcome& outcome);
    // Hands the saved file to the channel; true when the "Tessaro Mail
    // Error:" box was shown, which ends the value's step at once.
    bool mailFile(const std::string& value, ValueOutcome& outcome);
    void failValue(ValueOutcome& outcome, message::ValueFailed failed) {
        outcome.notSaved = failed.error;
        outcome.mail.reason = "no file was saved";
        m_observer.show(failed);
    }

    const RunRequest& m_request;
    RunObserver& m_observer;
    const RunEnvironment& m_environment;
    RunReport m_report;
    std::filesystem::path m_coverPath;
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
};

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

RunReport Runner::run() {
    const std::filesystem::path& folder = m_environment.workingFolder;
    if (!m_request.document) {
        m_observer.documentName("");
        return endEarly(EarlyEnd::NoDocument, message::NoDocument{});
    }
    if (m_request.subject == settings::kSubjectPlaceholder ||
        trimSpaces(m_request.subject).empty()) {
        return endEarly(EarlyEnd::NoSubject, message::NoSubject{});
    }
    SourceDocument& source = *m_request.document;
    m_observer.documentName(source.path().string());

    // Two runs on one working folder would overwrite each other's files
    // between save and send; the second one changes nothing.
    FolderLock lock = FolderLock::acquire(folder);
    if (lock.status() == FolderLock::Status::Busy) {
        return endEarly(EarlyEnd::FolderBusy, message::FolderBusy{folder});
    }
    if (lock.status() == FolderLock::Status::Failed) {
        return endEarly(EarlyEnd::FolderLockFailed,
                        message::FolderLockFailed{folder, lock.path(), lock.cause()});
    }

    Result<ProcessLog> log = ProcessLog::create(m_environment.logFolder);
    if (!log) {
        return endEarly(EarlyEnd::LogFailed, message::LogFailed{log.error().message});
    }
    std::optional<Error> logError;
    auto writeLog = [&](const std::string& line) {
        Result<void> written = log->writeLine(line);
        if (!written) {
            logError = written.error();
        }
        return written.ok();
    };

    m_coverPath = findEntry(folder, kCoverFileName);
    if (std::optional<RunMessage> problem = coverProblem()) {
        return endEarly(EarlyEnd::CoverProblem, *problem);
    }
    if (!writeLog(std::string(kLogTimePrefix) + formatLocalTime(m_environment.clock())) ||
        !writeLog(std::string(kLogListHeading))) {
        return endEarly(EarlyEnd::LogFailed, message::LogFailed{logError->message});
    }

    scan();
    if (!printRun()) {
        m_channel = mail::makeChannel(m_request.mail, m_environment.mail);
        if (m_channel && m_request.outbox) {
            m_channel = mail::makeOutbox(std::move(m_channel), *m_request.outbox);
        }
    }

    if (m_request.mode == RunMode::OneAddress) {
        m_observer.valueStarted(m_request.address);
        if (m_request.address.empty()) {
            return endEarly(EarlyEnd::NoAddressChosen, message::NoAddressChosen{});
        }
        m_observer.progress({RunProgress::Phase::Values, 0, 1});
        processValue(m_request.address);
        m_observer.progress({RunProgress::Phase::Values, 1, 1});
    } else if (m_request.mode == RunMode::Automatic) {
        const std::vector<std::string>& addressTable = m_scan.addressTable;
        if (addressTable.empty()) {
            return endEarly(EarlyEnd::NoRoutingTags,
                            message::NoRoutingTags{source.path().string()});
        }
        m_observer.valueStarted(addressTable.front());
        if (addressTable.front().empty()) {
            // The run goes no further, yet it ends with the closing question.
            endEarly(EarlyEnd::EmptyFirstValue, message::EmptyFirstValue{});
            return std::move(m_report);
        }
        const int count = static_cast<int>(addressTable.size());
        m_observer.progress({RunProgress::Phase::Values, 0, count});
        for (int i = 0; i < count; ++i) {
            const std::string& value = addressTable[static_cast<size_t>(i)];
            if (i > 0 && m_observer.stopRequested()) {
                for (int rest = i; rest < count; ++rest) {
                    ValueOutcome stopped;
                    stopped.value = addressTable[static_cast<size_t>(rest)];
                    stopped.mail.reason = "stopped";
                    m_report.values.push_back(std::move(stopped));
                }
                m_report.end = RunEnd::Stopped;
                break;
            }
            if (i > 0) {
                m_observer.valueStarted(value);
            }
            if (!writeLog(std::string(kLogValuePrefix) + value)) {
                return endEarly(EarlyEnd::LogFailed, message::LogFailed{logError->message});
            }
            processValue(value);
            m_observer.progress({RunProgress::Phase::Values, i + 1, count});
        }
    } else {
        m_observer.valueStarted(std::string(kPrintValue));
        m_observer.progress({RunProgress::Phase::Values, 0, 1});
        processValue(std::string(kPrintValue));
        m_observer.progress({RunProgress::Phase::Values, 1, 1});
    }
    // The files are done: another run may start while the closing question
    // waits.
    lock.release();
    return std::move(m_report);
}

Result<std::filesystem::path> Runner::outputPath(const std::string& value,
                                                 const std::string& stem) {
    if (std::optional<std::string> problem = stemProblem(stem)) {
        return fail(ValueErrc::NameRefused, *problem);
    }
    const std::string fileName = stem + std::string(kPdfExtension);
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
    // Two values can share a file name ("a.b@x" and "ab@x", or two that
    // differ only in letter case); the later one must not replace the file,
    // and the outbox message, of the earlier one.
    if (auto earlier = m_savedByName.find(toLowerAscii(fileName));
        earlier != m_savedByName.end() && earlier->second.value != value) {
        return fail(ValueErrc::NameRefused, "the file " + earlier->second.fileName +
                                                " was already saved in this run for \"" +
                                                earlier->second.value + "\"");
    }
    return output;
}

bool Runner::buildFile(const std::string& value, ValueOutcome& outcome) {
    SourceDocument& source = *m_request.document;
    Result<pdf::Output> output = pdf::Output::fromCover(*m_cover);
    if (!output) {
        failValue(outcome,
                  {value, fail(ValueErrc::CoverUnreadable, output.error().message), m_coverPath});
        return false;
    }
    const int coverPages = output->pageCount();

    m_observer.status(kSearching);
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
                m_observer.status("# " + std::to_string(matches) + " found in page " +
                                  std::to_string(matched[k] + 1));
                m_observer.status(kSearching);
            }
            const int count = static_cast<int>(last - first + 1);
            if (Result<void> copied = output->appendPages(source.document(), matched[first], count);
                !copied) {
                outcome.pages = matches;
                failValue(outcome, {value, fail(ValueErrc::PagesNotCopied, copied.error().message),
                                    source.path(), matched[first] + 1, matched[last] + 1});
                return false;
            }
            first = last + 1;
        }
    }
    outcome.pages = matches;
    if (matches == 0) {
        outcome.mail.reason = "no page carries this value";
        return true;
    }

    const std::string stem = fileStemOf(value);
    const std::string fileName = stem + std::string(kPdfExtension);
    const Result<std::filesystem::path> target = outputPath(value, stem);
    if (!target) {
        failValue(outcome, {value, target.error(), {}});
        return false;
    }
    if (m_request.noHeader && coverPages >= 1) {
        if (Result<void> removed = output->removeFirstPage(); !removed) {
            failValue(outcome,
                      {value, fail(ValueErrc::CoverPageKept, removed.error().message), {}});
            return false;
        }
    }
    if (Result<void> saved = output->save(*target); !saved) {
        failValue(outcome, {value, fail(ValueErrc::NotSaved, saved.error().message), *target});
        return false;
    }
    outcome.file = *target;
    m_savedByName[toLowerAscii(fileName)] = SavedFile{value, target->filename().string()};
    m_outputNames->add(*target);
    return true;
}

bool Runner::mailFile(const std::string& value, ValueOutcome& outcome) {
    if (value == kPrintValue || printRun()) {
        outcome.mail.reason = "print document";
        return false;
    }
    if (!m_channel) {
        outcome.mail.reason = "no mail channel is set";
        return false;
    }
    // The recipient sees the name made from the value, even where the run
    // replaced an existing file whose name differs in letter case.
    const mail::Outgoing message{
        value,          value,        m_request.subject,
        m_request.body, outcome.file, fileStemOf(value) + std::string(kPdfExtension)};
    const bool busy = m_channel->busyWhileSending();
    if (busy) {
        m_observer.mailBusy(true);
    }
    mail::SendResult sent = m_channel->send(message);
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
    bool mailErrorShown = false;
    if (sent.box == mail::FailureBox::CannotSend) {
        m_observer.show(message::MailCannotSend{value, sent.failure->message});
    } else {
        m_observer.show(message::MailError{value, sent.failure->message});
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
    bool mailErrorShown = false;
    const bool built = buildFile(value, outcome);
    if (outcome.saved()) {
        mailErrorShown = mailFile(value, outcome);
    }
    const int matches = outcome.pages;
    const bool coverFailed =
        outcome.notSaved && outcome.notSaved->code == ValueErrc::CoverUnreadable;
    m_report.values.push_back(std::move(outcome));
    m_observer.valueFinished(m_report.values.back());
    // After the mail failure box, or when the cover could not be opened, the
    // closing steps of the value are skipped, so the status line still reads
    // what it read.
    if (mailErrorShown || coverFailed) {
        return;
    }
    (void)built;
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
        if (value.notSaved || value.mail.state == MailState::Failed) {
            ++failed;
        }
    }
    return failed;
}

namespace {

enum class Kind { Sent, Failed, Print, SavedOnly, Stopped, NotFound };

Kind kindOf(const ValueOutcome& value) {
    if (value.notSaved || value.mail.state == MailState::Failed) {
        return Kind::Failed;
    }
    if (value.mail.state == MailState::Sent) {
        return Kind::Sent;
    }
    if (value.saved()) {
        return value.value == kPrintValue || value.mail.reason == "print document"
                   ? Kind::Print
                   : Kind::SavedOnly;
    }
    return value.mail.reason == "stopped" ? Kind::Stopped : Kind::NotFound;
}

}  // namespace

std::string summaryLine(const RunReport& report) {
    int counts[6] = {0, 0, 0, 0, 0, 0};
    for (const ValueOutcome& value : report.values) {
        ++counts[static_cast<int>(kindOf(value))];
    }
    const int prints = counts[static_cast<int>(Kind::Print)];
    const std::string names[6] = {"sent",
                                  "failed",
                                  prints == 1 ? "print document" : "print documents",
                                  "saved, not mailed",
                                  "stopped",
                                  "not found"};
    std::string line;
    for (int kind = 0; kind < 6; ++kind) {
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
        if (kind == Kind::Sent || kind == Kind::Print) {
            continue;
        }
        std::string cause;
        if (value.notSaved) {
            cause = value.notSaved->message;
        } else if (value.mail.state == MailState::Failed) {
            cause = value.mail.error.message;
        } else {
            cause = value.mail.reason;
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

}  // namespace tessaro::burst
