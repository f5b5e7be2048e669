#include "settings/Ini.h"

#include <sys/stat.h>

#include <system_error>

#include "common/FileIo.h"
#include "common/Text.h"
#include "settings/TextDecode.h"

namespace tessaro::settings {

namespace {

constexpr std::string_view kBlanks = " \t";

#if defined(_WIN32)
constexpr bool kNewFileCrLf = true;
#else
constexpr bool kNewFileCrLf = false;
#endif

std::string_view trimBlanks(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// What one line of the file is: a section header, a key=value entry, or
// anything else (comments, blank lines, lines without "="), which is kept.
struct Line {
    enum class Kind { Other, Section, Entry } kind = Kind::Other;
    std::string_view name;
    std::string_view value;
    size_t valueStart = 0;  // offset of the value's first byte after "=" and its blanks
    size_t valueEnd = 0;    // offset just after its last byte (before blanks and a comment)
};

// Where an inline comment starts in the text after "=": a ';' that follows a
// blank. A ';' right after other text (a password, say) is part of the value.
size_t inlineCommentStart(std::string_view text, size_t from) {
    for (size_t i = from + 1; i < text.size(); ++i) {
        if (text[i] == ';' && kBlanks.find(text[i - 1]) != std::string_view::npos) {
            return i;
        }
    }
    return text.size();
}

Line classify(std::string_view text) {
    Line line;
    const std::string_view trimmed = trimBlanks(text);
    if (trimmed.empty() || trimmed.front() == ';') {
        return line;
    }
    if (trimmed.front() == '[') {
        const size_t close = trimmed.find(']');
        line.kind = Line::Kind::Section;
        line.name = trimBlanks(trimmed.substr(
            1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        return line;
    }
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        return line;
    }
    line.name = trimBlanks(text.substr(0, equals));
    if (line.name.empty()) {
        return line;
    }
    line.kind = Line::Kind::Entry;
    const size_t end = inlineCommentStart(text, equals);
    const std::string_view raw = text.substr(equals + 1, end - equals - 1);
    line.value = trimBlanks(raw);
    if (line.value.empty()) {
        line.valueStart = line.valueEnd = equals + 1;
    } else {
        line.valueStart = equals + 1 + raw.find_first_not_of(kBlanks);
        line.valueEnd = line.valueStart + line.value.size();
    }
    return line;
}

std::string withoutLineBreaks(std::string value) {
    for (char& c : value) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return value;
}

}  // namespace

IniFile IniFile::parse(const std::string& bytes) {
    IniFile ini;
    std::string_view text(bytes);
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        ini.m_bom = true;
        text.remove_prefix(kUtf8Bom.size());
    }
    const size_t firstEnd = text.find_first_of("\r\n");
    ini.m_crLf =
        firstEnd == std::string_view::npos ? kNewFileCrLf : text.substr(firstEnd, 2) == "\r\n";
    for (std::string_view line : splitLines(text)) {
        ini.m_lines.push_back(decodeLine(line));
    }
    return ini;
}

Result<IniFile> IniFile::load(const std::filesystem::path& path) {
    // A missing file reads as empty.
    Result<std::string> bytes = readWholeFile(path, "settings file");
    if (!bytes && bytes.error().code == Errc::NotFound) {
        return parse("");
    }
    if (!bytes) {
        return bytes.error();
    }
    Result<std::string> text = fileTextAsUtf8(*bytes);
    if (!text) {
        return Error{text.error().code, "The settings file " + path.string() +
                                            " cannot be read: " + text.error().message + "."};
    }
    return parse(*text);
}

std::optional<std::string> IniFile::get(const std::string& section, const std::string& key) const {
    bool inSection = false;
    for (const std::string& text : m_lines) {
        const Line line = classify(text);
        if (line.kind == Line::Kind::Section) {
            inSection = equalsIgnoreCase(line.name, section);
        } else if (inSection && line.kind == Line::Kind::Entry &&
                   equalsIgnoreCase(line.name, key)) {
            return std::string(line.value);
        }
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> IniFile::entries(
    const std::string& section) const {
    std::vector<std::pair<std::string, std::string>> found;
    bool inSection = false;
    for (const std::string& text : m_lines) {
        const Line line = classify(text);
        if (line.kind == Line::Kind::Section) {
            inSection = equalsIgnoreCase(line.name, section);
        } else if (inSection && line.kind == Line::Kind::Entry) {
            found.emplace_back(std::string(line.name), std::string(line.value));
        }
    }
    return found;
}

void IniFile::set(const std::string& section, const std::string& key, const std::string& value) {
    const std::string clean = withoutLineBreaks(value);
    bool inSection = false;
    bool inFirstSection = false;
    std::optional<size_t> insertAt;  // after the last non-blank line of the first matching section
    for (size_t i = 0; i < m_lines.size(); ++i) {
        const Line line = classify(m_lines[i]);
        if (line.kind == Line::Kind::Section) {
            inSection = equalsIgnoreCase(line.name, section);
            inFirstSection = inSection && !insertAt;
            if (inFirstSection) {
                insertAt = i + 1;
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (line.kind == Line::Kind::Entry && equalsIgnoreCase(line.name, key)) {
            // Keep the key as written, the blanks after "=" and an inline
            // comment after the value.
            m_lines[i] =
                m_lines[i].substr(0, line.valueStart) + clean + m_lines[i].substr(line.valueEnd);
            return;
        }
        if (inFirstSection && !trimBlanks(m_lines[i]).empty()) {
            insertAt = i + 1;
        }
    }
    const std::string entry = key + "=" + clean;
    if (insertAt) {
        m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(*insertAt), entry);
        return;
    }
    if (!m_lines.empty() && !trimBlanks(m_lines.back()).empty()) {
        m_lines.emplace_back();
    }
    m_lines.push_back("[" + section + "]");
    m_lines.push_back(entry);
}

std::string IniFile::text() const {
    const std::string_view eol = m_crLf ? "\r\n" : "\n";
    std::string out;
    if (m_bom) {
        out += kUtf8Bom;
    }
    for (const std::string& line : m_lines) {
        out += line;
        out += eol;
    }
    return out;
}

Result<void> IniFile::save(const std::filesystem::path& path, bool privateMode) const {
    // A file that holds no password keeps the mode it had; a new one gets the
    // usual mode under the user's umask.
    std::optional<unsigned> mode;
    if (privateMode) {
        mode = 0600;
    } else if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        mode = static_cast<unsigned>(st.st_mode & 07777);
    }
    // Through a symbolic link the file it points to is replaced, not the link.
    std::error_code ec;
    std::filesystem::path target = path;
    if (std::filesystem::is_symlink(path, ec)) {
        if (std::filesystem::path resolved = std::filesystem::canonical(path, ec); !ec) {
            target = resolved;
        }
    }
    Result<WriteOutcome> written =
        writeFileAtomically(target, text(), mode, ExistingFile::Replace, "settings file");
    if (!written) {
        return written.error();
    }
    return {};
}

std::string readValue(const IniFile& ini, const std::string& section, const std::string& key,
                      const std::string& defaultValue) {
    std::optional<std::string> value = ini.get(section, key);
    return cutToChars(value ? *value : defaultValue, kValueBufferSize - 1);
}

std::string readValue(const std::filesystem::path& iniPath, const std::string& section,
                      const std::string& key, const std::string& defaultValue) {
    Result<IniFile> ini = IniFile::load(iniPath);
    if (!ini) {
        // The private-profile read gives the default for a file it cannot read.
        return cutToChars(defaultValue, kValueBufferSize - 1);
    }
    return readValue(*ini, section, key, defaultValue);
}

}  // namespace tessaro::settings
