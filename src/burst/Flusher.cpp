/*
 * Puts files and folders on the disk from one worker thread. Callers append requests to a queue
 * under the mutex; the worker takes the whole queue, flushes it with the mutex released, then
 * records the group's last ticket and wakes the waiters. The first failure is kept for the
 * object's lifetime and answers every wait that returns after it.
 */
#include "burst/Flusher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "common/FileIo.h"

namespace tessaro::burst {

namespace {

// Flushes one file's content; the error names it and the cause.
std::optional<Error> flushFile(const std::filesystem::path& path, const std::string& what,
                               bool mayBeGone) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (mayBeGone && errno == ENOENT) {
            return std::nullopt;
        }
        return fail(Errc::Unwritable, "Could not flush the " + what + " " + path.string() +
                                          " to the disk: " + std::strerror(errno) + ".");
    }
    int flushed = 0;
    do {
        flushed = ::fsync(fd);
    } while (flushed != 0 && errno == EINTR);
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(fd);
    if (flushed != 0) {
        return fail(Errc::Unwritable, "Could not flush the " + what + " " + path.string() +
                                          " to the disk: " + std::strerror(error) + ".");
    }
    return std::nullopt;
}

}  // namespace

// The thread starts here and uses the other members at once, which works because m_thread is
// declared last.
Flusher::Flusher() : m_thread(&Flusher::work, this) {}

Flusher::~Flusher() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex: otherwise the worker could test the flag, miss the notify and sleep
        // while join waits.
        m_ending = true;
    }
    m_asked.notify_all();
    m_thread.join();
}

Flusher::Ticket Flusher::add(Request request) {
    Ticket ticket = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Numbered and queued under one lock, so the queue stays in ticket order.
        ticket = ++m_latest;
        request.ticket = ticket;
        m_requests.push_back(std::move(request));
    }
    m_asked.notify_one();
    return ticket;
}

Flusher::Ticket Flusher::file(const std::filesystem::path& path, std::string what, bool mayBeGone) {
    return add(Request{0, path, std::move(what), mayBeGone});
}

Flusher::Ticket Flusher::folder(const std::filesystem::path& path) {
    // The empty name is what marks a folder, so file() needs a non-empty one.
    return add(Request{0, path, std::string(), false});
}

Flusher::Ticket Flusher::latest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_latest;
}

Result<void> Flusher::wait(Ticket ticket) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [&] { return m_flushed >= ticket; });
    if (m_failure) {
        return *m_failure;
    }
    return {};
}

void Flusher::work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_asked.wait(lock, [&] { return m_ending || !m_requests.empty(); });
        if (m_requests.empty()) {
            return;  // ending, and nothing is left to flush
        }
        std::vector<Request> group(std::make_move_iterator(m_requests.begin()),
                                   std::make_move_iterator(m_requests.end()));
        m_requests.clear();
        lock.unlock();
        // Files before folders: a name is worth flushing once its content is.
        std::optional<Error> failure;
        std::set<std::filesystem::path> files;
        std::set<std::filesystem::path> folders;
        for (const Request& request : group) {
            if (request.what.empty()) {
                continue;
            }
            // After a failure the group's other files are skipped; their waiters get that failure.
            if (files.insert(request.path).second && !failure) {
                failure = flushFile(request.path, request.what, request.mayBeGone);
            }
        }
        for (const Request& request : group) {
            if (request.what.empty() && folders.insert(request.path).second) {
                syncFolder(request.path);
            }
        }
        lock.lock();
        if (failure && !m_failure) {
            m_failure = std::move(failure);
        }
        // Tickets 4, 5 and 6 taken as one group set this to 6, releasing all three waits. The
        // failure is stored first, under the same lock, so no waiter misses it.
        m_flushed = group.back().ticket;
        m_done.notify_all();
    }
}

}  // namespace tessaro::burst
