#include "mail/SmtpPacer.h"

#include <algorithm>
#include <cmath>

namespace tessaro::mail {

namespace {

constexpr std::chrono::milliseconds kUnderWayPoll{100};

}  // namespace

SmtpPacer::SmtpPacer(double ratePerMinute) {
    if (ratePerMinute > 0) {
        m_spacing =
            std::chrono::milliseconds(static_cast<long long>(std::ceil(60000.0 / ratePerMinute)));
        m_perWindow = static_cast<size_t>(std::max(1.0, std::floor(ratePerMinute)));
    }
}

std::chrono::milliseconds SmtpPacer::startOrWait(TimePoint now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::optional<TimePoint> due = m_heldUntil;
    auto later = [&due](TimePoint at) { due = due ? std::max(*due, at) : at; };
    if (m_spacing.count() > 0) {
        if (m_lastStart) {
            later(*m_lastStart + m_spacing);
        }
        // The window is full when the sends that ended within it and those
        // under way reach the rate; it frees a place when the oldest of the
        // ends that fill it is a minute old.
        // When the sends under way alone fill it, no place frees before one
        // of them ends: ask again shortly.
        const size_t counted = m_recentEnds.size() + m_underWay;
        if (counted >= m_perWindow) {
            if (m_recentEnds.size() > counted - m_perWindow) {
                later(m_recentEnds[counted - m_perWindow] + std::chrono::minutes(1));
            } else {
                later(now + kUnderWayPoll);
            }
        }
    }
    if (due && *due > now) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*due - now);
        if (wait.count() > 0) {
            return wait;
        }
    }
    if (m_spacing.count() > 0) {
        m_lastStart = now;
        ++m_underWay;
    }
    return std::chrono::milliseconds(0);
}

void SmtpPacer::ended(TimePoint now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_spacing.count() <= 0) {
        return;
    }
    if (m_underWay > 0) {
        --m_underWay;
    }
    m_recentEnds.push_back(now);
    while (m_recentEnds.size() > m_perWindow) {
        m_recentEnds.pop_front();
    }
}

void SmtpPacer::holdUntil(TimePoint until) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heldUntil = m_heldUntil ? std::max(*m_heldUntil, until) : until;
}

}  // namespace tessaro::mail
