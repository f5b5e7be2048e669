/*
 * Records a run's row when it begins and when it ends, and reads runs back. beginRun claims a name
 * both in the table and as a folder, inserts the row, and only then hands the name, start time and
 * id back in the caller's run. endRun finds the row again by that id, so it needs a run that
 * beginRun filled or one read from the table. The three public queries go through selectRuns and
 * differ in what they append to kSelectRun; for their callers a failed read looks the same as no
 * match.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "burst/Ledger.h"
#include "burst/LedgerRows.h"
#include "burst/Sqlite.h"
#include "common/Text.h"

// The runs table: a run's row as it begins and ends, and the runs read back.
namespace tessaro::burst {
namespace {

using ledger::bindRun;
using ledger::kInsertRun;
using ledger::kSelectRun;
using ledger::ledgerMessage;
using ledger::readRunRow;
using sqlite::Statement;
using sqlite::Transaction;

}  // namespace

// Parameters count from 1 and leave out the id, which SQLite assigns. Columns in readRunRow count
// from 0 with the id first, so a field has the same number in both: name is 1, followOnPages is
// 17. A new field must keep the two in step, along with the column order of kInsertRun and
// kSelectRun.
void ledger::bindRun(Statement& insert, const LedgerRun& run) {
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

LedgerRun ledger::readRunRow(const Statement& select) {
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

// Built from the name and not read from the row, so the run needs its name first; with an empty
// one the path is the runs folder itself.
std::filesystem::path LedgerRun::folder(const std::filesystem::path& workingFolder) const {
    return workingFolder / kRunsFolder / name;
}

Result<void> Ledger::beginRun(LedgerRun& run, std::chrono::system_clock::time_point now) {
    const std::filesystem::path runs = m_workingFolder / kRunsFolder;
    // Local time to the second, such as 20240305-140709. It can repeat within a second or when
    // clocks go back, which the numbered names below allow for.
    const std::string stamp = localTimeText(now, "%Y%m%d-%H%M%S");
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
    // Tries the bare stamp, then stamp-2, stamp-3 and so on. A name is free only if no row has it
    // and its folder can be made, so a run whose folder was deleted still keeps its name.
    for (int n = 1;; ++n) {
        name = n == 1 ? stamp : stamp + "-" + std::to_string(n);
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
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
        // Making the folder is also the test for it, which leaves no gap between looking and
        // claiming. The parent must already exist; its absence is an error here, not a reason to
        // try the next name.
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
                // The error code keeps a failed removal from throwing out of the destructor.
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

    // Filled as a copy, so the caller's run stays as it was on every failure.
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
    // Belongs to the latest insert on this connection, so it must be read before another one.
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
    // An UPDATE that matches no row also ends in SQLITE_DONE; only the change count shows that the
    // id is unknown.
    if (sqlite3_changes(m_db) == 0) {
        return fail(Errc::NotFound,
                    ledgerMessage(m_workingFolder, "written", "it holds no run " + run.name));
    }
    if (!transaction.commit()) {
        return failure("written");
    }
    return {};
}

// The key is bound to ?1, so pass one exactly when the SQL has that parameter. A failure partway
// discards the rows already collected.
Result<std::vector<LedgerRun>> Ledger::selectRuns(const char* sql, const std::string* key) const {
    Statement select(m_db, sql);
    if (!select.prepared()) {
        return failure("read");
    }
    if (key != nullptr) {
        select.text(1, *key);
    }
    std::vector<LedgerRun> runs;
    if (!sqlite::eachRow(select,
                         [&](const sqlite::Statement& row) { runs.push_back(readRunRow(row)); })) {
        return failure("read");
    }
    return runs;
}

std::optional<LedgerRun> Ledger::run(const std::string& name) const {
    // The joined SQL is a temporary that lives until this statement ends, long enough for the call
    // to use its c_str().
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

// Finds runs of the document itself and runs with a delivery row that carries its digest. The
// subquery lists a run once however many of its deliveries match, and ?1 is bound once for both
// places.
std::vector<LedgerRun> Ledger::runsOf(const std::string& sha256) const {
    Result<std::vector<LedgerRun>> found = selectRuns(
        (std::string(kSelectRun) + "WHERE sha256 = ?1 OR id IN (SELECT run FROM deliveries WHERE "
                                   "document_sha256 = ?1) ORDER BY id")
            .c_str(),
        &sha256);
    return found ? std::move(found.value()) : std::vector<LedgerRun>{};
}

}  // namespace tessaro::burst
