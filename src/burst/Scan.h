#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessaro::pdf {
class PageWords;
}

namespace tessaro::burst {

// One page-index entry: the word index of the page's routing tag, or 1 with
// tagged = false for an untagged page.
struct PageEntry {
    int tagIndex = 1;
    bool tagged = false;
};
using PageIndex = std::map<int, PageEntry>;

// The words of a document's pages, as the PDF reader gives them:
// each word with the white space that follows it, the empty text for an
// index past the end of the page.
class WordSource {
  public:
    virtual ~WordSource() = default;
    virtual int numPages() = 0;
    virtual int numWords(int page) = 0;
    virtual std::string word(int page, int index) = 0;
    // The index of the page's first routing tag, or -1. Sets sawTextWord
    // when a word that is neither empty nor a tag comes before it.
    virtual int firstTag(int page, bool& sawTextWord);
    // Whether a word holding "xroute:" joined to other text ("(xroute:",
    // "xroute:anna@example.org") comes before the page's first routing tag,
    // or anywhere on a page without one.
    virtual bool gluedTag(int page);
};

// The most words after a tag that a routing value reads: the run's
// extraction reads up to the sixteenth (eight, completed up to sixteen), the
// list's up to the fifteenth.
inline constexpr int kDigestWords = 16;

// What the run reads of one page, kept instead of all its words: where its
// first routing tag is, whether a text word or a glued tag (see
// WordSource::gluedTag) comes before it, and the words that follow it, up to
// kDigestWords.
struct PageDigest {
    int tagIndex = -1;
    bool textBeforeTag = false;
    // False when the page was read around its tag and whether a word comes
    // before the tag is not known (textBeforeTag is then false).
    bool leadKnown = true;
    bool gluedTag = false;
    std::uint8_t count = 0;
    std::array<std::uint32_t, kDigestWords> ends{};
    std::string text;
};
PageDigest digestPage(const pdf::PageWords& words);

// The pages' digests as words: the words after each page's tag as they
// were, the empty text for every other index.
class DigestWordSource : public WordSource {
  public:
    explicit DigestWordSource(std::vector<PageDigest> pages);
    int numPages() override;
    // The words up to the last one kept after the tag.
    int numWords(int page) override;
    std::string word(int page, int index) override;
    int firstTag(int page, bool& sawTextWord) override;
    bool gluedTag(int page) override;

  private:
    std::vector<PageDigest> m_pages;
};

// Words held in memory, page by page (for tests and fuzzing).
class ListWordSource : public WordSource {
  public:
    explicit ListWordSource(std::vector<std::vector<std::string>> pages);
    int numPages() override;
    int numWords(int page) override;
    std::string word(int page, int index) override;

  private:
    std::vector<std::vector<std::string>> m_pages;
};

// The word count the run's extraction starts from: eight words, or three
// during a print run.
inline constexpr int kRunValueWords = 8;
inline constexpr int kPrintRunValueWords = 3;

// The value that marks pages for the print document.
inline constexpr std::string_view kPrintValue = "print";

// The routing tag, in lower case.
inline constexpr std::string_view kRoutingTag = "xroute:";

// True when the word, in lower case and without surrounding spaces, is
// exactly "xroute:".
bool isRoutingTag(std::string_view word);

// True when the word holds "xroute:" in any letter case without being a
// routing tag: the tag glued to punctuation or to its value.
bool isGluedTag(std::string_view word);

// The routing value that follows the tag at tagIndex on the page: the
// firstWords words after the tag joined, completed with up to thirteen more
// words while an address split into pieces is incomplete, "print" when it
// starts with those five letters in any case, cut at the first space and then
// at the first carriage return.
std::string ExtractTagAddress(WordSource& words, int page, int tagIndex,
                              int firstWords = kRunValueWords);

// The manual-mode list's reading of the tag at tagIndex: nullopt for a print
// page, else the address cut at a carriage return before the completion (of
// at most twelve words), trimmed, then cut at the first space and the first
// carriage return.
std::optional<std::string> addressListEntry(WordSource& words, int page, int tagIndex);

// A tag that is nearly right: the run reads it as it is, and the front ends
// warn about it by page.
enum class NearMissKind {
    GluedTag,             // "xroute:" joined to other text, so not a tag
    NothingAfterTag,      // a tag whose value is empty
    TrailingPunctuation,  // a value ending in ".", ",", ";" or ")"
};

struct NearMiss {
    int page = 0;  // from 0
    NearMissKind kind = NearMissKind::GluedTag;
    std::string value;  // the routing value, for TrailingPunctuation
    friend bool operator==(const NearMiss& a, const NearMiss& b) {
        return a.page == b.page && a.kind == b.kind && a.value == b.value;
    }
};

// The near-miss of a routing value, if it is one.
std::optional<NearMissKind> valueNearMiss(std::string_view value);

// What a scan of a document found.
struct ScanResult {
    int tagCount = 0;
    // The distinct routing values, case-sensitive, in order of first appearance.
    std::vector<std::string> addressTable;
    // The tag position of every tagged page and the untagged entries of the
    // sequential reading (from the first text word that is not a tag on).
    PageIndex pageIndex;
    // The run's routing value of every tagged page.
    std::map<int, std::string> pageValues;
    // The pages without a routing tag, from 0, in page order.
    std::vector<int> untaggedPages;
    // The near-misses, in page order: a page's glued tag before its value's.
    std::vector<NearMiss> nearMisses;
};

// Scans every page up to its first routing tag, starting from an empty page
// index. Status captions, in order: "Search ... ", then for each tag "# n
// found in page p" and "Search ... ", then "Total found: n" or "Not found in
// the document". pageDone, when given, hears the count of pages scanned after
// each page.
ScanResult scanPages(WordSource& words, const std::function<void(const std::string&)>& status,
                     const std::function<void(int pagesDone)>& pageDone = {});

// The manual-mode address list in order of first appearance; print pages and
// untagged pages are left out.
std::vector<std::string> buildAddressList(WordSource& words);

// The tagged pages of a scan gathered by their routing value (without
// surrounding spaces), each list in page order, so the pages of one value are
// found without going over the whole document.
using ValueGroups = std::unordered_map<std::string, std::vector<int>>;
ValueGroups groupPagesByValue(const PageIndex& pageIndex,
                              const std::function<std::string(int page, int tagIndex)>& valueOf);

// Adds each page of a document of pageCount pages that no group holds to
// the group of the nearest page before it that one does, so a letter whose
// tag is on its first page goes whole; the pages before the first grouped
// page stay out. Each list stays in page order.
void addFollowOnPages(ValueGroups& groups, int pageCount);

// The pages without a routing tag that go to nobody: all of them, or with
// follow-on pages only those before the first tagged page.
std::vector<int> pagesToNobody(const ScanResult& scan, bool followOn);

}  // namespace tessaro::burst
