#pragma once

#include <string_view>
#include <vector>

#include "common/Result.h"
#include "pdf/Words.h"

namespace tessaro::pdf {

class PageReader;

// The boxes of one page's words in poppler's reading order.
Result<std::vector<WordBox>> extractBoxes(PageReader& reader, int index);

// The words of one page with their trailing white space, made as the boxes
// are read, without keeping them.
Result<PageWords> extractPage(PageReader& reader, int index);

// What a reader that looks for `anchor` (a word in lower case ending in a
// character of its own, such as "xroute:") needs of a page: the first word
// that is the anchor in any letter case, whether a word comes before it and
// whether a word holding the anchor's stem does, and the word after it up to
// the first white space. Read in content order, without poppler's text
// layout, where that gives the same (see aroundAnchor); else as extractPage
// reads it.
Result<PageWords> extractAroundAnchor(PageReader& reader, int index, std::string_view anchor);

}  // namespace tessaro::pdf
