/*
 * Opens PDFs for tests and turns their words into plain strings that are easy to compare. Page
 * text is the words joined with nothing between them, so any space in it comes from the words
 * themselves.
 */
#include "Helpers.h"

#include <gtest/gtest.h>

namespace tessaro::pdf::test {

std::shared_ptr<Document> openOrFail(const std::filesystem::path& path) {
    Result<std::shared_ptr<Document>> document = Document::open(path);
    EXPECT_TRUE(document) << document.error().message;
    // A failed open marks the test as failed but lets it run on, so the caller receives null.
    return document ? document.value() : nullptr;
}

std::vector<std::vector<std::string>> allWords(Document& document) {
    std::vector<std::vector<std::string>> pages;
    for (int page = 0; page < document.pageCount(); ++page) {
        std::vector<std::string>& words = pages.emplace_back();
        for (int index = 0; index < wordCount(document, page); ++index) {
            words.push_back(word(document, page, index));
        }
    }
    return pages;
}

int wordCount(Document& document, int page) {
    return static_cast<int>(document.words(page).size());
}

std::string word(Document& document, int page, int index) {
    // Cast to an unsigned size, -1 would become a huge index.
    if (index < 0) {
        return {};
    }
    return std::string(document.words(page).word(static_cast<std::size_t>(index)));
}

std::string pageText(Document& document, int page) {
    std::string text;
    for (int index = 0; index < wordCount(document, page); ++index) {
        text += word(document, page, index);
    }
    return text;
}

std::vector<std::string> savedPageTexts(const std::filesystem::path& path) {
    std::vector<std::string> texts;
    std::shared_ptr<Document> document = openOrFail(path);
    // Without a document the loop never starts and the list stays empty.
    for (int page = 0; document && page < document->pageCount(); ++page) {
        texts.push_back(pageText(*document, page));
    }
    return texts;
}

}  // namespace tessaro::pdf::test
