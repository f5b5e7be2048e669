#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::pdf {

// One word as the text extractor reports it: its text (UTF-8), its box in page
// space (y grows downwards), the quarter turns of its baseline and whether the
// extractor saw a space after it.
struct WordBox {
    std::string text;
    double xMin = 0;
    double yMin = 0;
    double xMax = 0;
    double yMax = 0;
    int rotation = 0;
    bool spaceAfter = false;
};

// True when `next` continues the line of `word`: same direction, the boxes
// overlap across the baseline by at least half the thinner box, and `next`
// does not start before `word` along the baseline.
bool continuesLine(const WordBox& word, const WordBox& next);

// The white space that follows `word` when `next` (nullptr for the page's last
// word) comes after it: " " after a reported space, at the end of a line, at
// the end of the page and before a gap; nothing when `next` continues the
// line without a gap, and nothing after a word ending in "-" at the end of a
// line, so that a hyphen-broken address reads whole.
std::string_view trailingSpace(const WordBox& word, const WordBox* next);

// The text of a page as it lies on the page, line by line: the words whose
// boxes share a baseline (across columns too, as one row of a table reads)
// make one line, left to right along it, each followed by the white space
// trailingSpace gives it within the line; every line, top to bottom, ends in
// "\n". Text of each other direction (rotated words) follows in lines of its
// own, upright first.
std::string layoutText(const std::vector<WordBox>& boxes);

// The words of one page, each with its trailing white space, kept in one
// buffer so that thousands of pages stay small in memory.
class PageWords {
  public:
    PageWords() = default;
    static PageWords fromBoxes(const std::vector<WordBox>& boxes);

    // Makes the words of a page from its boxes given one at a time.
    class Builder;
    // Words as given, each with its trailing white space.
    static PageWords fromWords(const std::vector<std::string>& words);

    std::size_t size() const { return m_ends.size(); }
    // The word with its trailing white space; empty for an index past the end.
    std::string_view word(std::size_t index) const;

    // Words read around an anchor (Document::readEachPage) whose anchor had
    // no word just before it on its line: whether any word of the page comes
    // before the anchor in reading order is not known from them.
    bool leadUnknown() const { return m_leadUnknown; }
    void setLeadUnknown() { m_leadUnknown = true; }

    friend bool operator==(const PageWords& a, const PageWords& b) {
        return a.m_text == b.m_text && a.m_ends == b.m_ends;
    }

  private:
    std::string m_text;
    std::vector<std::uint32_t> m_ends;
    bool m_leadUnknown = false;
};

// Makes the words of a page from its boxes given one at a time, in
// order, with the same white space as fromBoxes: each box's trailing
// space is settled when the next one (or the end) comes, so only two
// boxes are held at once and their buffers are reused.
class PageWords::Builder {
  public:
    // `bytes` and `words`: what the page's text and words are expected to
    // take, reserved at once; a text that grows past it is trimmed to its
    // size at the end.
    Builder(std::size_t bytes, std::size_t words);
    // The box to fill next (what it held before is left to reuse); add()
    // takes it.
    WordBox& next() { return m_boxes[m_held == 1 ? 0 : 1]; }
    void add();
    PageWords finish();

  private:
    void settle(const WordBox* next);
    PageWords m_words;
    std::size_t m_reserved = 0;
    WordBox m_boxes[2];
    // The box waiting for its trailing space, or none (2).
    int m_held = 2;
};

}  // namespace tessaro::pdf
