#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "burst/Csv.h"
#include "burst/Ledger.h"
#include "common/FileIo.h"
#include "common/Result.h"

namespace tessaro::burst {

// One run's side of the ledger: its row, its recipients' rows and the files
// it kept. Every change is in the ledger before the call returns (with
// Durability::Now, on the disk too), so a run killed at any point leaves a
// true record.
class RunLedger {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Records the run in the working folder's ledger, opened with the
    // durability given.
    static Result<RunLedger> begin(Ledger ledger, LedgerRun run, Durability durability,
                                   Clock clock);

    const LedgerRun& run() const { return m_run; }
    Ledger& ledger() { return m_ledger; }
    const Ledger& ledger() const { return m_ledger; }
    std::filesystem::path folder() const { return m_run.folder(m_ledger.workingFolder()); }

    // Adds a row per entry, in the run's order, in one transaction.
    Result<void> plan(std::vector<LedgerEntry>& entries);
    // Writes the row, stamped with the time.
    Result<void> update(LedgerEntry& entry);

    // The run keeps the file it mails: runs/<name>/files/<its name>, a hard
    // link to it (a copy where no link can be made). The entry then names
    // the kept file with its size, and its digest (computed when
    // `sha256` is empty).
    Result<void> keep(const std::filesystem::path& file, LedgerEntry& entry,
                      const std::string& sha256);

    // Ends the run's row with its summary and writes its report.csv; with
    // Durability::Later the last batch is written first.
    Result<void> end(bool finished, const std::string& summary);

  private:
    RunLedger(Ledger ledger, LedgerRun run, Durability durability, Clock clock)
        : m_ledger(std::move(ledger)),
          m_run(std::move(run)),
          m_durability(durability),
          m_clock(std::move(clock)) {}

    Ledger m_ledger;
    LedgerRun m_run;
    // With Durability::Later the rows are written in batches.
    Result<void> batched();

    Durability m_durability;
    Clock m_clock;
    int m_unbatched = 0;
};

}  // namespace tessaro::burst
