/*
 * Decides what a failed try leads to. For each Outcome, again either returns the Error that ends
 * the message or returns nothing, which tells the caller to try once more; any wait has then
 * already passed in pause. The counters in Tries bound each kind of repetition separately, and a
 * stop during a wait ends the message with stoppedWhileWaiting.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>

#include "mail/MailErrc.h"
#include "mail/SmtpSessionState.h"

// What follows a failed try: the failure to return, or the wait before the
// next try.
namespace tessaro::mail {

Error smtp::stoppedWhileWaiting() {
    return fail(MailErrc::Stopped,
                "The run was stopped while the message waited to be sent again; it was not sent.");
}

namespace {

using smtp::Outcome;
using smtp::stoppedWhileWaiting;
using smtp::Tries;

constexpr std::chrono::milliseconds kMaxBackoff{300000};

// The reply as a wait's reason shows it: its first words, not a page.
std::string shortReply(const std::string& reply) {
    constexpr size_t kLimit = 80;
    return reply.size() <= kLimit ? reply : reply.substr(0, kLimit) + " ...";
}

}  // namespace

// Doubles the wait with each retry, counted from 0, then adds up to a quarter at random so that
// clients do not all return at once. With retryWait at 5 s, retry 3 gives 40 s plus at most 10 s.
// The random part comes after the cap, so the longest wait is 375 s. Limiting the shift to 16
// keeps the factor from overflowing.
std::chrono::milliseconds SmtpSession::State::backoff(int retry) {
    auto wait = policy.retryWait * (1LL << std::min(retry, 16));
    wait = std::min<std::chrono::milliseconds>(wait, kMaxBackoff);
    std::uniform_int_distribution<long long> jitter(0, wait.count() / 4);
    return wait + std::chrono::milliseconds(jitter(random));
}

std::optional<Error> SmtpSession::State::again(Outcome outcome, std::string message, Tries& tries) {
    // Names the coming try, and each rate wait raises the total: with 3 retries allowed, one rate
    // wait and 2 attempts made, it reads "(try 3 of 5)".
    const std::string count = " (try " + std::to_string(last.attempts + 1) + " of " +
                              std::to_string(policy.retries + 1 + tries.rateWaits) + ")";
    switch (outcome) {
        case Outcome::Login:
            // A token kept from an earlier try may have expired since.
            if (tokens && !bearerFresh && !tries.renewed) {
                // renewed stays set for this message, so a second refusal, now of the new token,
                // ends in the failure below instead of a loop.
                tries.renewed = true;
                tries.renew = true;
                return std::nullopt;
            }
            // Kept in the session's state, not in Tries, so it outlives this message.
            loginRefusal = fail(MailErrc::Login, message);
            return loginRefusal;
        case Outcome::Tls:
            return fail(MailErrc::Tls, message);
        case Outcome::SessionRefused:
            return fail(MailErrc::SessionRefused, message);
        case Outcome::Permanent:
            return fail(MailErrc::Permanent, message);
        case Outcome::MayHaveBeenDelivered:
            return fail(MailErrc::MayHaveBeenDelivered, message);
        case Outcome::Address:
            return fail(MailErrc::Address, message);
        case Outcome::NotReady:
            return fail(MailErrc::Write, message);
        case Outcome::Stale:
            // The first time costs neither a wait nor a retry; a second time it is handled as a
            // temporary failure.
            if (!tries.staleRetried) {
                tries.staleRetried = true;
                return std::nullopt;
            }
            [[fallthrough]];
        case Outcome::Temporary:
        case Outcome::NoSession: {
            if (tries.retries >= policy.retries) {
                const MailErrc code =
                    outcome == Outcome::NoSession ? MailErrc::Connect : MailErrc::Temporary;
                if (policy.retries > 0) {
                    message += " Tried " + std::to_string(last.attempts) + " times.";
                }
                return fail(code, message);
            }
            const std::string why =
                (outcome == Outcome::NoSession ? "no connection to the server " + server.display
                                               : "the server refused the message for now") +
                (last.reply.empty() ? "" : " (" + shortReply(last.reply) + ")") + count;
            // The count rises only after the wait, so the first backoff is computed for retry 0
            // and starts from the plain retryWait.
            if (!pause(backoff(tries.retries), why)) {
                return stoppedWhileWaiting();
            }
            ++tries.retries;
            return std::nullopt;
        }
        case Outcome::RateLimited: {
            // A wait the server asked for: it does not count against the
            // retries, and the message goes again as it was.
            if (tries.rateWaits >= kSmtpRateRetries) {
                return fail(MailErrc::Temporary, message + " The server's rate limit held for " +
                                                     std::to_string(last.attempts) + " tries.");
            }
            ++tries.rateWaits;
            const std::string why =
                "the server asked us to slow down (" + shortReply(last.reply) + ")";
            // The wait is the same each time: no doubling and no random part.
            if (!pause(policy.rateWindow, why)) {
                return stoppedWhileWaiting();
            }
            return std::nullopt;
        }
    }
    // Every case above returns, so only a value outside the enumerators gets here.
    return fail(MailErrc::Temporary, message);
}

}  // namespace tessaro::mail
