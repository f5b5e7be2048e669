#pragma once

#include <filesystem>
#include <vector>

#include "burst/Ledger.h"
#include "common/Result.h"

namespace tessaro::burst {

// A run folder written before the ledger, read as the ledger's rows: its
// run.csv (key,value rows) and its report.csv of one line per change of a
// value's state.
struct LegacyRun {
    // Marked imported; its id is not yet known.
    LedgerRun run;
    // One per value in the order the values first appear, from its last
    // line; run and id not yet known.
    std::vector<LedgerEntry> entries;
};

// Reads a run folder of the old format. A torn last line of report.csv (cut
// inside a quoted field, or with fewer fields than the heading) is left out;
// a run.csv that is missing or damaged leaves the run's own fields empty. An
// error when report.csv cannot be read at all.
Result<LegacyRun> readLegacyRun(const std::filesystem::path& runFolder);

// The folders under the working folder's runs/ that hold a report.csv,
// oldest first: by the time in their names, then by the number a second run
// in the same second got.
std::vector<std::filesystem::path> legacyRunFolders(const std::filesystem::path& workingFolder);

}  // namespace tessaro::burst
