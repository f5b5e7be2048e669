/*
 * Builds outputs from a cover and runs of source pages, saves or renders them, and checks the
 * result through a new document, through QPDF or as raw bytes. The fixture makes covers and
 * sources in one temporary folder, drawing their file names from a shared counter. The first tests
 * check page order, refused ranges and what copied pages share, keep or leave out. The later ones
 * check how a file reaches its target: by replacing an older one, under a name given afterwards,
 * or not at all when the write fails, in which case the folder must look as it did before.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <csignal>
#include <fstream>

#include "DocumentImpl.h"
#include "Helpers.h"
#include "pdf/Document.h"
#include "pdf/Output.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::pdf {
namespace {

using testing::PageSpec;
using testing::PdfOptions;
using testing::readFile;
using testing::TempDir;
using testing::writeCover;
using testing::writePdf;

// Sorted because directory_iterator gives entries in no specified order, and the tests compare
// whole lists.
std::vector<std::string> fileNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The text counts pages from 1 while appendPages counts from 0, so appending from index 4 brings
// "Source page 5".
std::vector<PageSpec> sourcePages(int count) {
    std::vector<PageSpec> pages;
    for (int page = 1; page <= count; ++page) {
        pages.push_back(PageSpec{{"Source page " + std::to_string(page)}});
    }
    return pages;
}

class SaveTest : public ::testing::Test {
  protected:
    // A new output on a cover of that many pages.
    Output cover(int pages = 2, const std::string& version = "1.4") {
        // The number comes from the counter that source() also uses, so a test can make several
        // covers and sources without one overwriting another.
        std::filesystem::path path = m_dir / ("header" + std::to_string(++m_files) + ".pdf");
        writePdf(path, coverPages(pages), PdfOptions{version, false, false});
        m_coverPath = path;
        // The opened document is a temporary that this test code lets go at the end of the
        // statement, so the output has to work without the caller holding its cover.
        Result<Output> output = Output::fromCover(*test::openOrFail(path));
        EXPECT_TRUE(output) << output.error().message;
        return std::move(output.value());
    }
    std::shared_ptr<Document> source(int pages, PdfOptions options = {}) {
        std::filesystem::path path = m_dir / ("source" + std::to_string(++m_files) + ".pdf");
        writePdf(path, sourcePages(pages), options);
        return test::openOrFail(path);
    }
    static std::vector<PageSpec> coverPages(int pages) {
        std::vector<PageSpec> specs;
        for (int page = 1; page <= pages; ++page) {
            specs.push_back(PageSpec{{"Cover page " + std::to_string(page)}});
        }
        return specs;
    }

    TempDir m_dir;
    // The path of the latest cover; another call of cover() overwrites it, so a test that needs an
    // earlier path must use it before then.
    std::filesystem::path m_coverPath;
    int m_files = 0;
};

// The runs are taken out of source order on purpose: the output must follow the order of the
// calls. Two cover pages and source pages 5, 1, 2 and 3 make six, and removing the first leaves
// the five listed.
TEST_F(SaveTest, InsertedAndDeletedPagesAreSavedInOrder) {
    Output header = cover(2);
    std::shared_ptr<Document> input = source(5);
    ASSERT_TRUE(header.appendPages(*input, 4, 1));
    ASSERT_TRUE(header.appendPages(*input, 0, 2));
    ASSERT_TRUE(header.appendPages(*input, 2, 1));
    ASSERT_TRUE(header.removeFirstPage());
    EXPECT_EQ(header.pageCount(), 5);
    ASSERT_TRUE(header.save(m_dir / "out.pdf"));
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf"),
              (std::vector<std::string>{"Cover page 2 ", "Source page 5 ", "Source page 1 ",
                                        "Source page 2 ", "Source page 3 "}));
    // The documents stay usable: the input is unchanged, the output can go on.
    EXPECT_EQ(input->pageCount(), 5);
    // Goes on with the same output after a save: one more page is removed and the same target is
    // written again, now with four pages.
    ASSERT_TRUE(header.removeFirstPage());
    ASSERT_TRUE(header.save(m_dir / "out.pdf"));
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf").size(), 4u);
}

// A page that was copied before must still become a page of its own the second time, not be
// dropped as already present.
TEST_F(SaveTest, PagesCanBeAppendedTwice) {
    Output header = cover(1);
    std::shared_ptr<Document> input = source(2);
    ASSERT_TRUE(header.appendPages(*input, 1, 1));
    ASSERT_TRUE(header.appendPages(*input, 1, 1));
    ASSERT_TRUE(header.save(m_dir / "out.pdf"));
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf"),
              (std::vector<std::string>{"Cover page 1 ", "Source page 2 ", "Source page 2 "}));
}

// With three source pages, a start must lie in 0 to 2 and the count in 1 to 3 minus the start. So
// {2, 2} runs one page past the end, {3, 1} starts after it, and an empty run such as {0, 0} is an
// error, not a silent no-op. In {1, 2147483647} the sum of start and count does not fit an int, so
// a check that simply added them could not be relied on.
TEST_F(SaveTest, InvalidPageRangesAreRefusedAndChangeNothing) {
    Output header = cover(2);
    std::shared_ptr<Document> input = source(3);
    struct Append {
        int start;
        int count;
    };
    for (const Append& c :
         std::vector<Append>{{-1, 1}, {2, 2}, {3, 1}, {0, 0}, {0, -1}, {1, 2147483647}}) {
        Result<void> appended = header.appendPages(*input, c.start, c.count);
        ASSERT_FALSE(appended) << c.start << " " << c.count;
        EXPECT_EQ(appended.error().code, Errc::PageRange);
        // rfind with position 0 can match at the start alone, which makes this a test of the
        // message's prefix.
        EXPECT_EQ(
            appended.error().message.rfind("Cannot insert pages of " + input->path().string() +
                                               " into " + m_coverPath.string() + ": ",
                                           0),
            0u)
            << appended.error().message;
        EXPECT_NE(appended.error().message.find("a document of 3 pages"), std::string::npos)
            << appended.error().message;
        EXPECT_EQ(header.pageCount(), 2);
    }
    // Made after the loop because it overwrites m_coverPath, which the messages above are compared
    // with. Removing the last remaining page is allowed; the removal after that is refused.
    Output bare = cover(1);
    ASSERT_TRUE(bare.removeFirstPage());
    Result<void> removed = bare.removeFirstPage();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, Errc::PageRange);
    EXPECT_NE(removed.error().message.find("has 0 pages"), std::string::npos)
        << removed.error().message;
    // Saving after the refusals shows that no part of a refused run reached the output, beyond the
    // unchanged page count.
    ASSERT_TRUE(header.save(m_dir / "out.pdf"));
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf"),
              (std::vector<std::string>{"Cover page 1 ", "Cover page 2 "}));
}

// Counts font objects in the file, not uses of them: a font that sixty pages refer to counts once,
// while a second copy of it counts again.
int countFonts(const std::filesystem::path& path) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    int fonts = 0;
    for (QPDFObjectHandle object : pdf.getAllObjects()) {
        if (object.isDictionaryOfType("/Font")) {
            ++fonts;
        }
    }
    return fonts;
}

// A cover that QPDF opens only by reconstruction (no cross-reference table, no
// trailer /Size), and a page whose content holds bytes that look like objects:
// every saved file is still well-formed, so no reader has to rebuild it by
// scanning (a scan of this output takes the fake catalog and finds no page).
TEST_F(SaveTest, AnOutputIsWellFormedWhateverTheCoverTrailerHeld) {
    testing::writeFile(m_dir / "bare.pdf",
                       "%PDF-1.4\n"
                       "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                       "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                       "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\n"
                       "trailer << /Root 1 0 R >>\n"
                       "%%EOF\n");
    // The lines starting with % are comments in a content stream, so they draw nothing and add no
    // words to the page. A reader that scans the raw bytes for objects would still come across "1
    // 0 obj" and "9 0 obj" in them.
    const std::string content =
        "BT /F1 12 Tf 72 720 Td (xroute: anna@example.org) Tj ET\n"
        "% 1 0 obj << /Type /Catalog /Pages 9 0 R >> endobj\n"
        "% 9 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n";
    testing::writeFile(
        m_dir / "source.pdf",
        test::rawPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                      "/Resources << /Font << /F1 5 0 R >> >> >>",
                      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          "endstream",
                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}));
    Result<Output> opened = Output::fromCover(*test::openOrFail(m_dir / "bare.pdf"));
    ASSERT_TRUE(opened);
    Output header = std::move(opened.value());
    std::shared_ptr<Document> input = test::openOrFail(m_dir / "source.pdf");
    ASSERT_TRUE(header.appendPages(*input, 0, 1));
    // With the cover page gone, the copied page is the one page left, so the count of 1 below
    // would reveal a reader that had taken the fake, empty page tree.
    ASSERT_TRUE(header.removeFirstPage());
    // The same output is saved twice, since the second file must be as well-formed as the first.
    for (int round = 0; round < 2; ++round) {
        const std::filesystem::path out = m_dir / ("out" + std::to_string(round) + ".pdf");
        ASSERT_TRUE(header.save(out));
        QPDF saved;
        saved.setSuppressWarnings(true);
        saved.processFile(out.c_str());
        // QPDF warns when it has to rebuild a damaged file, so the absence of warnings shows that
        // it read the saved structure as written.
        EXPECT_FALSE(saved.anyWarnings()) << out;
        EXPECT_TRUE(saved.getTrailer().getKey("/Size").isInteger()) << out;
        EXPECT_EQ(saved.getAllPages().size(), 1u) << out;
        EXPECT_EQ(test::savedPageTexts(out),
                  (std::vector<std::string>{"xroute: anna@example.org "}));
    }
}

TEST_F(SaveTest, SharedResourcesAreCopiedOnceIntoADocument) {
    Output header = cover(1);
    std::shared_ptr<Document> input = source(60);
    // One call for each page, so the sharing has to hold across calls and not just within one run.
    // Were the two fonts copied anew each time, the file would hold 2 + 60 * 2 = 122 fonts instead
    // of 4.
    for (int page = 0; page < 60; ++page) {
        ASSERT_TRUE(header.appendPages(*input, page, 1));
    }
    ASSERT_TRUE(header.save(m_dir / "out.pdf"));
    // Two font objects of the cover and the two the source pages share.
    EXPECT_EQ(countFonts(m_dir / "out.pdf"), 4);
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf").size(), 61u);
}

// "%PDF-1.7" is eight characters long.
std::string headerOf(const std::filesystem::path& path) {
    return readFile(path).substr(0, 8);
}

// The expected version is the highest among the cover and its sources. In the case of 1.5, 1.6 and
// 1.4 the highest stands in the middle, so neither the first nor the last source can decide it; in
// the case of 1.6 and 1.3 the cover does. The case without sources ends up with no pages at all
// after the removal, and still has to save with the cover's version.
TEST_F(SaveTest, TheSavedVersionIsNoLowerThanAnySourceDocument) {
    struct Case {
        std::string cover;
        std::vector<std::string> sources;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{{"1.4", {"1.7"}, "%PDF-1.7"},
                                           {"1.6", {"1.3"}, "%PDF-1.6"},
                                           {"1.5", {"1.5"}, "%PDF-1.5"},
                                           {"1.3", {"1.5", "1.6", "1.4"}, "%PDF-1.6"},
                                           {"1.4", {}, "%PDF-1.4"}}) {
        Output header = cover(1, c.cover);
        for (const std::string& version : c.sources) {
            std::shared_ptr<Document> input = source(2, PdfOptions{version, false, false});
            ASSERT_TRUE(header.appendPages(*input, 0, 1));
        }
        // Removing a page does not lower the version.
        ASSERT_TRUE(header.removeFirstPage());
        ASSERT_TRUE(header.save(m_dir / "out.pdf"));
        EXPECT_EQ(headerOf(m_dir / "out.pdf"), c.expected) << c.cover;
    }
}

TEST_F(SaveTest, LinkAnnotationsAndStreamDataAreKeptAsTheyAre) {
    PdfOptions links;
    links.linkOnEachPage = true;
    std::shared_ptr<Document> input = source(3, links);
    Output header = cover(1);
    ASSERT_TRUE(header.appendPages(*input, 0, 3));
    ASSERT_TRUE(header.save(m_dir / "out.pdf"));

    QPDF original;
    original.processFile(input->path().c_str());
    QPDF saved;
    saved.processFile((m_dir / "out.pdf").c_str());
    std::vector<QPDFObjectHandle> pages = saved.getAllPages();
    ASSERT_EQ(pages.size(), 4u);
    // Page 0 of the saved file is the cover, so saved page n is compared with source page n - 1.
    for (std::size_t page = 1; page < 4; ++page) {
        QPDFObjectHandle annots = pages[page].getKey("/Annots");
        ASSERT_TRUE(annots.isArray()) << page;
        ASSERT_EQ(annots.getArrayNItems(), 1);
        QPDFObjectHandle link = annots.getArrayItem(0);
        EXPECT_EQ(link.getKey("/Subtype").getName(), "/Link");
        EXPECT_EQ(link.getKey("/A").getKey("/URI").getStringValue(), "https://example.org/");
        QPDFObjectHandle before =
            QPDFObjectHandle(original.getAllPages()[page - 1]).getKey("/Contents");
        QPDFObjectHandle after = pages[page].getKey("/Contents");
        // The same filter and the same undecoded bytes mean the stream was passed through, neither
        // decoded nor compressed again. Comparing decoded text would not show the difference.
        EXPECT_EQ(after.getDict().getKey("/Filter").unparse(),
                  before.getDict().getKey("/Filter").unparse());
        EXPECT_EQ(after.getRawStreamData()->getSize(), before.getRawStreamData()->getSize());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.getRawStreamData()->getBuffer()),
                              after.getRawStreamData()->getSize()),
                  std::string(reinterpret_cast<const char*>(before.getRawStreamData()->getBuffer()),
                              before.getRawStreamData()->getSize()));
    }
    // The cover was made without links, and copying pages that have them must not give it any.
    EXPECT_TRUE(pages[0].getKey("/Annots").isNull());
}

// A link on one recipient's page that points at another page never brings
// that page's content into the file: QPDF stops at objects it knows to be
// pages. It knows them from their /Type, which QPDF sets on every page of the
// tree when it walks it; the walk is left out only when every page and node
// already says what it is, so a page without /Type is still stopped.
TEST_F(SaveTest, ALinkToAnotherPageDoesNotBringThatPageAlong) {
    for (const std::string type : {"/Type /Page ", ""}) {
        // The length of the type text tells the two files apart: linked12.pdf has the /Type entry,
        // linked0.pdf lacks it.
        const std::string path =
            (m_dir / ("linked" + std::to_string(type.size()) + ".pdf")).string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before it is opened below. The first page links to object 4, the second page,
        // whose content carries the word that must not turn up.
        std::ofstream(path, std::ios::binary) << test::rawPdf({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 612 792] "
            "/Resources << /Font << /F1 5 0 R >> >> >>",
            "<< /Type /Page /Parent 2 0 R /Contents 6 0 R "
            "/Annots [<< /Type /Annot /Subtype /Link /Rect [72 500 300 520] "
            "/Dest [4 0 R /Fit] >>] >>",
            "<< " + type + "/Parent 2 0 R /Contents 7 0 R >>",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
            test::rawStream("BT /F1 12 Tf 72 600 Td (xroute: first@example.org) Tj ET"),
            test::rawStream(
                "BT /F1 12 Tf 72 600 Td (xroute: second@example.org Confidential) Tj ET"),
        });
        std::shared_ptr<Document> input = test::openOrFail(path);
        ASSERT_TRUE(input);
        Output header = cover(1);
        ASSERT_TRUE(header.appendPages(*input, 0, 1));
        ASSERT_TRUE(header.save(m_dir / "out.pdf"));
        const std::string saved = readFile(m_dir / "out.pdf");
        // Finding the first page's address in the raw bytes proves that content is readable there;
        // without that, not finding "Confidential" would say nothing.
        EXPECT_NE(saved.find("first@example.org"), std::string::npos) << type;
        EXPECT_EQ(saved.find("Confidential"), std::string::npos) << type;
        EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf").size(), 2u) << type;
    }
}

// Pages that lack their resources, boxes or rotation take them from the page
// tree, and their copies keep them; pages that have their own keep those.
// Both in a short document (checked on the parse it is copied from) and in
// a long one (checked by checkers on parses of their own), under nodes of a
// few kids and under nodes of more than kStubbedKids, which the parses
// copied from hold as stubs.
TEST_F(SaveTest, CopiesKeepWhatPagesInheritFromThePageTree) {
    // The middle size puts kStubbedKids + 5 pages under each of the two nodes, just over the
    // bound, and the last is 30 pages more than kPagesPerParse.
    for (const int pages : {6, 2 * kStubbedKids + 10, static_cast<int>(kPagesPerParse) + 30}) {
        SCOPED_TRACE(std::to_string(pages) + " pages");
        // 1 catalog, 2 root (Helvetica, media box, rotation), 3 the first
        // half's node (a crop box), 4 the second half's node, 5 and 6 the
        // fonts; then each page and its content. Every third page has
        // resources of its own (Courier) and a rotation of its own.
        std::vector<std::string> objects = {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count " + std::to_string(pages) +
                " /MediaBox [0 0 500 700] /Rotate 90 /Resources << /Font << /F1 5 0 R >> >> >>",
            "",
            "",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"};
        std::string kids[2];
        for (int page = 0; page < pages; ++page) {
            // Objects 1 to 6 are taken, so each page uses two numbers from 7 on: page 0 is object
            // 7 with content 8, page 1 is object 9 with content 10.
            const int object = 7 + 2 * page;
            const int half = page < pages / 2 ? 0 : 1;
            kids[half] += std::to_string(object) + " 0 R ";
            // The page's own /Rotate is 0 while the root says 90, so a copy that took 0 for "not
            // set" would come out turned.
            objects.push_back(
                "<< /Type /Page /Parent " + std::to_string(3 + half) + " 0 R /Contents " +
                std::to_string(object + 1) + " 0 R" +
                (page % 3 == 0 ? " /Rotate 0 /Resources << /Font << /F1 6 0 R >> >>" : "") + " >>");
            objects.push_back(testing::rawStream("BT /F1 12 Tf 72 600 Td (Page " +
                                                 std::to_string(page + 1) + ") Tj ET"));
        }
        // Here half is a count of pages, unlike the node index of the same name in the loop above.
        const int half = pages / 2;
        // Object n sits at index n - 1, so these two lines fill the empty places of objects 3 and
        // 4. They wait until now because the loop has to collect the kids first.
        objects[2] = "<< /Type /Pages /Parent 2 0 R /CropBox [10 10 490 690] /Kids [" + kids[0] +
                     "] /Count " + std::to_string(half) + " >>";
        objects[3] = "<< /Type /Pages /Parent 2 0 R /Kids [" + kids[1] + "] /Count " +
                     std::to_string(pages - half) + " >>";
        const std::filesystem::path path = m_dir / "tree.pdf";
        std::ofstream(path, std::ios::binary) << testing::rawPdf(objects);
        std::shared_ptr<Document> input = test::openOrFail(path);
        ASSERT_EQ(input->pageCount(), pages);
        Output header = cover(1);
        // Two pages from each end, so that both nodes are copied from; the array source below
        // lists the same four pages in the same order.
        ASSERT_TRUE(header.appendPages(*input, 0, 2));
        ASSERT_TRUE(header.appendPages(*input, pages - 2, 2));
        ASSERT_TRUE(header.removeFirstPage());
        ASSERT_TRUE(header.save(m_dir / "out.pdf"));

        QPDF saved;
        saved.processFile((m_dir / "out.pdf").c_str());
        const std::vector<QPDFObjectHandle> copied = saved.getAllPages();
        ASSERT_EQ(copied.size(), 4u);
        const int source[] = {0, 1, pages - 2, pages - 1};
        for (std::size_t k = 0; k < copied.size(); ++k) {
            QPDFObjectHandle page = copied[k];
            const int from = source[k];
            SCOPED_TRACE("page " + std::to_string(from + 1));
            // The box stands at the root, two levels above the page, and must now be found on the
            // copied page itself.
            EXPECT_EQ(page.getKey("/MediaBox").unparseResolved(), "[ 0 0 500 700 ]");
            EXPECT_EQ(page.getKey("/Rotate").getIntValue(), from % 3 == 0 ? 0 : 90);
            EXPECT_EQ(page.getKey("/Resources")
                          .getKey("/Font")
                          .getKey("/F1")
                          .getKey("/BaseFont")
                          .getName(),
                      from % 3 == 0 ? "/Courier" : "/Helvetica");
            // The crop box belongs to the first node alone. Pages of the second half must end up
            // without one, not pick up what their neighbours inherited.
            EXPECT_EQ(page.getKey("/CropBox").unparseResolved(),
                      from < half ? "[ 10 10 490 690 ]" : "null");
        }
        EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf"),
                  (std::vector<std::string>{"Page 1 ", "Page 2 ",
                                            "Page " + std::to_string(pages - 1) + " ",
                                            "Page " + std::to_string(pages) + " "}));
    }
}

// A recipient's pages in several runs come from one parse of the source,
// however many pages the copier took before: the font the pages share is
// copied once, wherever the copier's fresh parse falls. One copier makes
// file after file of two runs of a page each, past the stretch of a parse
// (the longest there is), once from
// an odd count of pages copied and once from an even one, so a fresh parse
// falls between two runs of one file in one of them.
TEST_F(SaveTest, RunsOfOneFileShareOneCopyOfTheirFonts) {
    // Long enough that the loop below copies more pages than one parse serves, which forces a
    // fresh parse along the way.
    const int pages = static_cast<int>(kPagesPerParse) + 30;
    std::shared_ptr<Document> input = source(pages);
    writePdf(m_dir / "header.pdf", coverPages(1), PdfOptions{});
    std::shared_ptr<Document> header = test::openOrFail(m_dir / "header.pdf");
    // Counts a byte pattern, which may also match longer names that begin with /Font. That does no
    // harm, as the counts are compared with each other and never with a fixed number.
    auto fontsIn = [](const std::string& bytes) {
        std::size_t count = 0;
        for (std::size_t at = bytes.find("/Type /Font"); at != std::string::npos;
             at = bytes.find("/Type /Font", at + 1)) {
            ++count;
        }
        return count;
    };
    // Also as a builder copies, starting the parse afresh before each file
    // when one more page would (too few for the file, so a fresh parse may
    // still fall between its runs).
    for (const auto& [start, prepared] :
         {std::pair{1, false}, std::pair{2, false}, std::pair{1, true}, std::pair{2, true}}) {
        SCOPED_TRACE(std::to_string(start) + " page(s) copied first" +
                     (prepared ? ", prepared" : ""));
        // One copier serves all the files of a round, because where its fresh parse falls depends
        // on how many pages it has copied so far.
        PageCopier copier(*input);
        Result<Output> first = Output::fromCover(*header);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->appendPages(copier, std::vector<PageRun>{{0, start}}));
        Result<std::string> firstBytes = first->render();
        ASSERT_TRUE(firstBytes);
        // The first file is made from a single run, so its count is the measure for the files that
        // follow: a parse changing between two runs would bring the shared fonts in twice and
        // raise it.
        const std::size_t fonts = fontsIn(*firstBytes);
        // Each file takes two pages, so the count of copied pages stays odd when it started at 1
        // and even when it started at 2.
        for (int copied = start; copied <= pages; copied += 2) {
            // The remainder is at most pages - 4, which keeps page + 2 inside the document. The
            // page skipped between the two keeps them separate runs.
            const int page = copied % (pages - 3);
            if (prepared) {
                copier.prepare(1);
            }
            Result<Output> output = Output::fromCover(*header);
            ASSERT_TRUE(output);
            ASSERT_TRUE(
                output->appendPages(copier, std::vector<PageRun>{{page, 1}, {page + 2, 1}}));
            Result<std::string> bytes = output->render();
            ASSERT_TRUE(bytes);
            ASSERT_EQ(fontsIn(*bytes), fonts)
                << "the file of pages " << page + 1 << " and " << page + 3;
        }
    }
}

TEST_F(SaveTest, ASaveReplacesTheTargetAndLeavesNoTemporaryFile) {
    std::filesystem::create_directory(m_dir / "work");
    Output header = cover(1);
    std::shared_ptr<Document> input = source(2);
    testing::writeFile(m_dir / "work" / "anna@example.org.pdf", "an older file");
    ASSERT_TRUE(header.appendPages(*input, 0, 2));
    ASSERT_TRUE(header.save(m_dir / "work" / "anna@example.org.pdf"));
    ASSERT_TRUE(header.save(m_dir / "work" / "bob.pdf"));
    // 251 + 4 = 255 characters, the usual limit for a file name on Linux, so a temporary name made
    // by lengthening the target's would not fit.
    const std::string longest = std::string(251, 'x') + ".pdf";
    ASSERT_TRUE(header.save(m_dir / "work" / longest));
    // Removed so that the listing below shows the two other files, and would show any temporary
    // file left over.
    std::filesystem::remove(m_dir / "work" / longest);
    EXPECT_EQ(fileNames(m_dir / "work"),
              (std::vector<std::string>{"anna@example.org.pdf", "bob.pdf"}));
    EXPECT_EQ(test::savedPageTexts(m_dir / "work" / "anna@example.org.pdf").size(), 3u);
    // The same file, but for the second half of the trailer's /ID, which
    // QPDF makes from the clock's second.
    auto withoutId = [](std::string bytes) {
        // Searches from the end, where the trailer stands, and cuts from "/ID [" up to the closing
        // bracket; bytes without an ID stay as they are.
        const std::size_t id = bytes.rfind("/ID [");
        return id == std::string::npos ? bytes : bytes.erase(id, bytes.find(']', id) - id);
    };
    EXPECT_EQ(withoutId(readFile(m_dir / "work" / "bob.pdf")),
              withoutId(readFile(m_dir / "work" / "anna@example.org.pdf")));
    auto perms = std::filesystem::status(m_dir / "work" / "bob.pdf").permissions();
    EXPECT_NE(perms & std::filesystem::perms::owner_read, std::filesystem::perms::none);
    EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
}

// Builders write their files before the files' names are known: a file
// written ahead takes the name it is given in its folder, none onto the cover
// or into another folder, and leaves nothing when it is never named.
TEST_F(SaveTest, AFileWrittenAheadTakesTheNameItIsGivenLater) {
    const std::filesystem::path work = m_dir / "work";
    std::filesystem::create_directory(work);
    Output header = cover(1);
    std::shared_ptr<Document> input = source(2);
    ASSERT_TRUE(header.appendPages(*input, 0, 2));
    Result<std::string> bytes = header.render();
    ASSERT_TRUE(bytes);
    // Plain text instead of a PDF, so that any write onto the cover would be seen at once.
    testing::writeFile(work / "header.pdf", "the cover");

    Result<PendingFile> named = Output::writeAhead(work, *bytes);
    Result<PendingFile> onCover = Output::writeAhead(work, *bytes);
    Result<PendingFile> elsewhere = Output::writeAhead(work, *bytes);
    ASSERT_TRUE(named && onCover && elsewhere);
    {
        // Never named: its temporary file must be gone once the block ends, which leaves three of
        // them and the cover, four names in all.
        Result<PendingFile> dropped = Output::writeAhead(work, *bytes);
        ASSERT_TRUE(dropped);
    }
    EXPECT_EQ(fileNames(work).size(), 4u) << "three temporary files beside the cover";

    ASSERT_TRUE(named->settle(work / "anna@example.org (2).pdf", work / "header.pdf"));
    // Naming the cover as the target is not an error: both settle and commit succeed, yet the
    // cover keeps its bytes and the pending file disappears.
    ASSERT_TRUE(onCover->settle(work / "header.pdf", work / "header.pdf"));
    // m_dir is the parent of the folder the file was written in, so this name is refused and the
    // message says which one it was.
    Result<void> moved = elsewhere->settle(m_dir / "bob.pdf", work / "header.pdf");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, Errc::SaveFailed);
    EXPECT_NE(moved.error().message.find((m_dir / "bob.pdf").string()), std::string::npos)
        << moved.error().message;
    ASSERT_TRUE(named->commit());
    ASSERT_TRUE(onCover->commit());
    // Assigning over the refused file must also clear its temporary one. That leaves three names:
    // the named file, the cover and the new pending file.
    elsewhere = Output::writeAhead(work, *bytes);

    EXPECT_EQ(readFile(work / "anna@example.org (2).pdf"), *bytes);
    EXPECT_EQ(readFile(work / "header.pdf"), "the cover");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "bob.pdf"));
    EXPECT_EQ(fileNames(work).size(), 3u) << "the one written last still pending";
    // Putting an error in its place destroys the last pending file, and its temporary file has to
    // go with it.
    elsewhere = Error{};
    EXPECT_EQ(fileNames(work),
              (std::vector<std::string>{"anna@example.org (2).pdf", "header.pdf"}));
}

TEST_F(SaveTest, AFailedSaveSaysWhyAndLeavesNothingBehind) {
    Output header = cover(1);
    testing::writeFile(m_dir / "plain.txt", "text");
    // A folder bearing the target's name, so that the save cannot replace it with a file.
    std::filesystem::create_directory(m_dir / "taken.pdf");
    struct Case {
        std::filesystem::path target;
        const char* cause;
    };
    for (const Case& c : std::vector<Case>{{m_dir / "missing" / "out.pdf", "No such file"},
                                           {m_dir / "plain.txt" / "out.pdf", "Not a directory"},
                                           {m_dir / "taken.pdf", "Is a directory"}}) {
        // Listed anew before each save, so that a leftover is blamed on the case that caused it.
        std::vector<std::string> before = fileNames(m_dir.path());
        Result<void> saved = header.save(c.target);
        ASSERT_FALSE(saved) << c.target;
        EXPECT_EQ(saved.error().code, Errc::SaveFailed);
        EXPECT_NE(saved.error().message.find(c.target.string()), std::string::npos)
            << saved.error().message;
        EXPECT_NE(saved.error().message.find(c.cause), std::string::npos) << saved.error().message;
        EXPECT_EQ(fileNames(m_dir.path()), before);
    }
    // The listing above does not look inside the folder, where a temporary file could also have
    // been left.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "taken.pdf"));
}

TEST_F(SaveTest, ASaveIntoAReadOnlyFolderFails) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    Output header = cover(1);
    std::filesystem::create_directory(m_dir / "locked");
    // Without write permission no file can be created here, while read and execute still allow the
    // listing that is_empty needs at the end.
    std::filesystem::permissions(
        m_dir / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    Result<void> saved = header.save(m_dir / "locked" / "out.pdf");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, Errc::SaveFailed);
    EXPECT_NE(saved.error().message.find("Permission denied"), std::string::npos)
        << saved.error().message;
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "locked"));
}

// A full disk, as the file-size limit makes it: the write fails midway.
TEST_F(SaveTest, AWriteThatFailsMidwayLeavesNoFile) {
    Output header = cover(1);
    // 300 pages make a file well beyond the 4096 bytes allowed below, so the write starts and then
    // breaks off.
    std::shared_ptr<Document> input = source(300);
    ASSERT_TRUE(header.appendPages(*input, 0, 300));
    std::filesystem::create_directory(m_dir / "full");
    testing::writeFile(m_dir / "full" / "out.pdf", "the previous file");

    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with "File too large", an error the save can report.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = limit;
    // The soft limit alone is lowered; the hard one stays, so the old value can be put back
    // without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Result<void> saved = header.save(m_dir / "full" / "out.pdf");
    // Restored before the assertions, since a failing ASSERT returns from the test and would leave
    // the limit in force for the tests after it.
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, Errc::SaveFailed);
    EXPECT_NE(saved.error().message.find("File too large"), std::string::npos)
        << saved.error().message;
    EXPECT_EQ(fileNames(m_dir / "full"), std::vector<std::string>{"out.pdf"});
    // The older file survives whole, which requires that the target is replaced only after the new
    // bytes are completely written.
    EXPECT_EQ(readFile(m_dir / "full" / "out.pdf"), "the previous file");
}

// The output differs from its cover by one page removed and two added, so any real write would
// change the bytes. Saving onto the cover nevertheless reports success.
TEST_F(SaveTest, ASaveOntoTheOpenedFileChangesNothing) {
    Output header = cover(2);
    std::shared_ptr<Document> input = source(2);
    std::filesystem::path path = m_coverPath;
    std::string bytes = readFile(path);
    ASSERT_TRUE(header.appendPages(*input, 0, 2));
    ASSERT_TRUE(header.removeFirstPage());
    EXPECT_TRUE(header.save(path));
    // The same file spelled with an extra "." in its path, which a plain comparison of path
    // strings would take for another one.
    EXPECT_TRUE(header.save(path.parent_path() / "." / path.filename()));
    EXPECT_EQ(readFile(path), bytes);
    // The cover and the source, with no temporary file beside them.
    EXPECT_EQ(fileNames(m_dir.path()).size(), 2u);
}

TEST_F(SaveTest, ASourceCanBeClosedBeforeTheCopySaves) {
    Output header = cover(1);
    std::shared_ptr<Document> input = source(2);
    ASSERT_TRUE(header.appendPages(*input, 0, 2));
    // Drops the test's only handle on the source before anything is written, so the output has to
    // keep alive whatever its copied pages still need.
    input.reset();
    ASSERT_TRUE(header.save(m_dir / "out.pdf"));
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf"),
              (std::vector<std::string>{"Cover page 1 ", "Source page 1 ", "Source page 2 "}));
}

}  // namespace
}  // namespace tessaro::pdf
