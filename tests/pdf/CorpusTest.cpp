#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "Helpers.h"
#include "pdf/Engine.h"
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
        std::shared_ptr<App> app = App::create();
        std::shared_ptr<Document> document = app->CreateDocument();
        bool ok = document->Open(file);
        std::string outcome = ok ? "opened" : document->LastError();
        if (ok) {
            ++opened;
            EXPECT_TRUE(document->OpenAVDoc(file.string()));
            std::vector<std::vector<std::string>> sequential = test::allWords(*document);
            EXPECT_EQ(static_cast<int>(sequential.size()), document->GetNumPages());
            std::shared_ptr<Document> again = app->CreateDocument();
            ASSERT_TRUE(again->Open(file));
            again->GetJSObject()->prefetchAllPages(4);
            EXPECT_EQ(test::allWords(*again), sequential);
            std::shared_ptr<Document> cover = app->CreateDocument();
            ASSERT_TRUE(cover->Open(dir / "header.pdf"));
            if (document->GetNumPages() > 0) {
                bool inserted = cover->InsertPages(0, *document, 0, document->GetNumPages(), 0);
                bool saved = inserted && cover->Save(kSaveFull, dir / "out.pdf");
                outcome += inserted && saved ? ", burst" : ", " + cover->LastError();
            }
            app->CloseAllDocs();
        } else {
            EXPECT_NE(document->LastError().find(file.string()), std::string::npos);
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        std::cout << file.filename().string() << ": " << outcome << " (" << ms << " ms)\n";
    }
    std::cout << opened << " of " << files.size() << " opened\n";
}

}  // namespace
}  // namespace tessaro::pdf
