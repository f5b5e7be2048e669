/*
 * Turns progress reports into counts and time texts. ProgressClock keeps the latest report and the
 * start of its phase, and estimates the rest from the pace of that phase alone. It reads no clock:
 * callers pass the time to each call, and it must come from the same steady clock throughout.
 */
#include "burst/Progress.h"

#include <cmath>
#include <cstdio>

namespace tessaro::burst {

std::string progressCount(const RunProgress& progress) {
    std::string count = std::to_string(progress.done) + " of " + std::to_string(progress.total);
    return progress.phase == RunProgress::Phase::Values ? count : "page " + count;
}

std::optional<std::chrono::seconds> remainingEstimate(std::chrono::steady_clock::duration elapsed,
                                                      int done, int total) {
    // No time measured yet gives no pace to go by.
    if (done <= 0 || done >= total || elapsed.count() <= 0) {
        return std::nullopt;
    }
    // Mean pace so far: 3 of 10 done in 10 s is 3.33 s each, so the 7 left need 23.3 s, returned
    // as 24.
    const double perItem = std::chrono::duration<double>(elapsed).count() / done;
    const double rest = perItem * (total - done);
    // Rounded up, so a phase with work left never reads "0:00 left".
    return std::chrono::seconds(static_cast<long long>(std::ceil(rest)));
}

std::string formatDuration(std::chrono::seconds duration) {
    long long total = duration.count() < 0 ? 0 : duration.count();
    const long long hours = total / 3600;
    // 3725 s reads "1:02:05" and 65 s reads "1:05"; a negative duration reads "0:00".
    const long long minutes = (total / 60) % 60;
    const long long seconds = total % 60;
    char text[32];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, seconds);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", minutes, seconds);
    }
    return text;
}

ProgressClock::ProgressClock(Clock::time_point start) : m_start(start), m_phaseStart(start) {}

void ProgressClock::update(const RunProgress& progress, Clock::time_point now) {
    // A new phase, or the same one begun again, is timed from here.
    if (!m_seen || progress.phase != m_last.phase || progress.done < m_last.done ||
        progress.total != m_last.total) {
        m_phaseStart = now;
    }
    m_last = progress;
    m_seen = true;
    // A wait holds only for the report that brought it; the next one replaces or clears it.
    m_waitEnd.reset();
    if (progress.wait.count() > 0) {
        m_waitEnd = now + progress.wait;
    }
}

// Covers the whole run, not the phase, and stands still once finish has set the end.
std::chrono::seconds ProgressClock::elapsed(Clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::seconds>(m_end.value_or(now) - m_start);
}

void ProgressClock::finish(Clock::time_point now) {
    // The first end stands if finish is called again.
    if (!m_end) {
        m_end = now;
    }
    m_waitEnd.reset();
}

std::optional<std::chrono::seconds> ProgressClock::remaining(Clock::time_point now) const {
    if (!m_seen || m_end) {
        return std::nullopt;
    }
    std::optional<std::chrono::seconds> rest =
        remainingEstimate(now - m_phaseStart, m_last.done, m_last.total);
    // The unexpired wait is added to the estimate: 24 s of work and 5 s of wait give 29. With no
    // pace yet, the wait alone is the answer.
    if (m_waitEnd && *m_waitEnd > now) {
        const auto wait = std::chrono::ceil<std::chrono::seconds>(*m_waitEnd - now);
        rest = rest.value_or(std::chrono::seconds(0)) + wait;
    }
    return rest;
}

std::string ProgressClock::timeText(Clock::time_point now) const {
    std::string text = formatDuration(elapsed(now)) + " elapsed";
    if (std::optional<std::chrono::seconds> rest = remaining(now)) {
        text += ", about " + formatDuration(*rest) + " left";
    }
    return text;
}

}  // namespace tessaro::burst
