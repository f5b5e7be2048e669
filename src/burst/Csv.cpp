#include "burst/Csv.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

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

// SHA-256 through OpenSSL, which uses the processor's SHA instructions where
// it has them (five times libsodium's speed here): the input document is
// hashed before its first file is built, so its hash is on every run's path.
class Sha256 {
  public:
    Sha256() : m_context(EVP_MD_CTX_new()) {
        if (m_context == nullptr || EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1) {
            throw std::bad_alloc();
        }
    }
    ~Sha256() { EVP_MD_CTX_free(m_context); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const void* data, std::size_t size) {
        if (EVP_DigestUpdate(m_context, data, size) != 1) {
            throw std::bad_alloc();
        }
    }
    // The digest in lower-case hex.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(m_context, digest, &size) != 1) {
            throw std::bad_alloc();
        }
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text(2 * size, '0');
        for (unsigned int i = 0; i < size; ++i) {
            text[2 * i] = kDigits[digest[i] >> 4];
            text[2 * i + 1] = kDigits[digest[i] & 0xF];
        }
        return text;
    }

  private:
    EVP_MD_CTX* m_context;
};

}  // namespace

Result<std::string> hashFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(Errc::Unreadable,
                    "Could not read " + path.string() + " to hash it: " + systemCause(errno) + ".");
    }
    Sha256 hash;
    std::vector<char> buffer(1 << 18);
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
        hash.add(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return hash.hex();
}

std::string sha256Of(std::string_view bytes) {
    Sha256 hash;
    hash.add(bytes.data(), bytes.size());
    return hash.hex();
}

}  // namespace tessaro::burst
