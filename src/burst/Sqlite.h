#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

// The few SQLite calls the delivery ledger makes, each wrapped once.
namespace tessaro::burst::sqlite {

// One prepared statement, finalized when it goes. Binding and stepping keep
// SQLite's result code; the caller reads the cause from the connection.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        m_rc = sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr);
    }
    // A statement its owner keeps prepared (keptStatement): used here, then reset
    // and unbound for the next use, not finalized.
    explicit Statement(sqlite3_stmt* kept)
        : m_statement(kept), m_rc(kept != nullptr ? SQLITE_OK : SQLITE_ERROR), m_kept(true) {}
    ~Statement() {
        if (m_kept) {
            sqlite3_reset(m_statement);
            sqlite3_clear_bindings(m_statement);
        } else {
            sqlite3_finalize(m_statement);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return m_rc == SQLITE_OK && m_statement != nullptr; }

    void text(int index, std::string_view value) {
        // An empty view may have no data at all, which SQLite would bind as
        // NULL.
        const char* data = value.data() != nullptr ? value.data() : "";
        keep(sqlite3_bind_text(m_statement, index, data, static_cast<int>(value.size()),
                               SQLITE_TRANSIENT));
    }
    void integer(int index, std::int64_t value) {
        keep(sqlite3_bind_int64(m_statement, index, value));
    }

    // SQLITE_ROW, SQLITE_DONE, or the first failure of binding or stepping.
    int step() {
        if (m_rc != SQLITE_OK) {
            return m_rc;
        }
        return sqlite3_step(m_statement);
    }
    // Makes the statement ready to bind and run again.
    void reset() {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
        m_rc = SQLITE_OK;
    }

    std::string columnText(int column) const {
        const unsigned char* value = sqlite3_column_text(m_statement, column);
        if (value == nullptr) {
            return {};
        }
        return std::string(reinterpret_cast<const char*>(value),
                           static_cast<size_t>(sqlite3_column_bytes(m_statement, column)));
    }
    std::int64_t columnInteger(int column) const {
        return sqlite3_column_int64(m_statement, column);
    }
    int columnInt(int column) const { return sqlite3_column_int(m_statement, column); }

  private:
    void keep(int rc) {
        if (m_rc == SQLITE_OK && rc != SQLITE_OK) {
            m_rc = rc;
        }
    }

    sqlite3_stmt* m_statement = nullptr;
    int m_rc = SQLITE_OK;
    bool m_kept = false;
};

// A statement prepared on its first use and kept for the connection's life
// (SQLITE_PREPARE_PERSISTENT), for those a run makes for every recipient:
// preparing one costs as much as running it. The owner finalizes it before
// the connection closes. nullptr when it cannot be prepared (the cause is
// the connection's).
inline sqlite3_stmt* keptStatement(sqlite3* db, sqlite3_stmt*& kept, const char* sql) {
    if (kept == nullptr) {
        sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &kept, nullptr);
    }
    return kept;
}

// BEGIN IMMEDIATE: the write lock is taken at once (waiting out the busy
// timeout), so a change never fails halfway for a lock. Rolled back unless
// committed.
// Inside a batch (a transaction the ledger's owner holds open) a change
// joins it instead, and takes effect with the batch.
class Transaction {
  public:
    explicit Transaction(sqlite3* db) : m_db(db) {
        m_joined = sqlite3_get_autocommit(db) == 0;
        m_open =
            m_joined || sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Transaction() {
        if (m_open && !m_joined) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begun() const { return m_open; }
    bool commit() {
        if (m_joined) {
            return true;
        }
        if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return false;
        }
        m_open = false;
        return true;
    }

  private:
    sqlite3* m_db;
    bool m_open = false;
    bool m_joined = false;
};

// Steps through every row of a prepared statement, handing each to onRow.
// False when a step fails before the last row.
template <typename OnRow>
bool eachRow(Statement& select, OnRow&& onRow) {
    int rc = SQLITE_OK;
    while ((rc = select.step()) == SQLITE_ROW) {
        onRow(select);
    }
    return rc == SQLITE_DONE;
}

}  // namespace tessaro::burst::sqlite
