#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "burst/Deliver.h"
#include "burst/FileStem.h"
#include "burst/FolderLock.h"
#include "burst/Ledger.h"
#include "burst/Record.h"
#include "burst/Run.h"
#include "burst/RunStages.h"
#include "common/FileIo.h"
#include "common/Text.h"
#include "mail/MailErrc.h"
#include "mail/Message.h"

namespace tessaro::burst {
namespace {

// Renames without ever replacing an existing file; false with errno set.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the flag: a second name, then the first goes.
    if (::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    return ::unlink(from.c_str()) == 0;
}

// Moves a sent message into the folder of sent messages under its own name,
// or "<stem> (n).eml" when a message of that name was sent before, so no
// earlier one is replaced; the new path.
Result<std::filesystem::path> moveToSent(const std::filesystem::path& file,
                                         const std::filesystem::path& sentFolder) {
    const std::string stem = file.stem().string();
    const std::string extension = file.extension().string();
    for (int n = 1;; ++n) {
        const std::filesystem::path target =
            sentFolder / (n == 1 ? file.filename().string() : numberedStem(stem, n) + extension);
        if (renameNoReplace(file, target)) {
            if (Result<void> synced = syncToDisk(target, "sent message"); !synced) {
                return synced.error();
            }
            syncFolder(file.parent_path());
            return target;
        }
        if (errno != EEXIST) {
            return fail(Errc::Unwritable, "The sent message " + file.string() +
                                              " cannot be moved into " + sentFolder.string() +
                                              ": " + std::strerror(errno) + ".");
        }
    }
}

bool isReviewedFile(const std::filesystem::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    return !isTemporaryName(name) && entry.is_regular_file(ec) && name.size() > 4 &&
           equalsIgnoreCase(std::string_view(name).substr(name.size() - 4), ".eml");
}

// The outbox's messages in name order, or why the folder cannot be read.
Result<std::vector<std::filesystem::path>> reviewedFiles(const std::filesystem::path& outbox) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(outbox, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (isReviewedFile(*it)) {
            files.push_back(it->path());
        }
    }
    if (ec) {
        return fail(Errc::Unreadable, "The outbox folder " + outbox.string() +
                                          " cannot be read: " + ec.message() + ".");
    }
    std::sort(files.begin(), files.end());
    return files;
}

// One reviewed file at its turn: read, matched with the ledger row its review
// wrote, and either handed over as it stands or moved as sent before.
class ReviewedTurns {
  public:
    ReviewedTurns(const Ledger& ledger, std::filesystem::path sentFolder, RunObserver& observer)
        : m_ledger(ledger), m_sentFolder(std::move(sentFolder)), m_observer(observer) {}

    Turn turn(const std::filesystem::path& file, LedgerEntry& entry) {
        Turn turn;
        ValueOutcome& outcome = turn.outcome;
        outcome.value = file.filename().string();
        outcome.file = file;
        // Nothing is sent that is not one whole message to valid addresses.
        Result<std::string> bytes = readWholeFile(file, "reviewed message");
        Result<mail::ReviewedMessage> reviewed =
            bytes ? mail::readComposed(*bytes)
                  : Result<mail::ReviewedMessage>(
                        fail(mail::MailErrc::Compose, bytes.error().message));
        if (!reviewed) {
            outcome.mail.state = MailState::Failed;
            outcome.mail.error =
                Error{reviewed.error().code, "The reviewed message " + file.string() +
                                                 " is not sent: " + reviewed.error().message};
            m_observer.show(message::MailError{outcome.value, outcome.mail.error.message});
            return turn;
        }
        // The first To address stands for the message where one value is shown.
        const std::string recipient = reviewed->recipient;
        mail::Delivery delivery;
        delivery.to = reviewed->to;
        delivery.cc = reviewed->cc;
        delivery.bcc = reviewed->bcc;
        outcome.value = recipient;
        entry.value = recipient;
        entry.addresses = delivery.addressesText();
        entry.attachment = file.string();
        std::optional<LedgerEntry> known;
        if (!reviewed->messageId.empty()) {
            known = m_ledger.byMessageId(reviewed->messageId);
        }
        // It is the row's message while it goes where its review wrote it.
        if (known && trimSpaces(known->addresses.empty() ? known->value : known->addresses) ==
                         entry.addresses) {
            // The message counts for the document and the value its review
            // wrote it for, so a later run of that document knows it went.
            entry.documentSha256 = known->documentSha256;
            entry.value = known->value;
            entry.fileName = known->fileName;
            outcome.pages = known->pages;
            if (known->state == state::kSent) {
                // An earlier send handed it over and could not move it: it
                // goes to the sent messages now and is not sent twice.
                outcome.mail.state = MailState::SentBefore;
                outcome.mail.messageId = reviewed->messageId;
                if (moveSent(turn)) {
                    entry.attachment = outcome.file.string();
                }
                return turn;
            }
        }
        delivery.value = entry.value;
        delivery.messageId = reviewed->messageId;
        delivery.attachment.path = file;
        delivery.attachment.sha256 = sha256Of(*bytes);
        delivery.attachment.mimeType = "message/rfc822";
        turn.delivery = std::move(delivery);
        turn.composed = std::move(bytes.value());
        turn.keepFile = false;
        return turn;
    }

    // Moves the sent file; false when it stays, with its box shown.
    bool moveSent(Turn& turn) {
        ValueOutcome& outcome = turn.outcome;
        Result<std::filesystem::path> moved = moveToSent(outcome.file, m_sentFolder);
        if (moved) {
            outcome.file = *moved;
            return true;
        }
        if (outcome.mail.state == MailState::SentBefore) {
            outcome.mail.state = MailState::Failed;
            outcome.mail.error = fail(mail::MailErrc::Write, moved.error().message);
            m_observer.show(message::MailError{outcome.value, moved.error().message});
            return false;
        }
        m_moveError = fail(mail::MailErrc::Write, moved.error().message);
        m_observer.show(message::MailError{outcome.value,
                                           "The message was sent. " + moved.error().message, true});
        return false;
    }

    std::optional<Error> takeMoveError() { return std::exchange(m_moveError, std::nullopt); }

  private:
    const Ledger& m_ledger;
    std::filesystem::path m_sentFolder;
    RunObserver& m_observer;
    std::optional<Error> m_moveError;
};

}  // namespace

RunReport sendReviewed(const std::filesystem::path& outbox, const mail::MailConfig& mail,
                       RunObserver& observer, const RunEnvironment& environment) {
    const std::filesystem::path& folder = environment.workingFolder;
    if (std::optional<RunReport> refused = refuseUntrustedFolder(folder, mail, observer)) {
        return std::move(*refused);
    }
    FolderLock lock = FolderLock::acquire(folder);
    if (std::optional<RunReport> ended = checkFolderLock(lock, folder, observer)) {
        return std::move(*ended);
    }
    removeStaleTemporaries(folder);
    Result<std::vector<std::filesystem::path>> files = reviewedFiles(outbox);
    if (!files) {
        observer.show(message::LogFailed{files.error().message});
        return earlyReport(EarlyEnd::NoOutbox);
    }
    if (files->empty()) {
        return RunReport{};
    }
    const std::filesystem::path sentFolder = outbox / kSentFolder;
    if (Result<void> made = makePrivateFolders(sentFolder, "sent messages"); !made) {
        observer.show(message::LogFailed{made.error().message});
        return earlyReport(EarlyEnd::NoOutbox);
    }
    Result<Ledger> ledger = Ledger::open(folder, Durability::Now);
    if (!ledger) {
        observer.show(message::LogFailed{ledger.error().message});
        return earlyReport(EarlyEnd::LogFailed);
    }
    LedgerRun run;
    run.kind = std::string(runkind::kSendReviewed);
    run.document = outbox.string();
    run.channel = mail.clientCode;
    std::optional<ReviewedTurns> turns;
    RunReport report =
        deliverRecorded(std::move(ledger.value()), std::move(run), mail, observer, environment,
                        [&](RunLedger& record, Deliverer& deliverer, DeliveryPlan& plan) {
                            turns.emplace(record.ledger(), sentFolder, observer);
                            for (const std::filesystem::path& file : *files) {
                                LedgerEntry entry;
                                entry.position = static_cast<int>(plan.entries.size());
                                entry.value = file.filename().string();
                                plan.entries.push_back(std::move(entry));
                            }
                            plan.turn = [&](int i) {
                                return turns->turn((*files)[static_cast<size_t>(i)],
                                                   plan.entries[static_cast<size_t>(i)]);
                            };
                            plan.afterSend = [&](Turn& turn, LedgerEntry& entry) {
                                if (turns->moveSent(turn)) {
                                    entry.attachment = turn.outcome.file.string();
                                } else if (std::optional<Error> cause = turns->takeMoveError()) {
                                    // Every later message would be sent and stay behind in
                                    // the same way, to go again with the next send: the
                                    // mailing stops here.
                                    deliverer.stopMailing(*cause);
                                }
                            };
                        });
    lock.release();
    return report;
}

}  // namespace tessaro::burst
