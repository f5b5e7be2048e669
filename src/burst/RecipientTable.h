#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

namespace tessaro::burst {

// The table of recipients in the working folder (found without regard to
// case). When it is there, a routing value that equals one of its keys is
// mailed to that row's addresses instead of to the value itself.
inline constexpr std::string_view kRecipientsFileName = "recipients.csv";

// One row of the table.
struct RecipientRow {
    int line = 0;  // the file's line the row starts on, from 1
    std::string key;
    std::vector<std::string> email;  // at least one
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::string name;      // the display name; empty when the row gives none
    std::string password;  // for the recipient's file; empty when the row gives none
};

// The addresses of one cell: split at ";", each trimmed of spaces, empty ones
// left out.
std::vector<std::string> splitAddresses(std::string_view cell);

// recipients.csv as a run reads it: CSV (RFC 4180) in UTF-8 (a line that is
// not is read as Windows-1252, a file with a UTF-16 byte-order mark is
// converted, a UTF-8 byte-order mark skipped), its first row the header. The
// columns are found by their header names (key, email, cc, bcc, name,
// password; letter case and spaces around them ignored, other columns left
// out); key and email are required, and each row needs both. The email, cc
// and bcc cells hold one or more addresses separated by ";", each one
// address as mail::checkRecipientAddress has it. Keys compare trimmed and
// without regard to ASCII letter case. A file that breaks any of this (an
// unterminated quote, a missing column, a row without a key or an email, an
// address refused, two rows with the same key) is refused as a whole, the
// error naming the file and the line.
class RecipientTable {
  public:
    // The table of a file's text; `file` is the path errors name.
    static Result<RecipientTable> parse(std::string_view text, const std::filesystem::path& file);
    // The working folder's table; nullopt when the folder holds none.
    static Result<std::optional<RecipientTable>> read(const std::filesystem::path& workingFolder);

    // The row whose key the value is (trimmed, ASCII letter case ignored);
    // nullptr when none is.
    const RecipientRow* find(std::string_view value) const;

    const std::filesystem::path& file() const { return m_file; }
    const std::vector<RecipientRow>& rows() const { return m_rows; }

  private:
    std::filesystem::path m_file;
    std::vector<RecipientRow> m_rows;
    std::map<std::string, std::size_t> m_byKey;  // by the key trimmed and in lower case
};

}  // namespace tessaro::burst
