#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pdf/Document.h"
#include "support/PdfGen.h"

namespace tessaro::pdf::test {

// Opens a document; fails the calling test (with the reason) when it is
// refused, and then gives nullptr.
std::shared_ptr<Document> openOrFail(const std::filesystem::path& path);

// Every word of every page.
std::vector<std::vector<std::string>> allWords(Document& document);

// The number of words of a page, and one word with its trailing white space
// (empty past the end).
int wordCount(Document& document, int page);
std::string word(Document& document, int page, int index);

// The words of one page joined, as the scan would see them run together.
std::string pageText(Document& document, int page);

// The page texts of a saved file read back through a new document.
std::vector<std::string> savedPageTexts(const std::filesystem::path& path);

using tessaro::testing::rawPdf;
using tessaro::testing::rawStream;

}  // namespace tessaro::pdf::test
