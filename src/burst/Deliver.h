#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "burst/Ledger.h"
#include "burst/Record.h"
#include "burst/Run.h"
#include "mail/Channel.h"
#include "mail/Delivery.h"

namespace tessaro::burst {

// One recipient's turn as the stage before delivery prepares it.
struct Turn {
    // So far: the value, its pages, its saved file or why there is none.
    ValueOutcome outcome;
    // The message to send; without one the outcome stands as it is.
    std::optional<mail::Delivery> delivery;
    // A reviewed message sent as it stands (but for its Bcc header), to
    // every address of delivery->recipients().
    std::optional<std::string> composed;
    // The attachment is a file the run keeps in runs/<name>/files/ before it
    // goes (false: it is a kept file already).
    bool keepFile = true;
};

// What the delivery stage is given for a run, resend or reviewed send.
struct DeliveryPlan {
    // One row per position, in order, each in its first state.
    std::vector<LedgerEntry> entries;
    // Positions whose outcome is known before the loop reaches them (sent by
    // an earlier run, held in doubt): taken as they are, even after a Stop.
    std::vector<std::optional<ValueOutcome>> settled;
    // Prepares a position at its turn: builds or finds its file.
    std::function<Turn(int position)> turn;
    // Before a position is taken up (the log line); false ends the run.
    std::function<bool(int position)> before;
    // After the channel took the message, before it is recorded (a reviewed
    // file moves to sent/).
    std::function<void(Turn& turn, LedgerEntry& entry)> afterSend;
    // Once the position is recorded; `mailErrorShown` when the "Tessaro Mail
    // Error:" box was shown for it.
    std::function<void(const ValueOutcome& outcome, bool mailErrorShown)> after;
    // The first position whose valueStarted the loop calls (the run has
    // announced the first value itself).
    int announcedFrom = 0;
};

// How the loop ended.
enum class DeliveryEnd { Finished, Stopped, EndedByBefore };

// The one loop that mails a list of recipients: each one's row goes to the
// ledger before its message leaves ("sending", with the Message-ID made
// for it) and again with its outcome, so no run, resume or resend can count
// a recipient wrongly; the user's Stop is heard between two recipients.
class Deliverer {
  public:
    Deliverer(RunObserver& observer, RunLedger* ledger, std::unique_ptr<mail::Channel> channel,
              const mail::MailConfig& mail, bool outbox);
    // The channel holds a check that refers to this loop.
    Deliverer(Deliverer&&) = delete;
    Deliverer& operator=(Deliverer&&) = delete;

    // Plans the rows, then takes each position in turn. The report's values
    // are appended to `values`.
    DeliveryEnd deliver(DeliveryPlan& plan, std::vector<ValueOutcome>& values);

    // No later message is handed to the channel: each is "not sent" with
    // this cause.
    void stopMailing(Error cause) {
        if (!m_mailingStopped) {
            m_mailingStopped = std::move(cause);
        }
    }
    // A channel is needed even when no mail client code is set: the code's
    // absence is then a failure, not "save only".
    void requireChannel() { m_requireChannel = true; }

    // How many recipients in a row may meet the same refusal before the
    // mailing stops.
    static constexpr int kSameRefusalLimit = 3;
    // How many messages the outbox composes and writes at once, at most.
    static constexpr unsigned kOutboxWriters = 4;

  private:
    static int outboxWriters();
    bool send(Turn& turn, LedgerEntry& entry);
    // The channel waits (wait > 0) or has stopped waiting: the activity and
    // the time left say so.
    void waiting(std::chrono::milliseconds wait, const std::string& why);
    // A failure that is not the channel's own may still be the same refusal
    // for recipient after recipient: the limit's one stops the mailing.
    // True when the box of this failure is left out (the same as the last).
    bool sameRefusalAgain(const mail::SendResult& sent, bool& runLevel);
    std::optional<bool> refused(Turn& turn);
    // A message's send in three steps, so that the middle one may run on
    // another thread: the checks, the kept file and the "sending" row (a
    // value when the send ends there: whether the "Tessaro Mail Error:" box
    // was shown); the channel's hand-over; its outcome, boxes and stops.
    std::optional<bool> beginSend(Turn& turn, LedgerEntry& entry);
    std::optional<bool> beginHandOver(Turn& turn, LedgerEntry& entry);
    static mail::SendResult transmit(mail::Channel& channel, const Turn& turn);
    bool endSend(Turn& turn, const mail::SendResult& sent);
    // With [SMTP] Sessions above 1: as deliver, with that many channels
    // handing messages over side by side; the rows, boxes and outcomes stay
    // in the values' order on this thread.
    DeliveryEnd deliverSideBySide(DeliveryPlan& plan, std::vector<ValueOutcome>& values,
                                  int sessions);
    // The channels of a side-by-side delivery (this one and up to
    // `sessions - 1` more), each told `watch` and holding its data for the
    // flushes up to its own mark.
    struct SideChannels;
    SideChannels openSideChannels(int sessions, const mail::SmtpWatch& watch);
    // Records a position whose outcome is settled and tells the observer.
    void finish(DeliveryPlan& plan, int position, Turn& turn, bool mailErrorShown,
                std::vector<ValueOutcome>& values);
    // Records every position from `from` on as stopped (or as settled).
    void stopAt(DeliveryPlan& plan, int from, std::vector<ValueOutcome>& values);
    // The channel refused the message: its outcome, whether the mailing
    // stops, and its box. True when the "Tessaro Mail Error:" box showed.
    bool refusedBy(ValueOutcome& outcome, const mail::SendResult& sent);
    // The message did not leave because what came before it could not be
    // flushed: it is not sent, and the mailing stops.
    bool notFlushed(Turn& turn, const Error& cause);
    void record(const ValueOutcome& outcome, LedgerEntry& entry);
    bool write(LedgerEntry& entry);
    // Whether a message may leave now: everything recorded before it is on
    // the disk (RunLedger::durable); the first failure is kept.
    Result<void> readyToLeave();
    // The same for the changes up to the mark: a message sent beside later
    // ones waits for its own.
    Result<void> readyToLeaveAt(std::uint64_t mark);
    std::optional<Error> flushError() const;

    RunObserver& m_observer;
    RunLedger* m_ledger;
    std::unique_ptr<mail::Channel> m_channel;
    const mail::MailConfig& m_mail;
    bool m_outbox;
    bool m_requireChannel = false;
    std::optional<Error> m_mailingStopped;
    std::optional<Error> m_recordError;
    // The loop's place, for the activity: the position being sent and the
    // number of positions.
    int m_position = 0;
    int m_count = 0;
    std::string m_sending;
    std::string m_lastRefusal;
    int m_sameRefusals = 0;
    // Set by readyToLeave, which the channels call from their threads.
    mutable std::mutex m_flushMutex;
    std::optional<Error> m_flushError;
};

// What the run is doing once its delivery loop ended: "Stopped: 51 sent,
// 249 not sent", or "Finished: " and the summary of the values.
std::string endActivity(DeliveryEnd end, const std::vector<ValueOutcome>& values);

// A send of what earlier runs recorded (a resend, a reviewed send): the run
// recorded in the ledger, a channel of `mail` (a missing mail client code is
// a failure), the plan `prepare` fills, the loop, and the run's end with its
// summary.
RunReport deliverRecorded(Ledger ledger, LedgerRun run, const mail::MailConfig& mail,
                          RunObserver& observer, const RunEnvironment& environment,
                          const std::function<void(RunLedger& record, Deliverer& deliverer,
                                                   DeliveryPlan& plan)>& prepare);

// The ledger state of a known outcome.
std::string_view stateOf(const ValueOutcome& outcome);

}  // namespace tessaro::burst
