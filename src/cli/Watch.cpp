#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <sstream>
#include <string>

#include "burst/Csv.h"
#include "burst/Ledger.h"
#include "cli/Commands.h"
#include "cli/DropFolder.h"
#include "cli/ShellQuote.h"
#include "cli/WatchLog.h"
#include "common/FileIo.h"
#include "common/Text.h"
#include "common/WorkingFolder.h"
#include "settings/Templates.h"

namespace tessaro::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDoneFolder = "done";
constexpr std::string_view kFailedFolder = "failed";
// How long a document waits when another run holds the working folder.
constexpr std::chrono::seconds kBusyRetry{30};

// SIGTERM and SIGINT, blocked and received through a descriptor, so that a
// run in progress ends between two values and the watch between two
// documents, never inside a write.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGTERM);
        sigaddset(&m_set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_previous);
        m_fd = signalfd(-1, &m_set, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    ~StopSignals() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool ready() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Whether a stop signal came; once one did, always true.
    bool requested() {
        signalfd_siginfo info{};
        while (m_fd >= 0 && ::read(m_fd, &info, sizeof info) == sizeof info) {
            m_signal = static_cast<int>(info.ssi_signo);
        }
        return m_signal != 0;
    }
    const char* name() const { return m_signal == SIGINT ? "SIGINT" : "SIGTERM"; }

  private:
    sigset_t m_set{};
    sigset_t m_previous{};
    int m_fd = -1;
    int m_signal = 0;
};

// What a run writes, kept for the document's summary and logged line by line
// as it comes, so a long run shows in the journal while it goes on. Lines are
// informational unless written while a box is shown, which are warnings.
class RunLines : public std::streambuf {
  public:
    explicit RunLines(WatchLog& log) : m_log(log) {}
    ~RunLines() override { finish(); }
    RunLines(const RunLines&) = delete;
    RunLines& operator=(const RunLines&) = delete;

    void setPriority(int priority) { m_priority = priority; }
    // Logs a last line that has no line end yet.
    void finish() {
        if (!m_line.empty()) {
            m_log.lines(m_priority, m_line);
            m_line.clear();
        }
    }
    const std::string& text() const { return m_text; }

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        put(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) {
            put(s[i]);
        }
        return n;
    }

  private:
    void put(char c) {
        m_text += c;
        if (c == '\n') {
            finish();
        } else {
            m_line += c;
        }
    }

    WatchLog& m_log;
    int m_priority = WatchLog::kInfo;
    std::string m_line;
    std::string m_text;
};

// The terminal's observer, with the stop signals as the Stop button; what a
// box says is a warning in the log.
class WatchObserver : public TerminalObserver {
  public:
    WatchObserver(std::ostream& err, RunLines& lines, StopSignals& signals)
        : TerminalObserver(err, Display{}), m_lines(lines), m_signals(signals) {}
    bool stopRequested() override { return m_signals.requested(); }
    void show(const burst::RunMessage& message) override {
        m_lines.setPriority(WatchLog::kWarning);
        TerminalObserver::show(message);
        m_lines.setPriority(WatchLog::kInfo);
    }

  private:
    RunLines& m_lines;
    StopSignals& m_signals;
};

std::string localTime() {
    return localTimeText(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
}

// Renames the file into the folder under its own name, or with "-2", "-3"
// before its extension when that is taken; never over another file.
Result<fs::path> moveInto(const fs::path& file, const fs::path& folder) {
    const std::string stem = file.stem().string();
    const std::string extension = file.extension().string();
    for (int n = 1; n < 10000; ++n) {
        const fs::path target = folder / (n == 1 ? file.filename().string()
                                                 : stem + "-" + std::to_string(n) + extension);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            return target;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return fail("Cannot move " + file.string() + " into " + folder.string() + ": " +
                        std::strerror(errno) + ".");
        }
        // A file system without the no-replace rename.
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec))) {
            continue;
        }
        fs::rename(file, target, ec);
        if (ec) {
            return fail("Cannot move " + file.string() + " into " + folder.string() + ": " +
                        ec.message() + ".");
        }
        return target;
    }
    return fail("Cannot move " + file.string() + " into " + folder.string() +
                ": every name is taken.");
}

std::string outcomeText(int status) {
    switch (status) {
        case kExitOk:
            return "every routing value was handled";
        case kExitValuesFailed:
            return "some values failed or are in doubt (exit status 1)";
        default:
            return "the run ended early (exit status " + std::to_string(status) + ")";
    }
}

// A file as the file system knows it, so that a file renamed over another
// one's name is told apart from it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator!=(const FileIdentity& other) const {
        return device != other.device || inode != other.inode;
    }
};

FileIdentity identityOf(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        return {};
    }
    return {st.st_dev, st.st_ino};
}

// Writes a document's summary beside it as <its name>.txt (private: it names
// the recipients), never over another file: "-2", "-3" before ".txt" when the
// name is taken. Returns the file written.
Result<fs::path> writeSummary(const fs::path& document, const std::string& summary) {
    for (int n = 1; n < 10000; ++n) {
        const fs::path target =
            document.parent_path() / (document.filename().string() +
                                      (n == 1 ? std::string() : "-" + std::to_string(n)) + ".txt");
        Result<WriteOutcome> written =
            writeFileAtomically(target, summary, 0600, ExistingFile::Keep, "run summary");
        if (!written) {
            return written.error();
        }
        if (*written == WriteOutcome::Written) {
            return target;
        }
    }
    return fail("Cannot write the run summary beside " + document.string() +
                ": every name is taken.");
}

// What became of one document.
enum class Verdict {
    Done,     // moved to done/
    Failed,   // moved to failed/
    Left,     // left in the drop folder: stopped, or the working folder busy
    Skipped,  // not a document to take now (gone, still being written)
};

class Watcher {
  public:
    Watcher(const CliOptions& options, DropFolder& drop, StopSignals& signals, WatchLog& log)
        : m_options(options), m_drop(drop), m_signals(signals), m_log(log) {
        m_workingFolder = resolveWorkingFolder(options.home);
    }

    int run();

  private:
    void add(const std::vector<std::string>& names);
    Verdict handle(const std::string& name);
    std::optional<burst::LedgerRun> processedBefore(const std::string& sha256);
    Verdict settle(const fs::path& file, const FileIdentity& taken, bool done,
                   const std::string& summary);

    const CliOptions& m_options;
    DropFolder& m_drop;
    StopSignals& m_signals;
    WatchLog& m_log;
    fs::path m_workingFolder;
    std::deque<std::string> m_pending;
    std::set<std::string> m_queued;
    // Files that could not be moved away: not taken up again by this watch.
    std::set<std::string> m_stuck;
    bool m_retryLater = false;
};

void Watcher::add(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (m_stuck.count(name) == 0 && m_queued.insert(name).second) {
            m_pending.push_back(name);
        }
    }
}

int Watcher::run() {
    add(m_drop.scan());
    for (;;) {
        while (!m_pending.empty() && !m_signals.requested()) {
            const std::string name = m_pending.front();
            m_pending.pop_front();
            m_queued.erase(name);
            if (handle(name) == Verdict::Left && m_signals.requested()) {
                break;
            }
        }
        if (m_options.once && !m_signals.requested()) {
            const size_t left = m_drop.scan().size();
            m_log.info(left == 0 ? std::string("every document of the drop folder was taken up")
                                 : std::to_string(left) +
                                       " document(s) wait in the drop folder for the next time");
            return kExitOk;
        }
        if (m_signals.requested()) {
            m_log.info("stopped by " + std::string(m_signals.name()) + "; " +
                       std::to_string(m_drop.scan().size()) +
                       " document(s) wait in the drop folder for the next start");
            return kExitOk;
        }
        std::vector<std::string> names;
        const DropFolder::Wake wake = m_drop.wait(
            m_signals.fd(),
            m_retryLater ? std::chrono::milliseconds(kBusyRetry) : std::chrono::milliseconds(-1),
            names);
        add(names);
        switch (wake) {
            case DropFolder::Wake::Names:
            case DropFolder::Wake::Stop:
                break;
            case DropFolder::Wake::Timeout:
            case DropFolder::Wake::Rescan:
                m_retryLater = false;
                add(m_drop.scan());
                break;
            case DropFolder::Wake::Gone:
                m_log.error("the drop folder " + m_drop.folder().string() +
                            " was removed or moved away; the watch ends");
                return kExitEndedEarly;
        }
    }
}

std::optional<burst::LedgerRun> Watcher::processedBefore(const std::string& sha256) {
    Result<burst::Ledger> ledger = burst::Ledger::open(m_workingFolder, Durability::Later);
    if (!ledger) {
        return std::nullopt;  // the run itself will say why it cannot record
    }
    std::optional<burst::LedgerRun> found;
    for (burst::LedgerRun& run : ledger->runsOf(sha256)) {
        // A run of the whole document that went through. One that was
        // stopped or killed is resumed instead, which sends only the rest.
        // A run that mailed through no channel (none was set) sent nothing.
        const bool mailed = run.kind == burst::runkind::kProcess && !run.channel.empty();
        const bool reviewed = m_options.outbox && run.kind == burst::runkind::kReview;
        if (!run.finished || run.mode != "automatic" || !(mailed || reviewed)) {
            continue;
        }
        // A run stopped between two values ended, and left the rest.
        bool wentThrough = true;
        for (const burst::LedgerEntry& entry : ledger->entries(run.id)) {
            wentThrough = wentThrough && entry.state != burst::state::kStopped &&
                          entry.state != burst::state::kNotTried &&
                          entry.state != burst::state::kSending;
        }
        if (wentThrough) {
            found = run;
        }
    }
    return found;
}

Verdict Watcher::settle(const fs::path& file, const FileIdentity& taken, bool done,
                        const std::string& summary) {
    const fs::path folder = m_drop.folder() / (done ? kDoneFolder : kFailedFolder);
    const Verdict verdict = done ? Verdict::Done : Verdict::Failed;
    if (identityOf(file) != taken) {
        // Another file took its name while it was processed: that one is a
        // document of its own, its event already waiting.
        Result<fs::path> written = writeSummary(folder / file.filename(), summary);
        m_log.warning(file.string() +
                      " was replaced while it was processed; the new file is taken up as a "
                      "document of its own" +
                      (written ? "; the summary of the one processed is " + written->string()
                               : std::string()));
        return verdict;
    }
    Result<fs::path> moved = moveInto(file, folder);
    if (!moved) {
        m_log.error(moved.error().message + " It is not taken up again until the next start.");
        m_stuck.insert(file.filename().string());
        return verdict;
    }
    Result<fs::path> summaryFile = writeSummary(*moved, summary);
    if (!summaryFile) {
        m_log.error(summaryFile.error().message);
    }
    const std::string where = moved->string();
    if (done) {
        m_log.info("done: " + where);
    } else {
        m_log.error("failed: " + where +
                    (summaryFile ? " (see " + summaryFile->string() + ")" : std::string()));
    }
    return verdict;
}

Verdict Watcher::handle(const std::string& name) {
    const fs::path file = m_drop.folder() / name;
    std::error_code ec;
    const fs::file_status kind = fs::symlink_status(file, ec);
    if (!fs::exists(kind)) {
        return Verdict::Skipped;  // gone: taken up before, or moved away again
    }
    if (!fs::is_regular_file(kind)) {
        m_log.warning(file.string() +
                      " is not a plain file (a link or a folder); it is left alone");
        return Verdict::Skipped;
    }
    if (isOpenForWriting(file)) {
        return Verdict::Skipped;  // its close brings it back
    }
    const FileIdentity taken = identityOf(file);
    std::ostringstream summary;
    summary << "Document: " << file.string() << '\n';
    Result<std::string> sha256 = burst::hashFile(file);
    if (!sha256) {
        m_log.error(sha256.error().message);
        return Verdict::Skipped;
    }
    summary << "SHA-256: " << *sha256 << '\n';
    if (std::optional<burst::LedgerRun> earlier = processedBefore(*sha256)) {
        m_log.info(file.string() + " was processed before, by the run " + earlier->name +
                   "; it is not processed again");
        summary << "Not processed again: the run " << earlier->name << " of " << earlier->started
                << " processed the same document (" << earlier->document << ").\n"
                << "That run: " << earlier->summary << '\n'
                << "To send whom it did not reach: tessaro-cli"
                << (m_options.home ? " --home " + shellQuoted(m_options.home->string())
                                   : std::string())
                << " resend " << earlier->name << '\n';
        return settle(file, taken, true, summary.str());
    }

    m_log.info("processing " + file.string());
    CliOptions options = m_options;
    options.command = Command::Process;
    options.file = file;
    // Whatever earlier runs of the document sent stays sent; what they may
    // have sent (in doubt) is listed, not sent again.
    options.resume = true;
    options.all = false;
    options.resendInDoubt = false;
    RunLines lines(m_log);
    std::ostream said(&lines);
    WatchObserver observer(said, lines, m_signals);
    burst::RunReport report;
    const int status = documentCommand(options, said, said, observer, nullptr, &report);
    said.flush();
    lines.finish();

    if (report.end == burst::RunEnd::Stopped) {
        m_log.info(file.string() +
                   " was stopped between two recipients; it stays in the drop "
                   "folder, and the next start sends the rest");
        return Verdict::Left;
    }
    if (report.earlyEnd == burst::EarlyEnd::FolderBusy) {
        m_log.warning("another run holds the working folder " + m_workingFolder.string() + "; " +
                      file.string() + " is tried again in " + std::to_string(kBusyRetry.count()) +
                      " seconds");
        m_retryLater = true;
        return Verdict::Left;
    }
    summary << "Finished: " << localTime() << '\n' << "Outcome: " << outcomeText(status) << '\n';
    if (!report.recordFolder.empty()) {
        summary << "Record: " << (report.recordFolder / burst::kRecordFileName).string() << '\n';
    }
    summary << '\n' << lines.text();
    return settle(file, taken, status == kExitOk, summary.str());
}

// The drop folder may not be the working folder, where each run saves its
// PDFs: they would be taken up as documents.
Result<void> checkDropFolder(const fs::path& drop, const fs::path& workingFolder) {
    std::error_code ec;
    if (!fs::is_directory(drop, ec)) {
        return fail("The drop folder " + drop.string() +
                    (fs::exists(drop, ec) ? " is not a folder." : " does not exist."));
    }
    if (fs::equivalent(drop, workingFolder, ec)) {
        return fail("The drop folder " + drop.string() +
                    " is the working folder, where each run saves its PDFs; give a folder of "
                    "its own (" +
                    (workingFolder / "drop").string() + ", say).");
    }
    for (std::string_view sub : {kDoneFolder, kFailedFolder}) {
        const fs::path folder = drop / sub;
        if (!fs::is_directory(folder, ec) && ::mkdir(folder.c_str(), 0700) != 0) {
            return fail("Cannot make the folder " + folder.string() + ": " + std::strerror(errno) +
                        ".");
        }
    }
    return {};
}

// Each document needs a subject: from --subject, the template of
// --template, or the default template. Without one every document would
// fail, so the watch does not start.
Result<void> checkSubject(const CliOptions& options, const fs::path& workingFolder) {
    if (options.subject) {
        return {};
    }
    const fs::path folder = settings::templatesFolder(workingFolder);
    const fs::path file =
        findEntry(folder, options.templateName ? std::string_view(*options.templateName)
                                               : kDefaultTemplateName);
    Result<settings::Template> loaded = settings::LoadTemplate(file);
    if (!loaded) {
        return fail(loaded.error().message +
                    " Each document needs a subject: give --subject "
                    "TEXT, or a template with a SUBJECT: line.");
    }
    if (loaded->subject == settings::kSubjectPlaceholder) {
        return fail("The template " + file.string() +
                    " has no SUBJECT: line, and each document needs a subject: give --subject "
                    "TEXT, or write one into it.");
    }
    return {};
}

}  // namespace

int watchCommand(const CliOptions& options, std::ostream& out, std::ostream& err) {
    (void)out;
    WatchLog log(err, WatchLog::toJournal());
    const fs::path workingFolder = resolveWorkingFolder(options.home);
    std::error_code ec;
    fs::path dropFolder = fs::absolute(*options.folder, ec);
    if (ec) {
        dropFolder = *options.folder;
    }
    if (Result<void> usable = checkDropFolder(dropFolder, workingFolder); !usable) {
        log.error(usable.error().message);
        return kExitEndedEarly;
    }
    if (Result<void> subject = checkSubject(options, workingFolder); !subject) {
        log.error(subject.error().message);
        return kExitEndedEarly;
    }
    if (!options.outbox) {
        const mail::MailConfig mail = mail::MailConfig::read(workingFolder);
        if (mail.clientCode != "SMTP" && mail.clientCode != "OL" && mail.clientCode != "OE") {
            log.error("[MailClient] Mail in " + mail.settingsFile.string() +
                      " names no mail client, so nothing would be mailed; set it up with "
                      "tessaro-cli setup, or give --outbox DIR");
            return kExitEndedEarly;
        }
    }
    StopSignals signals;
    if (!signals.ready()) {
        log.error(std::string("cannot receive the stop signals: ") + std::strerror(errno));
        return kExitEndedEarly;
    }
    // The watch begins before the first scan, so nothing that arrives in
    // between is missed.
    Result<DropFolder> drop = DropFolder::open(dropFolder);
    if (!drop) {
        log.error(drop.error().message);
        return kExitEndedEarly;
    }
    log.info("watching " + dropFolder.string() + " for the working folder " +
             workingFolder.string());
    Watcher watcher(options, *drop, signals, log);
    return watcher.run();
}

}  // namespace tessaro::cli
