#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burst/Csv.h"
#include "burst/Ledger.h"
#include "common/FileIo.h"
#include "common/Result.h"

namespace tessaro::burst {

// Every run keeps its delivery record in runs/<date>-<time>/ of the working
// folder (kRunsFolder): report.csv (kRecordFileName), one line per recipient
// as soon as its outcome is known, and run.csv, what the run was given.
inline constexpr std::string_view kRunInfoFileName = "run.csv";

// The outcomes a record line carries.
namespace outcome {
inline constexpr std::string_view kSending = "sending";  // written before the send
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kSentBefore = "sent before";  // by an earlier run
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kNotSent = "not sent";  // the mailing had stopped
inline constexpr std::string_view kSavedOnly = "saved, not mailed";
inline constexpr std::string_view kPrint = "print document";
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kNotSaved = "not saved";
}  // namespace outcome

// One line of report.csv.
struct RecordLine {
    std::string value;
    std::string file;
    int pages = 0;
    std::string channel;
    std::string outcome;
    int attempts = 0;
    std::string reply;
    std::string messageId;
    std::string time;

    // The value reached its recipient, in this run or an earlier one.
    bool delivered() const;
    // The value was meant to be mailed and was not, or may not have been.
    bool undelivered() const;
};

// What a run was given, kept so that a later run can resume or resend it.
struct RunInfo {
    std::string document;  // the input's path
    std::string sha256;    // of the input's content
    std::string mode;      // "automatic", "one address", "print", "resend"
    std::string channel;   // the mail client code, "outbox" before it for an outbox run
    std::string subject;
    std::string body;
    std::string takesOver;  // the run whose sent values this run did not send again
    bool finished = false;
    std::string summary;  // the summary line, once finished

    // The run mailed for real, in a mode a later run may resume.
    bool resumable() const;
};

// The record of one run being written. Each line is written and flushed to
// the disk before write returns, so a killed run's record is true up to its
// last line; with Durability::Later the lines are written as they come and
// the caller flushes them with the run's files (a record no later run
// resumes from).
class RunRecord {
  public:
    // Makes runs/<YYYYMMDD>-<HHMMSS>[-n] (local time) with run.csv and the
    // heading of report.csv.
    static Result<RunRecord> create(const std::filesystem::path& workingFolder,
                                    std::chrono::system_clock::time_point now, RunInfo info,
                                    Durability lines = Durability::Now);

    RunRecord(RunRecord&& other) noexcept;
    RunRecord& operator=(RunRecord&& other) = delete;
    RunRecord(const RunRecord&) = delete;
    RunRecord& operator=(const RunRecord&) = delete;
    ~RunRecord();

    Result<void> write(const RecordLine& line);
    // Marks the run finished in run.csv with its summary line.
    Result<void> finish(const std::string& summary);
    const std::filesystem::path& folder() const { return m_folder; }

  private:
    RunRecord(std::filesystem::path folder, int fd, RunInfo info, Durability lines)
        : m_folder(std::move(folder)), m_fd(fd), m_info(std::move(info)), m_lines(lines) {}

    std::filesystem::path m_folder;
    int m_fd = -1;
    RunInfo m_info;
    Durability m_lines = Durability::Now;
};

// The record of an earlier run as read back.
struct PastRun {
    std::filesystem::path folder;
    RunInfo info;
    std::vector<RecordLine> lines;

    std::string id() const { return folder.filename().string(); }
    // The last line of each value, in the order the values first appear.
    std::vector<RecordLine> finalLines() const;
    // The values whose final line is undelivered.
    int undeliveredCount() const;
    // Worth a question before the same document is run again: the run did
    // not finish, or it left values undelivered.
    bool leftUndelivered() const;
};

Result<PastRun> readRun(const std::filesystem::path& runFolder);

// The run folders of the working folder, oldest first.
std::vector<std::filesystem::path> listRuns(const std::filesystem::path& workingFolder);

// The latest resumable run of a document with this content, if any.
std::optional<PastRun> latestRunOf(const std::filesystem::path& workingFolder,
                                   const std::string& sha256);

}  // namespace tessaro::burst
