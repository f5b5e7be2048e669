#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DocumentImpl.h"
#include "Helpers.h"
#include "pdf/Document.h"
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
        objects.push_back(test::rawStream(content));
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

// One page (after a good first page) whose content draws form /X0; form k
// draws form k+1 `calls` times, and the last form runs `innermost`.
std::string formsPdf(int levels, int calls, const std::string& innermost) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [4 0 R 6 0 R] /Count 2 >>",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    const std::string font = "/Font << /F1 3 0 R >>";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R "
        "/Resources << " +
        font + " >> >>");
    objects.push_back(test::rawStream(kTag));
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 7 0 R "
        "/Resources << " +
        font + " /XObject << /X 8 0 R >> >> >>");
    objects.push_back(test::rawStream(kTag + "/X Do\n"));
    for (int level = 0; level < levels; ++level) {
        const bool last = level + 1 == levels;
        const std::string resources =
            last ? font : "/XObject << /X " + std::to_string(9 + level) + " 0 R >>";
        objects.push_back(
            test::rawStream(last ? innermost : repeated("/X Do ", calls),
                            "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << " +
                                resources + " >>"));
    }
    return test::rawPdf(objects);
}

// Text drawn again and again at the same spot.
std::string stacked(int words) {
    std::string content = "BT /F1 12 Tf\n";
    for (int w = 0; w < words; ++w) {
        content += "1 0 0 1 100 100 Tm (w" + std::to_string(w) + ") Tj\n";
    }
    return content + "ET\n";
}

// A page packed with small print: lines of 480 characters.
std::string packed(int lines) {
    std::string content = "BT /F1 1.5 Tf 1.8 TL 5 786 Td\n";
    for (int line = 0; line < lines; ++line) {
        content += "(" + repeated("abcd efgh ", 48) + ") '\n";
    }
    return content + "ET\n";
}

// Text shown with TJ that draws nothing, `operators` times.
std::string emptyShows(int operators) {
    return "BT /F1 12 Tf " + repeated("[()] TJ ", operators) + "ET\n";
}

// A ToUnicode CMap of 2-byte codes: `ranges` times every code mapped to a
// string of `characters` characters.
std::string wideCMap(int ranges, int characters, const std::string& more = "") {
    std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "1 begincodespacerange <0000> <FFFF> endcodespacerange\n" +
        std::to_string(ranges) + " beginbfrange\n";
    for (int r = 0; r < ranges; ++r) {
        cmap += "<0000> <FFFF> <" + repeated("0041", characters) + ">\n";
    }
    return cmap + "endbfrange\n" + more + "endcmap end end\n";
}

// Two pages (the first the tag alone); the second shows "AB" in each of the
// Type0 fonts /C0, /C1, ..., whose ToUnicode CMaps are given, then the tag.
// With `inForm` the fonts and the text are those of a form the page draws.
std::string cmapPdf(const std::vector<std::string>& cmaps, bool inForm = false) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [4 0 R 6 0 R] /Count 2 >>",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                        "",
                                        test::rawStream(kTag),
                                        "",
                                        "",
                                        ""};
    objects[3] =
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Resources "
        "<< /Font << /F1 3 0 R >> >> >>";
    std::string fonts = "/F1 3 0 R ";
    std::string shows;
    for (std::size_t f = 0; f < cmaps.size(); ++f) {
        const std::size_t font = objects.size() + 1;
        fonts += "/C" + std::to_string(f) + " " + std::to_string(font) + " 0 R ";
        shows += "BT /C" + std::to_string(f) + " 12 Tf 72 " + std::to_string(600 - 20 * f) +
                 " Td <00410042> Tj ET\n";
        objects.push_back(
            "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H "
            "/DescendantFonts [" +
            std::to_string(font + 1) + " 0 R] /ToUnicode " + std::to_string(font + 2) + " 0 R >>");
        objects.push_back(
            "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /CIDSystemInfo << /Registry "
            "(Adobe) /Ordering (Identity) /Supplement 0 >> /DW 500 >>");
        objects.push_back(test::rawStream(cmaps[f]));
    }
    const std::string resources = "<< /Font << " + fonts + ">> >>";
    if (inForm) {
        objects[5] =
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 7 0 R /Resources "
            "<< /XObject << /X 8 0 R >> >> >>";
        objects[6] = test::rawStream("/X Do\n");
        objects[7] = test::rawStream(shows + kTag,
                                     "/Type /XObject /Subtype /Form /BBox [0 0 612 792] "
                                     "/Resources " +
                                         resources);
    } else {
        objects[5] =
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 7 0 R /Resources " +
            resources + " >>";
        objects[6] = test::rawStream(shows + kTag);
        objects[7] = "null";
    }
    return test::rawPdf(objects);
}

class BoundsTest : public ::testing::Test {
  protected:
    std::shared_ptr<Document> open(const std::string& name, const std::vector<std::string>& pages) {
        testing::writeFile(m_dir / name, pagesWithContent(pages));
        return test::openOrFail(m_dir / name);
    }

    std::shared_ptr<Document> openRaw(const std::string& name, const std::string& pdf) {
        testing::writeFile(m_dir / name, pdf);
        return test::openOrFail(m_dir / name);
    }

    TempDir m_dir;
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
    EXPECT_EQ(document->pageProblem(1), expected);
    EXPECT_EQ(test::wordCount(*document, 1), 0);
    EXPECT_EQ(document->pageProblem(0), "");
    EXPECT_EQ(test::pageText(*document, 0), "xroute: anna@example.org ");

    std::shared_ptr<Document> again = test::openOrFail(m_dir / "nested.pdf");
    Result<void> read = again->readAllWords(2);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, Errc::PageUnreadable);
    EXPECT_EQ(read.error().message, expected);
    EXPECT_EQ(test::pageText(*again, 2), "xroute: anna@example.org ");
}

// Nesting within the bound, and any number of balanced saves, read whole.
TEST_F(BoundsTest, NestingWithinTheBoundReadsWhole) {
    std::shared_ptr<Document> document =
        open("fine.pdf", {repeated("q ", 9000) + kTag,
                          repeated("q ", 5000) + kTag + repeated("Q ", 5000) + kTag,
                          repeated("q 1 0 0 1 0 0 cm Q ", 30000) + kTag});
    Result<void> read = document->readAllWords(1);
    EXPECT_TRUE(read) << read.error().message;
    for (int page = 0; page < 3; ++page) {
        EXPECT_EQ(document->pageProblem(page), "") << page;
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
    Result<void> read = document->readAllWords(1);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, Errc::PageUnreadable);
    const std::string path = (m_dir / "small.pdf").string();
    EXPECT_EQ(read.error().message, "Cannot read page 1 of " + path +
                                        ": it holds more than 50000 characters narrower than 3 "
                                        "points, more than the text reader keeps on a page");
    EXPECT_EQ(test::wordCount(*document, 0), 0);
    EXPECT_NE(document->pageProblem(1).find("Cannot read page 2 of " + path), std::string::npos);
    // 45,000 and the tag: read whole, the tag last.
    EXPECT_EQ(document->pageProblem(2), "");
    const int words = test::wordCount(*document, 2);
    ASSERT_GE(words, 2);
    EXPECT_EQ(test::word(*document, 2, words - 1), "anna@example.org ");
}

// Pages that would run for minutes or take gigabytes (forms drawing each
// other, words stacked at one spot, more characters than a page can hold)
// are stopped and refused by name with their cause; the page before reads.
TEST_F(BoundsTest, APagePastItsWorkBudgetIsRefusedWithTheCause) {
    const std::string tinyText = "BT /F1 1 Tf 0 0 Td (a) Tj ET";
    const std::string line = "0 0 m 1 1 l S ";
    struct Case {
        std::string name;
        std::string pdf;
        std::string cause;  // empty: any cause
    };
    const std::vector<Case> cases = {
        // Twelve levels of ten calls: 10^11 forms drawing text.
        {"forms-of-text", formsPdf(12, 10, tinyText), ""},
        {"forms-of-lines", formsPdf(6, 10, repeated(line, 10)),
         "it draws more than 10000 form XObjects"},
        {"forms-nested", formsPdf(60, 1, kTag), "its form XObjects nest more than 50 deep"},
        {"stacked-words", pagesWithContent({kTag, stacked(60000)}),
         "it draws more than 200 characters at one spot"},
        {"stacked-201", pagesWithContent({kTag, stacked(201)}),
         "it draws more than 200 characters at one spot"},
        {"too-many-characters", pagesWithContent({kTag, packed(420)}),
         "it draws more than 200000 characters"},
        // Minutes of operators that draw nothing, on the page or in forms.
        {"operators", pagesWithContent({kTag, emptyShows(2050000)}),
         "it runs more than 2000000 content operators"},
        {"operators-in-forms", formsPdf(2, 8, emptyShows(300000)),
         "it runs more than 2000000 content operators"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Document> document = openRaw(c.name + ".pdf", c.pdf);
        Result<void> read = document->readAllWords(2);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, Errc::PageUnreadable);
        const std::string prefix =
            "Cannot read page 2 of " + (m_dir / (c.name + ".pdf")).string() + ": ";
        EXPECT_EQ(read.error().message.substr(0, prefix.size()), prefix) << read.error().message;
        if (!c.cause.empty()) {
            EXPECT_EQ(read.error().message, prefix + c.cause);
        }
        EXPECT_EQ(test::wordCount(*document, 1), 0);
        EXPECT_EQ(test::pageText(*document, 0), "xroute: anna@example.org ");
    }
}

// Forms nested and drawn within the bounds, fake bold (text drawn four times
// over, read as one word) and a page of 48,000 characters of small print
// read whole.
TEST_F(BoundsTest, PagesWithinTheWorkBudgetReadWhole) {
    std::string bold = "BT /F1 12 Tf\n";
    for (int copy = 0; copy < 4; ++copy) {
        bold += "1 0 0 1 " + std::to_string(72 + 0.3 * copy) + " 700 Tm (Statement) Tj\n";
    }
    bold += "ET\n" + kTag;
    struct Case {
        std::string name;
        std::string pdf;
        std::string lastWord;
    };
    const std::vector<Case> cases = {
        {"forms-nested-40", formsPdf(40, 1, kTag), "anna@example.org "},
        {"forms-8420", formsPdf(3, 20, "0 0 m 1 1 l S"), "anna@example.org "},
        {"bold", pagesWithContent({kTag, bold}), "Statement "},
        {"small-print", pagesWithContent({kTag, packed(100) + kTag}), "anna@example.org "},
        {"operators-1500000", pagesWithContent({kTag, emptyShows(1500000) + kTag}),
         "anna@example.org "},
        {"stacked-200", pagesWithContent({kTag, stacked(200)}), "w0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Document> document = openRaw(c.name + ".pdf", c.pdf);
        Result<void> read = document->readAllWords(2);
        EXPECT_TRUE(read) << read.error().message;
        const int words = test::wordCount(*document, 1);
        ASSERT_GT(words, 0);
        EXPECT_EQ(test::word(*document, 1, words - 1), c.lastWord);
    }
}

// A page that one library reads and the other cannot is refused by name, never
// read as an empty page: a key without a value in its resources (poppler
// cannot parse the page), a dictionary nested 500 deep (QPDF drops the page
// object). Operands left over at the end of a content stream lose no text
// and are no reason to refuse.
TEST_F(BoundsTest, APageOneLibraryCannotReadIsRefusedByName) {
    auto twoPages = [](const std::string& secondResources, const std::string& secondContent) {
        const std::string content = kTag;
        return test::rawPdf(
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R 6 0 R] /Count 2 >>",
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R /Resources "
             "<< /Font << /F1 3 0 R >> >> >>",
             test::rawStream(content),
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 7 0 R /Resources " +
                 secondResources + " >>",
             test::rawStream(secondContent)});
    };
    struct Case {
        std::string name;
        std::string pdf;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"key-without-value", twoPages("<< /Font << /F1 3 0 R >> /ProcSet >>", kTag), true},
        {"nested-500",
         twoPages(
             "<< /Font << /F1 3 0 R >> /Extra " + repeated("[", 500) + repeated("]", 500) + " >>",
             kTag),
         true},
        {"leftover-operands", twoPages("<< /Font << /F1 3 0 R >> >>", kTag + "1 2 3\n"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Document> document = openRaw(c.name + ".pdf", c.pdf);
        const std::string path = (m_dir / (c.name + ".pdf")).string();
        Result<void> read = document->readAllWords(2);
        EXPECT_EQ(read.ok(), !c.refused);
        if (!read) {
            EXPECT_EQ(read.error().code, Errc::PageUnreadable) << read.error().message;
        }
        EXPECT_EQ(document->pageProblem(0), "");
        EXPECT_EQ(test::pageText(*document, 0), "xroute: anna@example.org ");
        if (c.refused) {
            const std::string prefix = "Cannot read page 2 of " + path + ": ";
            EXPECT_EQ(document->pageProblem(1).substr(0, prefix.size()), prefix)
                << document->pageProblem(1);
            EXPECT_GT(document->pageProblem(1).size(), prefix.size());
            EXPECT_EQ(test::wordCount(*document, 1), 0);
        } else {
            EXPECT_EQ(document->pageProblem(1), "");
            EXPECT_EQ(test::pageText(*document, 1), "xroute: anna@example.org ");
        }
    }
}

// A long document (here longer than one parse's stretch too) is checked by
// several checkers at once, each dropping a page's objects once checked: a
// page that cannot be read is still refused by name, and objects that pages
// share (one content stream, one resource dictionary, a page listed twice)
// are judged the same for every page that uses them.
TEST_F(BoundsTest, ALongDocumentIsCheckedPageByPageAcrossCheckers) {
    const int pages = static_cast<int>(kPagesPerParse) + 40;
    // Two pages without text share resources whose fonts QPDF cannot read
    // (poppler, drawing no text, never looks); one page nests 500 deep.
    const int unreadableFonts = pages - 20;
    const int nested = pages - 30;
    std::string kids;
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                        test::rawStream(kTag),
                                        "<< /Font << /F1 3 0 R >> >>",
                                        "<< /Font 42 >>",
                                        test::rawStream("0 0 m 10 10 l S")};
    for (int page = 0; page < pages; ++page) {
        kids += std::to_string(8 + page) + " 0 R ";
        const bool fonts = page == unreadableFonts || page == unreadableFonts + 1;
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                          std::string(fonts ? "7" : "4") + " 0 R /Resources " +
                          std::string(fonts ? "6" : "5") + " 0 R" +
                          (page == nested ? " /Extra " + repeated("[", 500) + repeated("]", 500)
                                          : std::string()) +
                          " >>");
    }
    // The last page once more.
    objects[1] = "<< /Type /Pages /Kids [" + kids + std::to_string(8 + pages - 1) +
                 " 0 R] /Count " + std::to_string(pages + 1) + " >>";
    std::shared_ptr<Document> document = openRaw("long.pdf", test::rawPdf(objects));
    ASSERT_TRUE(document);
    ASSERT_EQ(document->pageCount(), pages + 1);
    Result<void> read = document->readAllWords(4);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, Errc::PageUnreadable);
    const std::string path = (m_dir / "long.pdf").string();
    auto prefix = [&](int page) {
        return "Cannot read page " + std::to_string(page + 1) + " of " + path + ": ";
    };
    EXPECT_EQ(read.error().message.substr(0, prefix(nested).size()), prefix(nested))
        << read.error().message;
    for (int page : {unreadableFonts, unreadableFonts + 1}) {
        EXPECT_EQ(document->pageProblem(page),
                  prefix(page) + "QPDF cannot read its resources (/Font)");
    }
    for (int page : {0, 1, pages / 4, pages / 2, nested - 1, nested + 1, pages - 1, pages}) {
        EXPECT_EQ(document->pageProblem(page), "") << page;
        EXPECT_EQ(test::pageText(*document, page), "xroute: anna@example.org ") << page;
    }
}

// A font whose ToUnicode CMap maps every 16-bit code to a long string, again
// and again, is a kilobyte that poppler expands to gigabytes as it loads the
// font (on every reading thread at once): the page is refused by name before
// it is displayed, whether the fonts are the page's or a form's, one font or
// several that together pass the bound. A CMap of every code to one character
// and a ligature or two reads as any font.
TEST_F(BoundsTest, FontsWhoseToUnicodeCMapsExpandPastTheBoundAreRefusedUnread) {
    const std::string pages =
        "its fonts' ToUnicode CMaps map character codes to more text than "
        "the text reader keeps for a page (about ";
    std::string longCMap = "9000 beginbfchar\n";
    for (int entry = 0; entry < 9000 * 30; ++entry) {
        longCMap += "<0041> <0041>\n";
    }
    longCMap += "endbfchar\n";
    longCMap = wideCMap(0, 1, longCMap + longCMap + longCMap + longCMap);
    struct Case {
        std::string name;
        std::string pdf;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"sixty-ranges", cmapPdf({wideCMap(60, 60)}),
         pages + "1051 MB, more than 32 MB; the most in font object 9 0)"},
        {"in-a-form", cmapPdf({wideCMap(60, 60)}, true),
         pages + "1051 MB, more than 32 MB; the most in font object 9 0)"},
        {"two-fonts", cmapPdf({wideCMap(1, 60), wideCMap(1, 60)}),
         pages + "36 MB, more than 32 MB; the most in font object 9 0)"},
        {"too-long", cmapPdf({longCMap}),
         "a font's ToUnicode CMap is longer than 8 MB (font object 9 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<Document> document = openRaw(c.name + ".pdf", c.pdf);
        ASSERT_TRUE(document);
        Result<void> read = document->readAllWords(2);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, Errc::PageUnreadable);
        EXPECT_EQ(read.error().message,
                  "Cannot read page 2 of " + (m_dir / (c.name + ".pdf")).string() + ": " + c.cause);
        EXPECT_EQ(test::pageText(*document, 0), "xroute: anna@example.org ");
    }
    std::shared_ptr<Document> fine =
        openRaw("fine.pdf", cmapPdf({wideCMap(0, 1,
                                              "1 beginbfrange <0000> <FFFF> <0000> endbfrange\n"
                                              "2 beginbfchar <0001> <00660069> <0002> <00660066> "
                                              "endbfchar\n"),
                                     wideCMap(1, 1)}));
    ASSERT_TRUE(fine);
    Result<void> read = fine->readAllWords(2);
    EXPECT_TRUE(read) << read.error().message;
    EXPECT_NE(test::pageText(*fine, 1).find(" AB "), std::string::npos) << test::pageText(*fine, 1);
}

}  // namespace
}  // namespace tessaro::pdf
