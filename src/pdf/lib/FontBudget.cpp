/*
 * Estimates the memory that the ToUnicode CMaps of a page's fonts would take in poppler, and words
 * a complaint when it is too much. problemOf walks a resource dictionary through its fonts and,
 * recursively, the forms it draws, while toUnicodeCost reads each CMap as tokens and adds up what
 * its mappings cost. Costs are remembered per font and form object in m_fonts and m_forms, so
 * pages checked with the same FontBudget don't read a shared object again.
 */
#include "FontBudget.h"

#include <Object.h>
#include <Stream.h>
#include <XRef.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace tessaro::pdf {
namespace {

// Poppler's CMap reader keeps at most this much of a token and passes over
// an entry whose token it cut.
constexpr std::size_t kMaxToken = 255;
// Forms drawn within forms, at most, as the text device bounds them.
constexpr int kMaxFormDepth = 50;
// What poppler's entry of a code mapped to several characters costs beside
// its characters: the entry, and the allocation of its characters.
constexpr std::uint64_t kEntryBytes = 24 + 16;

// The tokens of a CMap as poppler's tokenizer cuts them: hex strings, names,
// brackets and words; comments and strings are skipped.
class CMapTokens {
  public:
    explicit CMapTokens(Stream& stream) : m_stream(stream) {}

    // The next token, or nothing at the end; a token longer than poppler
    // keeps comes back empty.
    std::optional<std::string> next() {
        int c = skipSpace();
        if (c == EOF) {
            return std::nullopt;
        }
        std::string token(1, static_cast<char>(c));
        if (c == '<') {
            while ((c = get()) != EOF && c != '>') {
                // White space inside a hex string is dropped, so "<00 41>" and "<0041>" give the
                // same token and the same digit count.
                if (!std::isspace(c)) {
                    token.push_back(static_cast<char>(c));
                }
            }
            token.push_back('>');
        } else if (c == '[' || c == ']' || c == '{' || c == '}') {
            return token;
        } else if (c == '(') {
            // Counts nested parentheses, so the string ends at the one that closes the first.
            for (int depth = 1; depth > 0 && (c = get()) != EOF;) {
                depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            }
            return std::string("()");
        } else {
            // Looks before taking, so a delimiter stays in the stream to begin the next token:
            // "/F[" gives "/F", then "[".
            while ((c = look()) != EOF && !std::isspace(c) && !delimiter(c)) {
                token.push_back(static_cast<char>(get()));
            }
        }
        // The whole token has been consumed by now, and the empty one still holds its place, which
        // keeps codes paired with their destinations.
        return token.size() > kMaxToken ? std::string() : token;
    }

    bool tooLong() const { return m_read > kMaxCMapBytes; }

  private:
    static bool delimiter(int c) {
        return c == '<' || c == '>' || c == '[' || c == ']' || c == '(' || c == ')' || c == '/' ||
               c == '{' || c == '}' || c == '%';
    }
    int get() {
        // Past the limit this and look() answer EOF, so every loop over the tokens ends as it
        // would at the end of the stream.
        if (m_read > kMaxCMapBytes) {
            return EOF;
        }
        ++m_read;
        return m_stream.getChar();
    }
    int look() { return m_read > kMaxCMapBytes ? EOF : m_stream.lookChar(); }
    int skipSpace() {
        while (true) {
            int c = get();
            if (c == '%') {
                while ((c = get()) != EOF && c != '\n' && c != '\r') {
                }
                continue;
            }
            if (c == EOF || !std::isspace(c)) {
                return c;
            }
        }
    }

    Stream& m_stream;
    std::size_t m_read = 0;
};

// The value of a hex string token "<00ff>", when it is one poppler reads as
// a code.
std::optional<std::uint64_t> codeOf(const std::string& token) {
    // One to eight digits between the brackets, so a code fits in 32 bits; the empty token of an
    // overlong string fails here too.
    if (token.size() < 3 || token.size() > 10 || token.front() != '<' || token.back() != '>') {
        return std::nullopt;
    }
    std::uint64_t code = 0;
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        const int c = std::tolower(static_cast<unsigned char>(token[i]));
        if (!std::isxdigit(c)) {
            return std::nullopt;
        }
        code = code * 16 + static_cast<std::uint64_t>(std::isdigit(c) ? c - '0' : c - 'a' + 10);
    }
    return code;
}

// What one mapping to the destination token costs beyond the code's slot.
std::uint64_t entryCost(const std::string& destination) {
    if (destination.size() < 2 || destination.front() != '<') {
        return 0;
    }
    const std::size_t digits = destination.size() - 2;
    // Up to four digits, one UTF-16 unit, fit in the code's slot and cost nothing more.
    // "<00410042>" has eight digits, so it costs 40 + 4 * 2 = 48 bytes.
    return digits <= 4 ? 0 : kEntryBytes + 4 * (digits / 4);
}

std::pair<int, int> keyOf(const Ref& ref) {
    return {ref.num, ref.gen};
}

}  // namespace

CMapCost toUnicodeCost(Stream& stream) {
    CMapCost cost;
    stream.reset();
    CMapTokens tokens(stream);
    std::uint64_t highest = 0;
    auto mapped = [&](std::uint64_t code, std::uint64_t count, std::uint64_t each) {
        // One past the highest code mapped so far, which is the number of slots needed from code 0
        // up.
        highest = std::max(highest, std::min<std::uint64_t>(code + count, 1ull << 32));
        cost.bytes += count * each;
    };
    while (std::optional<std::string> token = tokens.next()) {
        if (*token == "beginbfchar") {
            while (std::optional<std::string> code = tokens.next()) {
                if (*code == "endbfchar") {
                    break;
                }
                std::optional<std::string> destination = tokens.next();
                if (!destination || *destination == "endbfchar") {
                    break;
                }
                // An unreadable code is passed over only after its destination was taken, so the
                // next pair starts at the right token.
                if (std::optional<std::uint64_t> value = codeOf(*code)) {
                    mapped(*value, 1, entryCost(*destination));
                }
            }
        } else if (*token == "beginbfrange") {
            while (std::optional<std::string> first = tokens.next()) {
                if (*first == "endbfrange") {
                    break;
                }
                std::optional<std::string> last = tokens.next();
                std::optional<std::string> destination = last ? tokens.next() : std::nullopt;
                if (!destination || *last == "endbfrange" || *destination == "endbfrange") {
                    break;
                }
                const std::optional<std::uint64_t> from = codeOf(*first);
                const std::optional<std::uint64_t> to = codeOf(*last);
                // A range with an unreadable or reversed bound counts nothing, but its destination
                // is still read to the end.
                const bool range = from && to && *to >= *from;
                if (*destination == "[") {
                    std::uint64_t i = 0;
                    while (std::optional<std::string> item = tokens.next()) {
                        if (*item == "]") {
                            break;
                        }
                        // Item i belongs to code from + i. With <01> <03> and five items, the
                        // first three count and the other two are only read past to reach the "]".
                        if (range && *from + i <= *to) {
                            mapped(*from + i, 1, entryCost(*item));
                        }
                        ++i;
                    }
                } else if (range) {
                    // Each code of the range gets an entry of its own: <00> <ff> to <00410042>
                    // costs 256 * 48 = 12,288 bytes.
                    mapped(*from, *to - *from + 1, entryCost(*destination));
                }
            }
        }
    }
    // Slots are charged once, after all sections, because they depend on the highest code and not
    // on how many are mapped: a single mapping of <ffff> costs 65,536 * 4 bytes, or 256 KB.
    cost.bytes += 4 * highest;
    cost.tooLong = tokens.tooLong();
    stream.close();
    return cost;
}

void FontBudget::Cost::add(const Cost& other) {
    bytes += other.bytes;
    tooLong = tooLong || other.tooLong;
    // Keeps the costliest single font for the message, while bytes is the sum. A negative object
    // number means no font is named yet, and then an overlong one is taken whatever its bytes.
    if (other.costliestBytes > costliestBytes || (other.tooLong && costliest.first < 0)) {
        costliest = other.costliest;
        costliestBytes = other.costliestBytes;
    }
}

FontBudget::Cost FontBudget::fontCost(const Object& font) {
    if (font.isRef()) {
        // Only a reference has a number to be remembered and named by; a font written directly in
        // the dictionary is read each time and stays unnamed.
        auto known = m_fonts.find(keyOf(font.getRef()));
        if (known != m_fonts.end()) {
            return known->second;
        }
    }
    Cost cost;
    Object dictionary = font.fetch(m_xref);
    if (dictionary.isDict()) {
        Object toUnicode = dictionary.dictLookup("ToUnicode");
        if (toUnicode.isStream()) {
            const CMapCost read = toUnicodeCost(*toUnicode.getStream());
            cost.bytes = read.bytes;
            cost.tooLong = read.tooLong;
            cost.costliestBytes = read.bytes;
            if (font.isRef()) {
                cost.costliest = keyOf(font.getRef());
            }
        }
    }
    if (font.isRef()) {
        m_fonts.emplace(keyOf(font.getRef()), cost);
    }
    return cost;
}

FontBudget::Cost FontBudget::formCost(const Object& form, int depth,
                                      std::vector<std::pair<int, int>>& path) {
    if (!form.isRef()) {
        return {};
    }
    const std::pair<int, int> key = keyOf(form.getRef());
    if (auto known = m_forms.find(key); known != m_forms.end()) {
        return known->second;
    }
    // A form already on the path draws itself, perhaps through others, and adds nothing more.
    // Returning before the emplace matters: a zero stored here would stay, as emplace does not
    // replace it when the outer call finishes the same form.
    if (depth > kMaxFormDepth || std::find(path.begin(), path.end(), key) != path.end()) {
        return {};
    }
    Cost cost;
    Object stream = form.fetch(m_xref);
    if (stream.isStream() && stream.streamGetDict()->lookup("Subtype").isName("Form")) {
        // The path holds just the forms being walked from the page down to this one, so a form
        // drawn twice side by side isn't mistaken for a cycle.
        path.push_back(key);
        cost = resourcesCost(stream.streamGetDict()->lookup("Resources"), depth + 1, path);
        path.pop_back();
    }
    m_forms.emplace(key, cost);
    return cost;
}

FontBudget::Cost FontBudget::resourcesCost(const Object& resources, int depth,
                                           std::vector<std::pair<int, int>>& path) {
    Cost cost;
    Object dictionary = resources.isRef() ? resources.fetch(m_xref) : resources.copy();
    if (!dictionary.isDict()) {
        return cost;
    }
    Object fonts = dictionary.dictLookup("Font");
    if (fonts.isDict()) {
        for (int i = 0; i < fonts.dictGetLength(); ++i) {
            // dictGetValNF leaves a reference unresolved; fontCost and formCost need its number as
            // their key.
            cost.add(fontCost(fonts.dictGetValNF(i)));
        }
    }
    Object forms = dictionary.dictLookup("XObject");
    if (forms.isDict()) {
        for (int i = 0; i < forms.dictGetLength(); ++i) {
            cost.add(formCost(forms.dictGetValNF(i), depth, path));
        }
    }
    return cost;
}

std::string FontBudget::problemOf(const Object& resources) {
    std::vector<std::pair<int, int>> path;
    const Cost cost = resourcesCost(resources, 0, path);
    const std::string font = cost.costliest.first < 0
                                 ? std::string()
                                 : "font object " + std::to_string(cost.costliest.first) + " " +
                                       std::to_string(cost.costliest.second);
    // Comes before the sum, which covers only the part that was read when a CMap is cut short.
    if (cost.tooLong) {
        return "a font's ToUnicode CMap is longer than " + std::to_string(kMaxCMapBytes >> 20) +
               " MB" + (font.empty() ? std::string() : " (" + font + ")");
    }
    if (cost.bytes > kMaxPageBytes) {
        return "its fonts' ToUnicode CMaps map character codes to more text than the text reader "
               "keeps for a page (about " +
               std::to_string((cost.bytes + (1u << 20) - 1) >> 20) + " MB, more than " +
               std::to_string(kMaxPageBytes >> 20) + " MB" +
               (font.empty() ? std::string() : "; the most in " + font) + ")";
    }
    // An empty string means the fonts are within both limits.
    return {};
}

}  // namespace tessaro::pdf
