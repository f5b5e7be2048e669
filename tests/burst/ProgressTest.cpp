/*
 * Checks the texts for counts, durations and time left, first from the plain functions and then
 * from a ProgressClock that is handed its time points, so no test has to wait.
 */
#include <gtest/gtest.h>

#include "burst/Progress.h"

namespace tessaro::burst {
namespace {

TEST(ProgressText, CountsDurationsAndEstimates) {
    using namespace std::chrono_literals;
    EXPECT_EQ(progressCount({RunProgress::Phase::Scan, 1523, 2000}), "page 1523 of 2000");
    EXPECT_EQ(progressCount({RunProgress::Phase::Values, 22, 500}), "22 of 500");
    EXPECT_EQ(progressCount({RunProgress::Phase::Read, 7, 300000}), "page 7 of 300000");
    struct Case {
        std::chrono::seconds duration;
        const char* text;
    };
    for (const Case& c :
         {Case{0s, "0:00"}, Case{65s, "1:05"}, Case{3599s, "59:59"}, Case{3723s, "1:02:03"}}) {
        EXPECT_EQ(formatDuration(c.duration), c.text);
    }
    EXPECT_EQ(remainingEstimate(10s, 0, 5), std::nullopt);  // nothing done yet
    EXPECT_EQ(remainingEstimate(10s, 5, 5), std::nullopt);  // all done
    // Two items took 10 seconds, 5 each, so the three that remain need 15.
    EXPECT_EQ(remainingEstimate(10s, 2, 5), std::chrono::seconds(15));
    // Work left never reads as none.
    EXPECT_EQ(remainingEstimate(1ms, 499, 500), std::chrono::seconds(1));
}

TEST(ProgressClock, TimesEachPhaseFromItsOwnStart) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::time_point{};
    ProgressClock clock(start);
    // Before the first update there is no pace, so only the elapsed time is shown.
    EXPECT_EQ(clock.timeText(start + 5s), "0:05 elapsed");
    clock.update({RunProgress::Phase::Scan, 0, 100}, start);
    clock.update({RunProgress::Phase::Scan, 50, 100}, start + 50s);
    EXPECT_EQ(clock.timeText(start + 50s), "0:50 elapsed, about 0:50 left");
    // The values' pace is not the scan's: their estimate starts afresh.
    clock.update({RunProgress::Phase::Values, 0, 10}, start + 100s);
    clock.update({RunProgress::Phase::Values, 1, 10}, start + 160s);
    // The values began at 100 s and one took 60 s, so nine more need 540 s, or 9:00. Elapsed time
    // still counts from the clock's start: 160 s is 2:40.
    EXPECT_EQ(clock.timeText(start + 160s), "2:40 elapsed, about 9:00 left");
}

}  // namespace
}  // namespace tessaro::burst
