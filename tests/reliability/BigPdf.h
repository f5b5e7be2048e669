#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace tessaro::reliability {

// Writes a PDF of `pages` pages in Helvetica, each page's content stream made
// by contentOf(page) (raw, unfiltered), on a page of the given size. Written
// directly, so documents of tens of thousands of pages are made in moments.
void writeRawPdf(const std::filesystem::path& path, int pages,
                 const std::function<std::string(int page)>& contentOf, int width = 612,
                 int height = 792);

// The content stream drawing the lines top to bottom.
std::string textContent(const std::vector<std::string>& lines, double size = 12,
                        double leading = 14, double top = 760);

// A one-page PDF whose Flate content stream draws the text, then inflates to
// fillerBytes more bytes of the filler character: a few hundred kilobytes on
// disk for hundreds of megabytes once decoded. Returns the file size.
std::size_t writeFlateBomb(const std::filesystem::path& path, const std::string& text,
                           std::size_t fillerBytes, char filler);

// A one-page PDF whose Flate content stream is head, then `piece` `times`
// over, then tail: a content stream of many operators in a small file.
// Returns the file size.
std::size_t writeFlateRun(const std::filesystem::path& path, const std::string& head,
                          const std::string& piece, std::size_t times, const std::string& tail);

// A document whose page tree holds no page at all.
void writeZeroPagePdf(const std::filesystem::path& path);

}  // namespace tessaro::reliability
