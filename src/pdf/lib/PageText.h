#pragma once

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

}  // namespace tessaro::pdf
