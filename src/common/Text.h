#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro {

// Removes leading and trailing space characters (32) only; tabs, CR and LF stay.
std::string trimSpaces(std::string_view text);

// ASCII lower case; bytes outside A-Z are kept as they are.
std::string toLowerAscii(std::string_view text);

// Case-insensitive ASCII comparison, used for file and INI names.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// True when the text holds a byte below 32, the DEL character (127) or a C1
// control (U+0080 to U+009F, as UTF-8).
bool hasControlChar(std::string_view text);

// The text with every control character replaced by "?": bytes below 32, DEL
// (127) and the C1 controls U+0080 to U+009F (in UTF-8), which a terminal or
// a log viewer would otherwise obey as commands (ESC sequences, CSI). The
// invisible format characters (bidi controls, zero-width characters) are
// written as <U+XXXX>, so the text reads in the order it is stored. With
// keepLineBreaks, LF and TAB stay.
std::string terminalSafe(std::string_view text, bool keepLineBreaks);

// True when the UTF-8 text holds an invisible format character (Unicode
// category Cf): bidi controls, zero-width characters, the byte-order mark,
// soft hyphen and the like. Text that is not valid UTF-8 is read byte by byte.
bool hasFormatChar(std::string_view text);

// The text as it can be shown safely: control characters and invisible
// format characters written as <U+XXXX>, everything else as it stands.
std::string visibleForm(std::string_view text);

// Appends the code point in UTF-8; one that no UTF-8 text may hold (a
// surrogate, or past U+10FFFF) becomes U+FFFD.
void appendUtf8(std::string& out, char32_t code);

// Why the text cannot go into a message as it stands: "a NUL byte at byte
// offset N" or "invalid UTF-8 at byte offset N" (offsets from 0), for the
// first such byte; nullopt for well-formed UTF-8 without NUL. A message must
// not carry a character the sender never wrote (U+FFFD in place of a byte).
std::optional<std::string> textFault(std::string_view text);

// Each CR LF pair and each lone CR becomes LF, for showing a message on a
// terminal or in a widget.
std::string crToNewline(std::string_view text);

// The moment written by strftime's `format` (up to 63 characters of text), in
// the machine's local time or in UTC.
std::string localTimeText(std::chrono::system_clock::time_point time, const char* format);
std::string utcTimeText(std::chrono::system_clock::time_point time, const char* format);

}  // namespace tessaro
