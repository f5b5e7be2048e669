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

std::string rawPdf(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        std::string number = std::to_string(offset);
        out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace tessaro::pdf::test
