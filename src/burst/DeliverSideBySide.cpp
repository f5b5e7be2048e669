#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>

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

}  // namespace

struct Deliverer::SideChannels {
    std::vector<std::unique_ptr<mail::Channel>> more;  // those made for this delivery
    std::vector<mail::Channel*> idle;                  // those free for the next message
    // Each channel's message waits for the flushes asked for up to its own
    // "sending" row, not for those of the messages prepared after it.
    std::map<mail::Channel*, std::shared_ptr<std::atomic<std::uint64_t>>> marks;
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
    // The channels' waits run on their threads: they tell the observer
    // nothing, and hear of a Stop through this flag, which the loop sets.
    std::atomic<bool> stopSeen{false};
    const mail::SmtpWatch watch{[](std::chrono::milliseconds, const std::string&) {},
                                [&stopSeen] { return stopSeen.load(); }};
    SideChannels channels = openSideChannels(sessions, watch);
    std::vector<mail::Channel*>& idle = channels.idle;
    auto& marks = channels.marks;

    std::deque<Slot> window;
    auto finishOldest = [&] {
        Slot slot = std::move(window.front());
        window.pop_front();
        if (slot.channel != nullptr) {
            while (slot.sent.wait_for(kStopLook) != std::future_status::ready) {
                if (m_observer.stopRequested()) {
                    stopSeen = true;
                }
            }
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
                    slot.sent = std::async(std::launch::async,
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
