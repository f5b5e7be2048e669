/*
 * Turns the raw bytes of a settings or template file into UTF-8 lines. fileTextAsUtf8 takes the
 * whole file, because UTF-16 must be converted before line ends can be found by single bytes, and
 * its result can go to splitLines. decodeLine settles the encoding of one line at a time, so a
 * line in Windows-1252 leaves its UTF-8 neighbours as they are. The functions share no state.
 */
#include "settings/TextDecode.h"

#include <cstdint>

#include "common/Text.h"

namespace tessaro::settings {

namespace {

// Windows-1252 code points of the bytes 0x80 to 0x9F. The five bytes the code
// page leaves undefined map to the C1 control of the same number, as Windows
// itself converts them.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// units is the text after the byte-order mark. An odd size is refused first, so unitAt can read
// two bytes at any even offset below the size.
Result<std::string> utf16ToUtf8(std::string_view units, bool bigEndian) {
    if (units.size() % 2 != 0) {
        return fail(Errc::Unreadable, "it is UTF-16 text with an odd number of bytes (cut short)");
    }
    const auto unitAt = [&](size_t i) {
        const auto first = static_cast<std::uint8_t>(units[i]);
        const auto second = static_cast<std::uint8_t>(units[i + 1]);
        return static_cast<char32_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
    };
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); i += 2) {
        char32_t cp = unitAt(i);
        // A high surrogate needs a whole second unit after it, hence the i + 3 bound. D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra step of i skips the low
        // half.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < units.size()) {
            const char32_t low = unitAt(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        // A joined pair is 0x10000 or more, so what is caught here is a surrogate without its
        // partner. The offset i is zero-based and starts after the two-byte mark, so i + 3 is the
        // one-based position in the file.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            return fail(Errc::Unreadable, "it is UTF-16 text with a broken character at byte " +
                                              std::to_string(i + 3));
        }
        if (cp == 0) {
            return fail(Errc::Unreadable,
                        "it holds a NUL character at byte " + std::to_string(i + 3));
        }
        appendUtf8(out, cp);
    }
    return out;
}

// Length of the well-formed UTF-8 sequence starting at bytes[i], or 0.
size_t sequenceLength(std::string_view bytes, size_t i) {
    const auto byteAt = [&](size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t lead = byteAt(i);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // C0 and C1 could only start overlong forms, so they fall through to 0. The bounds narrow the
    // second byte alone: E0 and F0 raise the low end against overlong forms, ED lowers the high
    // end against surrogates, F4 against values above U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > bytes.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const std::uint8_t b = byteAt(i + k);
        const std::uint8_t lo = k == 1 ? low : std::uint8_t{0x80};
        const std::uint8_t hi = k == 1 ? high : std::uint8_t{0xBF};
        if (b < lo || b > hi) {
            return 0;
        }
    }
    return length;
}

}  // namespace

Result<std::string> fileTextAsUtf8(std::string_view bytes) {
    const bool little = bytes.substr(0, kUtf16LeBom.size()) == kUtf16LeBom;
    const bool big = bytes.substr(0, kUtf16BeBom.size()) == kUtf16BeBom;
    if (little || big) {
        Result<std::string> text = utf16ToUtf8(bytes.substr(2), big);
        if (!text) {
            return text.error();
        }
        return std::string(kUtf8Bom) + *text;
    }
    // Comes after the UTF-16 branch, since plain letters in UTF-16 carry a zero byte and would be
    // refused here.
    if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
        return fail(Errc::Unreadable,
                    "it holds a NUL byte at byte " + std::to_string(nul + 1) +
                        ", so it is not text (UTF-16 is read only with its byte-order mark)");
    }
    return std::string(bytes);
}

bool isValidUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t length = sequenceLength(bytes, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string decodeLine(std::string_view bytes) {
    if (isValidUtf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else if (b < 0xA0) {
            appendUtf8(out, kCp1252High[b - 0x80]);
        } else {
            // From 0xA0 up the byte equals its code point: 0xE9 becomes U+00E9, written as C3 A9.
            appendUtf8(out, b);
        }
    }
    return out;
}

// The lines are views into text, so the caller must keep the text alive while using them.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') {
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
        }
        start = i + 1;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

std::string cutToChars(std::string_view text, size_t maxChars) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) belong to the character before them.
        if ((static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) {
            // Stops at the lead byte of the first character too many, so the last one kept has all
            // its bytes.
            if (chars == maxChars) {
                return std::string(text.substr(0, i));
            }
            ++chars;
        }
    }
    return std::string(text);
}

}  // namespace tessaro::settings
