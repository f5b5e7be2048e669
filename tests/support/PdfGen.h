#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessaro::testing {

// One page of a generated PDF: its lines of text, top to bottom, in
// Helvetica. A page without lines has no text at all (like a scanned image).
struct PageSpec {
    std::vector<std::string> lines;
};

struct PdfOptions {
    std::string version = "1.4";  // the PDF version written in the header
    bool linkOnEachPage = false;  // add a URI link annotation to every page
    // Lines are drawn as one text-show per line; with splitPieces each piece is
    // its own text object placed right after the previous one, so poppler
    // reports no space between pieces (for address-split tests, give pieces
    // separated by '|' in the line: "anna|@|example|.|org").
    bool splitPieces = false;
};

// Writes a PDF with the given pages.
void writePdf(const std::filesystem::path& path, const std::vector<PageSpec>& pages,
              const PdfOptions& options = {});

// A cover document of n pages, page k reading "Cover page k".
void writeCover(const std::filesystem::path& path, int pages);

// A PDF file written byte by byte from its objects (numbered from 1, the first
// being the catalog), with a correct cross-reference table: for content no
// producer would write, such as hostile or damaged pages.
std::string rawPdf(const std::vector<std::string>& objects);

// A stream object for rawPdf: its dictionary (without the brackets, with its
// /Length added) and its data.
std::string rawStream(const std::string& data, const std::string& dictionary = "");

// A PDF of one page per line (in Helvetica) under a page tree whose root
// gives `count` as its /Count (none when empty), with the pages in nodes of
// `perNode` below the root (0: all in the root), written by rawPdf.
std::string pageTreePdf(const std::vector<std::string>& lines, const std::string& count,
                        int perNode = 0);

// Convenience: one page per string, each page holding that single line.
std::vector<PageSpec> onePerPage(const std::vector<std::string>& lines);

}  // namespace tessaro::testing
