#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "burst/Ledger.h"
#include "burst/Sqlite.h"

// What the ledger's files share: the rows of its two tables as statements
// read and write them, and its messages. Only the ledger's own files include it.
namespace tessaro::burst::ledger {

inline constexpr const char* kSelectRun =
    "SELECT id, name, kind, mode, document, sha256, channel, subject, body, no_header, started, "
    "ended, finished, summary, imported, html, protected, follow_on FROM runs ";
inline constexpr const char* kInsertRun =
    "INSERT INTO runs (name, kind, mode, document, sha256, channel, subject, body, no_header, "
    "started, ended, finished, summary, imported, html, protected, follow_on) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
inline constexpr const char* kSelectEntry =
    "SELECT id, run, position, document_sha256, value, addresses, file_name, attachment, "
    "attachment_sha256, attachment_size, pages, message_id, channel, state, attempts, reply, "
    "started, updated FROM deliveries ";
inline constexpr const char* kInsertEntry =
    "INSERT INTO deliveries (run, position, document_sha256, value, addresses, file_name, "
    "attachment, attachment_sha256, attachment_size, pages, message_id, channel, state, attempts, "
    "reply, started, updated) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
inline constexpr const char* kUpdateEntry =
    "UPDATE deliveries SET run = ?1, position = ?2, document_sha256 = ?3, value = ?4, "
    "addresses = ?5, file_name = ?6, attachment = ?7, attachment_sha256 = ?8, "
    "attachment_size = ?9, pages = ?10, message_id = ?11, channel = ?12, state = ?13, "
    "attempts = ?14, reply = ?15, started = ?16, updated = ?17 WHERE id = ?18";

std::filesystem::path ledgerPath(const std::filesystem::path& workingFolder);

// "The delivery ledger PATH cannot be VERB: CAUSE."
std::string ledgerMessage(const std::filesystem::path& workingFolder, std::string_view verb,
                          std::string_view cause);

// Binds every field but the id, as ?1 to ?17.
void bindRun(sqlite::Statement& insert, const LedgerRun& run);
// The run of a row that kSelectRun selected.
LedgerRun readRunRow(const sqlite::Statement& select);

// Binds every field but the id, as ?1 to ?17.
void bindEntry(sqlite::Statement& statement, const LedgerEntry& entry);
// The entry of a row that kSelectEntry selected.
LedgerEntry readEntryRow(const sqlite::Statement& select);

}  // namespace tessaro::burst::ledger
