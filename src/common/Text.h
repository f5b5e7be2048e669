#pragma once

#include <string>
#include <string_view>

namespace tessaro {

// Removes leading and trailing space characters (32) only; tabs, CR and LF stay.
std::string trimSpaces(std::string_view text);

// ASCII lower case; bytes outside A-Z are kept as they are.
std::string toLowerAscii(std::string_view text);

// Case-insensitive ASCII comparison, used for file and INI names.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// True when the text holds a byte below 32 or the DEL character (127).
bool hasControlChar(std::string_view text);

// Each CR LF pair and each lone CR becomes LF, for showing a message on a
// terminal or in a widget.
std::string crToNewline(std::string_view text);

}  // namespace tessaro
