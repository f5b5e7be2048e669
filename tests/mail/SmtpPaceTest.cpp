#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "MailTestSupport.h"
#include "mail/Smtp.h"
#include "mail/SmtpPacer.h"

namespace tessaro::testing {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Time that moves only when a waiter asks it to: a sleep of w that began at
// t ends at t + w (or later, when another waiter moved it further), so
// threads that wait side by side see one time, whatever the machine's load.
class SharedClock {
  public:
    TimePoint now() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_start + m_elapsed;
    }
    void sleepFrom(TimePoint from, milliseconds wait) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_elapsed =
            std::max(m_elapsed, std::chrono::duration_cast<milliseconds>(from - m_start) + wait);
    }

  private:
    std::mutex m_mutex;
    TimePoint m_start = std::chrono::steady_clock::now();
    milliseconds m_elapsed{0};
};

// Several threads that share one pacer start their sends, all together, no
// closer than 60 s / rate and never more than the rate in a minute; a hold
// keeps every one of them back until it is over.
TEST(SmtpPacerTest, ThreadsSharingAPacerKeepTheRateTogether) {
    struct Case {
        double rate;
        int threads;
        int sendsEach;
    };
    for (const Case& c : {Case{60, 2, 6}, Case{120, 4, 5}, Case{1.5, 4, 2}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " a minute, " + std::to_string(c.threads) +
                     " threads");
        mail::SmtpPacer pacer(c.rate);
        SharedClock clock;
        const TimePoint held = clock.now() + milliseconds(90000);
        pacer.holdUntil(held);
        std::mutex mutex;
        std::vector<TimePoint> starts;
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t) {
            threads.emplace_back([&] {
                for (int sent = 0; sent < c.sendsEach;) {
                    const TimePoint now = clock.now();
                    const milliseconds wait = pacer.startOrWait(now);
                    if (wait.count() > 0) {
                        clock.sleepFrom(now, wait);
                        continue;
                    }
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        starts.push_back(now);
                    }
                    // Each send takes a quarter of the spacing.
                    const auto took = milliseconds(static_cast<long long>(15000 / c.rate));
                    clock.sleepFrom(now, took);
                    pacer.ended(now + took);
                    ++sent;
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(starts.size(), static_cast<size_t>(c.threads * c.sendsEach));
        std::sort(starts.begin(), starts.end());
        EXPECT_GE(starts.front(), held);
        const auto spacing = milliseconds(static_cast<long long>(60000 / c.rate));
        const size_t perMinute = static_cast<size_t>(c.rate);
        for (size_t i = 1; i < starts.size(); ++i) {
            EXPECT_GE(starts[i] - starts[i - 1], spacing - milliseconds(1)) << i;
            if (i >= perMinute) {
                EXPECT_GE(starts[i] - starts[i - perMinute], std::chrono::minutes(1)) << i;
            }
        }
    }
}

// At 1.5 a minute one send fills the minute: while it is still under way
// (its end not yet known) a second may not start, however long it has run,
// and once it ends the second waits a minute from that end.
TEST(SmtpPacerTest, ASendUnderWayThatFillsTheMinuteHoldsTheNext) {
    mail::SmtpPacer pacer(1.5);
    const TimePoint t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(pacer.startOrWait(t0).count(), 0);
    EXPECT_GT(pacer.startOrWait(t0 + milliseconds(45000)).count(), 0);
    EXPECT_GT(pacer.startOrWait(t0 + milliseconds(90000)).count(), 0);
    pacer.ended(t0 + milliseconds(100000));
    EXPECT_EQ(pacer.startOrWait(t0 + milliseconds(100000)), milliseconds(60000));
    EXPECT_EQ(pacer.startOrWait(t0 + milliseconds(160000)).count(), 0);
}

class SmtpPaceTest : public ::testing::Test {
  protected:
    void SetUp() override { loadServerEnv(env); }

    mail::SmtpServer relay(int port) const { return relayFor(port, client); }
    mail::SmtpAccount account() const {
        return {env.user, SecretString(std::string_view(env.password)), "", false};
    }
    static mail::SmtpPolicy noRetries() {
        mail::SmtpPolicy policy;
        policy.retries = 0;
        return policy;
    }
    static mail::SmtpEnvelope envelopeFor(const std::string& recipient) {
        return {"office@example.test",
                {recipient},
                "From: office@example.test\nTo: " + recipient +
                    "\nSubject: Statement\n\nYour statement.\n"};
    }
    // A clock whose sleep records the wait into `into` and returns at once;
    // its time moves by the waits, and with `realTime` as time passes too.
    // Without it what a pace asks of sessions does not change with how long
    // the local server takes to answer on a loaded machine.
    static mail::SmtpClock recording(std::vector<milliseconds>& into, bool realTime = true) {
        mail::SmtpClock clock;
        auto elapsed = std::make_shared<milliseconds>(0);
        clock.now = [elapsed, realTime, start = std::chrono::steady_clock::now()] {
            return (realTime ? std::chrono::steady_clock::now() : start) + *elapsed;
        };
        clock.sleep = [&into, elapsed](milliseconds wait) {
            into.push_back(wait);
            *elapsed += wait;
        };
        return clock;
    }

    ServerEnv env;
    std::string client = uniqueClient();
};

// Two sessions that share a pace at 60 a minute take turns: every send
// after the first waits its second, whichever session makes it, where each
// at its own pace would send its first message at once.
TEST_F(SmtpPaceTest, SessionsThatSharePaceKeepTheCombinedSpacing) {
    std::vector<milliseconds> waits;
    mail::SmtpPolicy policy = noRetries();
    policy.ratePerMinute = 60;
    auto pacer = std::make_shared<mail::SmtpPacer>(policy.ratePerMinute);
    mail::SmtpClock clock = recording(waits, false);
    mail::SmtpSession first(relay(env.utf8Port), account(), policy, clock);
    mail::SmtpSession second(relay(env.utf8Port), account(), policy, clock);
    first.sharePace(pacer);
    second.sharePace(pacer);
    std::vector<std::string> sent;
    for (int i = 0; i < 6; ++i) {
        sent.push_back(uniqueAddress());
        auto delivered = (i % 2 == 0 ? first : second).send(envelopeFor(sent.back()));
        ASSERT_TRUE(delivered.ok()) << delivered.error().message;
    }
    ASSERT_EQ(waits.size(), 5u);
    for (milliseconds wait : waits) {
        EXPECT_GT(wait, milliseconds(500));
        EXPECT_LE(wait, milliseconds(1000));
    }
    for (const std::string& address : sent) {
        EXPECT_EQ(receivedFor(env, "utf8", address).size(), 1u) << address;
    }
}

// "Slow down" to one session holds the other for the rate window as well;
// the other's wait is pacing (nothing told, no retry counted), and its
// message goes after it.
TEST_F(SmtpPaceTest, ARateLimitToOneSessionHoldsTheOthers) {
    mail::SmtpPolicy policy = noRetries();
    policy.rateWindow = milliseconds(2100);  // the server's window is 2 s
    auto pacer = std::make_shared<mail::SmtpPacer>(0);
    mail::SmtpSession limited(relay(env.tooMuchPort), account(), policy);
    limited.sharePace(pacer);
    std::vector<milliseconds> otherWaits;
    mail::SmtpSession other(relay(env.utf8Port), account(), policy, recording(otherWaits));
    other.sharePace(pacer);
    std::vector<std::string> otherTold;
    other.watch(
        {[&otherTold](milliseconds, const std::string& why) { otherTold.push_back(why); }, {}});

    // The other session sends while the limited one waits out its limit.
    const std::string beside = uniqueAddress();
    std::optional<Result<mail::SmtpDelivery>> besideSent;
    std::vector<std::string> told;
    limited.watch({[&](milliseconds wait, const std::string& why) {
                       if (wait.count() > 0) {
                           told.push_back(why);
                           if (!besideSent) {
                               besideSent = other.send(envelopeFor(beside));
                           }
                       }
                   },
                   {}});
    std::vector<std::string> sent;
    for (int i = 0; i < 4; ++i) {
        sent.push_back(uniqueAddress());
        auto delivered = limited.send(envelopeFor(sent.back()));
        ASSERT_TRUE(delivered.ok()) << delivered.error().message;
    }
    ASSERT_FALSE(told.empty()) << "the server's limit was met";
    EXPECT_EQ(told[0],
              "the server asked us to slow down (450 4.7.1 Error: too much mail from 127.0.0.1)");
    ASSERT_TRUE(besideSent.has_value());
    ASSERT_TRUE(besideSent->ok()) << besideSent->error().message;
    EXPECT_EQ(other.lastSend().attempts, 1);
    ASSERT_EQ(otherWaits.size(), 1u);
    EXPECT_GT(otherWaits[0], policy.rateWindow - milliseconds(1000));
    EXPECT_LE(otherWaits[0], policy.rateWindow);
    EXPECT_TRUE(otherTold.empty()) << otherTold[0];
    EXPECT_EQ(receivedFor(env, "utf8", beside).size(), 1u);
    for (const std::string& address : sent) {
        EXPECT_EQ(receivedFor(env, "toomuch", address).size(), 1u) << address;
    }
}

}  // namespace
}  // namespace tessaro::testing
