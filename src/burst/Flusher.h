#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/Result.h"

namespace tessaro::burst {

// Flushes files and folders to the disk on a thread of its own, so that a
// run's flushes go on beside its next message's build and SMTP dialogue
// instead of in series with them. Every request gets a ticket; wait(ticket)
// returns once that request and every one before it is on the disk. The
// requests that are waiting when the thread takes them up are flushed as one
// group, each file and folder once, however often it was asked for.
// Safe to use from several threads.
class Flusher {
  public:
    using Ticket = std::uint64_t;

    Flusher();
    // Flushes what is still asked for, then ends the thread.
    ~Flusher();
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // Asks for the file's content to be flushed. `what` names it in an
    // error. With `mayBeGone` a file that no longer exists is no failure (a
    // write-ahead log that a checkpoint has folded into its database).
    Ticket file(const std::filesystem::path& path, std::string what, bool mayBeGone = false);
    // Asks for a folder's entries to be flushed, so the names made there
    // survive a power loss. A folder that cannot be flushed is no failure (as
    // syncFolder).
    Ticket folder(const std::filesystem::path& path);

    // The ticket of the latest request; 0 before the first.
    Ticket latest() const;
    // Waits until every request up to the ticket is done. The error is the
    // first failed flush of any request so far: once one failed, nothing
    // written afterwards can be counted on either.
    Result<void> wait(Ticket ticket);
    // Waits for every request made so far.
    Result<void> waitAll() { return wait(latest()); }

  private:
    struct Request {
        Ticket ticket = 0;
        std::filesystem::path path;
        std::string what;  // empty for a folder
        bool mayBeGone = false;
    };
    Ticket add(Request request);
    void work();

    mutable std::mutex m_mutex;
    std::condition_variable m_asked;
    std::condition_variable m_done;
    std::deque<Request> m_requests;
    Ticket m_latest = 0;
    Ticket m_flushed = 0;
    std::optional<Error> m_failure;
    bool m_ending = false;
    std::thread m_thread;
};

}  // namespace tessaro::burst
