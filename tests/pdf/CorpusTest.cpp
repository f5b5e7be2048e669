#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "Helpers.h"
#include "pdf/Document.h"
#include "pdf/Output.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::pdf {
namespace {

std::vector<std::filesystem::path> damagedFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(TESSARO_CORPUS_DIR) / "damaged")) {
        if (entry.is_regular_file() && entry.path().filename() != "README.md") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Every damaged file either opens, gives all its words and bursts into a cover
// like a good file, or is refused with a reason; none may crash or hang.
TEST(DamagedCorpus, EveryFileOpensAndReadsOrIsRefusedWithAReason) {
    std::vector<std::filesystem::path> files = damagedFiles();
    ASSERT_GE(files.size(), 90u);
    testing::TempDir dir;
    testing::writeCover(dir / "header.pdf", 1);
    int opened = 0;
    for (const std::filesystem::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        auto start = std::chrono::steady_clock::now();
        Result<std::shared_ptr<Document>> document = Document::open(file);
        std::string outcome = document ? "opened" : document.error().message;
        if (document) {
            ++opened;
            std::vector<std::vector<std::string>> sequential = test::allWords(*document.value());
            EXPECT_EQ(static_cast<int>(sequential.size()), document.value()->pageCount());
            std::shared_ptr<Document> again = test::openOrFail(file);
            ASSERT_TRUE(again);
            Result<void> read = again->readAllWords(4);
            EXPECT_EQ(test::allWords(*again), sequential);
            if (!read) {
                EXPECT_TRUE(read.error().code == Errc::PageUnreadable ||
                            read.error().code == Errc::OutOfMemory)
                    << read.error().message;
            }
            Result<Output> cover = Output::fromCover(*test::openOrFail(dir / "header.pdf"));
            ASSERT_TRUE(cover);
            if (const int pages = document.value()->pageCount(); pages > 0) {
                Result<void> done = cover->appendPages(*document.value(), 0, pages);
                if (done) {
                    done = cover->save(dir / "out.pdf");
                }
                outcome += done ? ", burst" : ", " + done.error().message;
            }
        } else {
            EXPECT_NE(document.error().message.find(file.string()), std::string::npos);
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        std::cout << file.filename().string() << ": " << outcome << " (" << ms << " ms)\n";
    }
    std::cout << opened << " of " << files.size() << " opened\n";
}

// A file whose cross-reference table poppler must rebuild once its tree is
// walked (an object the table lacks): the rebuilt table is the one its pages
// are read from, so they read without a problem, however the walks of the
// tree and of the pages are arranged.
TEST(DamagedCorpus, PagesReadFromTheTableRebuiltForTheirTree) {
    const std::filesystem::path file =
        std::filesystem::path(TESSARO_CORPUS_DIR) / "damaged" / "bad34.pdf";
    std::shared_ptr<Document> document = test::openOrFail(file);
    ASSERT_TRUE(document);
    ASSERT_GE(document->pageCount(), 1);
    Result<void> read = document->readAllWords(2);
    EXPECT_TRUE(read) << read.error().message;
    for (int page = 0; page < document->pageCount(); ++page) {
        EXPECT_EQ(document->pageProblem(page), "") << "page " << page + 1;
    }
}

}  // namespace
}  // namespace tessaro::pdf
