#include <algorithm>
#include <chrono>
#include <string>

#include "mail/SmtpSessionState.h"

// The session's waits: its pace to [SMTP] Rate (shared with the sessions
// beside it), and every wait (a retry's,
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
    // The pace is shared: another session may take the start this one
    // waited for, so the pacer is asked again after each wait.
    while (true) {
        const std::chrono::milliseconds wait = pacer->startOrWait(clock.now());
        if (wait.count() <= 0) {
            return true;
        }
        if (!pause(wait, "")) {
            return false;
        }
    }
}

void SmtpSession::State::tryEnded() {
    pacer->ended(clock.now());
}

}  // namespace tessaro::mail
