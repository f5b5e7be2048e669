#pragma once

#include <qpdf/PDFVersion.hh>
#include <qpdf/QPDF.hh>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TextSource.h"
#include "pdf/Document.h"

namespace tessaro::pdf {

// A page object's number and generation as QPDF names it.
using PageObject = QPDFObjGen;

// Nodes of the page tree with more kids than this are stood in for by a stub
// in the parses pages are copied from (see withoutPageTree).
inline constexpr int kStubbedKids = 64;
// Such nodes, each with its dictionary written out without its /Kids.
using TreeStubs = std::vector<std::pair<QPDFObjGen, std::string>>;

// Pages copied from one QPDF parse before the next one starts afresh, at
// most: about 39 MB of QPDF's objects, against 60 ms for a parse of a
// 50,000-page file.
inline constexpr std::size_t kPagesPerParse = 6144;
// A document of fewer pages is checked on the parse it is copied from first;
// a longer one by checkers at once (a check costs 25 us a page: 5,000 pages
// would take an eighth of a second on one).
inline constexpr std::size_t kPagesCheckedInOne = 2048;
// Fewer pages than this per parse would spend more time parsing than
// copying.
inline constexpr std::size_t kMinPagesPerParse = 1024;
// What a thread that copies pages from a parse of its own costs, measured
// in a run: its heap and its output's objects, the parse per object of the
// cross-reference table, and per page copied from the parse.
inline constexpr std::size_t kCopierBytes = 10u << 20;
inline constexpr std::size_t kParseBytesPerObject = 130;
inline constexpr std::size_t kParseBytesPerPage = 6300;
// What the copiers may hold together: this, and three parses of the file
// (a file of many objects gets two or three copiers).
inline constexpr std::size_t kCopyBudget = 96u << 20;
// A fresh parse costs as much time as copying this many pages, per 1,000
// objects of the file (0.6 us an object from memory or through a buffer,
// against 0.3 ms a page copied and written).
inline constexpr double kParsePagesPerThousandObjects = 2.5;

// How many copiers copy at once, at most `cores`, and how many pages each
// copies from one parse, for a file of `objects` objects: the count that
// copies a long document soonest within the budget, more copiers each
// parsing afresh more often, none with fewer than kMinPagesPerParse (50,000
// statement pages on 15 cores: 4 copiers, each parsing afresh every 1,700
// pages; 10,000: 5; 300,000 short pages: 3).
struct CopyPlan {
    unsigned copiers = 1;
    std::size_t pagesPerParse = kPagesPerParse;
};
CopyPlan copyPlan(std::size_t objects, unsigned cores);

// What an opened document holds: the QPDF objects its pages are copied
// from, the poppler reader of its words, and the file's bytes when it was
// small enough to be read once (both parsers read those).
struct Document::Impl {
    std::filesystem::path path;
    std::shared_ptr<const std::string> bytes;
    // The parse of the file made when it was opened, which the document's
    // own copies start from.
    std::shared_ptr<QPDF> qpdf;
    std::size_t pagesCopied = 0;
    // Each page's object, the same one poppler reads the page's words from.
    std::vector<PageObject> pages;
    // Per page, whether it inherits an attribute from the page tree (see
    // pushInherited); one that does not is copied without a look at the
    // tree, whose nodes hold a reference to every page (a node of 300,000
    // pages costs a parse about 60 MB).
    std::vector<char> fromTree;
    std::shared_ptr<TextSource> text;
    PDFVersion version;
    // Whether QPDF must walk the page tree of a parse before copying from
    // it (see withoutPageTree), and the stubs of its large nodes when not.
    bool treeWalkNeeded = true;
    TreeStubs treeStubs;
    // The objects of the file's cross-reference table: what every parse of
    // it costs before it has parsed a page.
    std::size_t objects = 0;
    // Numbers past every object of the file and far past any it refers to,
    // for the objects a parse gains (see pushInherited); each parse of the
    // file has the same objects. Negative when the file leaves no room.
    mutable std::atomic<int> freshObjects{-1};
    // Pages copied from one parse before the next copy starts a fresh one,
    // and how many copiers may copy at once, each from a parse of its own:
    // set from the parse's cost within kCopyBudget (see copyPlan).
    std::size_t pagesPerParse = kPagesPerParse;
    unsigned copiers = 1;

    // A fresh QPDF parse of the file; throws what QPDF throws.
    std::shared_ptr<QPDF> parse() const;
    // The parse to copy `count` more pages from, for a copier whose parse
    // is `from` and has had `pagesCopiedFrom` pages copied from it. QPDF
    // keeps every object it has parsed (about 4.6 KB per statement page), so
    // after pagesPerParse pages were copied from a parse the next copy
    // starts a fresh one.
    std::shared_ptr<QPDF> copySource(std::shared_ptr<QPDF>& from, std::size_t& pagesCopiedFrom,
                                     std::size_t count) const;
    // Whether `count` more pages from a parse that gave `pagesCopiedFrom`
    // pages would pass pagesPerParse (a parse nothing was copied from yet
    // takes any value whole).
    bool parseSpent(std::size_t pagesCopiedFrom, std::size_t count) const {
        return pagesCopiedFrom > 0 && pagesCopiedFrom + count > pagesPerParse;
    }
    // Replaces `from` with a fresh parse; throws what QPDF throws.
    void freshSource(std::shared_ptr<QPDF>& from, std::size_t& pagesCopiedFrom) const;
    // Starts a fresh parse now if copySource would for `count` pages after
    // those copied from `from`; nothing while no page was copied. A parse
    // that fails leaves none, for the copy to try again.
    void prepareSource(std::shared_ptr<QPDF>& from, std::size_t& pagesCopiedFrom,
                       std::size_t count) const;
};

// Copying a page asks QPDF of each object it meets whether it is a page or
// a node of the page tree, so as not to copy other pages along, and QPDF
// answers by walking the whole tree once per parse, which parses every page
// of the document (50,000 pages: 160 MB). When every page and every node
// above one says what it is (/Type), the walk would add nothing: a parse
// that pages are copied from gets an empty tree instead, and holds only the
// pages copied from it. The parse is never written.
// QPDF still reads each page's /Parent, to see that it is a node and not to
// be copied, which parses the node whole: one node over 50,000 pages holds
// 50,000 references and costs a fresh parse 60 ms at its first copy. Such a
// node is replaced by its stub, the same dictionary without /Kids, which
// says what it is and still gives the pages below it what they inherit.
void withoutPageTree(QPDF& qpdf, const TreeStubs& stubs);

// Gives the page what it inherits from the page tree (its resources, boxes
// and rotation) as its own, so a copy of it in another document keeps its
// fonts (groff puts them on the tree's root), and /Type /Page when it lacks
// one. Values the tree holds directly become objects of their own, shared by
// the pages that inherit them.
// With `fromTree` false the page is known to inherit nothing, and only its
// /Type is set. The objects made take numbers from `freshObjects`, which
// must be past every object of the file: QPDF's own way to make one (the
// first in a parse) parses every object of the file first.
void pushInherited(QPDF& qpdf, QPDFObjectHandle page, std::atomic<int>& freshObjects,
                   bool fromTree = true);

// Where the numbers of the objects a parse gains start: past the objects
// of any file but the most hostile, and past the numbers they refer to, so
// a reference to an object the file lacks stays a reference to nothing.
inline constexpr int kFreshObjects = 1 << 30;

// QPDF's own detail for its exceptions, what() for the others.
std::string describe(const std::exception& error);

// The version QPDF read from the file's header, with its extension level.
PDFVersion versionOf(QPDF& qpdf);

}  // namespace tessaro::pdf
