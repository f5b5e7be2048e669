#include "burst/FolderLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "common/FileIo.h"

namespace tessaro::burst {

FolderLock::FolderLock(Status status, std::filesystem::path path, int fd, std::string cause)
    : m_status(status), m_path(std::move(path)), m_fd(fd), m_cause(std::move(cause)) {}

FolderLock FolderLock::acquire(const std::filesystem::path& folder) {
    std::filesystem::path path = folder / kLockFileName;
    // Close-on-exec, so a mail program started during the run never inherits
    // the lock and keeps it after this process has ended. Private: a user
    // who could open the file could hold the lock and block every run here.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int error = errno;
        std::error_code ec;
        if (error == ENOENT && !std::filesystem::is_directory(folder, ec)) {
            return FolderLock(Status::NoFolder, std::move(path), -1, std::strerror(error));
        }
        return FolderLock(Status::Failed, std::move(path), -1, std::strerror(error));
    }
    // A lock file left by an earlier version may be open to others.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
        (void)::fchmod(fd, 0600);
    }
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return FolderLock(Status::Busy, std::move(path), -1, std::strerror(error));
        }
        return FolderLock(Status::Failed, std::move(path), -1, std::strerror(error));
    }
    return FolderLock(Status::Held, std::move(path), fd, {});
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : m_status(other.m_status),
      m_path(std::move(other.m_path)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_cause(std::move(other.m_cause)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        release();
        m_status = other.m_status;
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
        m_cause = std::move(other.m_cause);
    }
    return *this;
}

FolderLock::~FolderLock() {
    release();
}

void FolderLock::release() {
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
}

namespace {

// A temporary file's name ends in ".tmp-<pid>-<n>"; true when that process
// has ended, so the file can never be committed.
bool writerHasEnded(const std::string& name) {
    const size_t marker = name.rfind(".tmp-");
    const std::string tail = name.substr(marker + 5);
    const std::string pid = tail.substr(0, tail.find('-'));
    if (pid.size() > 9) {
        return true;  // beyond any process number
    }
    const long number = std::stol(pid);
    return number > 0 && ::kill(static_cast<pid_t>(number), 0) != 0 && errno == ESRCH;
}

}  // namespace

int removeStaleTemporaries(const std::filesystem::path& folder) {
    int removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 2 || name[0] != '.' || !it->is_regular_file(ec)) {
            continue;
        }
        if (isTemporaryName(name) && writerHasEnded(name)) {
            std::error_code removeError;
            if (std::filesystem::remove(it->path(), removeError)) {
                ++removed;
            }
        }
    }
    return removed;
}

}  // namespace tessaro::burst
