#include "Helpers.h"

#include <gtest/gtest.h>

namespace tessaro::pdf::test {

std::shared_ptr<Document> openOrFail(App& app, const std::filesystem::path& path) {
    std::shared_ptr<Document> document = app.CreateDocument();
    EXPECT_TRUE(document->Open(path)) << document->LastError();
    return document;
}

std::vector<std::vector<std::string>> allWords(Document& document) {
    std::vector<std::vector<std::string>> pages;
    std::shared_ptr<JSObject> js = document.GetJSObject();
    if (!js) {
        return pages;
    }
    for (int page = 0; page < js->numPages(); ++page) {
        std::vector<std::string>& words = pages.emplace_back();
        int count = js->getPageNumWords(page);
        for (int word = 0; word < count; ++word) {
            words.push_back(js->getPageNthWord(page, word, false));
        }
    }
    return pages;
}

std::string pageText(Document& document, int page) {
    std::shared_ptr<JSObject> js = document.GetJSObject();
    std::string text;
    if (js) {
        for (int word = 0; word < js->getPageNumWords(page); ++word) {
            text += js->getPageNthWord(page, word, false);
        }
    }
    return text;
}

std::vector<std::string> savedPageTexts(const std::filesystem::path& path) {
    std::shared_ptr<App> app = App::create();
    std::shared_ptr<Document> document = openOrFail(*app, path);
    std::vector<std::string> texts;
    for (int page = 0; page < document->GetNumPages(); ++page) {
        texts.push_back(pageText(*document, page));
    }
    return texts;
}

}  // namespace tessaro::pdf::test
