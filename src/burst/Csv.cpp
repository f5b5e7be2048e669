#include "burst/Csv.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaro::burst {
namespace {

// Reads CSV rows one at a time, keeping where the last row that a line end
// closed stopped.
class CsvReader {
  public:
    explicit CsvReader(std::string_view text) : m_text(text) {}

    // Reads the next row closed by a line end; false at the end of the text
    // or when what is left is not closed (openQuote() tells whether a quoted
    // field is still open there).
    bool next(std::vector<std::string>& row) {
        row.clear();
        std::string field;
        bool quoted = false;
        bool started = false;
        m_openQuote = false;
        const size_t size = m_text.size();
        size_t i = m_pos;
        while (i < size) {
            if (quoted) {
                // Everything up to the next quote is the field's own.
                const size_t quote = m_text.find('"', i);
                if (quote == std::string_view::npos) {
                    field.append(m_text.substr(i));
                    i = size;
                    break;
                }
                field.append(m_text.substr(i, quote - i));
                if (quote + 1 < size && m_text[quote + 1] == '"') {
                    field += '"';
                    i = quote + 2;
                } else {
                    quoted = false;
                    i = quote + 1;
                }
                continue;
            }
            const char c = m_text[i];
            if (c == '"' && field.empty()) {
                quoted = true;
                started = true;
                ++i;
            } else if (c == ',') {
                row.push_back(std::move(field));
                field.clear();
                started = true;
                ++i;
            } else if (c == '\r' || c == '\n') {
                i += c == '\r' && i + 1 < size && m_text[i + 1] == '\n' ? 2 : 1;
                m_pos = i;
                if (started || !field.empty() || !row.empty()) {
                    row.push_back(std::move(field));
                    return true;
                }
                // A blank line is no row.
            } else {
                // A quote within a field that began otherwise is its own.
                size_t end = m_text.find_first_of(",\r\n", i + 1);
                if (end == std::string_view::npos) {
                    end = size;
                }
                field.append(m_text.substr(i, end - i));
                started = true;
                i = end;
            }
        }
        m_openQuote = quoted;
        if (started || !field.empty() || !row.empty()) {
            row.push_back(std::move(field));
            m_tail = true;
        } else {
            row.clear();
        }
        return false;
    }

    // After next() returned false: whether an unclosed row was left, and
    // whether it ends inside a quoted field.
    bool tail() const { return m_tail; }
    bool openQuote() const { return m_openQuote; }

  private:
    std::string_view m_text;
    size_t m_pos = 0;
    bool m_tail = false;
    bool m_openQuote = false;
};

std::string systemCause(int error) {
    return std::strerror(error);
}

}  // namespace

std::string csvLine(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            line += ',';
        }
        const std::string& field = fields[i];
        if (field.find_first_of(",\"\r\n") == std::string::npos) {
            line += field;
            continue;
        }
        line += '"';
        for (char c : field) {
            if (c == '"') {
                line += '"';
            }
            line += c;
        }
        line += '"';
    }
    line += "\r\n";
    return line;
}

Result<std::vector<std::vector<std::string>>> parseCsv(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    CsvReader reader(text);
    std::vector<std::string> row;
    while (reader.next(row)) {
        rows.push_back(std::move(row));
    }
    if (reader.openQuote()) {
        return fail(Errc::Unreadable, "a quoted field is not closed");
    }
    if (reader.tail()) {
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::vector<std::string>> parseCompleteCsvRows(std::string_view text, bool* torn) {
    std::vector<std::vector<std::string>> rows;
    CsvReader reader(text);
    std::vector<std::string> row;
    while (reader.next(row)) {
        rows.push_back(std::move(row));
    }
    if (torn != nullptr) {
        *torn = reader.tail();
    }
    return rows;
}

namespace {

// A SHA-256 digest in lower-case hex.
std::string hexOf(const unsigned char (&digest)[crypto_hash_sha256_BYTES]) {
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

}  // namespace

Result<std::string> hashFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(Errc::Unreadable,
                    "Could not read " + path.string() + " to hash it: " + systemCause(errno) + ".");
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return fail(Errc::Unreadable, "Could not read " + path.string() +
                                              " to hash it: " + systemCause(error) + ".");
        }
        if (n == 0) {
            break;
        }
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(n));
    }
    ::close(fd);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return hexOf(digest);
}

std::string sha256Of(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hexOf(digest);
}

}  // namespace tessaro::burst
