#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <csignal>

#include "Helpers.h"
#include "pdf/Engine.h"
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

std::vector<std::string> fileNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<PageSpec> sourcePages(int count) {
    std::vector<PageSpec> pages;
    for (int page = 1; page <= count; ++page) {
        pages.push_back(PageSpec{{"Source page " + std::to_string(page)}});
    }
    return pages;
}

class SaveTest : public ::testing::Test {
  protected:
    std::shared_ptr<Document> cover(int pages = 2, const std::string& version = "1.4") {
        std::filesystem::path path = m_dir / ("header" + std::to_string(++m_files) + ".pdf");
        writePdf(path, coverPages(pages), PdfOptions{version, false, false});
        return test::openOrFail(*m_app, path);
    }
    std::shared_ptr<Document> source(int pages, PdfOptions options = {}) {
        std::filesystem::path path = m_dir / ("source" + std::to_string(++m_files) + ".pdf");
        writePdf(path, sourcePages(pages), options);
        return test::openOrFail(*m_app, path);
    }
    static std::vector<PageSpec> coverPages(int pages) {
        std::vector<PageSpec> specs;
        for (int page = 1; page <= pages; ++page) {
            specs.push_back(PageSpec{{"Cover page " + std::to_string(page)}});
        }
        return specs;
    }

    TempDir m_dir;
    std::shared_ptr<App> m_app = App::create();
    int m_files = 0;
};

TEST_F(SaveTest, InsertedAndDeletedPagesAreSavedInOrder) {
    std::shared_ptr<Document> header = cover(2);
    std::shared_ptr<Document> input = source(5);
    ASSERT_TRUE(header->InsertPages(-1, *input, 4, 1, 0)) << header->LastError();
    ASSERT_TRUE(header->InsertPages(2, *input, 0, 2, 0)) << header->LastError();
    ASSERT_TRUE(header->InsertPages(0, *input, 2, 1, 0)) << header->LastError();
    ASSERT_TRUE(header->DeletePages(2, 3)) << header->LastError();
    EXPECT_EQ(header->GetNumPages(), 4);
    ASSERT_TRUE(header->Save(kSaveFull, m_dir / "out.pdf")) << header->LastError();
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf"),
              (std::vector<std::string>{"Source page 5 ", "Source page 3 ", "Source page 1 ",
                                        "Source page 2 "}));
    // The documents stay usable: the input is unchanged, the cover can go on.
    EXPECT_EQ(input->GetNumPages(), 5);
    ASSERT_TRUE(header->DeletePages(0, 0));
    ASSERT_TRUE(header->Save(kSaveFull, m_dir / "out.pdf")) << header->LastError();
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf").size(), 3u);
}

TEST_F(SaveTest, PagesCanBeInsertedTwiceAndFromTheDocumentItself) {
    std::shared_ptr<Document> header = cover(1);
    std::shared_ptr<Document> input = source(2);
    ASSERT_TRUE(header->InsertPages(0, *input, 1, 1, 0)) << header->LastError();
    ASSERT_TRUE(header->InsertPages(1, *input, 1, 1, 0)) << header->LastError();
    ASSERT_TRUE(header->InsertPages(2, *header, 0, 1, 0)) << header->LastError();
    ASSERT_TRUE(header->Save(kSaveFull, m_dir / "out.pdf")) << header->LastError();
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf"),
              (std::vector<std::string>{"Cover page 1 ", "Source page 2 ", "Source page 2 ",
                                        "Cover page 1 "}));
}

TEST_F(SaveTest, InvalidPageRangesAreRefusedAndChangeNothing) {
    std::shared_ptr<Document> header = cover(2);
    std::shared_ptr<Document> input = source(3);
    std::shared_ptr<Document> closed = m_app->CreateDocument();
    struct Insert {
        int after;
        Document* from;
        int start;
        int count;
    };
    for (const Insert& c : std::vector<Insert>{{-2, input.get(), 0, 1},
                                               {2, input.get(), 0, 1},
                                               {0, input.get(), -1, 1},
                                               {0, input.get(), 2, 2},
                                               {0, input.get(), 3, 1},
                                               {0, input.get(), 0, 0},
                                               {0, input.get(), 1, 2147483647},
                                               {0, closed.get(), 0, 1}}) {
        EXPECT_FALSE(header->InsertPages(c.after, *c.from, c.start, c.count, 0))
            << c.after << " " << c.start << " " << c.count;
        EXPECT_NE(header->LastError().find(header->GetPath().string()), std::string::npos)
            << header->LastError();
        EXPECT_EQ(header->GetNumPages(), 2);
    }
    EXPECT_FALSE(closed->InsertPages(-1, *input, 0, 1, 0));
    for (auto [first, last] : std::vector<std::pair<int, int>>{{-1, 0}, {1, 0}, {0, 2}, {2, 2}}) {
        EXPECT_FALSE(header->DeletePages(first, last)) << first << " " << last;
        EXPECT_NE(header->LastError().find("has 2 pages"), std::string::npos)
            << header->LastError();
    }
    EXPECT_FALSE(closed->DeletePages(0, 0));
    EXPECT_FALSE(closed->Save(kSaveFull, m_dir / "closed.pdf"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "closed.pdf"));
    ASSERT_TRUE(header->Save(kSaveFull, m_dir / "out.pdf"));
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf"),
              (std::vector<std::string>{"Cover page 1 ", "Cover page 2 "}));
}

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
    std::shared_ptr<Document> header = test::openOrFail(*m_app, m_dir / "bare.pdf");
    std::shared_ptr<Document> input = test::openOrFail(*m_app, m_dir / "source.pdf");
    ASSERT_TRUE(header->InsertPages(0, *input, 0, 1, 0)) << header->LastError();
    ASSERT_TRUE(header->DeletePages(0, 0)) << header->LastError();
    for (int round = 0; round < 2; ++round) {
        const std::filesystem::path out = m_dir / ("out" + std::to_string(round) + ".pdf");
        ASSERT_TRUE(header->Save(kSaveFull, out)) << header->LastError();
        QPDF saved;
        saved.setSuppressWarnings(true);
        saved.processFile(out.c_str());
        EXPECT_FALSE(saved.anyWarnings()) << out;
        EXPECT_TRUE(saved.getTrailer().getKey("/Size").isInteger()) << out;
        EXPECT_EQ(saved.getAllPages().size(), 1u) << out;
        EXPECT_EQ(test::savedPageTexts(out),
                  (std::vector<std::string>{"xroute: anna@example.org "}));
    }
}

TEST_F(SaveTest, SharedResourcesAreCopiedOnceIntoADocument) {
    std::shared_ptr<Document> header = cover(1);
    std::shared_ptr<Document> input = source(60);
    for (int page = 0; page < 60; ++page) {
        ASSERT_TRUE(header->InsertPages(page, *input, page, 1, 0)) << header->LastError();
    }
    ASSERT_TRUE(header->Save(kSaveFull, m_dir / "out.pdf")) << header->LastError();
    // Two font objects of the cover and the two the source pages share.
    EXPECT_EQ(countFonts(m_dir / "out.pdf"), 4);
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf").size(), 61u);
}

std::string headerOf(const std::filesystem::path& path) {
    return readFile(path).substr(0, 8);
}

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
        std::shared_ptr<Document> header = cover(1, c.cover);
        for (const std::string& version : c.sources) {
            std::shared_ptr<Document> input = source(2, PdfOptions{version, false, false});
            ASSERT_TRUE(header->InsertPages(header->GetNumPages() - 1, *input, 0, 1, 0));
        }
        // Deleting the pages again does not lower the version.
        if (!c.sources.empty()) {
            ASSERT_TRUE(header->DeletePages(1, header->GetNumPages() - 1));
        }
        ASSERT_TRUE(header->Save(kSaveFull, m_dir / "out.pdf")) << header->LastError();
        EXPECT_EQ(headerOf(m_dir / "out.pdf"), c.expected) << c.cover;
    }
}

TEST_F(SaveTest, LinkAnnotationsAndStreamDataAreKeptAsTheyAre) {
    PdfOptions links;
    links.linkOnEachPage = true;
    std::shared_ptr<Document> input = source(3, links);
    std::shared_ptr<Document> header = cover(1);
    ASSERT_TRUE(header->InsertPages(0, *input, 0, 3, 0));
    ASSERT_TRUE(header->Save(kSaveFull, m_dir / "out.pdf")) << header->LastError();

    QPDF original;
    original.processFile(input->GetPath().c_str());
    QPDF saved;
    saved.processFile((m_dir / "out.pdf").c_str());
    std::vector<QPDFObjectHandle> pages = saved.getAllPages();
    ASSERT_EQ(pages.size(), 4u);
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
        EXPECT_EQ(after.getDict().getKey("/Filter").unparse(),
                  before.getDict().getKey("/Filter").unparse());
        EXPECT_EQ(after.getRawStreamData()->getSize(), before.getRawStreamData()->getSize());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.getRawStreamData()->getBuffer()),
                              after.getRawStreamData()->getSize()),
                  std::string(reinterpret_cast<const char*>(before.getRawStreamData()->getBuffer()),
                              before.getRawStreamData()->getSize()));
    }
    EXPECT_TRUE(pages[0].getKey("/Annots").isNull());
}

TEST_F(SaveTest, ASaveReplacesTheTargetAndLeavesNoTemporaryFile) {
    std::filesystem::create_directory(m_dir / "work");
    std::shared_ptr<Document> header = cover(1);
    std::shared_ptr<Document> input = source(2);
    testing::writeFile(m_dir / "work" / "anna@example.org.pdf", "an older file");
    ASSERT_TRUE(header->InsertPages(0, *input, 0, 2, 0));
    ASSERT_TRUE(header->Save(kSaveFull, m_dir / "work" / "anna@example.org.pdf"))
        << header->LastError();
    ASSERT_TRUE(header->Save(kSaveFull, m_dir / "work" / "bob.pdf")) << header->LastError();
    const std::string longest = std::string(251, 'x') + ".pdf";
    ASSERT_TRUE(header->Save(kSaveFull, m_dir / "work" / longest)) << header->LastError();
    std::filesystem::remove(m_dir / "work" / longest);
    EXPECT_EQ(fileNames(m_dir / "work"),
              (std::vector<std::string>{"anna@example.org.pdf", "bob.pdf"}));
    EXPECT_EQ(test::savedPageTexts(m_dir / "work" / "anna@example.org.pdf").size(), 3u);
    EXPECT_EQ(readFile(m_dir / "work" / "bob.pdf"),
              readFile(m_dir / "work" / "anna@example.org.pdf"));
    auto perms = std::filesystem::status(m_dir / "work" / "bob.pdf").permissions();
    EXPECT_NE(perms & std::filesystem::perms::owner_read, std::filesystem::perms::none);
    EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
}

TEST_F(SaveTest, AFailedSaveSaysWhyAndLeavesNothingBehind) {
    std::shared_ptr<Document> header = cover(1);
    testing::writeFile(m_dir / "plain.txt", "text");
    std::filesystem::create_directory(m_dir / "taken.pdf");
    struct Case {
        std::filesystem::path target;
        const char* cause;
    };
    for (const Case& c : std::vector<Case>{{m_dir / "missing" / "out.pdf", "No such file"},
                                           {m_dir / "plain.txt" / "out.pdf", "Not a directory"},
                                           {m_dir / "taken.pdf", "Is a directory"}}) {
        std::vector<std::string> before = fileNames(m_dir.path());
        EXPECT_FALSE(header->Save(kSaveFull, c.target)) << c.target;
        EXPECT_NE(header->LastError().find(c.target.string()), std::string::npos)
            << header->LastError();
        EXPECT_NE(header->LastError().find(c.cause), std::string::npos) << header->LastError();
        EXPECT_EQ(fileNames(m_dir.path()), before);
    }
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "taken.pdf"));
}

TEST_F(SaveTest, ASaveIntoAReadOnlyFolderFails) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    std::shared_ptr<Document> header = cover(1);
    std::filesystem::create_directory(m_dir / "locked");
    std::filesystem::permissions(
        m_dir / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_FALSE(header->Save(kSaveFull, m_dir / "locked" / "out.pdf"));
    EXPECT_NE(header->LastError().find("Permission denied"), std::string::npos)
        << header->LastError();
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "locked"));
}

// A full disk, as the file-size limit makes it: the write fails midway.
TEST_F(SaveTest, AWriteThatFailsMidwayLeavesNoFile) {
    std::shared_ptr<Document> header = cover(1);
    std::shared_ptr<Document> input = source(300);
    ASSERT_TRUE(header->InsertPages(0, *input, 0, 300, 0));
    std::filesystem::create_directory(m_dir / "full");
    testing::writeFile(m_dir / "full" / "out.pdf", "the previous file");

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool ok = header->Save(kSaveFull, m_dir / "full" / "out.pdf");
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(ok);
    EXPECT_NE(header->LastError().find("File too large"), std::string::npos) << header->LastError();
    EXPECT_EQ(fileNames(m_dir / "full"), std::vector<std::string>{"out.pdf"});
    EXPECT_EQ(readFile(m_dir / "full" / "out.pdf"), "the previous file");
}

TEST_F(SaveTest, ASaveOntoTheOpenedFileChangesNothing) {
    std::shared_ptr<Document> header = cover(2);
    std::shared_ptr<Document> input = source(2);
    std::filesystem::path path = header->GetPath();
    std::string bytes = readFile(path);
    ASSERT_TRUE(header->InsertPages(0, *input, 0, 2, 0));
    ASSERT_TRUE(header->DeletePages(0, 0));
    EXPECT_TRUE(header->Save(kSaveFull, path)) << header->LastError();
    EXPECT_TRUE(header->Save(4, path.parent_path() / "." / path.filename())) << header->LastError();
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_EQ(fileNames(m_dir.path()).size(), 2u);
}

TEST_F(SaveTest, ASourceCanBeClosedBeforeTheCopySaves) {
    std::shared_ptr<Document> header = cover(1);
    std::shared_ptr<Document> input = source(2);
    ASSERT_TRUE(header->InsertPages(0, *input, 0, 2, 0));
    input->Close();
    EXPECT_EQ(test::pageText(*header, 2), "Source page 2 ");
    ASSERT_TRUE(header->Save(kSaveFull, m_dir / "out.pdf")) << header->LastError();
    EXPECT_EQ(test::savedPageTexts(m_dir / "out.pdf"),
              (std::vector<std::string>{"Cover page 1 ", "Source page 1 ", "Source page 2 "}));
}

}  // namespace
}  // namespace tessaro::pdf
