/*
 * Turns the words of a document's pages into routing values and page groups. A WordSource supplies
 * the words, whether from full pages or from digests that keep just the words around each tag, and
 * findTag locates a page's first tag for both. scanPages makes the run's pass and fills a
 * ScanResult, while buildAddressList reads the same tags under slightly different cutting rules
 * for the manual list. The grouping functions then work on page numbers alone. Within each value
 * reading, the order of joining, completing and cutting decides the result, so those steps can't
 * be swapped freely.
 */
#include "burst/Scan.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "common/Text.h"
#include "pdf/Words.h"

namespace tessaro::burst {
namespace {

// The last word (counted from the tag) that the completion may append: the
// run's extraction appends the words 4 to 16, the list builder's 4 to 15.
constexpr int kRunLastCompletionWord = 16;
constexpr int kListLastCompletionWord = 15;

// Keeps what stands before the first c; text without c stays as it is, and text that begins with c
// becomes empty.
void cutBefore(std::string& text, char c) {
    if (size_t at = text.find(c); at != std::string::npos) {
        text.erase(at);
    }
}

// Tests a prefix, not a whole word, so "Print 2 copies" counts as print as well.
bool startsWithPrint(const std::string& text) {
    return text.size() >= kPrintValue.size() &&
           toLowerAscii(std::string_view(text).substr(0, kPrintValue.size())) == kPrintValue;
}

// Word 1 is the one right after the tag. No separator is added because each word brings its own
// trailing white space, and indexes past the end of the page add nothing.
std::string joinWords(WordSource& words, int page, int tagIndex, int count) {
    std::string joined;
    for (int i = 1; i <= count; ++i) {
        joined += words.word(page, tagIndex + i);
    }
    return joined;
}

// Appends the words that follow the first ones while an address that the
// engine split into pieces is not complete: complete means a "." after the
// "@" and at least two characters after the last such ".".
void completeAddress(WordSource& words, int page, int tagIndex, std::string& text, int lastWord) {
    // Text without an "@" is no address to complete, so a value such as "invoice-7" passes through
    // unchanged.
    const size_t at = text.find('@');
    if (at == std::string::npos) {
        return;
    }
    size_t pos = at;
    int k = 4;
    while (true) {
        if (size_t dot = text.find('.', pos); dot != std::string::npos) {
            pos = dot + 1;
            continue;
        }
        const bool complete = text.size() >= pos + 2 && text.find('.', at) != std::string::npos;
        if (complete) {
            return;
        }
        text += words.word(page, tagIndex + k);
        // Ends the loop even when the page has run out of words and the appended ones are empty.
        if (k >= lastWord) {
            return;
        }
        ++k;
    }
}

// The index of the first routing tag among `count` words, or -1. Sets
// sawTextWord when a word that is not a tag comes before it, and gluedTag
// when a glued tag does.
template <class WordAt>
int findTag(int count, const WordAt& wordAt, bool& sawTextWord, bool& gluedTag) {
    for (int j = 0; j < count; ++j) {
        // Held by value: a source may hand out each word as a temporary.
        const auto word = wordAt(j);
        // An empty word is no text: it must not set sawTextWord, which decides whether untagged
        // pages enter the page index.
        if (word.empty()) {
            continue;
        }
        if (isRoutingTag(word)) {
            return j;
        }
        // Both flags are only ever raised here, never cleared, so a caller can carry one of them
        // from page to page.
        sawTextWord = true;
        gluedTag = gluedTag || isGluedTag(word);
    }
    return -1;
}

}  // namespace

int WordSource::firstTag(int page, bool& sawTextWord) {
    bool gluedTag = false;
    return findTag(
        numWords(page), [&](int j) { return word(page, j); }, sawTextWord, gluedTag);
}

// Walks the page again with a flag of its own, so asking about glued tags leaves the caller's
// running sawTextWord alone.
bool WordSource::gluedTag(int page) {
    bool sawTextWord = false;
    bool gluedTag = false;
    findTag(
        numWords(page), [&](int j) { return word(page, j); }, sawTextWord, gluedTag);
    return gluedTag;
}

PageDigest digestPage(const pdf::PageWords& words) {
    PageDigest digest;
    digest.tagIndex = findTag(
        static_cast<int>(words.size()),
        [&](int j) { return words.word(static_cast<std::size_t>(j)); }, digest.textBeforeTag,
        digest.gluedTag);
    // An untagged page keeps its two flags but no words.
    if (digest.tagIndex < 0) {
        return digest;
    }
    digest.leadKnown = !words.leadUnknown();
    for (int k = 1; k <= kDigestWords; ++k) {
        const auto index = static_cast<std::size_t>(digest.tagIndex + k);
        if (index >= words.size()) {
            break;
        }
        digest.text += words.word(index);
        // Stores where each word ends in the joined text: "ab " and "cd" give the text "ab cd"
        // with ends 3 and 5. The loop's limit is also the size of the ends array, so count can't
        // run past it.
        digest.ends[digest.count++] = static_cast<std::uint32_t>(digest.text.size());
    }
    return digest;
}

DigestWordSource::DigestWordSource(std::vector<PageDigest> pages) : m_pages(std::move(pages)) {}

int DigestWordSource::numPages() {
    return static_cast<int>(m_pages.size());
}

int DigestWordSource::numWords(int page) {
    if (page < 0 || page >= numPages()) {
        return 0;
    }
    const PageDigest& digest = m_pages[static_cast<std::size_t>(page)];
    // Indexes keep their place on the original page: a tag at 5 with 3 words kept gives 9, that is
    // indexes 0 to 8.
    return digest.tagIndex < 0 ? 0 : digest.tagIndex + 1 + digest.count;
}

std::string DigestWordSource::word(int page, int index) {
    if (page < 0 || page >= numPages()) {
        return {};
    }
    const PageDigest& digest = m_pages[static_cast<std::size_t>(page)];
    // k is the distance from the tag. The tag itself, k = 0, reads as empty text, which is why
    // firstTag and gluedTag are overridden to answer from the digest instead of searching the
    // words.
    const int k = index - digest.tagIndex;
    if (digest.tagIndex < 0 || k < 1 || k > digest.count) {
        return {};
    }
    // A word begins where the one before it ended: with ends 3 and 5, k = 2 starts at 3 and is 2
    // characters long.
    const std::size_t begin = k == 1 ? 0 : digest.ends[static_cast<std::size_t>(k - 2)];
    return digest.text.substr(begin, digest.ends[static_cast<std::size_t>(k - 1)] - begin);
}

int DigestWordSource::firstTag(int page, bool& sawTextWord) {
    if (page < 0 || page >= numPages()) {
        return -1;
    }
    const PageDigest& digest = m_pages[static_cast<std::size_t>(page)];
    // Adds to the caller's flag rather than replacing it, because scanPages carries it across
    // pages.
    sawTextWord = sawTextWord || digest.textBeforeTag;
    return digest.tagIndex;
}

bool DigestWordSource::gluedTag(int page) {
    return page >= 0 && page < numPages() && m_pages[static_cast<std::size_t>(page)].gluedTag;
}

ListWordSource::ListWordSource(std::vector<std::vector<std::string>> pages)
    : m_pages(std::move(pages)) {}

int ListWordSource::numPages() {
    return static_cast<int>(m_pages.size());
}

int ListWordSource::numWords(int page) {
    if (page < 0 || page >= numPages()) {
        return 0;
    }
    return static_cast<int>(m_pages[static_cast<size_t>(page)].size());
}

std::string ListWordSource::word(int page, int index) {
    // numWords gives 0 for a page out of range, so this one test covers both indexes.
    if (index < 0 || index >= numWords(page)) {
        return {};
    }
    return m_pages[static_cast<size_t>(page)][static_cast<size_t>(index)];
}

bool isRoutingTag(std::string_view word) {
    return toLowerAscii(trimSpaces(word)) == kRoutingTag;
}

bool isGluedTag(std::string_view word) {
    // Called on every word before a page's tag: looks for the colon first,
    // so that most words are passed over without a copy.
    const std::size_t stem = kRoutingTag.size() - 1;
    // Starting at the stem's length keeps colon - stem from going below zero. In "(xroute:" the
    // colon is at 7, so the six letters from 1 are compared.
    for (std::size_t colon = word.find(':', stem); colon != std::string_view::npos;
         colon = word.find(':', colon + 1)) {
        if (equalsIgnoreCase(word.substr(colon - stem, stem), kRoutingTag.substr(0, stem))) {
            return !isRoutingTag(word);
        }
    }
    return false;
}

std::optional<NearMissKind> valueNearMiss(std::string_view value) {
    const std::string trimmed = trimSpaces(value);
    // Must come before the punctuation test, as back() on an empty string is undefined.
    if (trimmed.empty()) {
        return NearMissKind::NothingAfterTag;
    }
    if (std::string_view(".,;)").find(trimmed.back()) != std::string_view::npos) {
        return NearMissKind::TrailingPunctuation;
    }
    return std::nullopt;
}

std::string ExtractTagAddress(WordSource& words, int page, int tagIndex, int firstWords) {
    std::string value = joinWords(words, page, tagIndex, firstWords);
    completeAddress(words, page, tagIndex, value, kRunLastCompletionWord);
    if (startsWithPrint(value)) {
        value = std::string(kPrintValue);
    }
    cutBefore(value, ' ');
    cutBefore(value, '\r');
    return value;
}

std::optional<std::string> addressListEntry(WordSource& words, int page, int tagIndex) {
    std::string value = joinWords(words, page, tagIndex, kRunValueWords);
    if (startsWithPrint(value)) {
        return std::nullopt;
    }
    // Unlike the run's reading, this cuts at the carriage return first, so the completion judges
    // the first line alone. The second such cut below catches a return that the completion brought
    // in.
    cutBefore(value, '\r');
    completeAddress(words, page, tagIndex, value, kListLastCompletionWord);
    value = trimSpaces(value);
    cutBefore(value, ' ');
    cutBefore(value, '\r');
    return value;
}

ScanResult scanPages(WordSource& words, const std::function<void(const std::string&)>& status,
                     const std::function<void(int pagesDone)>& pageDone) {
    ScanResult result;
    std::unordered_set<std::string> seen;
    // Lives outside the loop on purpose: once a text word has been seen, every later untagged page
    // gets an index entry, even a blank one. Blank pages before that get none.
    bool sawTextWord = false;
    status("Search ... ");
    const int pages = words.numPages();
    for (int p = 0; p < pages; ++p) {
        // Reported at the top of the next page because untagged pages leave the loop body early; a
        // document of three pages reports 1 and 2.
        if (pageDone && p > 0) {
            pageDone(p);
        }
        const int tag = words.firstTag(p, sawTextWord);
        if (words.gluedTag(p)) {
            result.nearMisses.push_back({p, NearMissKind::GluedTag, {}});
        }
        if (tag < 0) {
            result.untaggedPages.push_back(p);
            if (sawTextWord) {
                result.pageIndex.emplace(p, PageEntry{1, false});
            }
            continue;
        }
        ++result.tagCount;
        std::string value = ExtractTagAddress(words, p, tag);
        if (std::optional<NearMissKind> kind = valueNearMiss(value)) {
            result.nearMisses.push_back({p, *kind, value});
        }
        status("# " + std::to_string(result.tagCount) + " found in page " + std::to_string(p + 1));
        // The set drops repeats while the vector keeps the order of first appearance.
        if (seen.insert(value).second) {
            result.addressTable.push_back(value);
        }
        result.pageIndex.emplace(p, PageEntry{tag, true});
        result.pageValues.emplace(p, std::move(value));
        status("Search ... ");
    }
    status(result.tagCount > 0 ? "Total found: " + std::to_string(result.tagCount)
                               : std::string("Not found in the document"));
    return result;
}

std::vector<std::string> buildAddressList(WordSource& words) {
    std::vector<std::string> list;
    std::unordered_set<std::string> seen;
    bool sawTextWord = false;
    const int pages = words.numPages();
    for (int p = 0; p < pages; ++p) {
        const int tag = words.firstTag(p, sawTextWord);
        if (tag < 0) {
            continue;
        }
        std::optional<std::string> address = addressListEntry(words, p, tag);
        if (address && seen.insert(*address).second) {
            list.push_back(std::move(*address));
        }
    }
    return list;
}

ValueGroups groupPagesByValue(const PageIndex& pageIndex,
                              const std::function<std::string(int page, int tagIndex)>& valueOf) {
    ValueGroups groups;
    for (const auto& [page, entry] : pageIndex) {
        // valueOf is called for tagged entries alone, so it may rely on a value being stored for
        // the page. The map's order makes each list ascending.
        if (entry.tagged) {
            groups[trimSpaces(valueOf(page, entry.tagIndex))].push_back(page);
        }
    }
    return groups;
}

void addFollowOnPages(ValueGroups& groups, int pageCount) {
    // Which group holds each page, then one pass in page order that gives
    // each unheld page the group of the last held one.
    std::vector<std::vector<int>*> holder(static_cast<std::size_t>(std::max(pageCount, 0)));
    // Notes each page's list, then empties the lists for the pass below to refill. The pointers
    // stay valid because no group is added or removed. With groups {1} and {3} in five pages, the
    // result is {1, 2} and {3, 4}, and page 0 stays out.
    for (auto& [value, pages] : groups) {
        for (int page : pages) {
            if (page >= 0 && page < pageCount) {
                holder[static_cast<std::size_t>(page)] = &pages;
            }
        }
        pages.clear();
    }
    std::vector<int>* current = nullptr;
    for (int page = 0; page < pageCount; ++page) {
        if (std::vector<int>* held = holder[static_cast<std::size_t>(page)]) {
            current = held;
        }
        if (current != nullptr) {
            current->push_back(page);
        }
    }
}

std::vector<int> pagesToNobody(const ScanResult& scan, bool followOn) {
    if (!followOn || scan.pageValues.empty()) {
        return scan.untaggedPages;
    }
    // The map is ordered by page, so its first key is the first tagged page. With untagged pages
    // 0, 2 and 4 and a tag on page 1, only page 0 goes to nobody.
    const int firstTagged = scan.pageValues.begin()->first;
    std::vector<int> pages;
    for (int page : scan.untaggedPages) {
        if (page < firstTagged) {
            pages.push_back(page);
        }
    }
    return pages;
}

}  // namespace tessaro::burst
