#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"

namespace tessaro::settings {

// The UTF-8 byte-order mark, skipped at the start of settings and template files.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// The UTF-16 byte-order marks, little-endian (as Windows Notepad saves
// "Unicode") and big-endian.
inline constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
inline constexpr std::string_view kUtf16BeBom = "\xFE\xFF";

// The text of a whole settings or template file as bytes for the line
// reader: a file that starts with a UTF-16 byte-order mark is converted to
// UTF-8 (led by the UTF-8 mark), anything else is returned as it stands. A
// UTF-16 file with an odd number of bytes or a broken surrogate pair, and any
// other file that holds a NUL byte (UTF-16 without a mark, UTF-32, a binary
// file), is an error saying why: read as text it would look empty or wrong.
Result<std::string> fileTextAsUtf8(std::string_view bytes);

// The bytes as they stand when they are valid UTF-8, else read as Windows-1252
// and converted to UTF-8, so a file written on Windows reads right.
std::string decodeLine(std::string_view bytes);

// Splits text into lines: CR LF, CR alone and LF alone each end a line, and the
// line ends are not part of the lines. A last line without a line end counts
// when it is not empty, so "a\r\n" is one line and "a\r\n\r\n" two.
std::vector<std::string_view> splitLines(std::string_view text);

// The first maxChars characters (code points) of UTF-8 text.
std::string cutToChars(std::string_view text, size_t maxChars);

}  // namespace tessaro::settings
