#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "burst/Run.h"

namespace tessaro::burst {

// How far a run is, as its front ends show it: "page 1523 of 2000" while the
// document's pages are read or scanned, "22 of 500" once the values are
// processed.
std::string progressCount(const RunProgress& progress);

// The time the rest of a phase is likely to take, at the pace of its done
// part; nothing before the first item is done and some time has passed, or
// once all are.
std::optional<std::chrono::seconds> remainingEstimate(std::chrono::steady_clock::duration elapsed,
                                                      int done, int total);

// A duration as "m:ss", or "h:mm:ss" from an hour on.
std::string formatDuration(std::chrono::seconds duration);

// Follows one run's progress against the clock: the time since the run
// started and the estimate of the rest of the current phase.
class ProgressClock {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressClock(Clock::time_point start = Clock::now());
    void update(const RunProgress& progress, Clock::time_point now = Clock::now());
    const RunProgress& last() const { return m_last; }
    bool started() const { return m_seen; }
    std::chrono::seconds elapsed(Clock::time_point now = Clock::now()) const;
    // The rest of the phase at its pace so far, plus what is left of a wait
    // the run is in.
    std::optional<std::chrono::seconds> remaining(Clock::time_point now = Clock::now()) const;
    // "1:05 elapsed, about 3:10 left", the estimate left out while there is none.
    std::string timeText(Clock::time_point now = Clock::now()) const;
    // The run has ended: no time is left, and the elapsed time stays.
    void finish(Clock::time_point now = Clock::now());

  private:
    Clock::time_point m_start;
    Clock::time_point m_phaseStart;
    std::optional<Clock::time_point> m_waitEnd;  // the end of the wait the run is in
    RunProgress m_last;
    bool m_seen = false;
    std::optional<Clock::time_point> m_end;
};

}  // namespace tessaro::burst
