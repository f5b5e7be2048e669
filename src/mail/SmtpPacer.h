#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

// The pace of the sends to one server, shared by the sessions that send to it
// side by side, so together they keep [SMTP] Rate and a server's "slow down"
// holds all of them.
namespace tessaro::mail {

// A send starts no sooner than 60 s / rate after the previous one started
// (of any session), and no minute holds more than the rate's sends, counted
// from when each ended (when the server counted it) plus those under way.
// After a rate limit every send waits until the hold is over. Thread-safe.
class SmtpPacer {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A rate of 0 or less: no pace, only the holds.
    explicit SmtpPacer(double ratePerMinute = 0);

    // How long a send that would start at `now` must wait first; zero means
    // it may go, and its start is taken (end it with ended()).
    std::chrono::milliseconds startOrWait(TimePoint now);
    // A send taken by startOrWait is over at `now`.
    void ended(TimePoint now);
    // No send starts before `until`.
    void holdUntil(TimePoint until);

  private:
    std::mutex m_mutex;
    std::chrono::milliseconds m_spacing{0};
    size_t m_perWindow = 0;
    std::optional<TimePoint> m_lastStart;
    std::deque<TimePoint> m_recentEnds;  // at most m_perWindow
    size_t m_underWay = 0;
    std::optional<TimePoint> m_heldUntil;
};

}  // namespace tessaro::mail
