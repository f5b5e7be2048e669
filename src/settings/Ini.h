#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"

namespace tessaro::settings {

// An INI file in memory: [section] headers and key=value lines, kept line by
// line so a write changes only the lines it must. Section and key names match
// without regard to case; blanks around names and values are ignored on
// reading. A UTF-8 byte-order mark is skipped; bytes that are not valid UTF-8
// are read as Windows-1252.
class IniFile {
public:
    // A missing file loads as an empty one; an unreadable one is an error.
    static Result<IniFile> load(const std::filesystem::path& path);
    static IniFile parse(const std::string& bytes);

    std::optional<std::string> get(const std::string& section, const std::string& key) const;
    // Replaces the value in place, or appends the key to its section (the
    // section is appended to the file when it is new).
    void set(const std::string& section, const std::string& key, const std::string& value);

    std::string text() const;
    // Writes atomically (temporary file, then rename); mode 0600 when
    // privateMode is set.
    Result<void> save(const std::filesystem::path& path, bool privateMode) const;

private:
    std::vector<std::string> m_lines;
};

// The private-profile read: the value cut to at most 2047 characters, the
// default when the file, section or key is missing, the empty text when the
// key is present without a value.
std::string readValue(const std::filesystem::path& iniPath, const std::string& section,
                      const std::string& key, const std::string& defaultValue);

}  // namespace tessaro::settings
