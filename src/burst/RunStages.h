#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "burst/FolderLock.h"
#include "burst/Ledger.h"
#include "burst/Run.h"
#include "mail/Delivery.h"

// What the run, the resend and the reviewed send share around the delivery
// stage.
namespace tessaro::burst {

// The report of a run that ended before it began.
RunReport earlyReport(EarlyEnd why);

// The working folder's lock as taken: nullopt when it is held, else the
// early end with its box shown.
std::optional<RunReport> checkFolderLock(const FolderLock& lock,
                                         const std::filesystem::path& folder,
                                         RunObserver& observer);

// Refuses a working folder (or a sendmail program of the request's channel)
// that another user could change, before anything is read from it or run:
// the early end with its box shown, or nullopt when it can be trusted
// (settings::checkWorkingFolderTrust).
std::optional<RunReport> refuseUntrustedFolder(const std::filesystem::path& folder,
                                               const mail::MailConfig& mail, RunObserver& observer);

// Flushes the file systems of the folders, once each; a failure is shown.
void syncFolders(const std::vector<std::filesystem::path>& folders, RunObserver& observer);

// The name the recipient sees of the value's file saved under this name;
// `stem` is the stem its name was made from, when not the value's own.
std::string shownNameOf(const std::string& value, const std::string& savedName,
                        const std::string* stem = nullptr);

// The message of a value whose file was saved: the request's texts to the
// value, or the letter made for it.
mail::Delivery deliveryOf(const std::string& value, const RunRequest& request,
                          const ValueOutcome& outcome, const std::string& sha256,
                          const Letter* letter = nullptr);

// The counts of the question before a document is mailed again.
RunQuestion questionFor(const SourceDocument& document, const std::vector<std::string>& values,
                        const DocumentStanding& standing, const std::string& lastRun);

// The outcome of a value that earlier runs settled, when it is not sent
// again: delivered, or in doubt unless those are sent again.
std::optional<ValueOutcome> settledOutcome(const std::string& value, const ValueStanding* found,
                                           bool resendInDoubt);

}  // namespace tessaro::burst
