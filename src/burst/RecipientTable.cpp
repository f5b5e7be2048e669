/*
 * Turns the text of a recipient table into rows that can be looked up by key. Reading finds and
 * decodes the file, then hands its text to the parser, which groups the lines into CSV records,
 * maps the header's names to cell positions and checks each later record before storing it. The
 * first problem ends the parse with an error, so a caller gets a complete table or none. Rows stay
 * in file order, with a map from the normalised key to the row's index, and lookups normalise
 * their value the same way.
 */
#include "burst/RecipientTable.h"

#include <array>

#include "burst/Csv.h"
#include "common/FileIo.h"
#include "common/Text.h"
#include "common/WorkingFolder.h"
#include "mail/Message.h"
#include "settings/TextDecode.h"

namespace tessaro::burst {
namespace {

// One record of the file with the line it starts on.
struct Record {
    int line = 0;
    std::vector<std::string> cells;
};

// The cause is given without a full stop, since the sentence is closed here.
Error refused(const std::filesystem::path& file, int line, const std::string& cause) {
    return fail(Errc::Invalid, "The recipient table " + file.string() + ", line " +
                                   std::to_string(line) + ": " + cause + ".");
}

// The file's records, each with its first line. A quoted cell may run over
// several lines: a record is read line by line until the CSV reader takes
// it whole.
Result<std::vector<Record>> recordsOf(std::string_view text, const std::filesystem::path& file) {
    std::vector<Record> records;
    std::string pending;
    int pendingLine = 0;
    int line = 0;
    for (std::string_view raw : settings::splitLines(text)) {
        ++line;
        // Each pass adds at least a newline, so an empty buffer means that no record is open and
        // this line starts one.
        if (pending.empty()) {
            pendingLine = line;
        }
        pending += settings::decodeLine(raw);
        // Ends the record for the parser, and stands as the line break inside a quoted cell that
        // goes on.
        pending += '\n';
        Result<std::vector<std::vector<std::string>>> rows = parseCsv(pending);
        if (!rows) {
            continue;  // a quoted cell goes on on the next line
        }
        for (std::vector<std::string>& cells : *rows) {
            records.push_back({pendingLine, std::move(cells)});
        }
        pending.clear();
    }
    // Text is left over only when the last parse failed, so the error names the line where the
    // open record began, not the end of the file.
    if (!pending.empty()) {
        return refused(file, pendingLine, "a quoted cell is not closed");
    }
    return records;
}

// The values index both the names below and the header positions in parse(), so the enum and the
// array must keep the same order; kColumns is the count.
enum Column { kKey, kEmail, kCc, kBcc, kName, kPassword, kColumns };
constexpr std::array<std::string_view, kColumns> kColumnNames{"key", "email", "cc",
                                                              "bcc", "name",  "password"};

// Shared by header names, stored keys and lookups; a change on one side only would make find()
// miss rows.
std::string normalKey(std::string_view key) {
    return toLowerAscii(trimSpaces(key));
}

bool blank(const std::vector<std::string>& cells) {
    for (const std::string& cell : cells) {
        if (!trimSpaces(cell).empty()) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<std::string> splitAddresses(std::string_view cell) {
    std::vector<std::string> addresses;
    std::size_t start = 0;
    // The bound includes the size itself, and the last piece sets start one past it, which ends
    // the loop. For "a;;b" start goes 0, 2, 3, 5: the pieces are "a", an empty one that is
    // dropped, and "b".
    while (start <= cell.size()) {
        std::size_t end = cell.find(';', start);
        if (end == std::string_view::npos) {
            end = cell.size();
        }
        if (std::string address = trimSpaces(cell.substr(start, end - start)); !address.empty()) {
            addresses.push_back(std::move(address));
        }
        start = end + 1;
    }
    return addresses;
}

Result<RecipientTable> RecipientTable::parse(std::string_view text,
                                             const std::filesystem::path& file) {
    // Left in place, the mark would become part of the first header name, which would then match
    // no column.
    if (text.substr(0, settings::kUtf8Bom.size()) == settings::kUtf8Bom) {
        text.remove_prefix(settings::kUtf8Bom.size());
    }
    Result<std::vector<Record>> records = recordsOf(text, file);
    if (!records) {
        return records.error();
    }
    if (records->empty()) {
        return fail(Errc::Invalid, "The recipient table " + file.string() +
                                       " is empty: its first line must name the columns "
                                       "(key, email, and cc, bcc, name, password as needed).");
    }
    const Record& header = records->front();
    // For each known column, its cell index in the header; nullopt while the header has not named
    // it.
    std::array<std::optional<std::size_t>, kColumns> at;
    for (std::size_t i = 0; i < header.cells.size(); ++i) {
        const std::string name = normalKey(header.cells[i]);
        for (std::size_t c = 0; c < kColumns; ++c) {
            if (name != kColumnNames[c]) {
                continue;
            }
            // Names are compared normalised, so "Email" and "email " count as the same column
            // twice.
            if (at[c]) {
                return refused(file, header.line,
                               "the column " + std::string(kColumnNames[c]) + " comes twice");
            }
            at[c] = i;
        }
    }
    for (Column required : {kKey, kEmail}) {
        if (!at[required]) {
            return refused(file, header.line,
                           "the header names no " + std::string(kColumnNames[required]) +
                               " column (it must name the columns key and email)");
        }
    }

    RecipientTable table;
    table.m_file = file;
    for (std::size_t r = 1; r < records->size(); ++r) {
        const Record& record = (*records)[r];
        if (blank(record.cells)) {
            continue;  // a spreadsheet's empty row
        }
        // An absent column and a row too short to reach it both read as empty. With the header
        // key,email,cc a row of two cells gives no cc, as index 2 is not below 2.
        auto cell = [&](Column column) -> std::string {
            const std::optional<std::size_t>& index = at[column];
            return index && *index < record.cells.size() ? record.cells[*index] : std::string();
        };
        RecipientRow row;
        row.line = record.line;
        // The row keeps the key's letter case for messages; only the map's copy is lowered.
        row.key = trimSpaces(cell(kKey));
        if (row.key.empty()) {
            return refused(file, row.line, "the row has no key");
        }
        // Every address of a cell is checked before the list is moved into its field, and the
        // error names the column.
        for (Column column : {kEmail, kCc, kBcc}) {
            std::vector<std::string> addresses = splitAddresses(cell(column));
            for (const std::string& address : addresses) {
                if (Result<void> ok = mail::checkRecipientAddress(address); !ok) {
                    return refused(file, row.line,
                                   std::string(kColumnNames[column]) + ": " + ok.error().message);
                }
            }
            (column == kEmail ? row.email
             : column == kCc  ? row.cc
                              : row.bcc) = std::move(addresses);
        }
        // Also catches a cell that holds only separators and spaces, such as " ; ", which splits
        // into no addresses.
        if (row.email.empty()) {
            return refused(file, row.line, "the row of the key \"" + row.key + "\" has no email");
        }
        row.name = trimSpaces(cell(kName));
        // Taken untrimmed, unlike the key and the name: spaces around a password are part of it.
        row.password = cell(kPassword);
        const std::string normal = normalKey(row.key);
        // "Ab1" and "ab1 " normalise alike and so clash; without this check emplace would keep the
        // first and leave the second row unreachable by find().
        if (auto earlier = table.m_byKey.find(normal); earlier != table.m_byKey.end()) {
            const RecipientRow& first = table.m_rows[earlier->second];
            return fail(Errc::Invalid, "The recipient table " + file.string() +
                                           " holds the key \"" + row.key + "\" twice: on line " +
                                           std::to_string(first.line) + " and on line " +
                                           std::to_string(row.line) + ".");
        }
        // The size before the push is the new row's index, so this must come first. An index,
        // unlike a pointer, stays good when the vector grows.
        table.m_byKey.emplace(normal, table.m_rows.size());
        table.m_rows.push_back(std::move(row));
    }
    return table;
}

Result<std::optional<RecipientTable>> RecipientTable::read(
    const std::filesystem::path& workingFolder) {
    const std::filesystem::path file = findEntry(workingFolder, kRecipientsFileName);
    std::error_code ec;
    // A folder without the file is a success holding nullopt, so callers can tell "no table" from
    // a table that was refused.
    if (!std::filesystem::exists(file, ec)) {
        return std::optional<RecipientTable>();
    }
    Result<std::string> bytes = readWholeFile(file, "recipient table");
    if (!bytes) {
        return bytes.error();
    }
    Result<std::string> text = settings::fileTextAsUtf8(*bytes);
    if (!text) {
        return fail(Errc::Unreadable, "The recipient table " + file.string() +
                                          " cannot be read: " + text.error().message + ".");
    }
    Result<RecipientTable> table = parse(*text, file);
    if (!table) {
        return table.error();
    }
    return std::optional<RecipientTable>(std::move(table.value()));
}

// The pointer leads into the table's own rows, so it must not be used after the table is gone.
const RecipientRow* RecipientTable::find(std::string_view value) const {
    auto found = m_byKey.find(normalKey(value));
    return found == m_byKey.end() ? nullptr : &m_rows[found->second];
}

}  // namespace tessaro::burst
