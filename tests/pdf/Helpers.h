#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pdf/Engine.h"
#include "support/PdfGen.h"

namespace tessaro::pdf::test {

// Opens a document through a fresh document object of the application;
// fails the calling test (with the engine's reason) when it is refused.
std::shared_ptr<Document> openOrFail(App& app, const std::filesystem::path& path);

// Every word of every page as the script object gives it.
std::vector<std::vector<std::string>> allWords(Document& document);

// The words of one page joined, as the scan would see them run together.
std::string pageText(Document& document, int page);

// The page texts of a saved file read back through a new engine document.
std::vector<std::string> savedPageTexts(const std::filesystem::path& path);

using tessaro::testing::rawPdf;

}  // namespace tessaro::pdf::test
