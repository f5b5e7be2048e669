#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "burst/Csv.h"
#include "burst/Flusher.h"
#include "burst/Ledger.h"
#include "common/FileIo.h"
#include "common/Result.h"

namespace tessaro::burst {

// One run's side of the ledger: its row, its recipients' rows and the files
// it kept. Every change is in the ledger before the call returns, so a run
// killed at any point leaves a true record.
//
// With Durability::Now (a run that sends mail) each change also goes to the
// disk, but not before the call returns: the flushes are queued on a thread
// of their own (Flusher) and run beside the run's next message, and
// durable() waits for them. Why that keeps every promise the ledger makes:
// - A recipient is never mailed twice because its row says "sending" before
//   the message leaves; after a power loss a row that says so makes the
//   recipient in doubt rather than never tried. So no byte of a message's
//   data may reach the server before its "sending" row is on the disk: the
//   delivery loop calls durable() just before the data goes (the SMTP channel
//   after the server has taken the envelope and before DATA, so the flushes
//   run during the MAIL and RCPT round trips; the other channels before they
//   start).
//   A server delivers nothing of a transaction whose data never ended.
// - The file, its name in the working folder and its kept link are queued
//   before the "sending" row, so that same wait covers them: a row that
//   says "sending" or "sent" always has its file on the disk.
// - The outcome ("sent", "failed", ...) is written after the reply and
//   flushed beside the next message (whose wait covers it) or by end().
//   Lost to a power loss, the row says "sending" again, which is in doubt:
//   asked about, never sent twice.
// - A process that is killed loses nothing of this: what it wrote is in the
//   system's cache, which a power loss alone can take.
// end() returns once everything is on the disk, so the run's report never
// counts a send whose record is not there.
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

    // Waits until every change so far, and every file kept or handed to
    // flushLater, is on the disk. The error names the first file that could
    // not be flushed. Returns at once with Durability::Later.
    Result<void> durable();
    // The same for the changes up to the mark `flushMark` gave: what was
    // written after it need not be waited for (a message sent beside later
    // ones waits only for its own rows and file).
    Flusher::Ticket flushMark() const { return m_flusher ? m_flusher->latest() : 0; }
    Result<void> durableUpTo(Flusher::Ticket mark);
    // Queues the flush of a file the run saved, and of its name, with
    // Durability::Now; nothing with Later (the run flushes at its end).
    void flushLater(const std::filesystem::path& file);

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
    // Queues the flush of the ledger's changes so far.
    void flushLedger();

    Ledger m_ledger;
    LedgerRun m_run;
    // With Durability::Later the rows are written in batches.
    Result<void> batched();

    Durability m_durability;
    Clock m_clock;
    int m_unbatched = 0;
    // With Durability::Now: the thread that flushes the changes.
    std::unique_ptr<Flusher> m_flusher;
};

}  // namespace tessaro::burst
