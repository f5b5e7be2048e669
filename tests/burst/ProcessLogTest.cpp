#include <gtest/gtest.h>

#include <ctime>

#include "burst/ProcessLog.h"
#include "support/TempDir.h"

namespace tessaro::burst {
namespace {

using testing::TempDir;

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

TEST(ProcessLog, ALogThatCannotBeCreatedIsAnErrorNamingTheFile) {
    TempDir dir;
    Result<ProcessLog> log = ProcessLog::create(dir / "missing");
    ASSERT_FALSE(log.ok());
    EXPECT_NE(log.error().message.find((dir / "missing" / "xrouteerrlog.txt").string()),
              std::string::npos);
    EXPECT_NE(log.error().message.find("No such file or directory"), std::string::npos);
}

TEST(ProcessLog, FormatsTheLocalTimeWithSecondsAndDate) {
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 4;
    when.tm_hour = 5;
    when.tm_min = 6;
    when.tm_sec = 7;
    when.tm_isdst = -1;
    const auto time = std::chrono::system_clock::from_time_t(std::mktime(&when));
    const std::string text = formatLocalTime(time);
    EXPECT_NE(text.find("06:07"), std::string::npos) << text;
    EXPECT_NE(text.find("04"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessaro::burst
