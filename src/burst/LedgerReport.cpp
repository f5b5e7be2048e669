/*
 * Turns a run's rows into its CSV report: the heading first, then one line per recipient in run
 * order. The whole text is built in memory and then replaces the report file in one step, so the
 * report can be written again from the ledger at any time.
 */
#include <filesystem>
#include <string>
#include <vector>

#include "burst/Csv.h"
#include "burst/Ledger.h"
#include "burst/LedgerRows.h"

// A run's report.csv, written from its rows in the ledger.
namespace tessaro::burst {
namespace {

using ledger::ledgerMessage;

}  // namespace

// The order must match the fields that reportFields returns.
const std::vector<std::string>& reportHeading() {
    static const std::vector<std::string> kHeading = {
        "value", "file",       "pages", "channel", "outcome",  "attempts",
        "reply", "message_id", "time",  "sha256",  "addresses"};
    return kHeading;
}

std::vector<std::string> reportFields(const LedgerEntry& entry) {
    return reportFields(entry, {});
}

std::vector<std::string> reportFields(const LedgerEntry& entry,
                                      const std::filesystem::path& workingFolder) {
    // The kept attachment wins. Without one, a fileName "a.pdf" becomes "a.pdf" under the working
    // folder, or stays bare when that path is empty; with neither, the field is empty.
    std::string file = entry.attachment;
    if (file.empty() && !entry.fileName.empty()) {
        file = workingFolder.empty() ? entry.fileName : (workingFolder / entry.fileName).string();
    }
    return {entry.value,
            std::move(file),
            std::to_string(entry.pages),
            entry.channel,
            entry.state,
            std::to_string(entry.attempts),
            entry.reply,
            entry.messageId,
            entry.updated,
            entry.attachmentSha256,
            entry.addresses};
}

Result<void> Ledger::writeReport(const LedgerRun& run) const {
    std::int64_t id = run.id;
    // An id of 0 marks a run that was not read from the ledger, so its row is looked up by name.
    if (id == 0) {
        std::optional<LedgerRun> named = this->run(run.name);
        if (!named) {
            return fail(Errc::NotFound,
                        ledgerMessage(m_workingFolder, "read", "it holds no run " + run.name));
        }
        id = named->id;
    }
    Result<std::vector<LedgerEntry>> rows = selectEntries(id);
    // Stopping here keeps a failed read from replacing an earlier report with one that has only a
    // heading.
    if (!rows) {
        return rows.error();
    }
    std::string text = csvLine(reportHeading());
    for (const LedgerEntry& entry : *rows) {
        text += csvLine(reportFields(entry, m_workingFolder));
    }
    Result<WriteOutcome> written =
        writeFileAtomically(run.folder(m_workingFolder) / kRecordFileName, text, 0600u,
                            ExistingFile::Replace, "delivery record", m_durability);
    if (!written) {
        return written.error();
    }
    return {};
}

}  // namespace tessaro::burst
