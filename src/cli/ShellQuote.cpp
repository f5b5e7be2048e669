/*
 * Decides whether a text can stand bare in a shell command and wraps it in single quotes if not.
 */
#include "cli/ShellQuote.h"

namespace tessaro::cli {

std::string shellQuoted(std::string_view text) {
    // An empty text must become '' or the argument would vanish.
    bool plain = !text.empty();
    for (char c : text) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') ||
                          std::string_view("/._-+=:@,").find(c) != std::string_view::npos;
        plain = plain && safe;
    }
    if (plain) {
        return std::string(text);
    }
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace tessaro::cli
