/*
 * Exercises Document, TextSource, PageTextReader and Output on PDF files that are mostly generated
 * into a temporary folder. Many of the tests write pages with known text, open the file and
 * compare what is read with that text. Different routes to the same words are held against each
 * other: sequential and threaded reading, memory and disk, page objects and poppler's catalog.
 * Counters such as wordExtractions and catalogDisplays show which route did the work, so a test
 * that needs a fresh count opens the file again. The last tests build outputs from a cover plus
 * copied pages, and check how opening treats unusable and encrypted files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "Helpers.h"
#include "TextSource.h"
#include "pdf/Document.h"
#include "pdf/Output.h"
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

// GoogleTest builds a new fixture object for each test, so the folder and the file counter are not
// shared between tests.
class DocumentTest : public ::testing::Test {
  protected:
    // Writes the pages to a file with a new name (doc1.pdf, doc2.pdf and so on) and opens it, so a
    // second document made in one test does not overwrite the file of the first.
    std::shared_ptr<Document> make(const std::vector<PageSpec>& pages,
                                   const PdfOptions& options = {}) {
        std::filesystem::path path = m_dir / ("doc" + std::to_string(++m_files) + ".pdf");
        writePdf(path, pages, options);
        return test::openOrFail(path);
    }

    TempDir m_dir;
    int m_files = 0;
};

// A word ends in a space when a space or a line end follows it on the page, and has none when the
// next word touches it. Callers can therefore join words to get the text back and can tell "anna"
// + "@" from two separate words.
TEST_F(DocumentTest, WordsCarryTheirTrailingSpaceAcrossLinesAndPieces) {
    PdfOptions pieces;
    // With this option each | in a line parts two pieces. "xroute:|anna|@|example|.|org" comes
    // back as six words, and only the last, at the line end, carries a space.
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
        // Each case is a single page; stopping here keeps words[0] below from reading an empty
        // vector.
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(words[0], c.expected) << c.lines[0];
    }
}

// Word and page indexes out of range are answered like an empty page, without an error, so callers
// may look ahead without checking bounds first.
TEST_F(DocumentTest, ReadsPastTheEndGiveTheEmptyText) {
    std::shared_ptr<Document> document =
        make({PageSpec{{"one two xroute:"}}, PageSpec{}, PageSpec{{"last"}}});
    ASSERT_TRUE(document);
    EXPECT_EQ(document->pageCount(), 3);
    EXPECT_EQ(document->words(0).size(), 3u);
    EXPECT_EQ(document->words(1).size(), 0u);
    // Page 0 has three words, so 3 is the first index past the end; 4294967295 is the largest
    // 32-bit value and would expose an index that wraps or is narrowed.
    for (std::size_t word : {3u, 4u, 11u, 24u, 32767u, 4294967295u}) {
        EXPECT_EQ(document->words(0).word(word), "") << word;
    }
    EXPECT_EQ(document->words(1).word(0), "");
    // Valid pages are 0 to 2. The values just outside on both sides count as pages without words
    // and without a problem.
    for (int page : {-1, 3, 100}) {
        EXPECT_EQ(document->words(page).size(), 0u) << page;
        EXPECT_EQ(document->words(page).word(0), "") << page;
        EXPECT_EQ(document->pageProblem(page), "") << page;
    }
    EXPECT_EQ(document->words(2).word(0), "last ");
}

TEST_F(DocumentTest, EachPageIsExtractedOnceAndKept) {
    std::shared_ptr<Document> document =
        make(onePerPage({"xroute: a@example.org", "second page", "xroute: b@example.org"}));
    // Opening alone extracts no words; a page is read when its words are first asked for.
    EXPECT_EQ(document->wordExtractions(), 0u);
    std::vector<Words> first = test::allWords(*document);
    EXPECT_EQ(document->wordExtractions(), 3u);
    std::vector<Words> again = test::allWords(*document);
    for (int round = 0; round < 20; ++round) {
        test::word(*document, 1, round);
        test::wordCount(*document, 2);
    }
    // With all three pages already kept, the threaded read has nothing left to do, and the count
    // below stays at 3.
    EXPECT_TRUE(document->readAllWords(4));
    EXPECT_EQ(again, first);
    EXPECT_EQ(document->wordExtractions(), 3u);
}

TEST_F(DocumentTest, PrefetchGivesTheSameWordsAsSequentialReading) {
    std::vector<PageSpec> pages;
    for (int page = 0; page < 150; ++page) {
        // Pages 5, 22, 39 and so on up to 141 are blank, nine of the 150, so pages without words
        // are mixed in among the others.
        if (page % 17 == 5) {
            pages.push_back(PageSpec{});
            continue;
        }
        pages.push_back(PageSpec{{"Invoice " + std::to_string(page) + " for customer",
                                  "xroute: customer" + std::to_string(page % 7) + "@example.org",
                                  "Amount due: " + std::to_string(page * 13) + ".00 EUR"}});
    }
    std::shared_ptr<Document> sequential = make(pages);
    std::filesystem::path path = sequential->path();
    std::vector<Words> expected = test::allWords(*sequential);
    // A thread count of 0 must still read all the pages, and 16 puts many readers on one document
    // at the same time.
    for (unsigned threads : {0u, 1u, 3u, 16u}) {
        // Opened anew from the same path for each thread count, because a document that has
        // already kept its words would have nothing left to prefetch.
        std::shared_ptr<Document> parallel = test::openOrFail(path);
        EXPECT_TRUE(parallel->readAllWords(threads));
        // Blank pages count as extracted too, so the count is 150. It is checked again after
        // allWords to show that those words came from what the prefetch kept.
        EXPECT_EQ(parallel->wordExtractions(), pages.size()) << threads;
        EXPECT_EQ(test::allWords(*parallel), expected) << threads;
        EXPECT_EQ(parallel->wordExtractions(), pages.size()) << threads;
    }
}

// Builder threads read the pages of one document at once, each with a reader
// of its own; the document's own words are neither read nor kept for it.
TEST_F(DocumentTest, PageTextReadersOnSeveralThreadsReadTheSameLinesAndKeepNothing) {
    std::vector<PageSpec> pages;
    std::vector<std::string> expected;
    for (int page = 0; page < 40; ++page) {
        const std::string invoice = "Invoice No: " + std::to_string(1000 + page);
        const std::string tag = "xroute: c" + std::to_string(page % 5) + "@example.org";
        pages.push_back(PageSpec{{invoice, tag}});
        // The reader returns whole lines, each ended by a newline, and not words with trailing
        // spaces as the document does.
        expected.push_back(invoice + "\n" + tag + "\n");
    }
    std::shared_ptr<Document> document = make(pages);
    ASSERT_TRUE(document);
    // Sized in full before the threads start. Each thread writes only to its own row, so the
    // results need no lock.
    std::vector<std::vector<std::string>> read(4, std::vector<std::string>(pages.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < read.size(); ++t) {
        threads.emplace_back([&, t] {
            PageTextReader reader(*document);
            // Each thread goes its own way through the pages.
            for (std::size_t k = 0; k < pages.size(); ++k) {
                // The step is 1 for even threads and 3 for odd ones. Neither shares a factor with
                // 40, so each thread visits all 40 pages exactly once. Thread 1 starts at 7 and
                // goes on to 10, 13 and so on, wrapping from 37 to 0.
                const std::size_t page = (k * (t % 2 == 0 ? 1 : 3) + 7 * t) % pages.size();
                Result<std::string> text = reader.text(static_cast<int>(page));
                // A failure is stored as text that no expected page can equal, so it shows up with
                // its message in the comparison after the join.
                read[t][page] = text ? *text : "error: " + text.error().message;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t t = 0; t < read.size(); ++t) {
        EXPECT_EQ(read[t], expected) << t;
    }
    EXPECT_EQ(document->wordExtractions(), 0u);

    PageTextReader reader(*document);
    // Index 40 is the first past the end. Unlike Document::words, the reader reports an error
    // here, and its message counts pages from 1, hence "page 41".
    Result<std::string> past = reader.text(40);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().code, Errc::PageUnreadable);
    EXPECT_NE(past.error().message.find("page 41 of " + document->path().string()),
              std::string::npos)
        << past.error().message;
}

// Large files are read by poppler from disk instead of from memory; both
// ways give the same words, sequentially and in parallel.
TEST_F(DocumentTest, FilesReadFromDiskGiveTheSameWordsAsFromMemory) {
    std::vector<PageSpec> pages;
    for (int page = 0; page < 60; ++page) {
        pages.push_back(PageSpec{{"Page " + std::to_string(page) + " xroute:",
                                  "p" + std::to_string(page) + "@example.org"}});
    }
    writePdf(m_dir / "pages.pdf", pages);
    Result<std::shared_ptr<TextSource>> memory = TextSource::load(m_dir / "pages.pdf");
    // The 0 has even this small file read from disk. The parallel case gets a source of its own,
    // so its words cannot come from pages the sequential one has kept.
    Result<std::shared_ptr<TextSource>> disk = TextSource::load(m_dir / "pages.pdf", 0);
    Result<std::shared_ptr<TextSource>> diskParallel = TextSource::load(m_dir / "pages.pdf", 0);
    ASSERT_TRUE(memory && disk && diskParallel);
    std::vector<int> all;
    for (int page = 0; page < 60; ++page) {
        all.push_back(page);
    }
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

// Pages are read from their objects, with the frame kept when the file was
// opened, rather than through poppler's catalog (which would keep every page
// up to the last one read); both ways give the same words. A page the frame
// cannot stand for goes through the catalog: one with annotations, and one
// whose /Parent is not the node that lists it (its resources differ).
TEST_F(DocumentTest, PagesReadFromTheirObjectsGiveTheWordsOfTheCatalogsPages) {
    // Draws the given text and, 20 units below it, a second line. The address is therefore word 1
    // of its page, after "xroute: ".
    auto show = [](const std::string& text) {
        return "BT /F1 12 Tf 72 600 Td (" + text + ") Tj 0 -20 Td (Ordinary words) Tj ET";
    };
    // Root: Helvetica and the media box. Node 3: rotated and cropped, and in
    // the second file with Courier, which page 6 then misses by object: its
    // /Parent names the root instead of node 3. Page 4 has resources of its
    // own.
    auto tree = [&](const std::string& node) {
        // Objects are numbered by their place in this list, starting at 1, and the references such
        // as "5 0 R" depend on it: inserting an entry shifts all the later ones. Pages follow the
        // /Kids order, so page 0 is object 5, page 1 is object 6 and page 2 is object 4.
        return tessaro::testing::rawPdf({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 /MediaBox [0 0 612 792] "
            "/Resources << /Font << /F1 7 0 R >> >> >>",
            "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 /Rotate 90 "
            "/CropBox [40 40 560 740] " +
                node + ">>",
            "<< /Type /Page /Parent 2 0 R /Contents 9 0 R "
            "/Resources << /Font << /F1 8 0 R >> >> >>",
            "<< /Type /Page /Parent 3 0 R /Contents 10 0 R >>",
            "<< /Type /Page /Parent 2 0 R /Contents 11 0 R >>",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
            test::rawStream(show("xroute: own@example.org")),
            test::rawStream(show("xroute: turned@example.org")),
            test::rawStream(show("xroute: listed@example.org")),
        });
    };
    std::ofstream(m_dir / "tree.pdf", std::ios::binary) << tree("");
    std::ofstream(m_dir / "courier.pdf", std::ios::binary)
        << tree("/Resources << /Font << /F1 8 0 R >> >> ");
    std::vector<PageSpec> pages;
    for (int page = 0; page < 12; ++page) {
        pages.push_back(PageSpec{{"xroute: p" + std::to_string(page) + "@example.org",
                                  "Amount " + std::to_string(page * 7)}});
    }
    writePdf(m_dir / "plain.pdf", pages);
    PdfOptions links;
    links.linkOnEachPage = true;
    writePdf(m_dir / "links.pdf", pages, links);
    const std::filesystem::path data(TESSARO_TEST_DATA_DIR);
    struct Case {
        std::filesystem::path path;
        std::size_t throughCatalog;  // pages that cannot be read from their objects
    };
    // In tree.pdf, node 3 has no fonts of its own, so object 6 finds Helvetica at the root either
    // way and no page needs the catalog. In courier.pdf that one page does. In links.pdf all 12
    // pages carry a link annotation, so all 12 do.
    for (const Case& file :
         {Case{m_dir / "tree.pdf", 0}, Case{m_dir / "courier.pdf", 1}, Case{m_dir / "plain.pdf", 0},
          Case{m_dir / "links.pdf", 12}, Case{data / "cairo-statements.pdf", 0},
          Case{data / "ghostscript-invoices.pdf", 0}, Case{data / "groff-statements.pdf", 0}}) {
        Result<std::shared_ptr<TextSource>> byObject = TextSource::load(file.path);
        Result<std::shared_ptr<TextSource>> catalog = TextSource::load(file.path);
        ASSERT_TRUE(byObject && catalog) << file.path;
        // Has to come before the first words call, since it decides the way the pages are read;
        // the other source keeps the default way.
        catalog.value()->displayThroughCatalog();
        for (int page = 0; page < catalog.value()->pageCount(); ++page) {
            EXPECT_EQ(byObject.value()->words(page), catalog.value()->words(page))
                << file.path << " page " << page;
            EXPECT_EQ(byObject.value()->problem(page), "") << file.path << " page " << page;
        }
        // The count grows as pages are read, so it means something only after the loop has asked
        // for all of them.
        EXPECT_EQ(byObject.value()->catalogDisplays(), file.throughCatalog) << file.path;
    }
    Result<std::shared_ptr<TextSource>> turned = TextSource::load(m_dir / "tree.pdf");
    ASSERT_TRUE(turned);
    ASSERT_EQ(turned.value()->pageCount(), 3);
    // Confirms the page order of the tree: node 3's pages come first, and the page listed directly
    // under the root comes last.
    EXPECT_EQ(turned.value()->words(0).word(1), "turned@example.org ");
    EXPECT_EQ(turned.value()->words(2).word(1), "own@example.org ");
}

TEST_F(DocumentTest, AnOutputHoldsTheCoverAndTheCopiedPagesInOrder) {
    std::shared_ptr<Document> source = make(
        onePerPage({"xroute: a@example.org", "xroute: b@example.org", "xroute: c@example.org"}));
    writeCover(m_dir / "header.pdf", 2);
    std::shared_ptr<Document> cover = test::openOrFail(m_dir / "header.pdf");
    Result<Output> output = Output::fromCover(*cover);
    ASSERT_TRUE(output) << output.error().message;
    // The arguments are the first page, counted from 0, and the number of pages: 1 and 2 copy the
    // pages of b and c and leave out a.
    ASSERT_TRUE(output->appendPages(*source, 1, 2));
    // Two cover pages and two copied ones make four; dropping the first leaves "Cover page 2", b
    // and c.
    ASSERT_TRUE(output->removeFirstPage());
    ASSERT_EQ(output->pageCount(), 3);
    ASSERT_TRUE(output->save(m_dir / "out.pdf"));
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf"),
              (std::vector<std::string>{"Cover page 2 ", "xroute: b@example.org ",
                                        "xroute: c@example.org "}));
    // The cover document is not changed by its outputs.
    EXPECT_EQ(cover->pageCount(), 2);
    EXPECT_EQ(test::savedPageTexts(m_dir / "header.pdf").size(), 2u);
}

// Each refusal has to carry the right error code, name the file and give a cause a user can act
// on.
TEST_F(DocumentTest, OpenRefusesWhatIsNotAReadablePdfAndSaysWhy) {
    writeCover(m_dir / "good.pdf", 2);
    std::string good = testing::readFile(m_dir / "good.pdf");
    testing::writeFile(m_dir / "empty.pdf", "");
    testing::writeFile(m_dir / "letter.pdf", "Dear Anna,\nthis is plain text.\n");
    // Keeps the header but loses the second half of the file, including its end. ruined.pdf below
    // has both a header and an end marker with nothing usable between them, so the two must be
    // told apart as Truncated and Damaged.
    testing::writeFile(m_dir / "truncated.pdf", good.substr(0, good.size() / 2));
    testing::writeFile(m_dir / "ruined.pdf", "%PDF-1.4\n" + std::string(3000, 'x') + "\n%%EOF\n");
    std::filesystem::create_directory(m_dir / "folder.pdf");
    {
        QPDF pdf;
        pdf.processFile((m_dir / "good.pdf").c_str());
        std::string out = (m_dir / "locked.pdf").string();
        QPDFWriter writer(pdf, out.c_str());
        // The first argument is the user password, needed to open the file at all, and the second
        // is the owner password.
        writer.setR6EncryptionParameters("secret", "owner", true, true, true, true, true, true,
                                         qpdf_r3p_full, true);
        writer.write();
    }
    struct Case {
        const char* file;
        Errc code;
        const char* cause;
    };
    for (const Case& c : std::vector<Case>{{"missing.pdf", Errc::NotFound, "No such file"},
                                           {"folder.pdf", Errc::NotPdf, "not a file"},
                                           {"empty.pdf", Errc::NotPdf, "empty"},
                                           {"letter.pdf", Errc::NotPdf, "not a PDF"},
                                           {"truncated.pdf", Errc::Truncated, "truncated"},
                                           {"ruined.pdf", Errc::Damaged, "damaged"},
                                           {"locked.pdf", Errc::Encrypted, "password"}}) {
        std::filesystem::path path = m_dir / c.file;
        Result<std::shared_ptr<Document>> document = Document::open(path);
        ASSERT_FALSE(document) << c.file;
        EXPECT_EQ(document.error().code, c.code) << document.error().message;
        // Searching backwards from position 0 can match only at the very start, so this checks
        // that the message begins with the path.
        EXPECT_EQ(document.error().message.rfind("Cannot open " + path.string() + ": ", 0), 0u)
            << document.error().message;
        EXPECT_NE(document.error().message.find(c.cause), std::string::npos)
            << document.error().message;
    }
}

// An owner password restricts what may be done with a file but is not needed to read it, so such a
// file opens without asking for one.
TEST_F(DocumentTest, OpensAFileEncryptedWithAnOwnerPasswordOnly) {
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
    std::shared_ptr<Document> document = test::openOrFail(m_dir / "restricted.pdf");
    EXPECT_EQ(test::pageText(*document, 0), "xroute: anna@example.org ");
    // Its pages copy into a plain cover and read back there.
    writeCover(m_dir / "header.pdf", 1);
    // The cover document is a temporary whose pointer ends with this statement, so the output must
    // work without the caller holding on to the cover.
    Result<Output> output = Output::fromCover(*test::openOrFail(m_dir / "header.pdf"));
    ASSERT_TRUE(output);
    ASSERT_TRUE(output->appendPages(*document, 0, 1));
    ASSERT_TRUE(output->save(m_dir / "out.pdf"));
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf"),
              (std::vector<std::string>{"Cover page 1 ", "xroute: anna@example.org "}));
}

}  // namespace
}  // namespace tessaro::pdf
