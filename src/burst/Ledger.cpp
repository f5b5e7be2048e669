/*
 * Keeps the delivery ledger, an SQLite database in the runs folder of the working folder. Opening
 * it makes the folder and the file, sets up the connection, brings the layout into being and
 * copies in the runs kept as legacy folders; a Ledger is handed out once all of that has
 * succeeded. Other processes may open the same file, so the layout and the import are checked
 * cheaply first and again inside a write transaction. Callers can group their own writes between
 * beginBatch and commitBatch.
 */
#include "burst/Ledger.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "burst/LedgerRows.h"
#include "burst/LegacyRecords.h"
#include "burst/Sqlite.h"
#include "common/Text.h"

namespace tessaro::burst {
namespace {

// The layout PRAGMA user_version names. A ledger of a later layout is
// refused rather than written wrongly.
constexpr int kSchemaVersion = 1;

// Text columns are NOT NULL with '' for none, so a value compares exactly
// (BINARY collation: letter case counts). UNIQUE(run, position) is also the
// index entries() reads a run's rows by.
constexpr const char* kSchema = R"sql(
CREATE TABLE runs (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL,
    mode TEXT NOT NULL DEFAULT '',
    document TEXT NOT NULL DEFAULT '',
    sha256 TEXT NOT NULL DEFAULT '',
    channel TEXT NOT NULL DEFAULT '',
    subject TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    no_header INTEGER NOT NULL DEFAULT 1,
    started TEXT NOT NULL DEFAULT '',
    ended TEXT NOT NULL DEFAULT '',
    finished INTEGER NOT NULL DEFAULT 0,
    summary TEXT NOT NULL DEFAULT '',
    imported INTEGER NOT NULL DEFAULT 0,
    html TEXT NOT NULL DEFAULT '',
    protected INTEGER NOT NULL DEFAULT 0,
    follow_on INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX runs_by_sha256 ON runs(sha256);
CREATE TABLE deliveries (
    id INTEGER PRIMARY KEY,
    run INTEGER NOT NULL REFERENCES runs(id),
    position INTEGER NOT NULL,
    document_sha256 TEXT NOT NULL DEFAULT '',
    value TEXT NOT NULL,
    addresses TEXT NOT NULL DEFAULT '',
    file_name TEXT NOT NULL DEFAULT '',
    attachment TEXT NOT NULL DEFAULT '',
    attachment_sha256 TEXT NOT NULL DEFAULT '',
    attachment_size INTEGER NOT NULL DEFAULT 0,
    pages INTEGER NOT NULL DEFAULT 0,
    message_id TEXT NOT NULL DEFAULT '',
    channel TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    reply TEXT NOT NULL DEFAULT '',
    started TEXT NOT NULL DEFAULT '',
    updated TEXT NOT NULL DEFAULT '',
    UNIQUE (run, position)
);
CREATE INDEX deliveries_by_document ON deliveries(document_sha256, value);
CREATE INDEX deliveries_by_message_id ON deliveries(message_id);
)sql";

using ledger::bindEntry;
using ledger::bindRun;
using ledger::kInsertEntry;
using ledger::kInsertRun;
using ledger::ledgerMessage;
using ledger::ledgerPath;
using sqlite::Statement;
using sqlite::Transaction;

}  // namespace

std::filesystem::path ledger::ledgerPath(const std::filesystem::path& workingFolder) {
    return workingFolder / kRunsFolder / kLedgerFileName;
}

// The cause comes without a full stop, since one is added: verb "opened" and cause "disk I/O
// error" end the message with "cannot be opened: disk I/O error."
std::string ledger::ledgerMessage(const std::filesystem::path& workingFolder, std::string_view verb,
                                  std::string_view cause) {
    return "The delivery ledger " + ledgerPath(workingFolder).string() + " cannot be " +
           std::string(verb) + ": " + std::string(cause) + ".";
}

// UTC in a fixed-width form, such as 2027-01-15T09:30:00Z, so comparing two of these texts as
// strings also orders them by time.
std::string recordTime(std::chrono::system_clock::time_point time) {
    return utcTimeText(time, "%Y-%m-%dT%H:%M:%SZ");
}

Result<Ledger> Ledger::open(const std::filesystem::path& workingFolder, Durability durability) {
    const std::filesystem::path runs = workingFolder / kRunsFolder;
    const std::filesystem::path path = ledgerPath(workingFolder);
    // Making the folder without testing for it first leaves no gap for another process to make it
    // in between; EEXIST is the usual case on later runs.
    if (::mkdir(runs.c_str(), 0700) == 0) {
        if (durability == Durability::Now) {
            // The new folder's name is an entry of its parent, so the parent is what has to be
            // flushed for it to survive a power loss.
            syncFolder(workingFolder);
        }
    } else if (const int error = errno; error != EEXIST) {
        return fail(Errc::Unwritable,
                    ledgerMessage(workingFolder, "written",
                                  "its folder " + runs.string() + " cannot be made (" +
                                      std::strerror(error) + ")"));
    }
    // The file is made here rather than by SQLite so that it is the owner's
    // alone from the start; its journal files take the same permissions.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(Errc::Unwritable,
                    ledgerMessage(workingFolder, "written", std::strerror(errno)));
    }
    ::close(fd);

    sqlite3* db = nullptr;
    // No SQLITE_OPEN_CREATE, as the file exists by now. SQLite takes an empty file for an empty
    // database whose user_version is 0, which is what makes makeSchema create the tables.
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // Takes the handle before the result is tested: SQLite usually gives one even when opening
    // fails, and it must still be closed. The destructor does that on each early return below.
    Ledger ledger(workingFolder, db, durability);
    if (opened != SQLITE_OK) {
        // The handle is null when SQLite could not allocate it; the text then comes from the
        // result code alone.
        return fail(Errc::Unreadable,
                    ledgerMessage(workingFolder, "opened",
                                  db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(opened)));
    }
    sqlite3_extended_result_codes(db, 1);
    // A statement that meets another connection's lock retries for up to 5000 ms before it fails
    // as busy.
    sqlite3_busy_timeout(db, 5000);
    // With a write-ahead log, FULL flushes the log at each commit. NORMAL leaves that to
    // checkpoints: a power loss may drop the latest commits but does not corrupt the database.
    const char* synchronous =
        durability == Durability::Now ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
    // The journal mode is stored in the file, while the other two hold for this connection alone
    // and so are set at each open. SQLite does not enforce the REFERENCES clause unless
    // foreign_keys is on.
    for (const char* pragma :
         {"PRAGMA journal_mode = WAL", synchronous, "PRAGMA foreign_keys = ON"}) {
        if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
            return ledger.failure("opened");
        }
    }
    if (Result<void> schema = ledger.makeSchema(); !schema) {
        return schema.error();
    }
    if (Result<void> imported = ledger.importLegacyRuns(); !imported) {
        return imported.error();
    }
    return ledger;
}

// The source is left with null pointers, which its destructor can pass to SQLite without effect,
// so the connection is closed once.
Ledger::Ledger(Ledger&& other) noexcept
    : m_workingFolder(std::move(other.m_workingFolder)),
      m_db(std::exchange(other.m_db, nullptr)),
      m_durability(other.m_durability),
      m_update(std::exchange(other.m_update, nullptr)) {}

Ledger& Ledger::operator=(Ledger&& other) noexcept {
    if (this != &other) {
        // The statement goes before its connection: close_v2 would otherwise keep the connection
        // alive until its last statement is finalized.
        sqlite3_finalize(m_update);
        sqlite3_close_v2(m_db);
        m_workingFolder = std::move(other.m_workingFolder);
        m_db = std::exchange(other.m_db, nullptr);
        m_durability = other.m_durability;
        m_update = std::exchange(other.m_update, nullptr);
    }
    return *this;
}

Ledger::~Ledger() {
    sqlite3_finalize(m_update);
    sqlite3_close_v2(m_db);
}

std::filesystem::path Ledger::path() const {
    return ledgerPath(m_workingFolder);
}

// SQLite itself names the log by adding "-wal" to the database's name. The file need not exist,
// for example after the last connection has closed cleanly.
std::filesystem::path Ledger::walPath() const {
    return m_workingFolder / kRunsFolder / (std::string(kLedgerFileName) + "-wal");
}

// From here on a commit returns before its log is flushed, so a caller that needs it on the disk
// must flush walPath() itself. SQLite refuses this change inside a transaction, so it has to come
// before beginBatch.
Result<void> Ledger::deferCommitFlushes() {
    if (sqlite3_exec(m_db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failure("opened");
    }
    return {};
}

// SQLite's message describes the connection's latest call, so this must run before anything else
// uses the connection. The verb also picks the code: "written" gives Unwritable, the others
// Unreadable.
Error Ledger::failure(std::string_view verb) const {
    return fail(verb == "written" ? Errc::Unwritable : Errc::Unreadable,
                ledgerMessage(m_workingFolder, verb, sqlite3_errmsg(m_db)));
}

Result<int> Ledger::schemaVersion() const {
    Statement select(m_db, "PRAGMA user_version");
    if (!select.prepared() || select.step() != SQLITE_ROW) {
        return failure("read");
    }
    return select.columnInt(0);
}

Result<void> Ledger::makeSchema() {
    Result<int> version = schemaVersion();
    if (!version) {
        return version.error();
    }
    // The usual case ends here without taking the write lock.
    if (*version == kSchemaVersion) {
        return {};
    }
    Transaction transaction(m_db);
    if (!transaction.begun()) {
        return failure("written");
    }
    // Another process may have made it while this one waited for the lock.
    version = schemaVersion();
    if (!version) {
        return version.error();
    }
    if (*version > kSchemaVersion) {
        return fail(Errc::Unreadable,
                    ledgerMessage(m_workingFolder, "read",
                                  "it was written by a later version of this program (layout " +
                                      std::to_string(*version) + ")"));
    }
    // A version of 1 at this point means another process made the tables during the wait, and the
    // commit below has nothing to write.
    if (*version == 0) {
        // The tables and the version number are set in the same transaction, so a process killed
        // between them leaves version 0 and no tables, and the next open starts afresh.
        if (sqlite3_exec(m_db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
            return failure("written");
        }
        // PRAGMA takes no bound parameters; the number is this file's own
        // constant.
        const std::string setVersion = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
        if (sqlite3_exec(m_db, setVersion.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return failure("written");
        }
    }
    if (!transaction.commit()) {
        return failure("written");
    }
    // The new file's layout goes into the file itself, so the write-ahead
    // log starts empty: a small disk keeps its room for the runs.
    sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // The checkpoint's result is not looked at: the layout is already committed, and a log that
    // could not be emptied is still read correctly.
    return {};
}

Result<void> Ledger::beginBatch() {
    // Autocommit is off while a transaction is open, so a second call joins the open batch.
    // Batches do not nest: the first commitBatch ends it for every caller.
    if (sqlite3_get_autocommit(m_db) == 0) {
        return {};
    }
    // IMMEDIATE takes the write lock now, so a competing writer is waited for here and not met
    // halfway through the batch.
    if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failure("written");
    }
    return {};
}

Result<void> Ledger::commitBatch() {
    if (sqlite3_get_autocommit(m_db) != 0) {
        return {};
    }
    if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The message is built before the rollback, which would replace it. A failed COMMIT can
        // leave the transaction open; without the rollback the next beginBatch would join it. The
        // batch's rows are given up.
        Result<void> failed = failure("written");
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return failed;
    }
    return {};
}

// Folders are read before the write lock is taken, so other processes are not held up by slow file
// reads. With three folders of which two have rows in runs, one is read and inserted.
Result<void> Ledger::importLegacyRuns() {
    const std::vector<std::filesystem::path> folders = legacyRunFolders(m_workingFolder);
    if (folders.empty()) {
        return {};
    }
    std::set<std::string> known;
    {
        Statement select(m_db, "SELECT name FROM runs");
        if (!select.prepared()) {
            return failure("read");
        }
        if (!sqlite::eachRow(select,
                             [&](const Statement& row) { known.insert(row.columnText(0)); })) {
            return failure("read");
        }
    }
    std::vector<LegacyRun> legacy;
    for (const std::filesystem::path& folder : folders) {
        if (known.count(folder.filename().string()) > 0) {
            continue;
        }
        // A record that cannot be read at all stays out of the ledger.
        if (Result<LegacyRun> read = readLegacyRun(folder)) {
            legacy.push_back(std::move(read.value()));
        }
    }
    if (legacy.empty()) {
        return {};
    }

    Transaction transaction(m_db);
    if (!transaction.begun()) {
        return failure("written");
    }
    // Prepared once and reset for each row, so a long history does not compile the same SQL again
    // and again.
    Statement exists(m_db, "SELECT 1 FROM runs WHERE name = ?1");
    Statement insertRun(m_db, kInsertRun);
    Statement insertEntry(m_db, kInsertEntry);
    if (!exists.prepared() || !insertRun.prepared() || !insertEntry.prepared()) {
        return failure("written");
    }
    for (LegacyRun& past : legacy) {
        // Another process may have imported it meanwhile.
        exists.reset();
        exists.text(1, past.run.name);
        const int found = exists.step();
        if (found == SQLITE_ROW) {
            continue;
        }
        // SQLITE_DONE means no such run; any other code is a real error and must not be taken for
        // "not there", or the insert would go ahead on a failed check.
        if (found != SQLITE_DONE) {
            return failure("read");
        }
        insertRun.reset();
        bindRun(insertRun, past.run);
        if (insertRun.step() != SQLITE_DONE) {
            return failure("written");
        }
        // The id SQLite gave the run, which its deliveries refer to. It has to be read before the
        // first delivery is inserted, since that insert changes it; inserts on other connections
        // do not.
        const std::int64_t runId = sqlite3_last_insert_rowid(m_db);
        for (LedgerEntry& entry : past.entries) {
            entry.run = runId;
            insertEntry.reset();
            bindEntry(insertEntry, entry);
            if (insertEntry.step() != SQLITE_DONE) {
                return failure("written");
            }
        }
    }
    // All the runs are committed together: if the process ends before this, none of them is in the
    // ledger and the next open finds the same folders to import.
    if (!transaction.commit()) {
        return failure("written");
    }
    return {};
}

}  // namespace tessaro::burst
