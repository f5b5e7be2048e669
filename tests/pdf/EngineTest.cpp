/*
 * Runs the PDF engine on small generated files and compares what it reads with known words, page
 * counts and error texts. The fixture's App opens the documents, and a script object obtained from
 * a document answers questions about its pages and words. Pages are extracted when first needed
 * and then kept, so several tests count extractions and compare prefetching on threads with plain
 * sequential reading. Others check that words move with inserted and deleted pages, that a refused
 * file leaves its document closed, and that closing through the App reaches the documents behind
 * its views.
 */
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "Helpers.h"
#include "pdf/Engine.h"
#include "pdf/TextSource.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::pdf {
namespace {

using testing::onePerPage;
using testing::PageSpec;
using testing::PdfOptions;
using testing::TempDir;
using testing::writeCover;
using testing::writePdf;
using Words = std::vector<std::string>;

class EngineTest : public ::testing::Test {
  protected:
    std::shared_ptr<Document> make(const std::vector<PageSpec>& pages,
                                   const PdfOptions& options = {}) {
        // The counter rises before use, giving doc1.pdf, doc2.pdf and so on, so several documents
        // in one test do not overwrite each other's files.
        std::filesystem::path path = m_dir / ("doc" + std::to_string(++m_files) + ".pdf");
        writePdf(path, pages, options);
        return test::openOrFail(*m_app, path);
    }

    TempDir m_dir;
    // Declared after the directory and therefore destroyed before it, so the fixture lets go of
    // the engine while the files still exist.
    std::shared_ptr<App> m_app = App::create();
    int m_files = 0;
};

TEST_F(EngineTest, WordsCarryTheirTrailingSpaceAcrossLinesAndPieces) {
    PdfOptions pieces;
    // With this option a line is drawn in pieces cut at each "|"; the bar itself does not show up
    // in the words.
    pieces.splitPieces = true;
    struct Case {
        std::vector<std::string> lines;
        PdfOptions options;
        Words expected;
    };
    const std::vector<Case> cases = {
        {{"xroute: anna@example.org", "Dear Anna,"},
         {},
         {"xroute: ", "anna@example.org ", "Dear ", "Anna, "}},
        {{"Statement xroute:", "Bob.Smith@Example.com total"},
         {},
         {"Statement ", "xroute: ", "Bob.Smith@Example.com ", "total "}},
        {{"xroute: anna-", "maria@example.org"}, {}, {"xroute: ", "anna-", "maria@example.org "}},
        {{"xroute:|anna|@|example|.|org"},
         pieces,
         {"xroute:", "anna", "@", "example", ".", "org "}},
        {{"XROUTE: |bob|@|example.org| next"},
         pieces,
         {"XROUTE: ", "bob", "@", "example.org ", "next "}},
    };
    for (const Case& c : cases) {
        std::shared_ptr<Document> document = make({PageSpec{c.lines}}, c.options);
        std::vector<Words> words = test::allWords(*document);
        // Stops here on a wrong page count, since the next line indexes the first page.
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(words[0], c.expected) << c.lines[0];
    }
}

TEST_F(EngineTest, ReadsPastTheEndGiveTheEmptyText) {
    std::shared_ptr<Document> document =
        make({PageSpec{{"one two xroute:"}}, PageSpec{}, PageSpec{{"last"}}});
    std::shared_ptr<JSObject> js = document->GetJSObject();
    ASSERT_TRUE(js);
    EXPECT_EQ(js->numPages(), 3);
    EXPECT_EQ(js->getPageNumWords(0), 3);
    EXPECT_EQ(js->getPageNumWords(1), 0);
    // The first page has words 0 to 2, so 3 is the first index past the end and -1 lies before the
    // start.
    for (int word : {3, 4, 11, 24, 32767, -1}) {
        EXPECT_EQ(js->getPageNthWord(0, word, false), "") << word;
    }
    EXPECT_EQ(js->getPageNthWord(1, 0, false), "");
    // Valid pages are 0 to 2. A page outside that range counts no words and raises no error.
    for (int page : {-1, 3, 100}) {
        EXPECT_EQ(js->getPageNumWords(page), 0) << page;
        EXPECT_EQ(js->getPageNthWord(page, 0, false), "") << page;
    }
    // A valid read still works after all the refused ones, and with false as the last argument the
    // word keeps its trailing space.
    EXPECT_EQ(js->getPageNthWord(2, 0, false), "last ");
}

TEST_F(EngineTest, EachPageIsExtractedOnceAndKept) {
    std::shared_ptr<Document> document =
        make(onePerPage({"xroute: a@example.org", "second page", "xroute: b@example.org"}));
    // Opening a document extracts nothing; the count starts with the first request for words.
    EXPECT_EQ(document->wordExtractions(), 0u);
    std::vector<Words> first = test::allWords(*document);
    EXPECT_EQ(document->wordExtractions(), 3u);
    std::vector<Words> again = test::allWords(*document);
    // A second script object shares the words the document already holds instead of extracting
    // them again.
    std::shared_ptr<JSObject> other = document->GetJSObject();
    for (int round = 0; round < 20; ++round) {
        // The page has two words, so rounds 2 to 19 ask past its end; a miss must not trigger
        // another extraction.
        other->getPageNthWord(1, round, false);
        other->getPageNumWords(2);
    }
    // Every page has been read by now, so the prefetch finds nothing left to do and the count
    // stays at 3.
    other->prefetchAllPages(4);
    EXPECT_EQ(again, first);
    EXPECT_EQ(document->wordExtractions(), 3u);
}

TEST_F(EngineTest, PrefetchGivesTheSameWordsAsSequentialReading) {
    std::vector<PageSpec> pages;
    for (int page = 0; page < 150; ++page) {
        // Pages 5, 22, 39 and so on up to 141 are blank, nine in all. They make sure that a page
        // without words is also remembered as extracted.
        if (page % 17 == 5) {
            pages.push_back(PageSpec{});
            continue;
        }
        pages.push_back(PageSpec{{"Invoice " + std::to_string(page) + " for customer",
                                  "xroute: customer" + std::to_string(page % 7) + "@example.org",
                                  "Amount due: " + std::to_string(page * 13) + ".00 EUR"}});
    }
    std::shared_ptr<Document> sequential = make(pages);
    std::filesystem::path path = sequential->GetPath();
    std::vector<Words> expected = test::allWords(*sequential);
    for (unsigned threads : {0u, 1u, 3u, 16u}) {
        // Each thread count gets a newly opened document, because one that had been read before
        // would already hold its words and the prefetch would do no work.
        std::shared_ptr<Document> parallel = test::openOrFail(*m_app, path);
        parallel->GetJSObject()->prefetchAllPages(threads);
        // The prefetch alone must have extracted all 150 pages, blank ones included. The same
        // count after reading every word shows that the reading was served from the kept pages and
        // that no page was done twice.
        EXPECT_EQ(parallel->wordExtractions(), pages.size()) << threads;
        EXPECT_EQ(test::allWords(*parallel), expected) << threads;
        EXPECT_EQ(parallel->wordExtractions(), pages.size()) << threads;
    }
}

// Large files are read by poppler from disk instead of from memory; both
// ways give the same words, sequentially and in parallel.
TEST_F(EngineTest, FilesReadFromDiskGiveTheSameWordsAsFromMemory) {
    std::vector<PageSpec> pages;
    for (int page = 0; page < 60; ++page) {
        pages.push_back(PageSpec{{"Page " + std::to_string(page) + " xroute:",
                                  "p" + std::to_string(page) + "@example.org"}});
    }
    writePdf(m_dir / "pages.pdf", pages);
    Result<std::shared_ptr<TextSource>> memory = TextSource::load(m_dir / "pages.pdf");
    // Passing 0 sends even this small file down the route meant for large ones, while the load
    // above keeps the default and reads from memory.
    Result<std::shared_ptr<TextSource>> disk = TextSource::load(m_dir / "pages.pdf", 0);
    Result<std::shared_ptr<TextSource>> diskParallel = TextSource::load(m_dir / "pages.pdf", 0);
    ASSERT_TRUE(memory && disk && diskParallel);
    std::vector<int> all;
    for (int page = 0; page < 60; ++page) {
        all.push_back(page);
    }
    // Just this source is prefetched. The other disk source extracts page by page in the loop
    // below, so the sequential and the parallel route are both compared with memory.
    diskParallel.value()->prefetch(all, 4);
    for (int page = 0; page < 60; ++page) {
        const PageWords& expected = memory.value()->words(page);
        ASSERT_EQ(expected.size(), 4u);
        EXPECT_EQ(expected.word(3), "p" + std::to_string(page) + "@example.org ");
        EXPECT_EQ(disk.value()->words(page), expected) << page;
        EXPECT_EQ(diskParallel.value()->words(page), expected) << page;
    }
    EXPECT_FALSE(TextSource::load(m_dir / "missing.pdf"));
}

TEST_F(EngineTest, WordsFollowPagesThatWereInsertedOrDeleted) {
    std::shared_ptr<Document> source = make(
        onePerPage({"xroute: a@example.org", "xroute: b@example.org", "xroute: c@example.org"}));
    writeCover(m_dir / "header.pdf", 2);
    std::shared_ptr<Document> cover = test::openOrFail(*m_app, m_dir / "header.pdf");
    // Takes two source pages from index 1 on, the b and c pages, and puts them after the cover's
    // page at index 1. The cover then reads cover 1, cover 2, b, c, and deleting page 0 leaves
    // cover 2, b, c.
    ASSERT_TRUE(cover->InsertPages(1, *source, 1, 2, 0)) << cover->LastError();
    ASSERT_TRUE(cover->DeletePages(0, 0)) << cover->LastError();
    std::shared_ptr<JSObject> js = cover->GetJSObject();
    // Prefetching comes after the edits, so the threads must look up each page where it now
    // stands, including pages that came from another file.
    js->prefetchAllPages(2);
    ASSERT_EQ(js->numPages(), 3);
    EXPECT_EQ(test::pageText(*cover, 0), "Cover page 2 ");
    EXPECT_EQ(test::pageText(*cover, 1), "xroute: b@example.org ");
    EXPECT_EQ(test::pageText(*cover, 2), "xroute: c@example.org ");
}

TEST_F(EngineTest, OpenRefusesWhatIsNotAReadablePdfAndSaysWhy) {
    writeCover(m_dir / "good.pdf", 2);
    std::string good = testing::readFile(m_dir / "good.pdf");
    testing::writeFile(m_dir / "empty.pdf", "");
    testing::writeFile(m_dir / "letter.pdf", "Dear Anna,\nthis is plain text.\n");
    testing::writeFile(m_dir / "truncated.pdf", good.substr(0, good.size() / 2));
    // Begins and ends as a PDF does but has no objects between, so checking the header and the end
    // mark is not enough to refuse it.
    testing::writeFile(m_dir / "ruined.pdf", "%PDF-1.4\n" + std::string(3000, 'x') + "\n%%EOF\n");
    std::filesystem::create_directory(m_dir / "folder.pdf");
    // The page tree counts three pages but holds two: QPDF and poppler
    // disagree on which page is which.
    testing::writeFile(m_dir / "miscounted.pdf",
                       test::rawPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"}));
    {
        QPDF pdf;
        pdf.processFile((m_dir / "good.pdf").c_str());
        // The path is kept in a string that outlives the writer, which receives a pointer to its
        // characters.
        std::string out = (m_dir / "locked.pdf").string();
        QPDFWriter writer(pdf, out.c_str());
        writer.setR6EncryptionParameters("secret", "owner", true, true, true, true, true, true,
                                         qpdf_r3p_full, true);
        writer.write();
    }
    struct Case {
        const char* file;
        const char* cause;
    };
    for (const Case& c : std::vector<Case>{{"missing.pdf", "No such file"},
                                           {"folder.pdf", "not a file"},
                                           {"empty.pdf", "empty"},
                                           {"letter.pdf", "not a PDF"},
                                           {"truncated.pdf", "truncated"},
                                           {"ruined.pdf", "damaged"},
                                           {"locked.pdf", "password"},
                                           {"miscounted.pdf", "page tree is damaged"}}) {
        // A new document for each case, so the error text cannot be left over from the case
        // before.
        std::shared_ptr<Document> document = m_app->CreateDocument();
        std::filesystem::path path = m_dir / c.file;
        EXPECT_FALSE(document->Open(path)) << c.file;
        EXPECT_FALSE(document->IsOpen()) << c.file;
        // The message has to name the full path as well as the cause, so that it makes sense
        // without knowing which file was being opened.
        EXPECT_NE(document->LastError().find(path.string()), std::string::npos)
            << document->LastError();
        EXPECT_NE(document->LastError().find(c.cause), std::string::npos) << document->LastError();
        // A refused open leaves the document closed: no script object and a page count of zero,
        // which callers can query without checking first.
        EXPECT_EQ(document->GetJSObject(), nullptr);
        EXPECT_EQ(document->GetNumPages(), 0);
    }
    // The same tree counted right opens.
    testing::writeFile(m_dir / "counted.pdf",
                       test::rawPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"}));
    // This file differs from the miscounted one in /Count alone, which shows that the count caused
    // the refusal and not the bare pages.
    EXPECT_EQ(test::openOrFail(*m_app, m_dir / "counted.pdf")->GetNumPages(), 2);
}

TEST_F(EngineTest, OpensAFileEncryptedWithAnOwnerPasswordOnly) {
    writePdf(m_dir / "plain.pdf", {PageSpec{{"xroute: anna@example.org"}}});
    {
        QPDF pdf;
        pdf.processFile((m_dir / "plain.pdf").c_str());
        std::string out = (m_dir / "restricted.pdf").string();
        QPDFWriter writer(pdf, out.c_str());
        writer.setR6EncryptionParameters("", "owner", true, true, true, true, true, true,
                                         qpdf_r3p_full, true);
        writer.write();
    }
    // No password is handed over, yet the document must open and give its text.
    std::shared_ptr<Document> document = test::openOrFail(*m_app, m_dir / "restricted.pdf");
    EXPECT_EQ(test::pageText(*document, 0), "xroute: anna@example.org ");
    // Its pages copy into a plain cover and read back there.
    writeCover(m_dir / "header.pdf", 1);
    std::shared_ptr<Document> cover = test::openOrFail(*m_app, m_dir / "header.pdf");
    // Copies one page, starting at source index 0, to the place after the cover's page 0.
    ASSERT_TRUE(cover->InsertPages(0, *document, 0, 1, 0)) << cover->LastError();
    ASSERT_TRUE(cover->Save(kSaveFull, m_dir / "out.pdf")) << cover->LastError();
    // Reads the saved file back instead of the document in memory, so the text must also survive
    // the save.
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf"),
              (std::vector<std::string>{"Cover page 1 ", "xroute: anna@example.org "}));
}

TEST_F(EngineTest, ViewsAreListedFirstOpenedFirstAndClosedTogether) {
    std::shared_ptr<Document> first = make(onePerPage({"first"}));
    std::shared_ptr<Document> second = make(onePerPage({"second"}));
    // Never opened, so its request for a view is refused and adds nothing to the list; the count
    // below is 2, not 3.
    std::shared_ptr<Document> closed = m_app->CreateDocument();
    EXPECT_EQ(m_app->GetNumAVDocs(), 0);
    EXPECT_EQ(m_app->GetAVDoc(0), nullptr);
    EXPECT_FALSE(closed->OpenAVDoc("nothing"));
    ASSERT_TRUE(first->OpenAVDoc("/tmp/first.pdf"));
    ASSERT_TRUE(second->OpenAVDoc("second"));
    m_app->Show();
    ASSERT_EQ(m_app->GetNumAVDocs(), 2);
    // Views are indexed from zero in the order in which they were opened, and an index on either
    // side of the range gives null.
    EXPECT_EQ(m_app->GetAVDoc(0)->GetPDDoc(), first);
    // The title is kept exactly as given and is independent of the document's own path, whose last
    // part GetFileName() returns.
    EXPECT_EQ(m_app->GetAVDoc(0)->GetTitle(), "/tmp/first.pdf");
    EXPECT_EQ(m_app->GetAVDoc(1)->GetPDDoc(), second);
    EXPECT_EQ(m_app->GetAVDoc(2), nullptr);
    EXPECT_EQ(m_app->GetAVDoc(-1), nullptr);
    EXPECT_EQ(first->GetFileName(), first->GetPath().filename().string());

    // Taken before the close on purpose: afterwards GetJSObject() returns null, and the point is
    // how an object obtained earlier behaves.
    std::shared_ptr<JSObject> js = first->GetJSObject();
    // Closes the documents themselves and not just their views, so both report that they are no
    // longer open.
    EXPECT_TRUE(m_app->CloseAllDocs());
    EXPECT_EQ(m_app->GetNumAVDocs(), 0);
    EXPECT_FALSE(first->IsOpen());
    EXPECT_FALSE(second->IsOpen());
    EXPECT_EQ(first->GetFileName(), "");
    EXPECT_EQ(first->GetJSObject(), nullptr);
    // A script object kept past the close reads as an empty document.
    EXPECT_EQ(js->numPages(), 0);
    EXPECT_EQ(js->getPageNthWord(0, 0, false), "");

    // The application stays usable after CloseAllDocs(); a new document and view can follow, and
    // Exit() then closes those as well.
    std::shared_ptr<Document> third = make(onePerPage({"third"}));
    ASSERT_TRUE(third->OpenAVDoc("third"));
    EXPECT_TRUE(m_app->Exit());
    EXPECT_EQ(m_app->GetNumAVDocs(), 0);
    EXPECT_FALSE(third->IsOpen());
}

TEST_F(EngineTest, AViewNeedsItsApplication) {
    std::shared_ptr<Document> document = make(onePerPage({"orphan"}));
    // The document has to be made first, since make() needs the application. It lives on after
    // this release but does not keep the application alive, so asking for a view fails with an
    // error instead of opening one.
    m_app.reset();
    EXPECT_FALSE(document->OpenAVDoc("orphan"));
    EXPECT_NE(document->LastError().find("engine"), std::string::npos);
}

}  // namespace
}  // namespace tessaro::pdf
