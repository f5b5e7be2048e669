#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "burst/Deliver.h"

namespace tessaro::burst {

namespace {

// How often the loop looks at the user's Stop while it waits for a send.
constexpr std::chrono::milliseconds kStopLook{100};

// One position of the window: its turn, and the hand-over running for it on
// a channel when there is one.
struct Slot {
    int position = 0;
    std::unique_ptr<Turn> turn;
    bool settled = false;         // known before the run: recorded as it stands
    bool mailErrorShown = false;  // when its send ended before a hand-over
    mail::Channel* channel = nullptr;
    std::future<mail::SendResult> sent;

    bool done() const {
        return channel == nullptr ||
               sent.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }
};

// The waits the channels tell from their threads (a rate limit's, a
// retry's), kept for the loop to show: while any channel waits the activity
// says so, with the wait told last, and once none waits it says what is sent.
class ChannelWaits {
  public:
    void told(std::chrono::milliseconds wait, const std::string& why) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (wait.count() > 0) {
            ++m_waiting;
            m_wait = wait;
            m_why = why;
            ++m_told;
        } else if (m_waiting > 0) {
            --m_waiting;
        }
    }

    // Calls show with the newest wait when one was told since the last look
    // and is still on, and with a zero wait once the waits shown are over.
    template <typename Show>
    void look(const Show& show) {
        std::chrono::milliseconds wait{0};
        std::string why;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_waiting > 0 && m_told != m_shownTold) {
                m_shownTold = m_told;
                wait = m_wait;
                why = m_why;
            } else if (m_waiting == 0 && m_shown) {
                m_shown = false;
                show(std::chrono::milliseconds(0), std::string());
                return;
            } else {
                return;
            }
            m_shown = true;
        }
        show(wait, why);
    }

  private:
    std::mutex m_mutex;
    int m_waiting = 0;
    std::chrono::milliseconds m_wait{0};
    std::string m_why;
    unsigned m_told = 0;
    unsigned m_shownTold = 0;
    bool m_shown = false;
};

// The thread a channel hands its messages over on, one at a time, for the
// whole delivery: a thread for each message would cost its start each time.
class HandOverThread {
  public:
    HandOverThread() : m_thread([this] { run(); }) {}
    ~HandOverThread() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_one();
        m_thread.join();
    }
    HandOverThread(const HandOverThread&) = delete;
    HandOverThread& operator=(const HandOverThread&) = delete;

    // Runs the hand-over on this thread; the last one has ended.
    std::future<mail::SendResult> start(std::function<mail::SendResult()> handOver) {
        std::packaged_task<mail::SendResult()> task(std::move(handOver));
        std::future<mail::SendResult> result = task.get_future();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_task = std::move(task);
        }
        m_changed.notify_one();
        return result;
    }

  private:
    void run() {
        while (true) {
            std::packaged_task<mail::SendResult()> task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_done || m_task.valid(); });
                if (!m_task.valid()) {
                    return;
                }
                task = std::move(m_task);
            }
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::packaged_task<mail::SendResult()> m_task;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace

struct Deliverer::SideChannels {
    std::vector<std::unique_ptr<mail::Channel>> more;  // those made for this delivery
    std::vector<mail::Channel*> idle;                  // those free for the next message
    // Each channel's message waits for the flushes asked for up to its own
    // "sending" row, not for those of the messages prepared after it.
    std::map<mail::Channel*, std::shared_ptr<std::atomic<std::uint64_t>>> marks;
    std::map<mail::Channel*, std::unique_ptr<HandOverThread>> threads;
};

Deliverer::SideChannels Deliverer::openSideChannels(int sessions, const mail::SmtpWatch& watch) {
    SideChannels channels;
    channels.idle.push_back(m_channel.get());
    for (int k = 1; k < sessions; ++k) {
        std::unique_ptr<mail::Channel> channel = m_channel->another();
        if (!channel) {
            break;
        }
        channels.idle.push_back(channel.get());
        channels.more.push_back(std::move(channel));
    }
    for (mail::Channel* channel : channels.idle) {
        auto mark = std::make_shared<std::atomic<std::uint64_t>>(0);
        channels.marks[channel] = mark;
        channels.threads[channel] = std::make_unique<HandOverThread>();
        channel->watch(watch);
        if (m_ledger) {
            channel->holdDataUntil([this, mark] { return readyToLeaveAt(mark->load()); });
        }
    }
    return channels;
}

// Each message is prepared here, in order: its file kept, its "sending" row
// written (and flushed before its data leaves, as with one session); only the
// channel's hand-over runs on a thread of its own, on a channel no other
// thread uses meanwhile. The outcomes are taken in the values' order, so the
// ledger, the boxes, the early stop and the observer see the same sequence as
// with one session; at most `sessions` messages are in the channels' hands at
// once. A recipient is handed over once, from one thread, and recorded once.
DeliveryEnd Deliverer::deliverSideBySide(DeliveryPlan& plan, std::vector<ValueOutcome>& values,
                                         int sessions) {
    // The channels' waits run on their threads: they are told to `waits`,
    // which the loop shows, and hear of a Stop through this flag, which the
    // loop sets.
    std::atomic<bool> stopSeen{false};
    ChannelWaits waits;
    const mail::SmtpWatch watch{
        [&waits](std::chrono::milliseconds wait, const std::string& why) { waits.told(wait, why); },
        [&stopSeen] { return stopSeen.load(); }};
    auto showWaits = [&] {
        waits.look(
            [this](std::chrono::milliseconds wait, const std::string& why) { waiting(wait, why); });
    };
    SideChannels channels = openSideChannels(sessions, watch);
    std::vector<mail::Channel*>& idle = channels.idle;
    auto& marks = channels.marks;

    std::deque<Slot> window;
    auto finishOldest = [&] {
        Slot slot = std::move(window.front());
        window.pop_front();
        if (slot.channel != nullptr) {
            while (slot.sent.wait_for(kStopLook) != std::future_status::ready) {
                showWaits();
                if (m_observer.stopRequested()) {
                    stopSeen = true;
                }
            }
            showWaits();
            const mail::SendResult sent = slot.sent.get();
            idle.push_back(slot.channel);
            m_position = slot.position;
            slot.mailErrorShown = endSend(*slot.turn, sent);
        }
        if (slot.settled) {
            record(slot.turn->outcome, plan.entries[static_cast<size_t>(slot.position)]);
            values.push_back(std::move(slot.turn->outcome));
            m_observer.valueFinished(values.back());
            m_observer.progress({RunProgress::Phase::Values, slot.position + 1, m_count});
            return;
        }
        finish(plan, slot.position, *slot.turn, slot.mailErrorShown, values);
    };
    auto drain = [&] {
        while (!window.empty()) {
            finishOldest();
        }
    };

    for (int i = 0; i < m_count; ++i) {
        m_position = i;
        if (i > 0 && (stopSeen || m_observer.stopRequested())) {
            stopSeen = true;
            drain();
            stopAt(plan, i, values);
            return DeliveryEnd::Stopped;
        }
        if (i >= plan.announcedFrom) {
            m_observer.valueStarted(plan.entries[static_cast<size_t>(i)].value);
        }
        if (plan.before && !plan.before(i)) {
            drain();
            return DeliveryEnd::EndedByBefore;
        }
        Slot slot;
        slot.position = i;
        slot.turn = std::make_unique<Turn>();
        if (auto& settled = plan.settled[static_cast<size_t>(i)]) {
            slot.settled = true;
            slot.turn->outcome = *settled;
        } else {
            *slot.turn = plan.turn(i);
            if (slot.turn->delivery) {
                std::optional<bool> ended =
                    beginSend(*slot.turn, plan.entries[static_cast<size_t>(i)]);
                if (ended) {
                    slot.mailErrorShown = *ended;
                } else {
                    while (idle.empty()) {
                        finishOldest();
                    }
                    slot.channel = idle.back();
                    idle.pop_back();
                    marks[slot.channel]->store(m_ledger ? m_ledger->flushMark() : 0);
                    slot.sent = channels.threads[slot.channel]->start(
                        [channel = slot.channel, turn = slot.turn.get()] {
                            return transmit(*channel, *turn);
                        });
                }
            }
        }
        window.push_back(std::move(slot));
        // What is done at the front is recorded now, so the observer hears of
        // each value as soon as those before it are.
        while (!window.empty() && window.front().done()) {
            finishOldest();
        }
    }
    drain();
    m_observer.activity(endActivity(DeliveryEnd::Finished, values));
    return DeliveryEnd::Finished;
}

}  // namespace tessaro::burst
