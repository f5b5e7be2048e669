/*
 * Makes a folder for each run holding two CSV files, and reads such folders back later. create
 * claims the folder, writes what the run was given and opens the report; write then appends lines
 * through the one open descriptor, and finish replaces the info file with one that carries the
 * closing summary. On the way back readRun parses both files into a PastRun, whose counts work on
 * the last line of each value, and latestRunOf tries the folders from the newest. Writer and
 * reader share the column order and the key names, so a change to either must be made on both
 * sides.
 */
#include "burst/RunRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "common/FileIo.h"

namespace tessaro::burst {
namespace {

// The order is that of the fields in RunRecord::write and of the indexes in readRun. The size is
// also the least number of cells readRun accepts, so with a column added here it would skip the
// lines of records made before.
const std::vector<std::string> kHeading = {"value",    "file",  "pages",      "channel", "outcome",
                                           "attempts", "reply", "message_id", "time"};

std::string systemCause(int error) {
    return std::strerror(error);
}

// std::stoi reads leading digits and ignores what follows, so "12x" gives 12. Text without a
// number, or a number too large for int, throws and becomes 0, so one odd cell does not stop a
// record from being read.
int toInt(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (...) {
        return 0;
    }
}

// Builds the whole of run.csv each time, as finish replaces the file instead of adding to it. The
// presence of the "finished" row is what marks a finished run, even when its summary is empty.
std::string infoText(const RunInfo& info) {
    std::string text = csvLine({"key", "value"});
    text += csvLine({"document", info.document});
    text += csvLine({"sha256", info.sha256});
    text += csvLine({"mode", info.mode});
    text += csvLine({"channel", info.channel});
    text += csvLine({"subject", info.subject});
    text += csvLine({"body", info.body});
    if (!info.takesOver.empty()) {
        text += csvLine({"takes_over", info.takesOver});
    }
    if (info.finished) {
        text += csvLine({"finished", info.summary});
    }
    return text;
}

// Run folder names sort by their time, then by the number a second run
// within the same second gets.
std::pair<std::string, int> runOrder(const std::string& name) {
    // <8 digits>-<6 digits>[-n]
    if (name.size() > 15 && name[15] == '-') {
        // Eight digits, a dash and six digits make 15 characters, so a suffix dash is at index 15.
        // "20250102-030405-10" gives the number 10 and sorts after "-9", which a plain text
        // comparison would reverse.
        return {name.substr(0, 15), toInt(name.substr(16))};
    }
    // A name without a suffix counts as 1 because create gives its first suffix as 2.
    return {name, 1};
}

}  // namespace

bool RecordLine::delivered() const {
    return outcome == outcome::kSent || outcome == outcome::kSentBefore;
}

// Not the opposite of delivered: lines saved without mailing, print documents and values not found
// are neither. "sending" belongs here because it is written before the send; if it stays a value's
// last line, the outcome is unknown.
bool RecordLine::undelivered() const {
    return outcome == outcome::kSending || outcome == outcome::kFailed ||
           outcome == outcome::kNotSent || outcome == outcome::kStopped ||
           outcome == outcome::kNotSaved;
}

// rfind with position 0 matches only at the start, so it tests whether the channel begins with
// "outbox".
bool RunInfo::resumable() const {
    return (mode == "automatic" || mode == "resend") && !channel.empty() &&
           channel.rfind("outbox", 0) != 0;
}

Result<RunRecord> RunRecord::create(const std::filesystem::path& workingFolder,
                                    std::chrono::system_clock::time_point now, RunInfo info,
                                    Durability lines) {
    const std::filesystem::path runs = workingFolder / kRunsFolder;
    std::error_code ec;
    std::filesystem::create_directories(runs, ec);
    if (ec) {
        return fail(Errc::Unwritable, "Could not create the folder of the delivery records " +
                                          runs.string() + ": " + ec.message() + ".");
    }
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::filesystem::path folder;
    // create_directory returns false without an error when the folder already exists, so making
    // the folder is also what claims the name. Two runs started in the same second therefore get
    // separate folders, the second one ending in "-2".
    for (int n = 1;; ++n) {
        folder =
            runs / (n == 1 ? std::string(stamp) : std::string(stamp) + "-" + std::to_string(n));
        if (std::filesystem::create_directory(folder, ec)) {
            break;
        }
        // A real error ends the search at once. Otherwise it gives up when the name ending in
        // "-1001" is taken too; ec is clear then, hence the "it exists" text.
        if (ec || n > 1000) {
            return fail(Errc::Unwritable, "Could not create the delivery record folder " +
                                              folder.string() + ": " +
                                              (ec ? ec.message() : std::string("it exists")) + ".");
        }
    }
    Result<WriteOutcome> written =
        writeFileAtomically(folder / kRunInfoFileName, infoText(info), std::nullopt,
                            ExistingFile::Replace, "delivery record");
    if (!written) {
        return written.error();
    }
    const std::filesystem::path report = folder / kRecordFileName;
    // O_APPEND puts each write at the end of the file, and O_CLOEXEC keeps the descriptor out of
    // programs the run starts.
    const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 || !writeAllToFd(fd, csvLine(kHeading), true)) {
        // Kept before close, which may overwrite errno.
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        return fail(Errc::Unwritable, "Could not write the delivery record " + report.string() +
                                          ": " + systemCause(error) + ".");
    }
    if (Result<void> synced = syncToDisk(report, "delivery record"); !synced) {
        ::close(fd);
        return synced.error();
    }
    // Flushing a file does not ensure that its name in the folder is on the disk, so the folder is
    // flushed as well.
    if (Result<void> synced = syncToDisk(folder, "delivery record folder"); !synced) {
        ::close(fd);
        return synced.error();
    }
    // From here the RunRecord owns the descriptor and its destructor closes it; the error returns
    // after the open had to close it themselves.
    return RunRecord(folder, fd, std::move(info), lines);
}

// The source is left with -1, so its destructor does not close the descriptor that the new object
// now holds.
RunRecord::RunRecord(RunRecord&& other) noexcept
    : m_folder(std::move(other.m_folder)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_info(std::move(other.m_info)),
      m_lines(other.m_lines) {}

RunRecord::~RunRecord() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// A value may get several lines, such as "sending" and then "sent"; nothing is rewritten, and
// finalLines picks the last. The cells must stay in the order of kHeading.
Result<void> RunRecord::write(const RecordLine& line) {
    const std::string text =
        csvLine({line.value, line.file, std::to_string(line.pages), line.channel, line.outcome,
                 std::to_string(line.attempts), line.reply, line.messageId, line.time});
    if (!writeAllToFd(m_fd, text, m_lines == Durability::Now)) {
        return fail(Errc::Unwritable, "Could not write the delivery record " +
                                          (m_folder / kRecordFileName).string() + ": " +
                                          systemCause(errno) + ".");
    }
    return {};
}

// Rewrites run.csv from the info kept since create. It leaves report.csv alone, so lines written
// with Durability::Later still depend on the caller's flush.
Result<void> RunRecord::finish(const std::string& summary) {
    m_info.finished = true;
    m_info.summary = summary;
    Result<WriteOutcome> written =
        writeFileAtomically(m_folder / kRunInfoFileName, infoText(m_info), std::nullopt,
                            ExistingFile::Replace, "delivery record");
    if (!written) {
        return written.error();
    }
    return {};
}

// A later line replaces the earlier one in its place: "a sending", "b sending", "a sent" gives "a
// sent", "b sending".
std::vector<RecordLine> PastRun::finalLines() const {
    std::vector<RecordLine> result;
    for (const RecordLine& line : lines) {
        auto same = std::find_if(result.begin(), result.end(),
                                 [&](const RecordLine& seen) { return seen.value == line.value; });
        if (same == result.end()) {
            result.push_back(line);
        } else {
            *same = line;
        }
    }
    return result;
}

int PastRun::undeliveredCount() const {
    int count = 0;
    for (const RecordLine& line : finalLines()) {
        if (line.undelivered()) {
            ++count;
        }
    }
    return count;
}

// An unfinished run counts even if all its lines are delivered, since it may have ended before
// reaching other values.
bool PastRun::leftUndelivered() const {
    return !info.finished || undeliveredCount() > 0;
}

Result<PastRun> readRun(const std::filesystem::path& runFolder) {
    PastRun run;
    run.folder = runFolder;
    Result<std::string> infoText = readWholeFile(runFolder / kRunInfoFileName, "delivery record");
    if (!infoText) {
        return infoText.error();
    }
    Result<std::vector<std::vector<std::string>>> infoRows = parseCsv(*infoText);
    if (!infoRows) {
        return fail(Errc::Unreadable, "The delivery record " +
                                          (runFolder / kRunInfoFileName).string() +
                                          " is damaged: " + infoRows.error().message + ".");
    }
    // The heading row matches none of the keys and drops out here, as do unknown keys. If a key is
    // repeated, the last row wins.
    for (const std::vector<std::string>& row : *infoRows) {
        if (row.size() < 2) {
            continue;
        }
        const std::string& key = row[0];
        const std::string& value = row[1];
        if (key == "document") {
            run.info.document = value;
        } else if (key == "sha256") {
            run.info.sha256 = value;
        } else if (key == "mode") {
            run.info.mode = value;
        } else if (key == "channel") {
            run.info.channel = value;
        } else if (key == "subject") {
            run.info.subject = value;
        } else if (key == "body") {
            run.info.body = value;
        } else if (key == "takes_over") {
            run.info.takesOver = value;
        } else if (key == "finished") {
            run.info.finished = true;
            run.info.summary = value;
        }
    }
    const std::filesystem::path report = runFolder / kRecordFileName;
    Result<std::string> reportText = readWholeFile(report, "delivery record");
    if (!reportText) {
        return reportText.error();
    }
    // A line cut by a kill mid-write is dropped: only whole lines were
    // flushed, and only they count.
    std::string_view whole = *reportText;
    // The cut keeps the line end itself: of "heading\r\nA\r\nB,se" everything up to and including
    // the second "\r\n" stays, and "B,se" goes.
    if (const size_t end = whole.rfind("\r\n"); end != std::string_view::npos) {
        whole = whole.substr(0, end + 2);
    } else {
        whole = {};
    }
    Result<std::vector<std::vector<std::string>>> rows = parseCsv(whole);
    if (!rows) {
        return fail(Errc::Unreadable, "The delivery record " + report.string() +
                                          " is damaged: " + rows.error().message + ".");
    }
    // Row 0 is the heading. A report with nothing but the heading gives a run without lines, which
    // is not an error.
    for (size_t i = 1; i < rows->size(); ++i) {
        const std::vector<std::string>& row = (*rows)[i];
        // The cells up to row[8] are read below, so a shorter row is skipped; further cells in a
        // longer one are ignored.
        if (row.size() < kHeading.size()) {
            continue;
        }
        run.lines.push_back(RecordLine{row[0], row[1], toInt(row[2]), row[3], row[4], toInt(row[5]),
                                       row[6], row[7], row[8]});
    }
    return run;
}

// If the runs folder is missing, ec is set and the list is empty. An error while stepping through
// ends the list with the folders found so far.
std::vector<std::filesystem::path> listRuns(const std::filesystem::path& workingFolder) {
    std::vector<std::filesystem::path> runs;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(workingFolder / kRunsFolder, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) {
            runs.push_back(it->path());
        }
    }
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
        return runOrder(a.filename().string()) < runOrder(b.filename().string());
    });
    return runs;
}

// Stops at the first match from the newest end. A record that cannot be read is passed over, as is
// a print or outbox run of the same content, so an older resumable run can still be found behind
// them. The run need not have finished.
std::optional<PastRun> latestRunOf(const std::filesystem::path& workingFolder,
                                   const std::string& sha256) {
    const std::vector<std::filesystem::path> runs = listRuns(workingFolder);
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        Result<PastRun> run = readRun(*it);
        if (run && run->info.sha256 == sha256 && run->info.resumable()) {
            return std::move(run.value());
        }
    }
    return std::nullopt;
}

}  // namespace tessaro::burst
