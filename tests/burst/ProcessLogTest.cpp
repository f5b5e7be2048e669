/*
 * Checks that ProcessLog::create starts a new log only where the name is free or belongs to a
 * plain file with a single link, and that writeLine keeps each entry on one line. Every test works
 * in temporary folders of its own. The written text is read back while the log object still
 * exists, so a line must have reached the file by the time writeLine returns.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "burst/ProcessLog.h"
#include "support/TempDir.h"

namespace tessaro::burst {
namespace {

using testing::TempDir;

// The first line comes from create itself, before any writeLine, and the older content is gone
// completely. The UTF-8 bytes of the umlaut pass unchanged.
TEST(ProcessLog, WritesCrLfLinesAndReplacesAnEarlierLog) {
    TempDir dir;
    testing::writeFile(dir / "xrouteerrlog.txt", "old run\r\nold line\r\n");
    Result<ProcessLog> log = ProcessLog::create(dir.path());
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE(log->writeLine("*** Email Processed **** ----->J\xc3\xbcrgen@example.de").ok());
    EXPECT_EQ(testing::readFile(dir / "xrouteerrlog.txt"),
              "******Processing Started *****.\r\n"
              "*** Email Processed **** ----->J\xc3\xbcrgen@example.de\r\n");
}

// The folder does not exist and create does not make it. The message must hold both the full path
// and the system's reason.
TEST(ProcessLog, ALogThatCannotBeCreatedIsAnErrorNamingTheFile) {
    TempDir dir;
    Result<ProcessLog> log = ProcessLog::create(dir / "missing");
    ASSERT_FALSE(log.ok());
    EXPECT_NE(log.error().message.find((dir / "missing" / "xrouteerrlog.txt").string()),
              std::string::npos);
    EXPECT_NE(log.error().message.find("No such file or directory"), std::string::npos);
}

// Each refusal must name what stands in the way and leave the other file's bytes alone, so the
// target is read again afterwards.
TEST(ProcessLog, ASymbolicLinkOrAFifoInItsPlaceIsRefusedAndLeftAlone) {
    TempDir dir;
    testing::writeFile(dir / "target.txt", "keep me");
    std::filesystem::create_symlink(dir / "target.txt", dir / "xrouteerrlog.txt");
    Result<ProcessLog> linked = ProcessLog::create(dir.path());
    ASSERT_FALSE(linked.ok());
    EXPECT_NE(linked.error().message.find("symbolic link"), std::string::npos);
    EXPECT_NE(linked.error().message.find((dir / "xrouteerrlog.txt").string()), std::string::npos);
    EXPECT_EQ(testing::readFile(dir / "target.txt"), "keep me");

    // A dangling link would otherwise create the file it names.
    TempDir other;
    std::filesystem::create_symlink(other / "made.txt", other / "xrouteerrlog.txt");
    EXPECT_FALSE(ProcessLog::create(other.path()).ok());
    EXPECT_FALSE(std::filesystem::exists(other / "made.txt"));

    TempDir fifo;
    // Opening a FIFO for writing normally waits for a reader, so create has to recognise it
    // without getting stuck.
    ASSERT_EQ(::mkfifo((fifo / "xrouteerrlog.txt").c_str(), 0600), 0);
    Result<ProcessLog> piped = ProcessLog::create(fifo.path());
    ASSERT_FALSE(piped.ok());
    EXPECT_NE(piped.error().message.find("not a regular file"), std::string::npos);

    // A hard link is a second name of another file: never written through.
    TempDir hard;
    testing::writeFile(hard / "other.txt", "keep me too");
    std::filesystem::create_hard_link(hard / "other.txt", hard / "xrouteerrlog.txt");
    Result<ProcessLog> hardLinked = ProcessLog::create(hard.path());
    ASSERT_FALSE(hardLinked.ok());
    EXPECT_NE(hardLinked.error().message.find("2 links"), std::string::npos);
    EXPECT_EQ(testing::readFile(hard / "other.txt"), "keep me too");
}

// Each character gives one mark, not each byte: the two bytes of U+009B become one "?", while CR
// and LF become two. The literal is split after \x9b because the "1" that follows would otherwise
// be read as part of the hex escape.
TEST(ProcessLog, ControlCharactersFromPageTextAreWrittenAsQuestionMarks) {
    TempDir dir;
    Result<ProcessLog> log = ProcessLog::create(dir.path());
    ASSERT_TRUE(log.ok());
    // ESC [ 2 J (clear screen), the C1 CSI as UTF-8 (U+009B), a line break
    // that would forge a second entry; the umlaut stays.
    ASSERT_TRUE(log->writeLine("*** Email Processed **** ----->a\x1b[2Jb\xc2\x9b"
                               "1mc\r\nfake\xc3\xbc\xe2\x80\xae"
                               "gro")
                    .ok());
    // The bidi control (U+202E) is written escaped, and only escaped.
    EXPECT_EQ(testing::readFile(dir / "xrouteerrlog.txt"),
              "******Processing Started *****.\r\n"
              "*** Email Processed **** ----->a?[2Jb?1mc??fake\xc3\xbc<U+202E>gro\r\n");
}

TEST(ProcessLog, FormatsTheLocalTimeWithSecondsAndDate) {
    // tm counts years from 1900 and months from 0, so 2 is March. The -1 leaves it to mktime to
    // find out whether summer time applies.
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 4;
    when.tm_hour = 5;
    when.tm_min = 6;
    when.tm_sec = 7;
    when.tm_isdst = -1;
    // mktime reads the fields as local time and the formatter writes local time, so the result
    // does not depend on the machine's zone.
    const auto time = std::chrono::system_clock::from_time_t(std::mktime(&when));
    const std::string text = formatLocalTime(time);
    // Only minutes with seconds and the day are looked for; how the hour is written and how the
    // date is ordered stay open.
    EXPECT_NE(text.find("06:07"), std::string::npos) << text;
    EXPECT_NE(text.find("04"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessaro::burst
