#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helpers.h"
#include "pdf/Engine.h"
#include "support/TempDir.h"

namespace tessaro::pdf {
namespace {

using testing::TempDir;

// A PDF of pages with the given raw content streams, in Helvetica (/F1).
std::string pagesWithContent(const std::vector<std::string>& contents) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (const std::string& content : contents) {
        const std::size_t page = objects.size() + 1;
        kids += std::to_string(page) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                          std::to_string(page + 1) +
                          " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
                          content + "\nendstream");
    }
    objects[1] =
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>";
    return test::rawPdf(objects);
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(times));
    for (int k = 0; k < times; ++k) {
        out += piece;
    }
    return out;
}

const std::string kTag = "BT /F1 12 Tf 72 720 Td (xroute: anna@example.org) Tj ET\n";

// Lines of 500 characters in 2-point type, then the tag in the same type:
// poppler's text layout keeps only the first 50,000 such characters of a page.
std::string smallPrint(int lines) {
    std::string content = "BT /F1 2 Tf 2.4 TL 10 780 Td\n";
    for (int line = 0; line < lines; ++line) {
        content += "(" + std::string(500, 'x') + ") '\n";
    }
    return content + "(xroute: anna@example.org) ' ET\n";
}

class BoundsTest : public ::testing::Test {
  protected:
    std::shared_ptr<Document> open(const std::string& name, const std::vector<std::string>& pages) {
        testing::writeFile(m_dir / name, pagesWithContent(pages));
        return test::openOrFail(*m_app, m_dir / name);
    }

    TempDir m_dir;
    std::shared_ptr<App> m_app = App::create();
};

// A page nested deeper than any producer writes (poppler would keep every
// saved state: gigabytes for a few kilobytes of "q") is refused, naming the
// file and page, on the single-page path and in the prefetch; the pages
// around it read normally.
TEST_F(BoundsTest, APageNestedTooDeepIsRefusedByName) {
    std::shared_ptr<Document> document =
        open("nested.pdf", {kTag, kTag + repeated("q ", 20000), kTag});
    const std::string path = (m_dir / "nested.pdf").string();
    const std::string expected = "Cannot read page 2 of " + path +
                                 ": its content nests graphics states more than 10000 deep";
    std::shared_ptr<JSObject> js = document->GetJSObject();
    EXPECT_EQ(js->getPageProblem(1), expected);
    EXPECT_EQ(js->getPageNumWords(1), 0);
    EXPECT_EQ(js->getPageProblem(0), "");
    EXPECT_EQ(test::pageText(*document, 0), "xroute: anna@example.org ");

    std::shared_ptr<Document> again = test::openOrFail(*m_app, m_dir / "nested.pdf");
    EXPECT_FALSE(again->GetJSObject()->prefetchAllPages(2));
    EXPECT_EQ(again->LastError(), expected);
    EXPECT_EQ(test::pageText(*again, 2), "xroute: anna@example.org ");
}

// Nesting within the bound, and any number of balanced saves, read whole.
TEST_F(BoundsTest, NestingWithinTheBoundReadsWhole) {
    std::shared_ptr<Document> document =
        open("fine.pdf", {repeated("q ", 9000) + kTag,
                          repeated("q ", 5000) + kTag + repeated("Q ", 5000) + kTag,
                          repeated("q 1 0 0 1 0 0 cm Q ", 30000) + kTag});
    std::shared_ptr<JSObject> js = document->GetJSObject();
    EXPECT_TRUE(js->prefetchAllPages(1)) << document->LastError();
    for (int page = 0; page < 3; ++page) {
        EXPECT_EQ(js->getPageProblem(page), "") << page;
    }
    EXPECT_EQ(test::pageText(*document, 0), "xroute: anna@example.org ");
    EXPECT_NE(test::pageText(*document, 1).find("xroute:"), std::string::npos);
    EXPECT_EQ(test::pageText(*document, 2), "xroute: anna@example.org ");
}

// Past 50,000 characters narrower than 3 points (small print, or the "i",
// "l" and "." of 12-point text) poppler drops the narrow ones: a tag there
// would read with letters missing. Such a page is refused, not read.
TEST_F(BoundsTest, APagePastTheReadersNarrowCharacterLimitIsRefused) {
    std::string narrow = "BT /F1 12 Tf 2.5 TL 20 770 Td\n";
    for (int line = 0; line < 260; ++line) {
        narrow += "(" + std::string(200, 'i') + ") '\n";
    }
    narrow += "(xroute: anna@example.org) ' ET\n";
    std::shared_ptr<Document> document =
        open("small.pdf", {smallPrint(101), narrow, smallPrint(90)});
    std::shared_ptr<JSObject> js = document->GetJSObject();
    EXPECT_FALSE(js->prefetchAllPages(1));
    const std::string path = (m_dir / "small.pdf").string();
    EXPECT_EQ(document->LastError(), "Cannot read page 1 of " + path +
                                         ": it holds more than 50000 characters narrower than 3 "
                                         "points, more than the text reader keeps on a page");
    EXPECT_EQ(js->getPageNumWords(0), 0);
    EXPECT_NE(js->getPageProblem(1).find("Cannot read page 2 of " + path), std::string::npos);
    // 45,000 and the tag: read whole, the tag last.
    EXPECT_EQ(js->getPageProblem(2), "");
    const int words = js->getPageNumWords(2);
    ASSERT_GE(words, 2);
    EXPECT_EQ(js->getPageNthWord(2, words - 1), "anna@example.org ");
}

}  // namespace
}  // namespace tessaro::pdf
