#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"

class PDFDoc;
class XRef;

namespace tessaro::pdf {

// Nodes of the page tree above a page, at most: real trees are a few levels
// deep (a balanced tree of a million pages with ten kids a node has six), and
// the inheritance of a page's resources and boxes is followed no further.
inline constexpr int kMaxPageTreeDepth = 128;

// Pages of one document, at most: some hours of reading, and more than any
// mailing of statements holds. A tree that lists one page a million times
// over is a few megabytes.
inline constexpr std::size_t kMaxPages = 1000000;

// The pages of a document as its page tree lists them, by object number and
// generation, in page order, and the count its root gives (/Count), when it
// gives a number.
struct PageTree {
    struct Page {
        int number = 0;
        int generation = 0;
    };
    std::vector<Page> pages;
    std::optional<long long> declared;

    // Whether the root's /Count disagrees with the pages the walk found.
    bool countDisagrees() const {
        return !declared || *declared != static_cast<long long>(pages.size());
    }
    // The warning a disagreeing count makes, naming both: "its page tree says
    // it holds 5 pages (/Count) but lists 9; all 9 are read".
    std::string countWarning() const;
};

// Walks the page tree from the catalog by poppler's rules for what is a page
// (a dictionary of /Type /Page, or one without /Kids; a kid that is no
// dictionary holds the place of a page that cannot be read) and what is a
// node, in page order. A loop (a node among its own kids), a node reached twice, a kid
// that is not a reference, a tree nested deeper than kMaxPageTreeDepth and
// one of more than kMaxPages pages are refused, naming the node: "its page tree loops (node 7 0
// lists itself among its kids)". The messages are causes, without the file.
Result<PageTree> walkPageTree(XRef& xref);

// Makes poppler count `pages` pages in the document (the root's /Count, which
// poppler trusts, replaced in memory), so it reads every page the tree
// lists. Done before poppler is first asked for its page count.
void settlePageCount(PDFDoc& document, int pages);

}  // namespace tessaro::pdf
