/*
 * Reads sample PDFs from the test data folder and compares the result with exact strings: each
 * page's words run together, the value after its routing tag, and its text line by line. A
 * parameterised test takes the files one by one, walking each document page by page against lists
 * of expectations. A second test turns the pages of one of those files with QPDF, saves it to a
 * temporary folder and holds the copy to the same strings as the upright file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "Helpers.h"
#include "pdf/Document.h"
#include "support/TempDir.h"

namespace tessaro::pdf {
namespace {

// Words arrive with their trailing white space, so a tag read as "XRoute: " has to become
// "xroute:" before it can be compared. Nothing but spaces is trimmed, and a word of spaces alone
// gives an empty string.
std::string lowerTrimmed(std::string word) {
    // The lambda takes an unsigned char because std::tolower is undefined for the negative values
    // that bytes from 0x80 up have where char is signed.
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t first = word.find_first_not_of(' ');
    std::size_t last = word.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : word.substr(first, last - first + 1);
}

// The value after the page's first tag as the scan cuts it: the next eight
// words run together, up to the first space. Empty when the page has no tag.
std::string routedValue(Document& document, int page) {
    for (int word = 0; word < test::wordCount(document, page); ++word) {
        if (lowerTrimmed(test::word(document, page, word)) == "xroute:") {
            std::string value;
            // Running past the last word is harmless, since such words are empty. An address that
            // the page breaks after a hyphen comes back whole, because no space stands between its
            // two parts, while the space after it cuts off "Amount due".
            for (int next = word + 1; next <= word + 8; ++next) {
                value += test::word(document, page, next);
            }
            // Without a space, find gives npos and substr keeps the whole value.
            return value.substr(0, value.find(' '));
        }
    }
    return {};
}

// The three lists are indexed by page and must be equally long; the length of texts is also the
// page count the test expects.
struct RealFile {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::string> values;
    std::vector<std::string> lines;  // each page's text line by line
};

class RealFiles : public ::testing::TestWithParam<RealFile> {};

TEST_P(RealFiles, ReadTheirWordsAndTagsAsPrinted) {
    const RealFile& file = GetParam();
    std::shared_ptr<Document> document =
        test::openOrFail(std::filesystem::path(TESSARO_TEST_DATA_DIR) / file.name);
    ASSERT_TRUE(document);
    ASSERT_EQ(document->pageCount(), static_cast<int>(file.texts.size()));
    ASSERT_TRUE(document->readAllWords(2));
    for (int page = 0; page < document->pageCount(); ++page) {
        EXPECT_EQ(test::pageText(*document, page), file.texts[static_cast<std::size_t>(page)])
            << page;
        EXPECT_EQ(routedValue(*document, page), file.values[static_cast<std::size_t>(page)])
            << page;
    }
    // The reader is a second way to the same pages, and it keeps the line breaks that the joined
    // words lose.
    PageTextReader reader(*document);
    for (int page = 0; page < document->pageCount(); ++page) {
        Result<std::string> text = reader.text(page);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(*text, file.lines[static_cast<std::size_t>(page)]) << page;
    }
}

const std::vector<std::string> kStatementTexts = {
    "Monthly statement, customer 1001 xroute: anna.berg@example.org Amount due: 120.00 EUR ",
    "Statement for customer 1002, routed by the tag xroute: bob.smith@example.com Amount due: "
    "75.50 EUR ",
    "Statement for customer 1003 xroute: maria-lopez@example.net Amount due: 9.99 EUR ",
    "Terms and conditions: this page has no routing tag. "};
const std::vector<std::string> kStatementValues = {"anna.berg@example.org", "bob.smith@example.com",
                                                   "maria-lopez@example.net", ""};
const std::vector<std::string> kStatementLines = {
    "Monthly statement, customer 1001\nxroute: anna.berg@example.org\nAmount due: 120.00 EUR\n",
    "Statement for customer 1002, routed by the tag xroute:\nbob.smith@example.com\nAmount due: "
    "75.50 EUR\n",
    "Statement for customer 1003 xroute: maria-\nlopez@example.net\nAmount due: 9.99 EUR\n",
    "Terms and conditions: this page has no routing tag.\n"};

// The first invoice shows that the tag matches in any case while the value keeps its capitals.
INSTANTIATE_TEST_SUITE_P(
    Producers, RealFiles,
    ::testing::Values(
        RealFile{"groff-statements.pdf", kStatementTexts, kStatementValues, kStatementLines},
        RealFile{"cairo-statements.pdf", kStatementTexts, kStatementValues, kStatementLines},
        RealFile{"ghostscript-invoices.pdf",
                 {"Invoice 2001 XRoute: Carl.Jung@Example.org Total 10.00 ",
                  "Invoice 2002, please route with xroute: dora.lind@example.com ",
                  "Invoice 2003 xroute: erik@example.se Total 30.00 "},
                 {"Carl.Jung@Example.org", "dora.lind@example.com", "erik@example.se"},
                 {"Invoice 2001\nXRoute: Carl.Jung@Example.org\nTotal 10.00\n",
                  "Invoice 2002, please route with xroute:\ndora.lind@example.com\n",
                  "Invoice 2003 xroute: erik@example.se\nTotal 30.00\n"}}));

// A page turned by its /Rotate entry reads as it did upright.
TEST(RotatedPages, ReadAsTheyDidUpright) {
    testing::TempDir dir;
    std::string out = (dir / "rotated.pdf").string();
    {
        // The block destroys the writer and the QPDF object before the file is opened again below.
        QPDF pdf;
        pdf.processFile(
            (std::filesystem::path(TESSARO_TEST_DATA_DIR) / "groff-statements.pdf").c_str());
        int angle = 0;
        for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
            // The four pages get 90, 180, 270 and 360 degrees; false sets the angle outright
            // instead of adding it to the page's own.
            angle += 90;
            page.rotatePage(angle, false);
        }
        QPDFWriter writer(pdf, out.c_str());
        writer.write();
    }
    std::shared_ptr<Document> document = test::openOrFail(out);
    ASSERT_TRUE(document);
    ASSERT_EQ(document->pageCount(), 4);
    PageTextReader reader(*document);
    for (int page = 0; page < 4; ++page) {
        EXPECT_EQ(test::pageText(*document, page), kStatementTexts[static_cast<std::size_t>(page)])
            << page;
        Result<std::string> text = reader.text(page);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(*text, kStatementLines[static_cast<std::size_t>(page)]) << page;
    }
}

}  // namespace
}  // namespace tessaro::pdf
