#include "PageText.h"

#include <TextOutputDev.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PageReader.h"
#include "TextSource.h"
#include "common/Text.h"

namespace tessaro::pdf {
namespace {

// Displays one page on the reader's device and gives poppler's word list of
// it in reading order, as its text layout gives it (the settings of
// poppler's own word list for applications); null when the device cannot
// read at all (no words). Fails, naming the cause, when the page cannot be
// read whole within bounds or poppler reports an error on it. The list lives
// until the device's next page.
Result<std::unique_ptr<TextWordList>> wordList(PageReader& reader, int index,
                                               BoundedTextDevice* device) {
    PageErrors errors;
    CollectPageErrors collect(&errors);
    if (!device->isOk()) {
        return std::unique_ptr<TextWordList>();
    }
    if (std::string problem = reader.resourcesProblem(index); !problem.empty()) {
        return fail(problem);
    }
    if (!reader.display(device, index, &BoundedTextDevice::exceeded, device)) {
        return fail("poppler cannot read the file again");
    }
    if (std::string problem = device->problem(); !problem.empty()) {
        return fail(problem);
    }
    if (errors.count > 0) {
        return fail(errorCause(errors));
    }
    return device->makeWordList();
}

// Fills `box` with one word of poppler's list, its text buffer reused.
void fillBox(const TextWord& word, WordBox& box) {
    box.text.clear();
    box.text.reserve(static_cast<std::size_t>(word.getLength()));
    for (int c = 0; c < word.getLength(); ++c) {
        appendUtf8(box.text, static_cast<char32_t>(*word.getChar(c)));
    }
    word.getBBox(&box.xMin, &box.yMin, &box.xMax, &box.yMax);
    box.rotation = word.getRotation();
    box.spaceAfter = word.hasSpaceAfter();
}

// Reads one page's word list with `use` (given the list, or null for no
// words), turning what goes wrong on the way into the page's cause.
template <typename Use>
auto readWordList(PageReader& reader, int index, Use use, bool rawOrder = false)
    -> decltype(use(nullptr)) {
    try {
        Result<std::unique_ptr<TextWordList>> list =
            wordList(reader, index, rawOrder ? &reader.rawDevice() : &reader.device());
        if (!list) {
            return list.error();
        }
        return use(list.value().get());
    } catch (const std::bad_alloc&) {
        return fail(std::string(kOutOfMemoryProblem));
    } catch (const std::exception& error) {
        return fail("its text cannot be read (" + std::string(error.what()) + ")");
    }
}

// A word as the content draws it, with what tells where the text layout
// would put it beside its neighbours.
struct RawWord : WordBox {
    double base = 0;
    double size = 0;
    bool vertical = false;
    int charPos = 0;
    int charLen = 0;
};

RawWord rawWordOf(const TextWord& word) {
    RawWord raw;
    fillBox(word, raw);
    raw.base = word.getBaseline();
    raw.size = word.getFontSize();
    // A word takes the writing mode of the font it begins in.
    raw.vertical = word.getLength() > 0 && word.getFontInfo(0) != nullptr &&
                   word.getFontInfo(0)->getWMode() != 0;
    raw.charPos = word.getCharPos();
    raw.charLen = word.getCharLen();
    return raw;
}

// Whether the text layout reads `next` right after `word` on one line:
// both upright and written across, on one baseline in one size, `next` after `word` with at
// most a word space between (under the column gap the layout splits
// blocks at, whatever size the block started from), and drawn apart (a
// character between them in the content), so the layout does not merge
// them. That no other word lies between them is checked apart.
bool followsOnLine(const RawWord& word, const RawWord& next) {
    const double size = word.size;
    return size > 0 && word.rotation == 0 && next.rotation == 0 && !word.vertical &&
           !next.vertical && std::fabs(next.base - word.base) < 0.01 * size &&
           std::fabs(next.size - size) < 0.01 * size && next.xMin >= word.xMax - 0.01 * size &&
           next.xMin - word.xMax <= 0.4 * size && next.charPos > word.charPos + word.charLen;
}

// How much of the thinner of two spans across the line their overlap takes.
double overlapShare(double aMin, double aMax, double bMin, double bMax) {
    const double overlap = std::min(aMax, bMax) - std::max(aMin, bMin);
    const double thinner = std::min(aMax - aMin, bMax - bMin);
    if (thinner <= 0) {
        return overlap >= 0 ? 1 : 0;
    }
    return overlap / thinner;
}

// Whether a word other than words[first..last] lies where the layout could
// read it among them, join it to them, or take it for the continuation of
// the last one's line: reaching a quarter into their line's height (a word
// whose baseline is close enough to join the line reaches further; the
// lines above and below touch it at most) anywhere along their stretch of
// line and one and a half sizes on, or beside the last one and tall enough
// that the line test counts it on the same line.
bool crowded(const std::vector<RawWord>& words, std::size_t first, std::size_t last,
             double leftMargin) {
    const RawWord& end = words[last];
    const double size = end.size;
    double top = end.yMin;
    double bottom = end.yMax;
    for (std::size_t i = first; i <= last; ++i) {
        top = std::min(top, words[i].yMin);
        bottom = std::max(bottom, words[i].yMax);
    }
    const double left = words[first].xMin - leftMargin;
    const double right = end.xMax + 1.5 * size;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i >= first && i <= last) {
            continue;
        }
        const RawWord& other = words[i];
        if (overlapShare(other.yMin, other.yMax, top, bottom) <= 0.25) {
            continue;
        }
        if (other.xMax > left && other.xMin < right) {
            return true;
        }
        const double height = other.yMax - other.yMin;
        if (other.xMax > end.xMin && other.xMin - end.xMax <= 0.5 * height + size) {
            return true;
        }
    }
    return false;
}

// Whether the layout could merge `word` with `other`, its neighbour in the
// content: it merges only neighbours drawn without a character between them
// on one line, however far apart the line's spacing lets them be.
bool mergeable(const RawWord& word, const RawWord& other) {
    const RawWord& before = word.charPos < other.charPos ? word : other;
    const RawWord& after = word.charPos < other.charPos ? other : word;
    return after.charPos == before.charPos + before.charLen &&
           overlapShare(word.yMin, word.yMax, other.yMin, other.yMax) > 0.25;
}

bool plainValueWord(const std::string& text) {
    if (text.empty() || text.back() == '-') {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// What the run needs of a page read in content order, when that is the
// same as its layout would give: a page whose text nowhere holds the
// anchor's stem gives its words in content order (whether it has any, and
// that none is the anchor, do not depend on the order); a page that holds
// it once, as the word `anchor` on a line of its own stretch, gives the word
// before it on the line (or none, marked), the anchor and the word after it,
// which ends the value (a space follows it in the layout too). Null when
// the page needs its layout.
std::optional<PageWords> aroundAnchor(const std::vector<RawWord>& words, std::string_view anchor) {
    const std::string_view stem = anchor.substr(0, anchor.size() - 1);
    std::string stream;
    std::vector<std::size_t> starts;
    starts.reserve(words.size());
    for (const RawWord& word : words) {
        starts.push_back(stream.size());
        stream += toLowerAscii(word.text);
    }
    const std::size_t found = stream.find(stem);
    if (found == std::string::npos) {
        std::vector<std::string> texts;
        texts.reserve(words.size());
        for (const RawWord& word : words) {
            texts.push_back(word.text + " ");
        }
        return PageWords::fromWords(texts);
    }
    if (stream.find(stem, found + 1) != std::string::npos) {
        return std::nullopt;
    }
    const auto tag = static_cast<std::size_t>(
        std::upper_bound(starts.begin(), starts.end(), found) - starts.begin() - 1);
    if (tag + 1 >= words.size() || toLowerAscii(words[tag].text) != anchor ||
        !followsOnLine(words[tag], words[tag + 1]) || !plainValueWord(words[tag + 1].text)) {
        return std::nullopt;
    }
    const bool lead = tag > 0 && followsOnLine(words[tag - 1], words[tag]);
    if ((!lead && tag > 0 && mergeable(words[tag - 1], words[tag])) ||
        (tag + 2 < words.size() && mergeable(words[tag + 1], words[tag + 2]))) {
        return std::nullopt;
    }
    const std::size_t first = lead ? tag - 1 : tag;
    if (crowded(words, first, tag + 1, lead ? 0.0 : 1.5 * words[tag].size)) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    for (std::size_t i = first; i <= tag + 1; ++i) {
        texts.push_back(words[i].text + " ");
    }
    PageWords abridged = PageWords::fromWords(texts);
    if (!lead) {
        abridged.setLeadUnknown();
    }
    return abridged;
}

}  // namespace

// The boxes of one page's words in poppler's reading order.
Result<std::vector<WordBox>> extractBoxes(PageReader& reader, int index) {
    return readWordList(reader, index, [](TextWordList* list) {
        std::vector<WordBox> boxes;
        if (list == nullptr) {
            return Result<std::vector<WordBox>>(std::move(boxes));
        }
        boxes.reserve(static_cast<std::size_t>(list->getLength()));
        for (int i = 0; i < list->getLength(); ++i) {
            fillBox(*list->get(i), boxes.emplace_back());
        }
        return Result<std::vector<WordBox>>(std::move(boxes));
    });
}

// The words of one page with their trailing white space, made as the boxes
// are read, without keeping them.
Result<PageWords> extractPage(PageReader& reader, int index) {
    return readWordList(reader, index, [](TextWordList* list) {
        if (list == nullptr) {
            return Result<PageWords>(PageWords{});
        }
        const auto count = static_cast<std::size_t>(list->getLength());
        // A byte a character and one for the space: what the text takes
        // when it is ASCII.
        std::size_t bytes = count;
        for (std::size_t i = 0; i < count; ++i) {
            bytes += static_cast<std::size_t>(list->get(static_cast<int>(i))->getLength());
        }
        PageWords::Builder builder(bytes, count);
        for (std::size_t i = 0; i < count; ++i) {
            fillBox(*list->get(static_cast<int>(i)), builder.next());
            builder.add();
        }
        return Result<PageWords>(builder.finish());
    });
}

Result<PageWords> extractAroundAnchor(PageReader& reader, int index, std::string_view anchor) {
    if (!reader.worthReadingAroundAnchor()) {
        return extractPage(reader, index);
    }
    Result<std::optional<PageWords>> around = readWordList(
        reader, index,
        [&](TextWordList* list) {
            if (list == nullptr) {
                return Result<std::optional<PageWords>>(std::optional<PageWords>(PageWords{}));
            }
            std::vector<RawWord> words;
            words.reserve(static_cast<std::size_t>(list->getLength()));
            for (int i = 0; i < list->getLength(); ++i) {
                words.push_back(rawWordOf(*list->get(i)));
            }
            return Result<std::optional<PageWords>>(aroundAnchor(words, anchor));
        },
        true);
    if (!around) {
        return around.error();
    }
    reader.readAroundAnchor(around.value().has_value());
    if (around.value()) {
        return std::move(*around.value());
    }
    return extractPage(reader, index);
}

}  // namespace tessaro::pdf
