#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "burst/Scan.h"
#include "burst/Source.h"
#include "pdf/Document.h"
#include "pdf/Words.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

// Most pages are read around their routing tag in the order the content
// draws them, without poppler's text layout; what the run reads of them must
// be what it reads of the pages read whole.
namespace tessaro::burst {
namespace {

// A text object of one line: `show` is what goes inside BT ... ET after the
// font and the position (one or more Tj, TJ or Td).
std::string line(double x, double y, const std::string& show, const std::string& font = "F1",
                 double size = 10) {
    return "BT /" + font + " " + std::to_string(size) + " Tf " + std::to_string(x) + " " +
           std::to_string(y) + " Td " + show + " ET\n";
}

std::string tj(const std::string& text) {
    return "(" + text + ") Tj";
}

// A PDF whose pages draw the given content streams, with Helvetica as F1
// and Courier as F2; `rotate` goes in every page's dictionary.
std::string pdfOf(const std::vector<std::string>& contents, const std::string& rotate = "") {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"};
    std::string kids;
    for (std::size_t p = 0; p < contents.size(); ++p) {
        const std::size_t page = 5 + 2 * p;
        kids += std::to_string(page) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + rotate +
                          "/Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents " +
                          std::to_string(page + 1) + " 0 R >>");
        objects.push_back(testing::rawStream(contents[p]));
    }
    objects[1] =
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>";
    return testing::rawPdf(objects);
}

// Every page's words read whole, in poppler's reading order.
std::vector<std::vector<std::string>> wholePages(const std::filesystem::path& path) {
    Result<std::shared_ptr<pdf::Document>> document = pdf::Document::open(path);
    EXPECT_TRUE(document) << document.error().message;
    std::vector<std::vector<std::string>> pages;
    if (!document) {
        return pages;
    }
    for (int p = 0; p < document.value()->pageCount(); ++p) {
        const pdf::PageWords& words = document.value()->words(p);
        std::vector<std::string>& page = pages.emplace_back();
        for (std::size_t i = 0; i < words.size(); ++i) {
            page.emplace_back(words.word(i));
        }
    }
    return pages;
}

// The run's reading of the document (the pages read around their tags, the
// leads settled) against the reading of every page whole: the same values,
// pages, untagged pages, near misses, page index and address list.
void expectSameReading(const std::filesystem::path& path) {
    SCOPED_TRACE(path.filename().string());
    Result<std::shared_ptr<SourceDocument>> source = SourceDocument::open(path);
    ASSERT_TRUE(source) << source.error().message;
    ListWordSource whole(wholePages(path));
    WordSource& around = source.value()->words();
    ASSERT_EQ(around.numPages(), whole.numPages());
    const ScanResult expected = scanPages(whole, [](const std::string&) {});
    const ScanResult actual = scanPages(around, [](const std::string&) {});
    EXPECT_EQ(actual.tagCount, expected.tagCount);
    EXPECT_EQ(actual.addressTable, expected.addressTable);
    EXPECT_EQ(actual.pageValues, expected.pageValues);
    EXPECT_EQ(actual.untaggedPages, expected.untaggedPages);
    EXPECT_EQ(actual.nearMisses, expected.nearMisses);
    ASSERT_EQ(actual.pageIndex.size(), expected.pageIndex.size());
    for (const auto& [page, entry] : expected.pageIndex) {
        ASSERT_EQ(actual.pageIndex.count(page), 1u) << "page " << page + 1;
        const PageEntry& read = actual.pageIndex.at(page);
        EXPECT_EQ(read.tagged, entry.tagged) << "page " << page + 1;
        if (entry.tagged) {
            EXPECT_EQ(ExtractTagAddress(around, page, read.tagIndex, kPrintRunValueWords),
                      ExtractTagAddress(whole, page, entry.tagIndex, kPrintRunValueWords))
                << "page " << page + 1;
            EXPECT_EQ(addressListEntry(around, page, read.tagIndex),
                      addressListEntry(whole, page, entry.tagIndex))
                << "page " << page + 1;
        }
    }
    EXPECT_EQ(buildAddressList(around), buildAddressList(whole));
}

// Pages of every shape the reading around a tag must get right: those it
// reads so and those it must leave to the layout (the tag at a line's end,
// an address in pieces, two tags, a glued tag, words close by, text drawn
// out of order or twice, a wide space, a hyphen, rotated pages), and leads
// that matter: a page without a tag and without words is indexed only
// after a word, and that word may be the one before a tag read around it.
TEST(ReadAroundTag, ReadsWhatTheWholeReadingReads) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        std::string rotate;
    };
    const std::string footer = line(50, 46, tj("Delivery: xroute: anna@example.org"));
    const std::string body = line(50, 700, tj("Statement of account")) +
                             line(50, 680, tj("Customer: Anna Berg   Balance 12.50"));
    const std::vector<Case> cases = {
        {"a lead, the tag and the address on one line", {body + footer, body + footer}, ""},
        {"the tag first on its page and its line, blank pages after",
         {line(50, 60, tj("xroute: anna@example.org")), "",
          line(50, 780, tj("Notice 2")) + line(50, 60, tj("xroute: ben@example.org")), "",
          line(50, 60, tj("XRoute: chloe@example.org")), line(50, 500, tj("Notes only"))},
         ""},
        {"the address on the next line",
         {body + line(50, 60, tj("Delivery: xroute:")) + line(50, 46, tj("anna@example.org"))},
         ""},
        {"an address in pieces",
         {body + line(50, 46, tj("Delivery: xroute: anna") + " " + tj("@example.org"))},
         ""},
        {"two tags", {body + footer + line(50, 30, tj("Copy: xroute: ben@example.org"))}, ""},
        {"a glued tag before the tag",
         {line(50, 700, tj("(xroute:draft)")) + body + footer, line(50, 46, tj("xroute:anna"))},
         ""},
        {"a small raised word right after the address",
         {body + footer + line(200, 49, tj("1"), "F1", 5)},
         ""},
        {"the address drawn before the tag",
         {body + line(90, 46, tj("anna@example.org")) + line(50, 46, tj("xroute:"))},
         ""},
        {"a word drawn later between tag and address",
         {body + line(50, 46, tj("xroute:") + " 40 0 Td " + tj("anna@example.org")) +
          line(82, 46, tj("x"))},
         ""},
        {"the tag drawn twice for bold",
         {body + footer + line(50.3, 46, tj("Delivery: xroute:"))},
         ""},
        {"a wide space in Courier",
         {body + line(50, 46, tj("xroute: anna@example.org"), "F2")},
         ""},
        {"an address that ends in a hyphen",
         {body + line(50, 46, tj("Delivery: xroute: anna-")) +
          line(50, 34, tj("berg@example.org"))},
         ""},
        {"no space between tag and address",
         {body + line(50, 46, tj("Delivery: xroute:") + " 36 0 Td " + tj("anna@example.org"))},
         ""},
        {"the print value", {body + line(50, 46, tj("Route: xroute: print"))}, ""},
        {"pages turned a quarter", {body + footer, body + footer}, "/Rotate 90 "},
        {"pages without tags", {body, "", body}, ""},
        {"lines set close, their boxes touching",
         {body + line(50, 57, tj("Invoice 12 amount 24.84 EUR")) +
          line(50, 46, tj("xroute: anna@example.org")) + line(50, 35, tj("Thank you"))},
         ""},
        {"words far along the tag's line drawn on from tag and address without a space",
         {body + line(50, 46,
                      tj("Delivery") + " 60 0 Td " + tj("xroute: anna@example.org") + " 300 0 Td " +
                          tj("Page 1"))},
         ""},
        {"a word half a size lower right after the address",
         {body + footer + line(215, 41, tj("note"))},
         ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = dir / ("case" + std::to_string(++n) + ".pdf");
        std::ofstream(path, std::ios::binary) << pdfOf(c.pages, c.rotate);
        expectSameReading(path);
    }
}

// Documents from real producers, and generated statements, read alike.
TEST(ReadAroundTag, RealProducersReadAlike) {
    for (const char* file : {"cairo-statements.pdf", "ghostscript-invoices.pdf",
                             "groff-statements.pdf", "libreoffice-invoices.pdf"}) {
        expectSameReading(std::filesystem::path(TESSARO_TEST_DATA_DIR) / file);
    }
    testing::TempDir dir;
    std::vector<testing::PageSpec> pages;
    for (int p = 0; p < 40; ++p) {
        pages.push_back({{"Statement sheet " + std::to_string(p + 1),
                          "Invoice " + std::to_string(1000 + p) + " amount 12.50",
                          "xroute: customer" + std::to_string(p / 4) + "@example.org"}});
    }
    testing::writePdf(dir / "statements.pdf", pages);
    expectSameReading(dir / "statements.pdf");
}

// Damaged files from the corpus: each one the run opens reads alike, and
// each one it refuses cannot be read whole either.
TEST(ReadAroundTag, DamagedFilesReadAlikeOrAreRefusedAlike) {
    int opened = 0;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(TESSARO_CORPUS_DIR) / "damaged")) {
        if (!entry.is_regular_file() || entry.path().filename() == "README.md") {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        if (SourceDocument::open(entry.path())) {
            ++opened;
            expectSameReading(entry.path());
            continue;
        }
        Result<std::shared_ptr<pdf::Document>> document = pdf::Document::open(entry.path());
        EXPECT_TRUE(!document || !document.value()->readAllWords(2));
    }
    EXPECT_GT(opened, 10);
}

// The reading around the tag is taken where it can be: a plain footer line
// gives the word before the tag, the tag and the address; a tag first on its
// line leaves the lead unknown; a page without the tag gives its words.
TEST(ReadAroundTag, AbridgesThePagesItCan) {
    testing::TempDir dir;
    const std::filesystem::path path = dir / "shapes.pdf";
    std::ofstream(path, std::ios::binary)
        << pdfOf({line(50, 700, tj("Statement")) + line(50, 46, tj("Delivery: xroute: anna@x.org")),
                  line(50, 700, tj("Notice")) + line(50, 46, tj("xroute: ben@x.org")),
                  line(50, 700, tj("No tag here"))});
    Result<std::shared_ptr<pdf::Document>> document = pdf::Document::open(path);
    ASSERT_TRUE(document);
    std::vector<std::vector<std::string>> read(3);
    std::vector<bool> leadUnknown(3);
    ASSERT_TRUE(document.value()->readEachPage(
        1,
        [&](int page, const pdf::PageWords& words) {
            for (std::size_t i = 0; i < words.size(); ++i) {
                read[static_cast<std::size_t>(page)].emplace_back(words.word(i));
            }
            leadUnknown[static_cast<std::size_t>(page)] = words.leadUnknown();
        },
        kRoutingTag));
    EXPECT_EQ(read[0], (std::vector<std::string>{"Delivery: ", "xroute: ", "anna@x.org "}));
    EXPECT_FALSE(leadUnknown[0]);
    EXPECT_EQ(read[1], (std::vector<std::string>{"xroute: ", "ben@x.org "}));
    EXPECT_TRUE(leadUnknown[1]);
    EXPECT_EQ(read[2], (std::vector<std::string>{"No ", "tag ", "here "}));
    EXPECT_FALSE(leadUnknown[2]);
}

}  // namespace
}  // namespace tessaro::burst
