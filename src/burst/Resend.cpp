#include <algorithm>
#include <utility>

#include "burst/Build.h"
#include "burst/Csv.h"
#include "burst/Deliver.h"
#include "burst/Fields.h"
#include "burst/FileStem.h"
#include "burst/FolderLock.h"
#include "burst/Ledger.h"
#include "burst/Record.h"
#include "burst/Run.h"
#include "burst/RunStages.h"
#include "burst/Scan.h"
#include "burst/Source.h"
#include "common/FileIo.h"
#include "common/WorkingFolder.h"
#include "mail/MailErrc.h"

namespace tessaro::burst {
namespace {

// The document of a run, opened and scanned again to build the files of
// the recipients it never reached, when it is still the same.
struct Rebuild {
    std::shared_ptr<SourceDocument> document;
    std::shared_ptr<pdf::Document> cover;
    std::filesystem::path coverPath;
    ValueGroups groups;
    // Each recipient's letter as a run would make it now: the table's
    // addresses, the file's name.
    std::shared_ptr<const LetterMaker> letters;
    std::optional<FileBuilder> builder;
    std::string problem;  // why it cannot be built, when it cannot
};

void openRebuild(Rebuild& rebuild, const LedgerRun& run, const std::filesystem::path& folder,
                 Durability durability, const std::optional<Protection>& protect,
                 const std::function<std::chrono::system_clock::time_point()>& clock) {
    if (run.protectedFiles && !protect) {
        // Built again without one, the file would go out open.
        rebuild.problem = "run " + run.name +
                          " opened each file with a password and no [Protect] Password is set now";
        return;
    }
    const std::filesystem::path path = run.document;
    Result<std::string> sha256 = hashFile(path);
    if (!sha256 || *sha256 != run.sha256) {
        rebuild.problem = "its document " + path.string() +
                          (sha256 ? " is no longer the one run " + run.name + " mailed"
                                  : " cannot be read: " + sha256.error().message);
        return;
    }
    Result<std::shared_ptr<SourceDocument>> document = SourceDocument::open(path);
    if (!document) {
        rebuild.problem = document.error().message;
        return;
    }
    rebuild.coverPath = findEntry(folder, kCoverFileName);
    Result<std::shared_ptr<pdf::Document>> cover = pdf::Document::open(rebuild.coverPath);
    if (!cover) {
        rebuild.problem = "the cover " + rebuild.coverPath.string() +
                          " cannot be opened: " + cover.error().message;
        return;
    }
    rebuild.document = std::move(document.value());
    rebuild.cover = std::move(cover.value());
    ScanResult scan = scanPages(rebuild.document->words(), [](const std::string&) {});
    rebuild.groups = groupPagesByValue(scan.pageIndex,
                                       [&scan](int page, int) { return scan.pageValues.at(page); });
    if (run.followOnPages) {
        // The pages go where they went in the run resent.
        addFollowOnPages(rebuild.groups, rebuild.document->pageCount());
    }
    Result<std::shared_ptr<const LetterMaker>> letters =
        LetterMaker::prepare(MessageSetup::read(folder), run.subject, run.body,
                             &rebuild.document->document(), rebuild.document->fileName(), clock,
                             run.html, protect ? protect->passwordTemplate : std::string());
    if (!letters) {
        rebuild.problem = letters.error().message;
        return;
    }
    rebuild.letters = std::move(letters.value());
    rebuild.builder.emplace(BuildInput{rebuild.document.get(), rebuild.cover, rebuild.coverPath,
                                       folder, &rebuild.groups, run.noHeader, durability, protect,
                                       rebuild.letters.get()});
}

// The addresses of a delivery from the ledger's text of them: "a, b; cc: c;
// bcc: d" (an address holds neither separator).
void setAddresses(mail::Delivery& delivery, const std::string& text) {
    auto split = [](const std::string& list) {
        std::vector<std::string> addresses;
        for (std::size_t from = 0; from <= list.size();) {
            const std::size_t to = std::min(list.find(", ", from), list.size());
            if (to > from) {
                addresses.push_back(list.substr(from, to - from));
            }
            from = to + 2;
        }
        return addresses;
    };
    delivery.cc.clear();
    delivery.bcc.clear();
    std::size_t from = 0;
    for (bool first = true; from <= text.size(); first = false) {
        const std::size_t to = std::min(text.find("; ", from), text.size());
        const std::string part = text.substr(from, to - from);
        if (first) {
            delivery.to = split(part);
        } else if (part.rfind("cc: ", 0) == 0) {
            delivery.cc = split(part.substr(4));
        } else if (part.rfind("bcc: ", 0) == 0) {
            delivery.bcc = split(part.substr(5));
        }
        from = to + 2;
    }
    delivery.name = delivery.to.size() == 1 ? delivery.to.front() : std::string();
}

bool keptFileThere(const LedgerEntry& entry) {
    std::error_code ec;
    return !entry.attachment.empty() && std::filesystem::is_regular_file(entry.attachment, ec);
}

// The run of a folder or a name, or why it cannot be resent.
Result<LedgerRun> resendable(const Ledger& ledger, const std::filesystem::path& runFolder) {
    const std::string name = runFolder.filename().string();
    std::optional<LedgerRun> run = ledger.run(name);
    if (!run) {
        return fail(Errc::NotFound, "The run " + runFolder.string() +
                                        " is not in the delivery ledger of " +
                                        ledger.workingFolder().string() + ".");
    }
    // Only a run that mailed through a channel can be resent: an outbox
    // run's messages go with a reviewed send, and a reviewed send's files
    // are messages, not recipients' PDFs.
    const bool mailed = (run->kind == runkind::kProcess || run->kind == runkind::kResend) &&
                        !run->channel.empty() && !run->sha256.empty();
    if (!mailed) {
        return fail(Errc::Invalid,
                    "The run " + runFolder.string() +
                        " did not mail through a mail channel (it was a " + run->kind +
                        " run through " +
                        (run->channel.empty() ? std::string("no channel") : run->channel) +
                        "), so it has nothing to send again.");
    }
    // Its texts were filled for each recipient from the document's pages,
    // which a resend of the kept files does not read: a run of the document
    // (which sends only those not sent) fills them again.
    if (MessageText::parse(run->subject).hasPlaceholders() ||
        MessageText::parse(run->body).hasPlaceholders()) {
        return fail(Errc::Invalid, "The run " + runFolder.string() +
                                       " filled its subject or body for each recipient, which a "
                                       "resend cannot do: process its document again to send "
                                       "those it did not send.");
    }
    return *run;
}

// One resend: the rows of the run it sends again, how each value stands
// over every run of the document, and, for the values its run never tried,
// the document opened again.
class Resend {
  public:
    Resend(const Ledger& ledger, LedgerRun past, const mail::MailConfig& mail,
           RunObserver& observer, const std::filesystem::path& folder, bool resendInDoubt,
           std::optional<Protection> protect,
           std::function<std::chrono::system_clock::time_point()> clock)
        : m_past(std::move(past)),
          m_earlier(ledger.entries(m_past.id)),
          m_standing(ledger.standing(m_past.sha256)),
          m_observer(observer),
          m_folder(folder),
          m_resendInDoubt(resendInDoubt),
          m_protect(std::move(protect)),
          m_clock(std::move(clock)) {
        m_request.subject = m_past.subject;
        m_request.body = m_past.body;
        m_request.html = m_past.html;
        m_request.mail = mail;
    }

    void plan(DeliveryPlan& plan) {
        bool needsBuild = false;
        for (const LedgerEntry& was : m_earlier) {
            LedgerEntry entry;
            entry.position = static_cast<int>(plan.entries.size());
            entry.documentSha256 = m_past.sha256;
            entry.value = was.value;
            entry.fileName = was.fileName;
            std::optional<ValueOutcome> settled = settle(was);
            needsBuild = needsBuild || (!settled && !keptFileThere(was));
            plan.settled.push_back(std::move(settled));
            plan.entries.push_back(std::move(entry));
        }
        if (needsBuild) {
            openRebuild(m_rebuild, m_past, m_folder, Durability::Now, m_protect, m_clock);
            for (const auto& [value, found] : m_standing.values) {
                if (m_rebuild.builder && !found.fileName.empty()) {
                    m_rebuild.builder->reserveName(value, found.fileName);
                }
            }
        }
        plan.turn = [this](int i) { return turn(m_earlier[static_cast<size_t>(i)]); };
    }

  private:
    // Delivered or in doubt (see settledOutcome), printed or found on no
    // page: nothing to send.
    std::optional<ValueOutcome> settle(const LedgerEntry& was) const {
        std::optional<ValueOutcome> settled =
            settledOutcome(was.value, m_standing.find(was.value), m_resendInDoubt);
        if (!settled && (was.state == state::kPrint || was.state == state::kNotFound ||
                         was.value == kPrintValue)) {
            settled.emplace();
            settled->value = was.value;
            settled->mail.why =
                was.state == state::kNotFound ? NotMailed::NoPages : NotMailed::PrintDocument;
        }
        if (settled) {
            settled->pages = was.pages;
        }
        return settled;
    }

    Turn turn(const LedgerEntry& was) {
        Turn turn;
        turn.outcome.value = was.value;
        turn.outcome.pages = was.pages;
        if (keptFileThere(was)) {
            keptTurn(was, turn);
        } else if (m_rebuild.builder) {
            BuiltFile built = m_rebuild.builder->buildNow(was.value, m_observer);
            turn.outcome = std::move(built.outcome);
            if (turn.outcome.saved()) {
                turn.delivery = deliveryOf(was.value, m_request, turn.outcome, built.sha256,
                                           built.letter ? &*built.letter : nullptr);
            }
        } else {
            turn.outcome.mail.state = MailState::NotSent;
            turn.outcome.mail.error =
                fail(Errc::NotFound,
                     "run " + m_past.name + " kept no file for it, and " + m_rebuild.problem);
        }
        const ValueStanding* found = m_standing.find(was.value);
        if (turn.delivery && found && found->standing == Standing::InDoubt) {
            // The same message as the send in doubt, so the recipient's
            // mail program can drop a second copy.
            turn.delivery->messageId = found->messageId;
        }
        return turn;
    }

    // The exact file the run mailed, unless it changed since.
    void keptTurn(const LedgerEntry& was, Turn& turn) {
        ValueOutcome& outcome = turn.outcome;
        Result<std::string> sha256 = hashFile(was.attachment);
        if (!sha256 || *sha256 != was.attachmentSha256) {
            outcome.mail.state = MailState::Failed;
            outcome.mail.error =
                fail(mail::MailErrc::Attachment,
                     "The file " + was.attachment + " that run " + m_past.name + " kept for " +
                         printable(was.value) +
                         (sha256 ? " has changed since it was mailed, so it is not sent."
                                 : " cannot be read: " + sha256.error().message));
            m_observer.show(message::MailError{was.value, outcome.mail.error.message});
            return;
        }
        outcome.file = was.attachment;
        turn.delivery = deliveryOf(was.value, m_request, outcome, *sha256);
        if (!was.addresses.empty()) {
            // The addresses the run mailed it to, copies included.
            setAddresses(*turn.delivery, was.addresses);
        }
        if (!was.fileName.empty()) {
            turn.delivery->attachment.shownName = shownNameOf(was.value, was.fileName);
        }
        turn.keepFile = false;
    }

    LedgerRun m_past;
    std::vector<LedgerEntry> m_earlier;
    DocumentStanding m_standing;
    RunObserver& m_observer;
    std::filesystem::path m_folder;
    bool m_resendInDoubt;
    std::optional<Protection> m_protect;
    std::function<std::chrono::system_clock::time_point()> m_clock;
    RunRequest m_request;
    Rebuild m_rebuild;
};

}  // namespace

RunReport resendRun(const std::filesystem::path& runFolder, const mail::MailConfig& mail,
                    RunObserver& observer, const RunEnvironment& environment, bool resendInDoubt,
                    const std::optional<Protection>& protect) {
    const std::filesystem::path& folder = environment.workingFolder;
    if (std::optional<RunReport> refused = refuseUntrustedFolder(folder, mail, observer)) {
        return std::move(*refused);
    }
    FolderLock lock = FolderLock::acquire(folder);
    if (std::optional<RunReport> ended = checkFolderLock(lock, folder, observer)) {
        return std::move(*ended);
    }
    Result<Ledger> ledger = Ledger::open(folder, Durability::Now);
    Result<LedgerRun> past =
        ledger ? resendable(*ledger, runFolder) : Result<LedgerRun>(ledger.error());
    if (!past) {
        observer.show(message::LogFailed{past.error().message});
        return earlyReport(EarlyEnd::LogFailed);
    }
    removeStaleTemporaries(folder);
    Resend resend(*ledger, *past, mail, observer, folder, resendInDoubt, protect,
                  environment.clock);
    LedgerRun run = *past;
    run.kind = std::string(runkind::kResend);
    run.channel = mail.clientCode;
    RunReport report =
        deliverRecorded(std::move(ledger.value()), std::move(run), mail, observer, environment,
                        [&](RunLedger&, Deliverer&, DeliveryPlan& plan) { resend.plan(plan); });
    lock.release();
    return report;
}

}  // namespace tessaro::burst
