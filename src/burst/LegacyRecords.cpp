/*
 * Reads the CSV records of an old run folder into the ledger's structures without writing
 * anything. For one folder, run.csv comes first, because settleKind works on its mode and channel
 * and each entry copies its digest. The lines of report.csv are then folded into one entry per
 * value, later lines replacing the state left by earlier ones. legacyRunFolders supplies the
 * folders to read, sorted by the time in their names.
 */
#include "burst/LegacyRecords.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "burst/Csv.h"
#include "common/FileIo.h"

namespace tessaro::burst {
namespace {

constexpr std::string_view kRunInfoFile = "run.csv";
constexpr std::string_view kOutboxPrefix = "outbox";
// value,file,pages,channel,outcome,attempts,reply,message_id,time
constexpr size_t kReportFields = 9;

// Takes the leading number, so "3x" gives 3; text without one, or a number too large for an int,
// gives 0.
int toInt(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (...) {
        return 0;
    }
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Run folder names sort by their time, then by the number a second run
// within the same second gets.
std::pair<std::string, int> runOrder(const std::string& name) {
    // <8 digits>-<6 digits>[-n]
    if (name.size() > 15 && name[15] == '-') {
        // "20240305-140709-2" gives ("20240305-140709", 2). Comparing the suffix as a number puts
        // -10 after -2, which plain text order would not.
        return {name.substr(0, 15), toInt(name.substr(16))};
    }
    // A name without a suffix counts as the first run of its second, ahead of -2.
    return {name, 1};
}

// What run.csv said the run was.
void readRunInfo(const std::filesystem::path& runFolder, LedgerRun& run) {
    Result<std::string> text = readWholeFile(runFolder / kRunInfoFile, "delivery record");
    if (!text) {
        return;
    }
    bool torn = false;
    // Rows apply in file order, so a repeated key takes its last value; unknown keys are passed
    // over.
    for (const std::vector<std::string>& row : parseCompleteCsvRows(*text, &torn)) {
        if (row.size() < 2) {
            continue;
        }
        const std::string& key = row[0];
        const std::string& value = row[1];
        if (key == "document") {
            run.document = value;
        } else if (key == "sha256") {
            run.sha256 = value;
        } else if (key == "mode") {
            run.mode = value;
        } else if (key == "channel") {
            run.channel = value;
        } else if (key == "subject") {
            run.subject = value;
        } else if (key == "body") {
            run.body = value;
        } else if (key == "finished") {
            // The row's presence marks the run finished, even when its summary is empty.
            run.finished = true;
            run.summary = value;
        }
    }
}

// The old record kept the kind of a run in its mode and its channel: an
// outbox run's channel was "outbox <code>".
void settleKind(LedgerRun& run) {
    const std::string mode = run.mode;
    // Tested before the mode, so an outbox run is a review whatever its mode says. "outbox abc"
    // leaves " abc" after the prefix and "abc" once the blanks go; a bare "outbox" leaves an empty
    // channel.
    if (startsWith(run.channel, kOutboxPrefix)) {
        run.kind = std::string(runkind::kReview);
        run.channel = run.channel.substr(kOutboxPrefix.size());
        run.channel.erase(0, run.channel.find_first_not_of(' '));
    } else if (mode == "reviewed") {
        run.kind = std::string(runkind::kSendReviewed);
    } else if (mode == "resend") {
        run.kind = std::string(runkind::kResend);
    } else if (mode == "print") {
        run.kind = std::string(runkind::kPrint);
    } else {
        run.kind = std::string(runkind::kProcess);
    }
    // Other modes are cleared, since the kind now says what they said. "print" sets the kind and
    // also stays as the mode.
    if (mode != "automatic" && mode != "one address" && mode != "print") {
        run.mode.clear();
    }
}

}  // namespace

Result<LegacyRun> readLegacyRun(const std::filesystem::path& runFolder) {
    Result<std::string> report = readWholeFile(runFolder / kRecordFileName, "delivery record");
    if (!report) {
        return report.error();
    }
    LegacyRun legacy;
    LedgerRun& run = legacy.run;
    // The path must not end in a separator, or filename() is empty and the run has no name.
    run.name = runFolder.filename().string();
    run.imported = true;
    readRunInfo(runFolder, run);
    settleKind(run);

    bool torn = false;
    std::vector<std::vector<std::string>> rows = parseCompleteCsvRows(*report, &torn);
    // Holds indexes into entries, not pointers, because push_back may move the entries.
    std::unordered_map<std::string, size_t> positions;
    std::string lastTime;
    // The first row is the heading.
    for (size_t i = 1; i < rows.size(); ++i) {
        std::vector<std::string>& row = rows[i];
        if (row.size() < kReportFields) {
            continue;
        }
        // The size before the push is the index a new value will get; a known value keeps its old
        // one.
        auto [found, added] = positions.try_emplace(row[0], legacy.entries.size());
        if (added) {
            LedgerEntry first;
            first.position = static_cast<int>(legacy.entries.size());
            first.value = row[0];
            first.documentSha256 = run.sha256;
            first.started = row[8];
            legacy.entries.push_back(std::move(first));
        }
        LedgerEntry& entry = legacy.entries[found->second];
        // Each line is the value's state at its time; the last one stands.
        entry.fileName = std::move(row[1]);
        entry.pages = toInt(row[2]);
        entry.channel = std::move(row[3]);
        entry.state = std::move(row[4]);
        entry.attempts = toInt(row[5]);
        entry.reply = std::move(row[6]);
        entry.messageId = std::move(row[7]);
        // Copied, not moved: the same time is still needed for the run's start and for lastTime,
        // which takes it last.
        entry.updated = row[8];
        if (run.started.empty()) {
            run.started = row[8];
        }
        lastTime = std::move(row[8]);
    }
    for (LedgerEntry& entry : legacy.entries) {
        // The line held the file's full path; the ledger keeps its name.
        entry.fileName = std::filesystem::path(entry.fileName).filename().string();
    }
    // An unfinished run keeps an empty end, though its last line has a time.
    if (run.finished) {
        run.ended = lastTime;
    }
    return legacy;
}

std::vector<std::filesystem::path> legacyRunFolders(const std::filesystem::path& workingFolder) {
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    // A missing runs folder gives an empty list, and an error during the walk ends it with the
    // folders found so far.
    for (std::filesystem::directory_iterator it(workingFolder / kRunsFolder, ec), end;
         !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, so an entry that cannot be examined is skipped without ending the
        // walk.
        std::error_code typeError;
        if (it->is_directory(typeError) &&
            std::filesystem::is_regular_file(it->path() / kRecordFileName, typeError)) {
            folders.push_back(it->path());
        }
    }
    // Directory iteration has no defined order.
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return runOrder(a.filename().string()) < runOrder(b.filename().string());
    });
    return folders;
}

}  // namespace tessaro::burst
