#include <utility>

#include "burst/Build.h"
#include "burst/Csv.h"
#include "burst/Deliver.h"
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
    std::optional<FileBuilder> builder;
    std::string problem;  // why it cannot be built, when it cannot
};

void openRebuild(Rebuild& rebuild, const LedgerRun& run, const std::filesystem::path& folder,
                 Durability durability) {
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
    rebuild.builder.emplace(BuildInput{rebuild.document.get(), rebuild.cover, rebuild.coverPath,
                                       folder, &rebuild.groups, run.noHeader, durability});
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
    return *run;
}

}  // namespace

RunReport resendRun(const std::filesystem::path& runFolder, const mail::MailConfig& mail,
                    RunObserver& observer, const RunEnvironment& environment, bool resendInDoubt) {
    const std::filesystem::path& folder = environment.workingFolder;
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
    const std::vector<LedgerEntry> earlier = ledger->entries(past->id);
    const DocumentStanding standing = ledger->standing(past->sha256);

    LedgerRun run = *past;
    run.kind = std::string(runkind::kResend);
    run.channel = mail.clientCode;
    Result<RunLedger> record = RunLedger::begin(std::move(ledger.value()), std::move(run),
                                                Durability::Now, environment.clock);
    if (!record) {
        observer.show(message::LogFailed{record.error().message});
        return earlyReport(EarlyEnd::LogFailed);
    }
    RunReport report;
    report.recordFolder = record->folder();
    RunRequest request;
    request.subject = past->subject;
    request.body = past->body;
    request.mail = mail;

    DeliveryPlan plan;
    bool needsBuild = false;
    for (const LedgerEntry& was : earlier) {
        LedgerEntry entry;
        entry.position = static_cast<int>(plan.entries.size());
        entry.documentSha256 = past->sha256;
        entry.value = was.value;
        entry.fileName = was.fileName;
        const ValueStanding* found = standing.find(was.value);
        std::optional<ValueOutcome> settled = settledOutcome(was.value, found, resendInDoubt);
        if (!settled && (was.state == state::kPrint || was.state == state::kNotFound ||
                         was.value == kPrintValue)) {
            // Printed or found on no page: nothing to send.
            settled.emplace();
            settled->value = was.value;
            settled->pages = was.pages;
            settled->mail.why =
                was.state == state::kNotFound ? NotMailed::NoPages : NotMailed::PrintDocument;
        }
        if (settled) {
            settled->pages = was.pages;
        } else if (!keptFileThere(was)) {
            needsBuild = true;
        }
        plan.settled.push_back(std::move(settled));
        plan.entries.push_back(std::move(entry));
    }
    Rebuild rebuild;
    if (needsBuild) {
        openRebuild(rebuild, *past, folder, Durability::Now);
        for (const auto& [value, found] : standing.values) {
            if (rebuild.builder && !found.fileName.empty()) {
                rebuild.builder->reserveName(value, found.fileName);
            }
        }
    }

    Deliverer deliverer(observer, &*record, mail::makeChannel(mail, environment.mail), mail, false);
    deliverer.requireChannel();
    plan.turn = [&](int i) {
        const LedgerEntry& was = earlier[static_cast<size_t>(i)];
        const ValueStanding* found = standing.find(was.value);
        Turn turn;
        ValueOutcome& outcome = turn.outcome;
        outcome.value = was.value;
        outcome.pages = was.pages;
        if (keptFileThere(was)) {
            // The exact file the run mailed, unless it changed since.
            Result<std::string> sha256 = hashFile(was.attachment);
            if (!sha256 || *sha256 != was.attachmentSha256) {
                outcome.mail.state = MailState::Failed;
                outcome.mail.error =
                    fail(mail::MailErrc::Attachment,
                         "The file " + was.attachment + " that run " + past->name + " kept for " +
                             printable(was.value) +
                             (sha256 ? " has changed since it was mailed, so it is not sent."
                                     : " cannot be read: " + sha256.error().message));
                observer.show(message::MailError{was.value, outcome.mail.error.message});
                return turn;
            }
            outcome.file = was.attachment;
            turn.delivery = deliveryOf(was.value, request, outcome, *sha256);
            if (!was.fileName.empty()) {
                turn.delivery->attachment.shownName =
                    deliveryOf(was.value, request,
                               ValueOutcome{was.value, 0, folder / was.fileName, {}, {}}, "")
                        .attachment.shownName;
            }
            turn.keepFile = false;
        } else if (rebuild.builder) {
            BuiltFile built = rebuild.builder->buildNow(was.value, observer);
            outcome = std::move(built.outcome);
            if (!outcome.saved()) {
                return turn;
            }
            turn.delivery = deliveryOf(was.value, request, outcome, built.sha256);
        } else {
            outcome.mail.state = MailState::NotSent;
            outcome.mail.error =
                fail(Errc::NotFound,
                     "run " + past->name + " kept no file for it, and " + rebuild.problem);
            return turn;
        }
        if (found && found->standing == Standing::InDoubt) {
            turn.delivery->messageId = found->messageId;
        }
        return turn;
    };
    if (deliverer.deliver(plan, report.values) == DeliveryEnd::Stopped) {
        report.end = RunEnd::Stopped;
    }
    (void)record->end(true, summaryLine(report));
    lock.release();
    return report;
}

}  // namespace tessaro::burst
