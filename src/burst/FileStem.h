#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro::burst {

// The longest file name, in bytes, the output file may have.
inline constexpr size_t kMaxFileNameBytes = 255;
inline constexpr std::string_view kPdfExtension = ".pdf";

// The file stem of a routing value: the value without leading and trailing
// spaces, with its first "." removed (later ones stay).
std::string fileStemOf(std::string_view value);

// Why the stem cannot name a file of its own inside the working folder
// (empty, a leading "." that would hide it, a path separator, a control
// character C0 or C1, an invisible format character, too long), or nullopt
// when it can.
std::optional<std::string> stemProblem(std::string_view stem);

// The stem of the n-th file that would otherwise share a name: "<stem> (n)".
std::string numberedStem(std::string_view stem, int n);

// The text with every C0 control character shown as \xNN, and every C1
// control and invisible format character (bidi controls) as <U+XXXX>, for a
// message box: text from a page is never shown raw.
std::string printable(std::string_view text);

}  // namespace tessaro::burst
