#pragma once

#include <qpdf/PDFVersion.hh>
#include <qpdf/QPDF.hh>

#include <filesystem>
#include <memory>
#include <string>

#include "TextSource.h"
#include "pdf/Document.h"

namespace tessaro::pdf {

// A page object's number and generation as QPDF names it.
using PageObject = QPDFObjGen;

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
    std::shared_ptr<TextSource> text;
    PDFVersion version;
    // Whether QPDF must walk the page tree of a parse before copying from
    // it (see withoutPageTree).
    bool treeWalkNeeded = true;

    // A fresh QPDF parse of the file; throws what QPDF throws.
    std::shared_ptr<QPDF> parse() const;
    // The parse to copy `count` more pages from, for a copier whose parse
    // is `from` and has had `pagesCopiedFrom` pages copied from it. QPDF
    // keeps every object it has parsed (about 4.6 KB per statement page), so
    // after kPagesPerParse pages were copied from a parse the next copy
    // starts a fresh one.
    std::shared_ptr<QPDF> copySource(std::shared_ptr<QPDF>& from, std::size_t& pagesCopiedFrom,
                                     std::size_t count) const;
};

// Pages copied from one QPDF parse before the next one starts afresh: about
// 28 MB of QPDF's objects for each of the two builders' parses, against 30 to
// 75 ms for a parse of a 50,000-page file. A document of no more pages is
// checked on the parse it is copied from first; a longer one by checkers.
inline constexpr std::size_t kPagesPerParse = 6144;

// Copying a page asks QPDF of each object it meets whether it is a page or
// a node of the page tree, so as not to copy other pages along, and QPDF
// answers by walking the whole tree once per parse, which parses every page
// of the document (50,000 pages: 160 MB). When every page and every node
// above one says what it is (/Type), the walk would add nothing: a parse
// that pages are copied from gets an empty tree instead, and holds only the
// pages copied from it. The parse is never written.
void withoutPageTree(QPDF& qpdf);

// Gives the page what it inherits from the page tree (its resources, boxes
// and rotation) as its own, so a copy of it in another document keeps its
// fonts (groff puts them on the tree's root), and /Type /Page when it lacks
// one. Values the tree holds directly become objects of their own, shared by
// the pages that inherit them.
void pushInherited(QPDF& qpdf, QPDFObjectHandle page);

// QPDF's own detail for its exceptions, what() for the others.
std::string describe(const std::exception& error);

// The version QPDF read from the file's header, with its extension level.
PDFVersion versionOf(QPDF& qpdf);

}  // namespace tessaro::pdf
