#include <algorithm>
#include <chrono>
#include <string>

#include "mail/SmtpSessionState.h"

// The session's waits: its pace to [SMTP] Rate, and every wait (a retry's,
// a rate limit's) told to the watch and cut short by its stop.
namespace tessaro::mail {

namespace {

constexpr std::chrono::milliseconds kStopSlice{100};

}  // namespace

bool SmtpSession::State::pause(std::chrono::milliseconds wait, const std::string& why) {
    // A send that need not wait goes, whatever was asked meanwhile: the run
    // stops between its recipients; only a wait is cut short.
    if (wait.count() <= 0) {
        return true;
    }
    if (watch.stopRequested && watch.stopRequested()) {
        return false;
    }
    if (watch.waiting && !why.empty()) {
        watch.waiting(wait, why);
    }
    bool stopped = false;
    if (!watch.stopRequested) {
        clock.sleep(wait);
    } else {
        for (auto left = wait; left.count() > 0; left -= kStopSlice) {
            if (watch.stopRequested()) {
                stopped = true;
                break;
            }
            clock.sleep(std::min(left, kStopSlice));
        }
        stopped = stopped || watch.stopRequested();
    }
    if (watch.waiting && !why.empty()) {
        watch.waiting(std::chrono::milliseconds(0), "");
    }
    return !stopped;
}

bool SmtpSession::State::waitForPace() {
    if (spacing.count() <= 0) {
        return true;
    }
    std::optional<std::chrono::steady_clock::time_point> due;
    if (lastStart) {
        due = *lastStart + spacing;
    }
    if (perWindow > 0 && recentEnds.size() >= perWindow) {
        const auto windowFree = recentEnds.front() + std::chrono::minutes(1);
        due = due ? std::max(*due, windowFree) : windowFree;
    }
    if (due) {
        const auto now = clock.now();
        if (*due > now &&
            !pause(std::chrono::duration_cast<std::chrono::milliseconds>(*due - now), "")) {
            return false;
        }
    }
    lastStart = clock.now();
    return true;
}

void SmtpSession::State::tryEnded() {
    if (perWindow == 0) {
        return;
    }
    recentEnds.push_back(clock.now());
    while (recentEnds.size() > perWindow) {
        recentEnds.pop_front();
    }
}

}  // namespace tessaro::mail
