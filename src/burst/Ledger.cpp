#include "burst/Ledger.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "burst/Csv.h"
#include "burst/LegacyRecords.h"
#include "burst/Sqlite.h"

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

constexpr const char* kSelectRun =
    "SELECT id, name, kind, mode, document, sha256, channel, subject, body, no_header, started, "
    "ended, finished, summary, imported, html, protected, follow_on FROM runs ";
constexpr const char* kInsertRun =
    "INSERT INTO runs (name, kind, mode, document, sha256, channel, subject, body, no_header, "
    "started, ended, finished, summary, imported, html, protected, follow_on) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
constexpr const char* kSelectEntry =
    "SELECT id, run, position, document_sha256, value, addresses, file_name, attachment, "
    "attachment_sha256, attachment_size, pages, message_id, channel, state, attempts, reply, "
    "started, updated FROM deliveries ";
constexpr const char* kInsertEntry =
    "INSERT INTO deliveries (run, position, document_sha256, value, addresses, file_name, "
    "attachment, attachment_sha256, attachment_size, pages, message_id, channel, state, attempts, "
    "reply, started, updated) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
constexpr const char* kUpdateEntry =
    "UPDATE deliveries SET run = ?1, position = ?2, document_sha256 = ?3, value = ?4, "
    "addresses = ?5, file_name = ?6, attachment = ?7, attachment_sha256 = ?8, "
    "attachment_size = ?9, pages = ?10, message_id = ?11, channel = ?12, state = ?13, "
    "attempts = ?14, reply = ?15, started = ?16, updated = ?17 WHERE id = ?18";

std::filesystem::path ledgerPath(const std::filesystem::path& workingFolder) {
    return workingFolder / kRunsFolder / kLedgerFileName;
}

std::string ledgerMessage(const std::filesystem::path& workingFolder, std::string_view verb,
                          std::string_view cause) {
    return "The delivery ledger " + ledgerPath(workingFolder).string() + " cannot be " +
           std::string(verb) + ": " + std::string(cause) + ".";
}

using sqlite::Statement;
using sqlite::Transaction;

void bindRun(Statement& insert, const LedgerRun& run) {
    insert.text(1, run.name);
    insert.text(2, run.kind);
    insert.text(3, run.mode);
    insert.text(4, run.document);
    insert.text(5, run.sha256);
    insert.text(6, run.channel);
    insert.text(7, run.subject);
    insert.text(8, run.body);
    insert.integer(9, run.noHeader ? 1 : 0);
    insert.text(10, run.started);
    insert.text(11, run.ended);
    insert.integer(12, run.finished ? 1 : 0);
    insert.text(13, run.summary);
    insert.integer(14, run.imported ? 1 : 0);
    insert.text(15, run.html);
    insert.integer(16, run.protectedFiles ? 1 : 0);
    insert.integer(17, run.followOnPages ? 1 : 0);
}

LedgerRun readRunRow(const Statement& select) {
    LedgerRun run;
    run.id = select.columnInteger(0);
    run.name = select.columnText(1);
    run.kind = select.columnText(2);
    run.mode = select.columnText(3);
    run.document = select.columnText(4);
    run.sha256 = select.columnText(5);
    run.channel = select.columnText(6);
    run.subject = select.columnText(7);
    run.body = select.columnText(8);
    run.noHeader = select.columnInteger(9) != 0;
    run.started = select.columnText(10);
    run.ended = select.columnText(11);
    run.finished = select.columnInteger(12) != 0;
    run.summary = select.columnText(13);
    run.imported = select.columnInteger(14) != 0;
    run.html = select.columnText(15);
    run.protectedFiles = select.columnInteger(16) != 0;
    run.followOnPages = select.columnInteger(17) != 0;
    return run;
}

// Binds every field but the id, as ?1 to ?17.
void bindEntry(Statement& statement, const LedgerEntry& entry) {
    statement.integer(1, entry.run);
    statement.integer(2, entry.position);
    statement.text(3, entry.documentSha256);
    statement.text(4, entry.value);
    statement.text(5, entry.addresses);
    statement.text(6, entry.fileName);
    statement.text(7, entry.attachment);
    statement.text(8, entry.attachmentSha256);
    statement.integer(9, entry.attachmentSize);
    statement.integer(10, entry.pages);
    statement.text(11, entry.messageId);
    statement.text(12, entry.channel);
    statement.text(13, entry.state);
    statement.integer(14, entry.attempts);
    statement.text(15, entry.reply);
    statement.text(16, entry.started);
    statement.text(17, entry.updated);
}

LedgerEntry readEntryRow(const Statement& select) {
    LedgerEntry entry;
    entry.id = select.columnInteger(0);
    entry.run = select.columnInteger(1);
    entry.position = select.columnInt(2);
    entry.documentSha256 = select.columnText(3);
    entry.value = select.columnText(4);
    entry.addresses = select.columnText(5);
    entry.fileName = select.columnText(6);
    entry.attachment = select.columnText(7);
    entry.attachmentSha256 = select.columnText(8);
    entry.attachmentSize = select.columnInteger(9);
    entry.pages = select.columnInt(10);
    entry.messageId = select.columnText(11);
    entry.channel = select.columnText(12);
    entry.state = select.columnText(13);
    entry.attempts = select.columnInt(14);
    entry.reply = select.columnText(15);
    entry.started = select.columnText(16);
    entry.updated = select.columnText(17);
    return entry;
}

std::string localStamp(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return stamp;
}

// What one row says of its value on its own. Over several rows the first
// of Delivered, InDoubt, Failed, NeverTried that any row says stands.
Standing rowStanding(const std::string& rowState) {
    if (rowState == state::kSent || rowState == state::kSentBefore) {
        return Standing::Delivered;
    }
    if (rowState == state::kSending || rowState == state::kInDoubt) {
        return Standing::InDoubt;
    }
    if (rowState == state::kFailed || rowState == state::kNotSent || rowState == state::kNotSaved) {
        return Standing::Failed;
    }
    return Standing::NeverTried;
}

int rank(Standing standing) {
    switch (standing) {
        case Standing::Delivered:
            return 0;
        case Standing::InDoubt:
            return 1;
        case Standing::Failed:
            return 2;
        case Standing::NeverTried:
            break;
    }
    return 3;
}

}  // namespace

std::filesystem::path LedgerRun::folder(const std::filesystem::path& workingFolder) const {
    return workingFolder / kRunsFolder / name;
}

const ValueStanding* DocumentStanding::find(const std::string& value) const {
    auto it = values.find(value);
    return it == values.end() ? nullptr : &it->second;
}

int DocumentStanding::count(Standing standing) const {
    int count = 0;
    for (const auto& [value, stand] : values) {
        count += stand.standing == standing ? 1 : 0;
    }
    return count;
}

bool DocumentStanding::anyDelivered() const {
    return count(Standing::Delivered) > 0 || count(Standing::InDoubt) > 0;
}

std::string recordTime(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

const std::vector<std::string>& reportHeading() {
    static const std::vector<std::string> kHeading = {
        "value", "file",       "pages", "channel", "outcome",  "attempts",
        "reply", "message_id", "time",  "sha256",  "addresses"};
    return kHeading;
}

std::vector<std::string> reportFields(const LedgerEntry& entry) {
    return reportFields(entry, {});
}

std::vector<std::string> reportFields(const LedgerEntry& entry,
                                      const std::filesystem::path& workingFolder) {
    std::string file = entry.attachment;
    if (file.empty() && !entry.fileName.empty()) {
        file = workingFolder.empty() ? entry.fileName : (workingFolder / entry.fileName).string();
    }
    return {entry.value,
            std::move(file),
            std::to_string(entry.pages),
            entry.channel,
            entry.state,
            std::to_string(entry.attempts),
            entry.reply,
            entry.messageId,
            entry.updated,
            entry.attachmentSha256,
            entry.addresses};
}

Result<Ledger> Ledger::open(const std::filesystem::path& workingFolder, Durability durability) {
    const std::filesystem::path runs = workingFolder / kRunsFolder;
    const std::filesystem::path path = ledgerPath(workingFolder);
    if (::mkdir(runs.c_str(), 0700) == 0) {
        if (durability == Durability::Now) {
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
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    Ledger ledger(workingFolder, db, durability);
    if (opened != SQLITE_OK) {
        return fail(Errc::Unreadable,
                    ledgerMessage(workingFolder, "opened",
                                  db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(opened)));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    const char* synchronous =
        durability == Durability::Now ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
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

Ledger::Ledger(Ledger&& other) noexcept
    : m_workingFolder(std::move(other.m_workingFolder)),
      m_db(std::exchange(other.m_db, nullptr)),
      m_durability(other.m_durability) {}

Ledger& Ledger::operator=(Ledger&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(m_db);
        m_workingFolder = std::move(other.m_workingFolder);
        m_db = std::exchange(other.m_db, nullptr);
        m_durability = other.m_durability;
    }
    return *this;
}

Ledger::~Ledger() {
    sqlite3_close_v2(m_db);
}

std::filesystem::path Ledger::path() const {
    return ledgerPath(m_workingFolder);
}

std::filesystem::path Ledger::walPath() const {
    return m_workingFolder / kRunsFolder / (std::string(kLedgerFileName) + "-wal");
}

Result<void> Ledger::deferCommitFlushes() {
    if (sqlite3_exec(m_db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failure("opened");
    }
    return {};
}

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
    if (*version == 0) {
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
    return {};
}

Result<void> Ledger::beginBatch() {
    if (sqlite3_get_autocommit(m_db) == 0) {
        return {};
    }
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
        Result<void> failed = failure("written");
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return failed;
    }
    return {};
}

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
        int rc = SQLITE_OK;
        while ((rc = select.step()) == SQLITE_ROW) {
            known.insert(select.columnText(0));
        }
        if (rc != SQLITE_DONE) {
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
        if (found != SQLITE_DONE) {
            return failure("read");
        }
        insertRun.reset();
        bindRun(insertRun, past.run);
        if (insertRun.step() != SQLITE_DONE) {
            return failure("written");
        }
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
    if (!transaction.commit()) {
        return failure("written");
    }
    return {};
}

Result<void> Ledger::beginRun(LedgerRun& run, std::chrono::system_clock::time_point now) {
    const std::filesystem::path runs = m_workingFolder / kRunsFolder;
    const std::string stamp = localStamp(now);
    Transaction transaction(m_db);
    if (!transaction.begun()) {
        return failure("written");
    }
    Statement exists(m_db, "SELECT 1 FROM runs WHERE name = ?1");
    if (!exists.prepared()) {
        return failure("read");
    }
    std::string name;
    std::filesystem::path folder;
    for (int n = 1;; ++n) {
        name = n == 1 ? stamp : stamp + "-" + std::to_string(n);
        exists.reset();
        exists.text(1, name);
        const int found = exists.step();
        if (found == SQLITE_ROW) {
            continue;
        }
        if (found != SQLITE_DONE) {
            return failure("read");
        }
        folder = runs / name;
        if (::mkdir(folder.c_str(), 0700) == 0) {
            break;
        }
        if (const int error = errno; error != EEXIST || n >= 10000) {
            return fail(Errc::Unwritable, "Could not make the run folder " + folder.string() +
                                              ": " + std::strerror(error) + ".");
        }
    }
    // Until the row is committed the folder is taken back on any failure, so
    // no folder stands without its row.
    struct FolderGuard {
        std::filesystem::path folder;
        bool keep = false;
        ~FolderGuard() {
            if (!keep) {
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
            }
        }
    } guard{folder};
    const std::filesystem::path files = folder / kKeptFilesFolder;
    if (::mkdir(files.c_str(), 0700) != 0) {
        const int error = errno;
        return fail(Errc::Unwritable, "Could not make the folder " + files.string() + ": " +
                                          std::strerror(error) + ".");
    }

    LedgerRun begun = run;
    begun.name = name;
    begun.started = recordTime(now);
    Statement insert(m_db, kInsertRun);
    if (!insert.prepared()) {
        return failure("written");
    }
    bindRun(insert, begun);
    if (insert.step() != SQLITE_DONE) {
        return failure("written");
    }
    begun.id = sqlite3_last_insert_rowid(m_db);
    if (!transaction.commit()) {
        return failure("written");
    }
    guard.keep = true;
    if (m_durability == Durability::Now) {
        syncFolder(folder);
        syncFolder(runs);
    }
    run = std::move(begun);
    return {};
}

Result<void> Ledger::endRun(const LedgerRun& run, bool finished, const std::string& summary,
                            std::chrono::system_clock::time_point now) {
    Transaction transaction(m_db);
    if (!transaction.begun()) {
        return failure("written");
    }
    Statement update(m_db, "UPDATE runs SET ended = ?1, finished = ?2, summary = ?3 WHERE id = ?4");
    if (!update.prepared()) {
        return failure("written");
    }
    update.text(1, recordTime(now));
    update.integer(2, finished ? 1 : 0);
    update.text(3, summary);
    update.integer(4, run.id);
    if (update.step() != SQLITE_DONE) {
        return failure("written");
    }
    if (sqlite3_changes(m_db) == 0) {
        return fail(Errc::NotFound,
                    ledgerMessage(m_workingFolder, "written", "it holds no run " + run.name));
    }
    if (!transaction.commit()) {
        return failure("written");
    }
    return {};
}

Result<void> Ledger::add(std::vector<LedgerEntry>& entries) {
    Transaction transaction(m_db);
    if (!transaction.begun()) {
        return failure("written");
    }
    Statement insert(m_db, kInsertEntry);
    if (!insert.prepared()) {
        return failure("written");
    }
    std::vector<std::int64_t> ids;
    ids.reserve(entries.size());
    for (const LedgerEntry& entry : entries) {
        insert.reset();
        bindEntry(insert, entry);
        if (insert.step() != SQLITE_DONE) {
            return failure("written");
        }
        ids.push_back(sqlite3_last_insert_rowid(m_db));
    }
    if (!transaction.commit()) {
        return failure("written");
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].id = ids[i];
    }
    return {};
}

Result<void> Ledger::update(const LedgerEntry& entry) {
    Transaction transaction(m_db);
    if (!transaction.begun()) {
        return failure("written");
    }
    Statement update(m_db, kUpdateEntry);
    if (!update.prepared()) {
        return failure("written");
    }
    bindEntry(update, entry);
    update.integer(18, entry.id);
    if (update.step() != SQLITE_DONE) {
        return failure("written");
    }
    if (sqlite3_changes(m_db) == 0) {
        return fail(Errc::NotFound, ledgerMessage(m_workingFolder, "written",
                                                  "it holds no row " + std::to_string(entry.id) +
                                                      " for " + entry.value));
    }
    if (!transaction.commit()) {
        return failure("written");
    }
    return {};
}

Result<std::vector<LedgerRun>> Ledger::selectRuns(const char* sql, const std::string* key) const {
    Statement select(m_db, sql);
    if (!select.prepared()) {
        return failure("read");
    }
    if (key != nullptr) {
        select.text(1, *key);
    }
    std::vector<LedgerRun> runs;
    int rc = SQLITE_OK;
    while ((rc = select.step()) == SQLITE_ROW) {
        runs.push_back(readRunRow(select));
    }
    if (rc != SQLITE_DONE) {
        return failure("read");
    }
    return runs;
}

std::optional<LedgerRun> Ledger::run(const std::string& name) const {
    Result<std::vector<LedgerRun>> found =
        selectRuns((std::string(kSelectRun) + "WHERE name = ?1").c_str(), &name);
    if (!found || found->empty()) {
        return std::nullopt;
    }
    return std::move(found->front());
}

std::vector<LedgerRun> Ledger::runs() const {
    Result<std::vector<LedgerRun>> found =
        selectRuns((std::string(kSelectRun) + "ORDER BY id").c_str(), nullptr);
    return found ? std::move(found.value()) : std::vector<LedgerRun>{};
}

std::vector<LedgerRun> Ledger::runsOf(const std::string& sha256) const {
    Result<std::vector<LedgerRun>> found = selectRuns(
        (std::string(kSelectRun) + "WHERE sha256 = ?1 OR id IN (SELECT run FROM deliveries WHERE "
                                   "document_sha256 = ?1) ORDER BY id")
            .c_str(),
        &sha256);
    return found ? std::move(found.value()) : std::vector<LedgerRun>{};
}

Result<std::vector<LedgerEntry>> Ledger::selectEntries(std::int64_t run) const {
    Statement select(m_db,
                     (std::string(kSelectEntry) + "WHERE run = ?1 ORDER BY position").c_str());
    if (!select.prepared()) {
        return failure("read");
    }
    select.integer(1, run);
    std::vector<LedgerEntry> entries;
    int rc = SQLITE_OK;
    while ((rc = select.step()) == SQLITE_ROW) {
        entries.push_back(readEntryRow(select));
    }
    if (rc != SQLITE_DONE) {
        return failure("read");
    }
    return entries;
}

std::vector<LedgerEntry> Ledger::entries(std::int64_t run) const {
    Result<std::vector<LedgerEntry>> found = selectEntries(run);
    return found ? std::move(found.value()) : std::vector<LedgerEntry>{};
}

std::optional<LedgerEntry> Ledger::byMessageId(const std::string& messageId) const {
    if (messageId.empty()) {
        return std::nullopt;
    }
    Statement select(
        m_db, (std::string(kSelectEntry) + "WHERE message_id = ?1 AND state IN (?2, ?3, ?4, ?5) "
                                           "ORDER BY run DESC, position DESC LIMIT 1")
                  .c_str());
    if (!select.prepared()) {
        return std::nullopt;
    }
    select.text(1, messageId);
    select.text(2, state::kSent);
    select.text(3, state::kSending);
    select.text(4, state::kInDoubt);
    select.text(5, state::kWritten);
    if (select.step() != SQLITE_ROW) {
        return std::nullopt;
    }
    return readEntryRow(select);
}

DocumentStanding Ledger::standing(const std::string& sha256) const {
    DocumentStanding document;
    // An empty digest is no document's: reviewed sends record none.
    if (sha256.empty()) {
        return document;
    }
    Statement select(m_db,
                     "SELECT d.value, d.state, d.file_name, d.attachment, d.attachment_sha256, "
                     "d.message_id, r.kind FROM deliveries d JOIN runs r ON r.id = d.run "
                     "WHERE d.document_sha256 = ?1 ORDER BY d.run, d.position");
    if (!select.prepared()) {
        return document;
    }
    select.text(1, sha256);
    // The Message-ID of the latest send that began, by value; the latest
    // one of any row stands where none did.
    std::map<std::string, std::string> begunMessageIds;
    while (select.step() == SQLITE_ROW) {
        const std::string value = select.columnText(0);
        std::string rowState = select.columnText(1);
        // A review writes messages into an outbox and mails no one: a row it
        // left "sending" (killed between writing a message and recording
        // it) is a message that may be in the outbox, not one that may have
        // reached its recipient.
        if (select.columnText(6) == runkind::kReview && rowState == state::kSending) {
            rowState = std::string(state::kNotTried);
        }
        auto [found, first] = document.values.try_emplace(value);
        ValueStanding& stand = found->second;
        if (first) {
            stand.value = value;
        }
        if (const Standing said = rowStanding(rowState); rank(said) < rank(stand.standing)) {
            stand.standing = said;
        }
        if (stand.fileName.empty()) {
            stand.fileName = select.columnText(2);
        }
        if (std::string attachment = select.columnText(3); !attachment.empty()) {
            stand.keptFile = std::move(attachment);
            stand.keptSha256 = select.columnText(4);
        }
        if (std::string messageId = select.columnText(5); !messageId.empty()) {
            if (rowState == state::kSending || rowState == state::kInDoubt) {
                begunMessageIds[value] = messageId;
            }
            stand.messageId = std::move(messageId);
        }
    }
    for (auto& [value, messageId] : begunMessageIds) {
        document.values[value].messageId = std::move(messageId);
    }
    return document;
}

Result<void> Ledger::writeReport(const LedgerRun& run) const {
    std::int64_t id = run.id;
    if (id == 0) {
        std::optional<LedgerRun> named = this->run(run.name);
        if (!named) {
            return fail(Errc::NotFound,
                        ledgerMessage(m_workingFolder, "read", "it holds no run " + run.name));
        }
        id = named->id;
    }
    Result<std::vector<LedgerEntry>> rows = selectEntries(id);
    if (!rows) {
        return rows.error();
    }
    std::string text = csvLine(reportHeading());
    for (const LedgerEntry& entry : *rows) {
        text += csvLine(reportFields(entry, m_workingFolder));
    }
    Result<WriteOutcome> written =
        writeFileAtomically(run.folder(m_workingFolder) / kRecordFileName, text, 0600u,
                            ExistingFile::Replace, "delivery record", m_durability);
    if (!written) {
        return written.error();
    }
    return {};
}

}  // namespace tessaro::burst
