/*
 * Stores and reads the per-recipient rows of a run. One pair of functions maps an entry to
 * statement parameters and back from a selected row, and the insert, update and select code goes
 * through that pair, so the column order is kept in one place on each side. Rows are inserted
 * first, which gives them their ids, and a later update finds its row by that id. Writes run
 * inside a transaction and report SQLite's error, while the public lookups turn a failed read into
 * an empty answer.
 */
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "burst/Ledger.h"
#include "burst/LedgerRows.h"
#include "burst/Sqlite.h"

// The deliveries table: one row for each recipient of a run, added as the
// run lists them and updated as each is sent.
namespace tessaro::burst {
namespace {

using ledger::bindEntry;
using ledger::kInsertEntry;
using ledger::kSelectEntry;
using ledger::kUpdateEntry;
using ledger::ledgerMessage;
using ledger::readEntryRow;
using sqlite::Statement;
using sqlite::Transaction;

}  // namespace

// The numbers follow the column lists of kInsertEntry and kUpdateEntry, which agree from ?1 to
// ?17. A new column has to be added in both statements, here and in readEntryRow together.
void ledger::bindEntry(Statement& statement, const LedgerEntry& entry) {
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

// Result columns count from 0 and parameters from 1, but the id takes column 0, so each field has
// the same number here as in bindEntry: value is ?4 there and column 4 here.
LedgerEntry ledger::readEntryRow(const Statement& select) {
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

Result<void> Ledger::add(std::vector<LedgerEntry>& entries) {
    Transaction transaction(m_db);
    if (!transaction.begun()) {
        return failure("written");
    }
    Statement insert(m_db, kInsertEntry);
    if (!insert.prepared()) {
        return failure("written");
    }
    // The ids are held back until the commit succeeds, so a failed add leaves the caller's entries
    // as they were.
    std::vector<std::int64_t> ids;
    ids.reserve(entries.size());
    for (const LedgerEntry& entry : entries) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        insert.reset();
        bindEntry(insert, entry);
        if (insert.step() != SQLITE_DONE) {
            return failure("written");
        }
        // Read straight after its own insert, since the next one on this connection replaces the
        // value.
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
    Statement update(sqlite::keptStatement(m_db, m_update, kUpdateEntry));
    if (!update.prepared()) {
        return failure("written");
    }
    bindEntry(update, entry);
    // The id is bound apart from the shared fields because only the update has a ?18.
    update.integer(18, entry.id);
    if (update.step() != SQLITE_DONE) {
        return failure("written");
    }
    // SQLite counts the rows the WHERE clause matched, even when no value differs, so 0 means that
    // no row has this id.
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

Result<std::vector<LedgerEntry>> Ledger::selectEntries(std::int64_t run) const {
    Statement select(m_db,
                     (std::string(kSelectEntry) + "WHERE run = ?1 ORDER BY position").c_str());
    if (!select.prepared()) {
        return failure("read");
    }
    select.integer(1, run);
    std::vector<LedgerEntry> entries;
    if (!sqlite::eachRow(
            select, [&](const sqlite::Statement& row) { entries.push_back(readEntryRow(row)); })) {
        return failure("read");
    }
    return entries;
}

// A failed read looks the same here as a run without rows; writeReport calls selectEntries
// instead, to tell them apart.
std::vector<LedgerEntry> Ledger::entries(std::int64_t run) const {
    Result<std::vector<LedgerEntry>> found = selectEntries(run);
    return found ? std::move(found.value()) : std::vector<LedgerEntry>{};
}

std::optional<LedgerEntry> Ledger::byMessageId(const std::string& messageId) const {
    // Rows that have no Message-ID yet hold an empty one, and an empty key would match them.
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

}  // namespace tessaro::burst
