/*
 * Mails a list of recipients in order, writing each one's ledger row before and after its message
 * goes to the channel. deliver has the ledger plan the rows, then takes each position through the
 * plan's turn, send (beginSend, transmit, endSend) and finish, which records the outcome. Once
 * m_mailingStopped is set, refused ends later sends before they reach the channel, while the loop
 * goes on preparing and recording positions. m_flushError has a mutex because a channel may run
 * the flush check on its own thread. deliverRecorded wraps the loop with a ledger run's start and
 * end.
 */
#include "burst/Deliver.h"

#include <algorithm>
#include <utility>

#include "burst/FileStem.h"
#include "burst/Scan.h"
#include "mail/MailErrc.h"
#include "mail/Message.h"
#include "pdf/Document.h"

namespace tessaro::burst {

// The order of the tests decides: a file that could not be saved outranks whatever the mail part
// says, then comes the mail state. Only NotMailed leaves the switch, and there the reason is read
// before the file, so a stopped recipient is "stopped" whether or not a file was saved.
std::string_view stateOf(const ValueOutcome& value) {
    if (value.notSaved) {
        return state::kNotSaved;
    }
    switch (value.mail.state) {
        case MailState::Sent:
            return state::kSent;
        case MailState::Written:
            return state::kWritten;
        case MailState::Failed:
            return state::kFailed;
        case MailState::NotSent:
            return state::kNotSent;
        case MailState::SentBefore:
            return state::kSentBefore;
        case MailState::InDoubt:
            return state::kInDoubt;
        case MailState::NotMailed:
            break;
    }
    if (value.mail.why == NotMailed::PrintDocument) {
        return state::kPrint;
    }
    if (value.mail.why == NotMailed::Stopped) {
        return state::kStopped;
    }
    if (!value.saved()) {
        return state::kNotFound;
    }
    return state::kSavedOnly;
}

Deliverer::Deliverer(RunObserver& observer, RunLedger* ledger,
                     std::unique_ptr<mail::Channel> channel, const mail::MailConfig& mail,
                     bool outbox)
    : m_observer(observer),
      m_ledger(ledger),
      m_channel(std::move(channel)),
      m_mail(mail),
      m_outbox(outbox) {
    // Both callbacks capture this, so the object must stay at its address for as long as the
    // channel lives; the deleted move operations keep it so.
    if (m_channel) {
        m_channel->watch(
            {[this](std::chrono::milliseconds wait, const std::string& why) { waiting(wait, why); },
             [this] { return m_observer.stopRequested(); }});
    }
    // Without a ledger nothing has to reach the disk first, so the channel gets no check to wait
    // for.
    if (m_ledger && m_channel) {
        m_channel->holdDataUntil([this] { return readyToLeave(); });
    }
}

// One writer per usable core, from 1 to kOutboxWriters: 2 cores give 2 writers, 16 give 4, and a
// count of 0 still gives 1.
int Deliverer::outboxWriters() {
    return static_cast<int>(std::clamp(pdf::usableCores(), 1u, kOutboxWriters));
}

// The mark is taken at the time of the call, so the wait covers what the ledger has been given up
// to this moment.
Result<void> Deliverer::readyToLeave() {
    return readyToLeaveAt(m_ledger ? m_ledger->flushMark() : 0);
}

// Besides returning the failure to the channel, keeps the first one in m_flushError, where endSend
// finds it: that tells a send that failed for want of a flush from one the server refused.
Result<void> Deliverer::readyToLeaveAt(std::uint64_t mark) {
    if (!m_ledger) {
        return {};
    }
    Result<void> durable = m_ledger->durableUpTo(mark);
    if (!durable) {
        std::lock_guard<std::mutex> lock(m_flushMutex);
        if (!m_flushError) {
            m_flushError = durable.error();
        }
    }
    return durable;
}

std::optional<Error> Deliverer::flushError() const {
    std::lock_guard<std::mutex> lock(m_flushMutex);
    return m_flushError;
}

// A wait of zero or less means the waiting is over, and the activity goes back to the text
// beginHandOver left in m_sending.
void Deliverer::waiting(std::chrono::milliseconds wait, const std::string& why) {
    if (wait.count() <= 0) {
        m_observer.activity(m_sending);
        m_observer.progress({RunProgress::Phase::Values, m_position, m_count});
        return;
    }
    // Rounded up, so that a short wait never reads as 0 s: 1 ms shows 1 s, 1500 ms shows 2 s.
    const long long seconds = (wait.count() + 999) / 1000;
    m_observer.activity("Waiting " + std::to_string(seconds) + " s: " + why);
    m_observer.progress({RunProgress::Phase::Values, m_position, m_count, wait});
}

// Counts equal refusal texts in a row. With a limit of 3, the first returns false and its box is
// shown, the second returns true and stays quiet, and the third sets runLevel and returns false,
// so that the box announcing the stop appears. A run-level failure or one without a refusal text
// ends the streak.
bool Deliverer::sameRefusalAgain(const mail::SendResult& sent, bool& runLevel) {
    if (runLevel || sent.refusal.empty()) {
        m_lastRefusal.clear();
        m_sameRefusals = 0;
        return false;
    }
    if (sent.refusal == m_lastRefusal) {
        ++m_sameRefusals;
    } else {
        m_lastRefusal = sent.refusal;
        m_sameRefusals = 1;
    }
    if (m_sameRefusals >= kSameRefusalLimit) {
        runLevel = true;
        return false;
    }
    // The box of the first such refusal said it; the next says nothing new.
    return m_sameRefusals > 1;
}

// Only a Stop gets the "Stopped" line; a run ended by the plan's before callback would read
// "Finished" here too.
std::string endActivity(DeliveryEnd end, const std::vector<ValueOutcome>& values) {
    RunReport report;
    report.values = values;
    if (end != DeliveryEnd::Stopped) {
        const std::string summary = summaryLine(report);
        return summary.empty() ? std::string("Finished") : "Finished: " + summary;
    }
    return stoppedLine(report);
}

// Recipients sent by an earlier run and messages written to the outbox count as sent. A value with
// neither a saved file nor a stop as its reason is counted on neither side.
std::string stoppedLine(const RunReport& report) {
    int sent = 0;
    int notSent = 0;
    for (const ValueOutcome& value : report.values) {
        const MailState state = value.mail.state;
        if (state == MailState::Sent || state == MailState::SentBefore ||
            state == MailState::Written) {
            ++sent;
        } else if (value.saved() || value.mail.why == NotMailed::Stopped) {
            // Values that were never meant to be mailed, print documents and runs without a
            // channel, must not swell the "not sent" figure.
            const bool print = value.mail.why == NotMailed::PrintDocument ||
                               value.mail.why == NotMailed::NoChannel;
            notSent += (state == MailState::NotMailed && print) ? 0 : 1;
        }
    }
    return "Stopped: " + std::to_string(sent) + " sent, " + std::to_string(notSent) + " not sent";
}

// True when there is no ledger, as there is nothing to fail. After a false, m_mailingStopped is
// set: wherever m_recordError is set, the mailing is stopped as well. beginHandOver relies on this
// when it dereferences the cause.
bool Deliverer::write(LedgerEntry& entry) {
    if (!m_ledger) {
        return true;
    }
    Result<void> written = m_ledger->update(entry);
    if (!written && !m_recordError) {
        // A ledger that cannot be written could not tell a later run what was
        // sent: the mailing stops with one box; the files go on being saved.
        m_recordError = written.error();
        if (!m_mailingStopped) {
            m_mailingStopped = fail(mail::MailErrc::Write, written.error().message);
            m_observer.show(message::MailError{entry.value, written.error().message, true});
        }
    }
    return written.ok();
}

// Copies the outcome into the row and writes it. The result of the write is not needed here, since
// write itself stops the mailing on a failure.
void Deliverer::record(const ValueOutcome& value, LedgerEntry& entry) {
    if (m_ledger && value.saved()) {
        // A file that was mailed is queued already, with its kept link.
        m_ledger->flushLater(value.file);
    }
    entry.state = std::string(stateOf(value));
    entry.pages = value.pages;
    if (value.saved() && entry.fileName.empty()) {
        entry.fileName = value.file.filename().string();
    }
    // An outcome with no attempt and no ID must not wipe the row's own: when the "sending" row
    // cannot be written, the outcome has no ID yet, but the row already carries the one beginSend
    // put there.
    if (value.mail.attempts > 0 || !value.mail.messageId.empty()) {
        entry.attempts = value.mail.attempts;
        entry.messageId = value.mail.messageId;
    }
    entry.reply = value.mail.reply;
    if (entry.reply.empty()) {
        // The cause stands where no server or program replied.
        if (value.notSaved) {
            entry.reply = value.notSaved->message;
        } else if (value.mail.state == MailState::Failed ||
                   value.mail.state == MailState::NotSent ||
                   value.mail.state == MailState::InDoubt) {
            entry.reply = value.mail.error.message;
        }
    }
    write(entry);
}

// Empty means the send may go on. A value means it ends here, and tells whether the mail error box
// was shown.
std::optional<bool> Deliverer::refused(Turn& turn) {
    ValueOutcome& outcome = turn.outcome;
    // Tested before the missing channel, so an unknown client code gives one box: the first
    // recipient is Failed, and each later one is NotSent with the same cause.
    if (m_mailingStopped) {
        outcome.mail.state = MailState::NotSent;
        outcome.mail.error = *m_mailingStopped;
        return false;
    }
    if (m_channel) {
        return std::nullopt;
    }
    // No client code and no demand for a channel means a run that only saves its files, which is
    // no failure.
    if (m_mail.clientCode.empty() && !m_requireChannel) {
        outcome.mail.why = NotMailed::NoChannel;
        return false;
    }
    // A code no channel serves would otherwise save every file and send
    // nothing without a word.
    Error unknown =
        m_mail.clientCode.empty()
            ? fail(mail::MailErrc::UnknownClient, "No mail channel is set ([MailClient] Mail in " +
                                                      m_mail.settingsFile.string() +
                                                      " is empty): it must be OL, OE or SMTP.")
            : fail(mail::MailErrc::UnknownClient,
                   "The mail client code \"" + printable(m_mail.clientCode) +
                       "\" ([MailClient] Mail in " + m_mail.settingsFile.string() +
                       ") names no mail channel: it must be OL, OE or SMTP.");
    outcome.mail.state = MailState::Failed;
    outcome.mail.error = unknown;
    m_mailingStopped = unknown;
    m_observer.show(message::MailError{outcome.value, unknown.message, true});
    return true;
}

// Runs the three steps on the calling thread. The channel is not touched when beginSend already
// returned a result.
bool Deliverer::send(Turn& turn, LedgerEntry& entry) {
    if (std::optional<bool> done = beginSend(turn, entry)) {
        return *done;
    }
    const bool busy = m_channel->busyWhileSending();
    // The observer is told around the hand-over alone, and each true is followed by its false
    // before the outcome, and any box, is dealt with.
    if (busy) {
        m_observer.mailBusy(true);
    }
    mail::SendResult sent = transmit(*m_channel, turn);
    if (busy) {
        m_observer.mailBusy(false);
    }
    return endSend(turn, sent);
}

mail::SendResult Deliverer::transmit(mail::Channel& channel, const Turn& turn) {
    const mail::Delivery& delivery = *turn.delivery;
    return turn.composed ? channel.deliver(delivery.recipients(), *turn.composed)
                         : channel.send(delivery);
}

// Fills the row before beginHandOver writes it, so the addresses, the message ID and the
// attachment's hash are in the ledger when the message leaves.
std::optional<bool> Deliverer::beginSend(Turn& turn, LedgerEntry& entry) {
    if (std::optional<bool> stop = refused(turn)) {
        return *stop;
    }
    mail::Delivery& delivery = *turn.delivery;
    if (turn.keepFile && m_ledger && !turn.composed) {
        Result<void> kept =
            m_ledger->keep(delivery.attachment.path, entry, delivery.attachment.sha256);
        // This failure concerns one recipient's file, so m_mailingStopped stays unset and the next
        // recipient is tried.
        if (!kept) {
            turn.outcome.mail.state = MailState::Failed;
            turn.outcome.mail.error = fail(mail::MailErrc::Write, kept.error().message);
            m_observer.show(message::MailError{turn.outcome.value, kept.error().message});
            return true;
        }
        // From here on the message attaches the kept file, so what is sent and what the row names
        // are the same file and hash.
        delivery.attachment.path = entry.attachment;
        delivery.attachment.sha256 = entry.attachmentSha256;
    }
    // An ID that came with the delivery is left alone, which lets a repeated send carry its
    // earlier ID. A new one is made from the configured sender, else from the SMTP from address.
    if (delivery.messageId.empty()) {
        delivery.messageId = mail::makeMessageId(
            !m_mail.sender.empty() ? m_mail.sender : (m_mail.smtp ? m_mail.smtp->from : ""));
    }
    entry.addresses = delivery.addressesText();
    entry.messageId = delivery.messageId;
    entry.attachmentSha256 = delivery.attachment.sha256;
    return beginHandOver(turn, entry);
}

bool Deliverer::notFlushed(Turn& turn, const Error& cause) {
    // What cannot be flushed cannot tell a later run what was sent: the
    // mailing stops with one box, as when the ledger cannot be written.
    m_mailingStopped = fail(mail::MailErrc::Write, "The message was not sent: " + cause.message);
    turn.outcome.mail.state = MailState::NotSent;
    turn.outcome.mail.error = *m_mailingStopped;
    m_observer.show(message::MailError{turn.outcome.value, m_mailingStopped->message, true});
    return true;
}

// Empty when the message may be handed over; a value ends the send, as in beginSend.
std::optional<bool> Deliverer::beginHandOver(Turn& turn, LedgerEntry& entry) {
    ValueOutcome& outcome = turn.outcome;
    // The ledger says "sending", with the message's ID, before the message
    // leaves: a run killed during the send leaves this one recipient in
    // doubt, and a send again can carry the same ID.
    entry.state = std::string(state::kSending);
    entry.channel = m_channel->code();
    if (!write(entry)) {
        outcome.mail.state = MailState::Failed;
        outcome.mail.error = *m_mailingStopped;
        return true;
    }
    // The row, the file and its kept link must be on the disk before the
    // message leaves (see RunLedger): the SMTP channel waits for them once
    // the server has taken the envelope, any other channel before it starts.
    if (!m_channel->holdsData()) {
        if (Result<void> ready = readyToLeave(); !ready) {
            return notFlushed(turn, ready.error());
        }
    }
    // Positions count from 0, so position 0 of 300 reads "Sending 1 of 300". The text is kept in a
    // member because waiting puts it back after a pause.
    m_sending = (m_outbox ? "Writing " : "Sending ") + std::to_string(m_position + 1) + " of " +
                std::to_string(m_count);
    m_observer.activity(m_sending);
    return std::nullopt;
}

// Returns whether the mail error box was shown, which the plan's after callback is told.
bool Deliverer::endSend(Turn& turn, const mail::SendResult& sent) {
    ValueOutcome& outcome = turn.outcome;
    const mail::Delivery& delivery = *turn.delivery;
    // Must come before the failure is read as the channel's: here the local disk held the message
    // back, and refusedBy would blame the server. Once the mailing has stopped, this is skipped
    // and no second flush box appears.
    if (!sent.ok() && flushError() && !m_mailingStopped) {
        outcome.mail.attempts = sent.attempts;
        outcome.mail.messageId = delivery.messageId;
        return notFlushed(turn, *flushError());
    }
    outcome.mail.attempts = sent.attempts;
    outcome.mail.reply = sent.reply;
    // The ID the channel reports wins over the planned one, since it is the one the message went
    // out with.
    outcome.mail.messageId = sent.messageId.empty() ? delivery.messageId : sent.messageId;
    outcome.mail.written = sent.written;
    outcome.mail.sha256 = delivery.attachment.sha256;
    if (sent.ok()) {
        outcome.mail.state = m_outbox ? MailState::Written : MailState::Sent;
        // A message that got through ends the streak: refusals before and after it do not add up
        // to the limit.
        m_lastRefusal.clear();
        m_sameRefusals = 0;
        return false;
    }
    // Skips refusedBy, so a Stop by the user shows no box and leaves the refusal count as it is.
    if (sent.failure->code == mail::MailErrc::Stopped) {
        // Stopped during a wait: nothing of the message was taken.
        outcome.mail.why = NotMailed::Stopped;
        return false;
    }
    return refusedBy(outcome, sent);
}

// Works out the outcome first, then whether the mailing stops, then which box to show. A message
// that may have been delivered is InDoubt rather than Failed, so the record does not claim that it
// never arrived.
bool Deliverer::refusedBy(ValueOutcome& outcome, const mail::SendResult& sent) {
    const std::string& value = outcome.value;
    outcome.mail.state = sent.failure->code == mail::MailErrc::MayHaveBeenDelivered
                             ? MailState::InDoubt
                             : MailState::Failed;
    outcome.mail.error = *sent.failure;
    // The same failure would meet every later message (and a refused login
    // must not be tried again): the mailing stops here, the files go on.
    bool runLevel = mail::isRunLevel(sent.failure->code);
    if (runLevel && m_mailingStopped) {
        // A session beside the one that stopped the mailing met it too: its
        // box has been shown.
        return false;
    }
    const bool quiet = sameRefusalAgain(sent, runLevel);
    std::string said = sent.failure->message;
    // sameRefusalAgain may have raised runLevel. If the code itself is not run-level, the limit
    // did it, and the cause gets the text about 3 recipients in a row.
    if (runLevel && !mail::isRunLevel(sent.failure->code)) {
        said = "The same refusal met " + std::to_string(kSameRefusalLimit) +
               " recipients in a row. " + said;
        m_mailingStopped = fail(mail::MailErrc::RepeatedRefusal, said);
    } else if (runLevel) {
        m_mailingStopped = *sent.failure;
    }
    if (quiet) {
        return false;
    }
    bool mailErrorShown = false;
    const bool programRun = mail::mailProgramRan(m_channel->code(), sent.failure->code);
    // This box is not the mail error box, so mailErrorShown stays false unless a follow-up adds
    // one.
    if (sent.box == mail::FailureBox::CannotSend) {
        const bool addressRefused = sent.failure->code == mail::MailErrc::Address;
        m_observer.show(message::MailCannotSend{value, said, runLevel, addressRefused});
    } else {
        m_observer.show(message::MailError{value, said, runLevel, programRun});
        mailErrorShown = true;
    }
    if (sent.followUp) {
        m_observer.show(message::MailError{value, *sent.followUp});
        // Joined to the outcome's error, so that the row, which takes this message when there is
        // no reply, tells both parts.
        outcome.mail.error.message += "\r" + *sent.followUp;
        mailErrorShown = true;
    }
    return mailErrorShown;
}

// Appends to values in the order of the positions, whether they were settled beforehand, sent or
// stopped.
DeliveryEnd Deliverer::deliver(DeliveryPlan& plan, std::vector<ValueOutcome>& values) {
    const int count = static_cast<int>(plan.entries.size());
    // Gives each position a slot, empty unless the plan filled it, since the loop and stopAt index
    // settled without a bounds check.
    plan.settled.resize(plan.entries.size());
    if (m_ledger) {
        // A failed plan stops the mailing but not the loop: the files are still built and each
        // delivery ends as NotSent in refused.
        if (Result<void> planned = m_ledger->plan(plan.entries); !planned) {
            m_recordError = planned.error();
            m_mailingStopped = fail(mail::MailErrc::Write, planned.error().message);
            m_observer.show(
                message::MailError{count > 0 ? plan.entries.front().value : std::string(),
                                   planned.error().message, true});
        }
    }
    m_observer.progress({RunProgress::Phase::Values, 0, count});
    m_count = count;
    // The outbox composes and writes its messages on a few threads beside
    // this loop, which keeps the rows in order: composing one takes as long
    // as building its file.
    const int sessions = m_outbox ? outboxWriters() : m_mail.smtp ? m_mail.smtp->sessions : 1;
    if (sessions > 1 && m_channel && m_channel->another()) {
        return deliverSideBySide(plan, values, sessions);
    }
    for (int i = 0; i < count; ++i) {
        m_position = i;
        LedgerEntry& entry = plan.entries[static_cast<size_t>(i)];
        // The first position is taken up even if a Stop is already waiting; from the second on, a
        // Stop is heard before anything of the position begins.
        if (i > 0 && m_observer.stopRequested()) {
            stopAt(plan, i, values);
            return DeliveryEnd::Stopped;
        }
        if (i >= plan.announcedFrom) {
            m_observer.valueStarted(entry.value);
        }
        // Ends at once: this position and those after it get no outcome in values, and no closing
        // activity is shown.
        if (plan.before && !plan.before(i)) {
            return DeliveryEnd::EndedByBefore;
        }
        // A settled position skips turn, send, afterSend and after; it is only recorded and
        // reported.
        if (auto& settled = plan.settled[static_cast<size_t>(i)]) {
            record(*settled, entry);
            values.push_back(*settled);
            m_observer.valueFinished(values.back());
            m_observer.progress({RunProgress::Phase::Values, i + 1, count});
            continue;
        }
        Turn turn = plan.turn(i);
        const bool mailErrorShown = turn.delivery ? send(turn, entry) : false;
        finish(plan, i, turn, mailErrorShown, values);
    }
    m_observer.activity(endActivity(DeliveryEnd::Finished, values));
    return DeliveryEnd::Finished;
}

// Needs m_count from deliver for the progress.
void Deliverer::finish(DeliveryPlan& plan, int position, Turn& turn, bool mailErrorShown,
                       std::vector<ValueOutcome>& values) {
    LedgerEntry& entry = plan.entries[static_cast<size_t>(position)];
    // Runs before record, so what the callback changes in the row or the outcome is written with
    // it. Messages written to the outbox are Written, not Sent, and do not come here.
    if (turn.delivery && turn.outcome.mail.state == MailState::Sent && plan.afterSend) {
        plan.afterSend(turn, entry);
    }
    record(turn.outcome, entry);
    // The outcome is moved out of the turn, so everything after this reads values.back().
    values.push_back(std::move(turn.outcome));
    m_observer.valueFinished(values.back());
    if (plan.after) {
        plan.after(values.back(), mailErrorShown);
    }
    m_observer.progress({RunProgress::Phase::Values, position + 1, m_count});
}

// With 300 positions and a Stop before position 51, rows 51 to 299 are written, 249 in all.
// Settled ones keep their outcome, so a recipient served by an earlier run is not turned into a
// stopped one.
void Deliverer::stopAt(DeliveryPlan& plan, int from, std::vector<ValueOutcome>& values) {
    for (int rest = from; rest < m_count; ++rest) {
        const auto at = static_cast<size_t>(rest);
        ValueOutcome stopped;
        if (plan.settled[at]) {
            stopped = *plan.settled[at];
        } else {
            stopped.value = plan.entries[at].value;
            stopped.mail.why = NotMailed::Stopped;
        }
        record(stopped, plan.entries[at]);
        values.push_back(std::move(stopped));
    }
    m_observer.activity(endActivity(DeliveryEnd::Stopped, values));
}

// The ledger run must have begun before anything is prepared or sent; if it cannot, the report
// ends early and no channel is made.
RunReport deliverRecorded(Ledger ledger, LedgerRun run, const mail::MailConfig& mail,
                          RunObserver& observer, const RunEnvironment& environment,
                          const std::function<void(RunLedger& record, Deliverer& deliverer,
                                                   DeliveryPlan& plan)>& prepare) {
    Result<RunLedger> record =
        RunLedger::begin(std::move(ledger), std::move(run), Durability::Now, environment.clock);
    RunReport report;
    if (!record) {
        observer.show(message::LogFailed{record.error().message});
        report.end = RunEnd::EndedEarly;
        report.earlyEnd = EarlyEnd::LogFailed;
        return report;
    }
    report.recordFolder = record->folder();
    // The deliverer keeps a pointer to the record and a reference to the mail settings. The record
    // is declared first, so it is destroyed after the deliverer.
    Deliverer deliverer(observer, &*record, mail::makeChannel(mail, environment.mail), mail, false);
    deliverer.requireChannel();
    DeliveryPlan plan;
    prepare(*record, deliverer, plan);
    if (deliverer.deliver(plan, report.values) == DeliveryEnd::Stopped) {
        report.end = RunEnd::Stopped;
    }
    // A stopped run is closed too, with its summary. A failure here shows a box but leaves the
    // report's outcomes as they are.
    if (Result<void> ended = record->end(true, summaryLine(report)); !ended) {
        observer.show(message::FilesNotOnDisk{ended.error().message});
    }
    return report;
}

}  // namespace tessaro::burst
