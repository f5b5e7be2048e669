/*
 * Writes one run's changes to the ledger and arranges when they reach the disk. With
 * Durability::Now a flusher exists, and each successful write queues a flush that the durable
 * calls wait for; with Later there is none, and the writes are grouped into batches instead.
 * Whether the flusher is set decides between the two in most methods. A file is kept before its
 * row is written, so that the row can name the kept copy, and ending the run commits what is still
 * open before the report is written.
 */
#include "burst/Record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "burst/Csv.h"

namespace tessaro::burst {

Result<RunLedger> RunLedger::begin(Ledger ledger, LedgerRun run, Durability durability,
                                   Clock clock) {
    // Recorded before the run is moved into the object; a failure here leaves no RunLedger behind.
    if (Result<void> begun = ledger.beginRun(run, clock()); !begun) {
        return begun.error();
    }
    RunLedger record(std::move(ledger), std::move(run), durability, std::move(clock));
    if (durability == Durability::Now) {
        if (Result<void> deferred = record.m_ledger.deferCommitFlushes(); !deferred) {
            return deferred.error();
        }
        record.m_flusher = std::make_unique<Flusher>();
    }
    return record;
}

// Only queues: a flush that fails is reported by a later durable() or durableUpTo(), not by the
// write that asked for it.
void RunLedger::flushLedger() {
    if (m_flusher) {
        // A checkpoint may have folded the log into the file and a later
        // connection removed it: then the file holds every change, flushed.
        m_flusher->file(m_ledger.walPath(), "delivery ledger", true);
    }
}

Result<void> RunLedger::durable() {
    return m_flusher ? m_flusher->waitAll() : Result<void>{};
}

Result<void> RunLedger::durableUpTo(Flusher::Ticket mark) {
    return m_flusher ? m_flusher->wait(mark) : Result<void>{};
}

void RunLedger::flushLater(const std::filesystem::path& file) {
    if (m_flusher) {
        m_flusher->file(file, "file");
        // A file's name lives in its folder, which needs a flush of its own. A bare file name has
        // an empty parent path, which stands for the current folder.
        m_flusher->folder(file.parent_path().empty() ? std::filesystem::path(".")
                                                     : file.parent_path());
    }
}

// How many changes a batch holds: few enough that a killed run loses
// little, many enough that a run of thousands writes its rows in a few goes.
constexpr int kBatch = 256;

// Runs before each write and counts calls, not rows: a plan of 1000 entries counts once. Calls 1
// to 256 see counts 0 to 255 and commit nothing; call 257 sees 256, commits the batch so far and
// begins the next.
Result<void> RunLedger::batched() {
    if (m_durability == Durability::Now) {
        return {};
    }
    if (m_unbatched > 0 && m_unbatched % kBatch == 0) {
        if (Result<void> committed = m_ledger.commitBatch(); !committed) {
            return committed;
        }
    }
    ++m_unbatched;
    return m_ledger.beginBatch();
}

Result<void> RunLedger::plan(std::vector<LedgerEntry>& entries) {
    if (Result<void> batch = batched(); !batch) {
        return batch;
    }
    // Read once, so all rows of a plan carry the same time. The caller's entries are stamped in
    // place.
    const std::string now = recordTime(m_clock());
    for (LedgerEntry& entry : entries) {
        entry.run = m_run.id;
        entry.updated = now;
    }
    Result<void> added = m_ledger.add(entries);
    if (added) {
        flushLedger();
    }
    return added;
}

Result<void> RunLedger::update(LedgerEntry& entry) {
    if (Result<void> batch = batched(); !batch) {
        return batch;
    }
    entry.updated = recordTime(m_clock());
    // Set at the first update that says "sending" and left alone after, so a later outcome moves
    // only the updated time.
    if (entry.started.empty() && entry.state == state::kSending) {
        entry.started = entry.updated;
    }
    Result<void> updated = m_ledger.update(entry);
    if (updated) {
        flushLedger();
    }
    return updated;
}

Result<void> RunLedger::keep(const std::filesystem::path& file, LedgerEntry& entry,
                             const std::string& sha256) {
    const std::filesystem::path kept = folder() / kKeptFilesFolder / file.filename();
    std::error_code ec;
    // Neither the link nor the copy replaces an existing file, so one left under this name must go
    // first. A missing one is no error, and ec is not looked at here.
    std::filesystem::remove(kept, ec);
    if (::link(file.c_str(), kept.c_str()) != 0) {
        // Saved at once, since the copy may overwrite errno; if both ways fail, the message gives
        // both causes.
        const int linkError = errno;
        std::filesystem::copy_file(file, kept, ec);
        if (ec) {
            return fail(Errc::Unwritable, "The file " + file.string() + " cannot be kept as " +
                                              kept.string() + ": " + std::strerror(linkError) +
                                              ", " + ec.message() + ".");
        }
    }
    struct stat status {};
    if (::stat(kept.c_str(), &status) != 0) {
        return fail(Errc::Unreadable, "The kept file " + kept.string() +
                                          " cannot be read: " + std::strerror(errno) + ".");
    }
    if (m_flusher) {
        // The file (a link shares its content), its name in the working
        // folder and the kept one are flushed before the message's data goes
        // (durable()).
        m_flusher->file(kept, "kept file");
        m_flusher->folder(kept.parent_path());
        m_flusher->folder(file.parent_path().empty() ? std::filesystem::path(".")
                                                     : file.parent_path());
    }
    entry.attachment = kept.string();
    entry.attachmentSize = static_cast<std::int64_t>(status.st_size);
    if (!sha256.empty()) {
        entry.attachmentSha256 = sha256;
    } else {
        // Hashes the kept file rather than the source, so the digest belongs to the file the entry
        // names.
        Result<std::string> hashed = hashFile(kept);
        if (!hashed) {
            return hashed.error();
        }
        entry.attachmentSha256 = *hashed;
    }
    return {};
}

Result<void> RunLedger::end(bool finished, const std::string& summary) {
    // Rows of an open batch must be committed before the run is marked as ended. Each step returns
    // at its first failure, so no report is written for a run whose end was not recorded.
    if (Result<void> committed = m_ledger.commitBatch(); !committed) {
        return committed;
    }
    if (Result<void> ended = m_ledger.endRun(m_run, finished, summary, m_clock()); !ended) {
        return ended;
    }
    // Set only after the ledger has taken the end, and before the report, which is written from
    // m_run.
    m_run.finished = finished;
    m_run.summary = summary;
    if (Result<void> written = m_ledger.writeReport(m_run); !written) {
        return written;
    }
    // With Durability::Later there is no flusher, so both calls do nothing and report success.
    flushLedger();
    return durable();
}

}  // namespace tessaro::burst
