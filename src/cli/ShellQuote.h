#pragma once

#include <string>
#include <string_view>

namespace tessaro::cli {

// The text quoted for a POSIX shell when it holds anything but letters,
// digits and "/._-+=:@,", so a command shown as a hint can be typed as it
// stands.
std::string shellQuoted(std::string_view text);

}  // namespace tessaro::cli
