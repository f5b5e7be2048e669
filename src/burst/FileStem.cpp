#include "burst/FileStem.h"

#include <cstdio>

#include "common/Text.h"

namespace tessaro::burst {

std::string fileStemOf(std::string_view value) {
    std::string stem = trimSpaces(value);
    if (size_t dot = stem.find('.'); dot != std::string::npos) {
        stem.erase(dot, 1);
    }
    return stem;
}

std::optional<std::string> stemProblem(std::string_view stem) {
    if (stem.empty()) {
        return "the file name would be empty";
    }
    if (stem == "." || stem == "..") {
        return "\"" + std::string(stem) + "\" is not a file name";
    }
    if (stem.find('/') != std::string_view::npos || stem.find('\\') != std::string_view::npos) {
        return "the file name would hold a path separator";
    }
    // "..@x" makes ".@x": a hidden file, which a file manager does not show.
    if (stem.front() == '.') {
        return "the file name would start with a dot (a hidden file)";
    }
    if (hasControlChar(stem)) {
        return "the file name would hold a control character";
    }
    // A bidi control or a zero-width character makes a name read as another
    // one ("anna<U+202E>fdp.exe" shows as "annaexe.pdf").
    if (hasFormatChar(stem)) {
        return "the file name would hold an invisible format character (" + visibleForm(stem) + ")";
    }
    if (stem.size() + kPdfExtension.size() > kMaxFileNameBytes) {
        return "the file name would be longer than " + std::to_string(kMaxFileNameBytes) + " bytes";
    }
    return std::nullopt;
}

std::string numberedStem(std::string_view stem, int n) {
    return std::string(stem) + " (" + std::to_string(n) + ")";
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    // C1 controls and the invisible format characters (bidi controls) are
    // shown as <U+XXXX> in their place.
    return visibleForm(out);
}

}  // namespace tessaro::burst
