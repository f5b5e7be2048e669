/*
 * Checks that a flusher takes requests from many threads, numbers them with tickets and reports
 * failures to whoever waits. A request only queues a file or folder; its result shows in wait or
 * waitAll, and one failure makes the waits after it fail too.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "burst/Flusher.h"
#include "support/TempDir.h"

using namespace tessaro;
using namespace tessaro::testing;

namespace {

TEST(FlusherTest, WaitsForEveryRequestFromEveryThread) {
    TempDir dir;
    burst::Flusher flusher;
    EXPECT_TRUE(flusher.waitAll().ok()) << "nothing asked, nothing to wait for";
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t) {
        askers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const auto file = dir / ("f" + std::to_string(t) + "-" + std::to_string(i));
                writeFile(file, "content");
                flusher.file(file, "file");
                flusher.folder(dir.path());
            }
        });
    }
    for (std::thread& asker : askers) {
        asker.join();
    }
    // 4 threads × 20 rounds × 2 requests give 160 tickets, so repeated requests for the same
    // folder each get their own number.
    EXPECT_EQ(flusher.latest(), 160u);
    EXPECT_TRUE(flusher.waitAll().ok());
    EXPECT_TRUE(flusher.wait(1).ok());
}

TEST(FlusherTest, AFileThatCannotBeFlushedFailsEveryLaterWait) {
    TempDir dir;
    burst::Flusher flusher;
    // A write-ahead log that a checkpoint removed is no failure.
    flusher.file(dir / "ledger.sqlite-wal", "delivery ledger", true);
    ASSERT_TRUE(flusher.waitAll().ok());

    const burst::Flusher::Ticket missing = flusher.file(dir / "gone.pdf", "kept file");
    // The request itself returns just a ticket; the missing file becomes an error here, with the
    // label and path given to file().
    auto failed = flusher.wait(missing);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find("kept file " + (dir / "gone.pdf").string()),
              std::string::npos)
        << failed.error().message;

    // What is written after a failed flush cannot be counted on either.
    writeFile(dir / "later.pdf", "content");
    flusher.file(dir / "later.pdf", "file");
    EXPECT_FALSE(flusher.waitAll().ok());
}

}  // namespace
