/*
 * Text helpers that decide which bytes may be shown, compared or put into a message. The control,
 * format, fault and display scans all walk the text with codePointAt and advance by the length it
 * returns, so they agree on where a character ends and which bytes are malformed. A result of
 * length 1 with a value of 0x80 or more marks a malformed byte, which is why the scans look at the
 * length as well as the value. Trimming and case handling work on single bytes and know ASCII
 * only.
 */
#include "common/Text.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace tessaro {
namespace {

// One code point read from UTF-8: its value and its length in bytes. A byte
// that does not start a well-formed sequence reads as itself, one byte long.
struct CodePoint {
    char32_t value;
    size_t length;
};

// Needs i < text.size(), as the lead byte is read unchecked. The length is never 0, so a loop that
// adds it always moves on. For E2 82 AC the lead gives length 3 and value 2; the next bytes make
// it 0x82, then 0x20AC.
CodePoint codePointAt(std::string_view text, size_t i) {
    const auto byteAt = [&](size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byteAt(i);
    size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        return {lead, 1};
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
    } else {
        // Continuation bytes, C0 and C1 (which could only begin overlong ASCII) and F5 to FF (past
        // U+10FFFF) start no sequence.
        return {lead, 1};
    }
    // A sequence cut off by the end of the text would otherwise be read past the view.
    if (i + length > text.size()) {
        return {lead, 1};
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byteAt(i + k) & 0xC0) != 0x80) {
            // Only the lead is consumed, so the byte that broke the sequence is read again as a
            // lead: C3 41 gives a lone C3, then "A".
            return {lead, 1};
        }
        value = (value << 6) | (byteAt(i + k) & 0x3Fu);
    }
    // The smallest value that needs this length. E0 80 AF decodes to 0x2F, below 0x800, and is
    // refused, so "/" has no second spelling; ED A0 80 gives the surrogate 0xD800 and is refused
    // too.
    const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {lead, 1};
    }
    return {value, length};
}

bool isControl(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// The code points of Unicode's general category Cf (format characters).
bool isFormat(char32_t cp) {
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range kFormat[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const Range& range : kFormat) {
        if (cp >= range.first && cp <= range.last) {
            return true;
        }
    }
    return false;
}

void appendEscape(std::string& out, char32_t cp) {
    // The longest escape, <U+10FFFF>, takes 10 characters and the NUL; shorter values are padded
    // to four digits, so ESC gives <U+001B>.
    char escape[16];
    std::snprintf(escape, sizeof escape, "<U+%04X>", static_cast<unsigned>(cp));
    out += escape;
}

}  // namespace

std::string trimSpaces(std::string_view text) {
    size_t first = text.find_first_not_of(' ');
    // Empty text and text of spaces alone end here, so the search from the back below always finds
    // a character.
    if (first == std::string_view::npos) {
        return {};
    }
    size_t last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Folds the same A-Z range as toLowerAscii, so two names match here exactly when their lower-case
// forms are equal. findEntry and FolderIndex depend on that to give the same answers.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool hasControlChar(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const CodePoint cp = codePointAt(text, i);
        // A lone byte 0x80-0x9F is no character; only a whole code point is a C1 control.
        if (cp.length == 1 ? cp.value < 0x20 || cp.value == 0x7F : isControl(cp.value)) {
            return true;
        }
        i += cp.length;
    }
    return false;
}

void appendUtf8(std::string& out, char32_t code) {
    // Replaced before the length is chosen, so U+FFFD takes the three-byte branch and the last
    // branch sees at most 0x10FFFF.
    if (code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) {
        code = 0xFFFD;
    }
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        // U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::optional<std::string> textFault(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const CodePoint cp = codePointAt(text, i);
        // NUL is well-formed UTF-8, so it needs a test of its own.
        if (cp.value == 0) {
            return "a NUL byte at byte offset " + std::to_string(i);
        }
        // A genuine U+0080 or above has length 2 or more, so this pair can only be a byte
        // codePointAt refused.
        if (cp.length == 1 && cp.value >= 0x80) {
            return "invalid UTF-8 at byte offset " + std::to_string(i);
        }
        i += cp.length;
    }
    return std::nullopt;
}

std::string crToNewline(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // Takes the LF along with its CR, so "a\r\r\nb" gives two line breaks, not three.
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string terminalSafe(std::string_view text, bool keepLineBreaks) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const CodePoint cp = codePointAt(text, i);
        // CR is not kept, so text with CR LF line ends shows a "?" before each break unless it
        // goes through crToNewline first.
        const bool kept = keepLineBreaks && (cp.value == '\n' || cp.value == '\t');
        // A lone byte 0x80-0x9F is left alone: only a whole code point is a C1 control.
        const bool control =
            cp.length == 1 ? cp.value < 0x20 || cp.value == 0x7F : isControl(cp.value);
        if (control && !kept) {
            out.push_back('?');
        } else if (cp.length > 1 && isFormat(cp.value)) {
            appendEscape(out, cp.value);
        } else {
            out.append(text.substr(i, cp.length));
        }
        i += cp.length;
    }
    return out;
}

bool hasFormatChar(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const CodePoint cp = codePointAt(text, i);
        // Without the length test a malformed lone byte 0xAD would pass for the soft hyphen
        // U+00AD.
        if (cp.length > 1 && isFormat(cp.value)) {
            return true;
        }
        i += cp.length;
    }
    return false;
}

std::string visibleForm(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const CodePoint cp = codePointAt(text, i);
        // LF and TAB have no exemption here, unlike in terminalSafe: a line feed comes out as
        // <U+000A>. Malformed bytes are copied unchanged.
        const bool hidden = cp.length == 1 ? cp.value < 0x20 || cp.value == 0x7F
                                           : isControl(cp.value) || isFormat(cp.value);
        if (hidden) {
            appendEscape(out, cp.value);
        } else {
            out.append(text.substr(i, cp.length));
        }
        i += cp.length;
    }
    return out;
}

namespace {

std::string timeText(const std::tm& parts, const char* format) {
    char text[64];
    // strftime returns 0 when the text and its NUL do not fit, and the buffer's contents are then
    // unspecified; building the string from the length gives empty text in that case.
    const std::size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

}  // namespace

std::string localTimeText(std::chrono::system_clock::time_point time, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    // Fills the caller's own struct, where localtime would share one static result between
    // threads.
    localtime_r(&seconds, &parts);
    return timeText(parts, format);
}

std::string utcTimeText(std::chrono::system_clock::time_point time, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return timeText(parts, format);
}

}  // namespace tessaro
