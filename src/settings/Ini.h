#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Result.h"

namespace tessaro::settings {

// An INI file in memory: [section] headers and key=value lines, kept line by
// line so a write changes only the lines it must. Section and key names match
// without regard to case; blanks (spaces, tabs) around names and values are
// ignored on reading. A UTF-8 byte-order mark is skipped (and kept on writing);
// a line that is not valid UTF-8 is read as Windows-1252 and written back as
// UTF-8. A value ends before an inline comment, a ';' that follows a blank
// ("Mail=SMTP   ; the SMTP server" reads as "SMTP"); a ';' right after other
// text stays in the value. Comments and other lines are kept as they stand. The file's line ends
// are kept: CR LF when its first line ends so, else LF; a new file gets LF
// (CR LF on Windows).
class IniFile {
  public:
    // A missing file loads as an empty one; an unreadable one is an error
    // naming the file and the cause. A file in UTF-16 (told by its
    // byte-order mark) is read, and written back as UTF-8 with its mark.
    static Result<IniFile> load(const std::filesystem::path& path);
    static IniFile parse(const std::string& bytes);

    // The value of the first matching key of the first section of that name
    // that holds it, blanks around it removed; nullopt when there is none.
    std::optional<std::string> get(const std::string& section, const std::string& key) const;
    // Every key=value entry of the sections of that name, in file order,
    // names and values as get reads them (a key may come twice).
    std::vector<std::pair<std::string, std::string>> entries(const std::string& section) const;
    // Replaces the value in place, or appends the key to its section (the
    // section is appended to the file when it is new). A CR or LF in the value
    // becomes a space, so a value can never add lines to the file.
    void set(const std::string& section, const std::string& key, const std::string& value);

    std::string text() const;
    // Writes atomically (temporary file, then rename); mode 0600 when
    // privateMode is set.
    Result<void> save(const std::filesystem::path& path, bool privateMode) const;

    bool usesCrLf() const { return m_crLf; }

  private:
    std::vector<std::string> m_lines;
    bool m_crLf = false;
    bool m_bom = false;
};

// The private-profile read: the value cut to at most 2047 characters, the
// default when the file, section or key is missing, the empty text when the
// key is present without a value.
std::string readValue(const std::filesystem::path& iniPath, const std::string& section,
                      const std::string& key, const std::string& defaultValue);
// The same read rule on a file already loaded.
std::string readValue(const IniFile& ini, const std::string& section, const std::string& key,
                      const std::string& defaultValue);

// The size of the private-profile result buffer; a value keeps one character
// less.
inline constexpr size_t kValueBufferSize = 2048;

}  // namespace tessaro::settings
