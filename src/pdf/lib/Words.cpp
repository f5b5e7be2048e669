#include "pdf/Words.h"

#include <algorithm>
#include <utility>

namespace tessaro::pdf {
namespace {

// A box seen along its own baseline: `along` runs in reading direction,
// `across` spans the line's height.
struct Span {
    double alongStart;
    double alongEnd;
    double acrossMin;
    double acrossMax;
};

Span spanOf(const WordBox& box) {
    switch (((box.rotation % 4) + 4) % 4) {
        case 1:
            return {box.yMin, box.yMax, box.xMin, box.xMax};
        case 2:
            return {-box.xMax, -box.xMin, box.yMin, box.yMax};
        case 3:
            return {-box.yMax, -box.yMin, box.xMin, box.xMax};
        default:
            return {box.xMin, box.xMax, box.yMin, box.yMax};
    }
}

double thickness(const Span& span) {
    return span.acrossMax - span.acrossMin;
}

// A gap along the line wider than this share of the line height separates
// words even when the extractor reports no space (columns, table cells).
constexpr double kGapShare = 0.3;

bool endsWithHyphen(const std::string& text) {
    return !text.empty() && text.back() == '-';
}

}  // namespace

bool continuesLine(const WordBox& word, const WordBox& next) {
    if (((word.rotation - next.rotation) % 4) != 0) {
        return false;
    }
    Span a = spanOf(word);
    Span b = spanOf(next);
    double overlap = std::min(a.acrossMax, b.acrossMax) - std::max(a.acrossMin, b.acrossMin);
    double thinner = std::min(thickness(a), thickness(b));
    if (!(overlap > 0 && overlap >= 0.5 * thinner)) {
        return false;
    }
    return b.alongStart >= a.alongStart;
}

std::string_view trailingSpace(const WordBox& word, const WordBox* next) {
    if (next == nullptr) {
        return " ";
    }
    if (!continuesLine(word, *next)) {
        return endsWithHyphen(word.text) ? "" : " ";
    }
    if (word.spaceAfter) {
        return " ";
    }
    Span a = spanOf(word);
    Span b = spanOf(*next);
    double height = std::max(thickness(a), thickness(b));
    return b.alongStart - a.alongEnd > kGapShare * height ? " " : "";
}

std::string layoutText(const std::vector<WordBox>& boxes) {
    struct Placed {
        Span span;
        int direction;
        std::size_t index;
    };
    std::vector<Placed> placed;
    placed.reserve(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        placed.push_back({spanOf(boxes[i]), ((boxes[i].rotation % 4) + 4) % 4, i});
    }
    // The next line lies below upright text, to the left of text turned a
    // quarter clockwise, above text upside down, and to the right of text
    // turned a quarter counter-clockwise.
    auto lineOrder = [](const Placed& word) {
        return word.direction == 1 || word.direction == 2 ? -word.span.acrossMax
                                                          : word.span.acrossMin;
    };
    std::stable_sort(placed.begin(), placed.end(), [&](const Placed& a, const Placed& b) {
        return a.direction != b.direction ? a.direction < b.direction : lineOrder(a) < lineOrder(b);
    });
    // A word joins a line when its box overlaps the line's first word across
    // the baseline by half the thinner box, as continuesLine has it; the few
    // lines just above are tried too, so a taller word that starts higher up
    // does not split its line.
    constexpr std::size_t kLinesTried = 4;
    std::vector<std::vector<Placed>> lines;
    for (const Placed& word : placed) {
        std::vector<Placed>* joined = nullptr;
        for (std::size_t back = 0; back < std::min(kLinesTried, lines.size()); ++back) {
            std::vector<Placed>& line = lines[lines.size() - 1 - back];
            const Span& first = line.front().span;
            if (line.front().direction != word.direction) {
                break;
            }
            const double overlap = std::min(first.acrossMax, word.span.acrossMax) -
                                   std::max(first.acrossMin, word.span.acrossMin);
            if (overlap > 0 && overlap >= 0.5 * std::min(thickness(first), thickness(word.span))) {
                joined = &line;
                break;
            }
        }
        if (joined == nullptr) {
            joined = &lines.emplace_back();
        }
        joined->push_back(word);
    }
    std::string text;
    for (std::vector<Placed>& line : lines) {
        std::stable_sort(line.begin(), line.end(), [](const Placed& a, const Placed& b) {
            return a.span.alongStart < b.span.alongStart;
        });
        for (std::size_t k = 0; k < line.size(); ++k) {
            const WordBox& word = boxes[line[k].index];
            text += word.text;
            text += k + 1 < line.size() ? trailingSpace(word, &boxes[line[k + 1].index]) : "\n";
        }
    }
    return text;
}

PageWords PageWords::fromBoxes(const std::vector<WordBox>& boxes) {
    PageWords words;
    std::size_t bytes = 0;
    for (const WordBox& box : boxes) {
        bytes += box.text.size() + 1;
    }
    words.m_text.reserve(bytes);
    words.m_ends.reserve(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const WordBox* next = i + 1 < boxes.size() ? &boxes[i + 1] : nullptr;
        words.m_text += boxes[i].text;
        words.m_text += trailingSpace(boxes[i], next);
        words.m_ends.push_back(static_cast<std::uint32_t>(words.m_text.size()));
    }
    return words;
}

PageWords::Builder::Builder(std::size_t bytes, std::size_t words) : m_reserved(bytes) {
    m_words.m_text.reserve(bytes);
    m_words.m_ends.reserve(words);
}

void PageWords::Builder::settle(const WordBox* next) {
    const WordBox& held = m_boxes[m_held];
    m_words.m_text += held.text;
    m_words.m_text += trailingSpace(held, next);
    m_words.m_ends.push_back(static_cast<std::uint32_t>(m_words.m_text.size()));
}

void PageWords::Builder::add() {
    const int added = m_held == 1 ? 0 : 1;
    if (m_held != 2) {
        settle(&m_boxes[added]);
    }
    m_held = added;
}

PageWords PageWords::Builder::finish() {
    if (m_held != 2) {
        settle(nullptr);
        m_held = 2;
    }
    if (m_words.m_text.capacity() > m_reserved) {
        m_words.m_text.shrink_to_fit();
    }
    return std::move(m_words);
}

PageWords PageWords::fromWords(const std::vector<std::string>& words) {
    PageWords page;
    for (const std::string& word : words) {
        page.m_text += word;
        page.m_ends.push_back(static_cast<std::uint32_t>(page.m_text.size()));
    }
    return page;
}

std::string_view PageWords::word(std::size_t index) const {
    if (index >= m_ends.size()) {
        return {};
    }
    std::size_t begin = index == 0 ? 0 : m_ends[index - 1];
    return std::string_view(m_text).substr(begin, m_ends[index] - begin);
}

}  // namespace tessaro::pdf
