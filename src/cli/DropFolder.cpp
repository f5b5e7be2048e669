/*
 * Watches one folder through inotify and reports the PDF names that turn up in it. open creates
 * the descriptor and the watch, and the object then owns that descriptor until it is moved from or
 * destroyed. scan reads the directory itself while wait drains the event queue, and both filter
 * names through isDropCandidate. The watch exists before a caller can scan, so a file finished
 * around that time may be reported by both.
 */
#include "cli/DropFolder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/Text.h"

namespace tessaro::cli {

bool isDropCandidate(std::string_view name) {
    constexpr std::string_view kExtension = ".pdf";
    // The length test keeps the subtraction below from wrapping: "a.PDF" has 5 characters, so its
    // last 4 are compared, while "a" stops here.
    return !name.empty() && name.front() != '.' && name.size() > kExtension.size() &&
           equalsIgnoreCase(name.substr(name.size() - kExtension.size()), kExtension);
}

bool isOpenForWriting(const std::filesystem::path& file) {
    // O_NONBLOCK keeps a FIFO from stalling the open, and O_NOFOLLOW makes a symbolic link fail,
    // which counts as not being written.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    bool writing = false;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    } else {
        // Only EAGAIN means a conflicting open; any other refusal says nothing about writers.
        writing = errno == EAGAIN;
    }
    ::close(fd);
    return writing;
}

Result<DropFolder> DropFolder::open(const std::filesystem::path& folder) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return fail("Cannot watch the folder " + folder.string() + ": " + std::strerror(errno) +
                    ".");
    }
    const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd, folder.c_str(), mask) < 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return fail("Cannot watch the folder " + folder.string() + ": " + std::strerror(error) +
                    ".");
    }
    return DropFolder(folder, fd);
}

DropFolder::DropFolder(DropFolder&& other) noexcept
    : m_folder(std::move(other.m_folder)), m_fd(other.m_fd) {
    // Leaves the moved-from object with nothing to close, so the descriptor is closed once.
    other.m_fd = -1;
}

DropFolder::~DropFolder() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::vector<std::string> DropFolder::scan() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (isDropCandidate(name) && entry.is_regular_file(ec)) {
            names.push_back(name);
        }
    }
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

DropFolder::Wake DropFolder::wait(int stopFd, std::chrono::milliseconds timeout,
                                  std::vector<std::string>& names) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1,
                             timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    if (ready < 0) {
        // A signal that is not among the stop signals: look again.
        return errno == EINTR ? Wake::Timeout : Wake::Gone;
    }
    // Stop wins over names that arrived at the same time; their events stay unread in the queue.
    if (stopFd >= 0 && (fds[1].revents & POLLIN) != 0) {
        return Wake::Stop;
    }
    if (ready == 0) {
        return Wake::Timeout;
    }
    // Aligned for inotify_event, since the records are read in place through a cast.
    alignas(inotify_event) char buffer[16384];
    Wake wake = Wake::Names;
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        // The descriptor is non-blocking, so an emptied queue ends the loop with an error instead
        // of waiting.
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Records vary in length: len counts the name with its padding, so a 16-byte header
            // with len 16 moves on by 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                // Gone outranks Rescan whichever comes first, as a lost folder cannot be scanned.
                wake = wake == Wake::Gone ? wake : Wake::Rescan;
            } else if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                wake = Wake::Gone;
            } else if (event->len > 0 && isDropCandidate(event->name)) {
                names.emplace_back(event->name);
            }
        }
    }
    return wake;
}

}  // namespace tessaro::cli
