#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/FileIo.h"
#include "common/Result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessaro::burst {

// The working folder's memory of what was sent: runs/ledger.sqlite, one row
// per run of every kind and one per recipient of each run. Every run also
// has its folder runs/<name>/ with report.csv (written from the ledger) and
// files/, the exact files it mailed.
inline constexpr std::string_view kRunsFolder = "runs";
inline constexpr std::string_view kLedgerFileName = "ledger.sqlite";
inline constexpr std::string_view kRecordFileName = "report.csv";
inline constexpr std::string_view kKeptFilesFolder = "files";

// What a run was.
namespace runkind {
inline constexpr std::string_view kProcess = "process";  // mails through a channel
inline constexpr std::string_view kPrint = "print";
inline constexpr std::string_view kReview = "review";  // writes each message to an outbox
inline constexpr std::string_view kSendReviewed = "send reviewed";  // sends an outbox
inline constexpr std::string_view kResend = "resend";
inline constexpr std::string_view kTest = "test";  // one message to a test address
}  // namespace runkind

// The states of a recipient's row. A row is made "not tried" when its run
// plans it, "sending" (with its Message-ID) just before the message leaves,
// and takes its outcome once the channel answered.
namespace state {
inline constexpr std::string_view kNotTried = "not tried";
inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kSent = "sent";
// The channel could not tell whether the message went (a reply lost after
// the data was sent).
inline constexpr std::string_view kInDoubt = "in doubt";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kNotSent = "not sent";  // the mailing had stopped
inline constexpr std::string_view kWritten = "written to the outbox";
inline constexpr std::string_view kSentBefore = "sent before";  // by another run
inline constexpr std::string_view kSavedOnly = "saved, not mailed";
inline constexpr std::string_view kPrint = "print document";
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kNotSaved = "not saved";
}  // namespace state

// One run as the ledger holds it.
struct LedgerRun {
    std::int64_t id = 0;
    std::string name;      // its folder under runs/: <YYYYMMDD>-<HHMMSS>[-n]
    std::string kind;      // runkind
    std::string mode;      // "automatic", "one address", "print"; empty for sends of files
    std::string document;  // the input's path (an outbox's, for a reviewed send)
    std::string sha256;    // of the input's content; empty for a reviewed send
    std::string channel;   // the mail client code; empty when none
    std::string subject;
    std::string body;
    bool noHeader = true;
    std::string started;  // recordTime
    std::string ended;    // empty while it runs, or when it was killed
    bool finished = false;
    std::string summary;    // the summary line, once it ended
    bool imported = false;  // read from a report.csv written before the ledger
    std::string html;       // the HTML part beside the body, when there was one
    // Each recipient's file was opened with a password: a resend builds a
    // file again only with a password.
    bool protectedFiles = false;
    // Untagged pages went with the tagged page before them.
    bool followOnPages = false;

    std::filesystem::path folder(const std::filesystem::path& workingFolder) const;
};

// One recipient of one run.
struct LedgerEntry {
    std::int64_t id = 0;
    std::int64_t run = 0;
    int position = 0;  // in its run, from 0
    std::string documentSha256;
    std::string value;       // the routing value
    std::string addresses;   // the addresses mailed (mail::Delivery::addressesText)
    std::string fileName;    // the name it was saved under in the working folder
    std::string attachment;  // the file as sent (runs/<name>/files/...), full path
    std::string attachmentSha256;
    std::int64_t attachmentSize = 0;
    int pages = 0;
    std::string messageId;  // without angle brackets
    std::string channel;
    std::string state = std::string(state::kNotTried);
    int attempts = 0;
    std::string reply;  // the server's or the program's last words, or the cause
    std::string started;
    std::string updated;
};

// How a routing value of a document stands over every run of it, reviewed
// sends and resends included: the one answer to "was this sent?".
enum class Standing {
    Delivered,   // some run's message reached the channel
    InDoubt,     // a send began and its outcome was never recorded, or may have gone
    Failed,      // tried, and no try went
    NeverTried,  // planned by a run that never got to it, or stopped before it
};

struct ValueStanding {
    std::string value;
    Standing standing = Standing::NeverTried;
    // The name the value's file had in its first run; empty when it never
    // had one.
    std::string fileName;
    // The latest kept file of the value with its digest, and the Message-ID
    // of its latest send that began (the one in doubt): what a send again of
    // the same message uses.
    std::string keptFile;
    std::string keptSha256;
    std::string messageId;
};

struct DocumentStanding {
    // By routing value (compared exactly), for every value any run of the
    // document recorded.
    std::map<std::string, ValueStanding> values;

    const ValueStanding* find(const std::string& value) const;
    int count(Standing standing) const;
    // Worth a question before the document is mailed again.
    bool anyDelivered() const;
};

// The ledger file open. Not shared between threads; each run opens its own.
class Ledger {
  public:
    // Opens runs/ledger.sqlite of the working folder (WAL), making it and
    // runs/ when missing, and reads into it once every runs/*/report.csv of
    // the format before the ledger. With Durability::Now each change is on
    // the disk before it returns (synchronous=FULL); with Later the caller
    // flushes the file system at its end.
    static Result<Ledger> open(const std::filesystem::path& workingFolder,
                               Durability durability = Durability::Now);

    Ledger(Ledger&& other) noexcept;
    Ledger& operator=(Ledger&& other) noexcept;
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;
    ~Ledger();

    const std::filesystem::path& workingFolder() const { return m_workingFolder; }
    // runs/ledger.sqlite of the working folder.
    std::filesystem::path path() const;
    // Its write-ahead log, runs/ledger.sqlite-wal, where each commit goes
    // first.
    std::filesystem::path walPath() const;

    // From now on a commit returns once it is in the write-ahead log, before
    // that is flushed to the disk: the caller flushes walPath() itself before
    // it relies on a change being there after a power loss. (A checkpoint
    // still flushes the log before it moves the log's pages into the file.)
    Result<void> deferCommitFlushes();

    // Records a new run and makes its folder runs/<name>/ with files/ in it;
    // the name is the local time, "-2", "-3" after it for a second run in
    // the same second. Fills in the run's id and name.
    Result<void> beginRun(LedgerRun& run, std::chrono::system_clock::time_point now);
    // Marks the run ended, with its summary line.
    Result<void> endRun(const LedgerRun& run, bool finished, const std::string& summary,
                        std::chrono::system_clock::time_point now);

    // Holds the changes that follow in one transaction, until commitBatch:
    // a run that sends nothing writes its rows at once, a batch at a time.
    Result<void> beginBatch();
    Result<void> commitBatch();

    // Adds the rows, each in its state, in one transaction; fills in their
    // ids.
    Result<void> add(std::vector<LedgerEntry>& entries);
    // Writes the row's every field, in a transaction of its own.
    Result<void> update(const LedgerEntry& entry);

    std::optional<LedgerRun> run(const std::string& name) const;
    // Every run, oldest first.
    std::vector<LedgerRun> runs() const;
    // The runs of a document's content, oldest first.
    std::vector<LedgerRun> runsOf(const std::string& sha256) const;
    // A run's rows in its order.
    std::vector<LedgerEntry> entries(std::int64_t run) const;
    // The latest row whose message went out under this Message-ID.
    std::optional<LedgerEntry> byMessageId(const std::string& messageId) const;
    DocumentStanding standing(const std::string& sha256) const;

    // Writes runs/<name>/report.csv from the run's rows, atomically:
    // value,file,pages,channel,outcome,attempts,reply,message_id,time,sha256,
    // addresses.
    Result<void> writeReport(const LedgerRun& run) const;

  private:
    Ledger(std::filesystem::path workingFolder, sqlite3* db, Durability durability)
        : m_workingFolder(std::move(workingFolder)), m_db(db), m_durability(durability) {}

    // The error of the last failed call on the connection, naming the file.
    Error failure(std::string_view verb) const;
    Result<int> schemaVersion() const;
    Result<void> makeSchema();
    // Reads in every runs/<name>/report.csv of the old format whose run has
    // no row yet, in one transaction.
    Result<void> importLegacyRuns();
    Result<std::vector<LedgerRun>> selectRuns(const char* sql, const std::string* key) const;
    Result<std::vector<LedgerEntry>> selectEntries(std::int64_t run) const;

    std::filesystem::path m_workingFolder;
    sqlite3* m_db = nullptr;
    Durability m_durability = Durability::Now;
    // update's statement, prepared once for the rows of a run.
    sqlite3_stmt* m_update = nullptr;
};

// The CSV heading of report.csv.
const std::vector<std::string>& reportHeading();
// A row as its report.csv line's fields. The file is the kept attachment,
// else the name the file was saved under: in the working folder when one is
// given, the bare name without.
std::vector<std::string> reportFields(const LedgerEntry& entry);
std::vector<std::string> reportFields(const LedgerEntry& entry,
                                      const std::filesystem::path& workingFolder);

// The record time: UTC, "2027-01-15T08:00:00Z".
std::string recordTime(std::chrono::system_clock::time_point time);

}  // namespace tessaro::burst
