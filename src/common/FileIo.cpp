/*
 * Writes files so that a reader finds either the old content or the whole new one, and reads
 * files, makes folders and forces data to disk. A write goes to a temporary file in the target's
 * own folder, which commit then renames or links to the final name; a file that is not committed
 * is removed by the destructor. The first write error is remembered and returned by commit.
 * Failures come back as a Result with an error code and a message, except in the helpers that
 * return a bool or nothing.
 */
#include "common/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessaro {

namespace {

std::string describe(std::string_view what, const std::filesystem::path& path, const char* verb,
                     int error) {
    return "Could not " + std::string(verb) + " the " + std::string(what) + " " + path.string() +
           ": " + std::strerror(error) + ".";
}

// Repeats until nothing is left, because write() may take only part of the bytes: if 4096 of 10000
// are taken, the next call starts at byte 4096. On false, errno still holds the cause, and some
// bytes may already be written.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

// Makes a new or renamed entry in the folder last through a crash. It is best effort: a folder
// that cannot be opened or synced is not reported.
void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

namespace {

constexpr std::string_view kTemporaryMarker = ".tmp-";
// The part of the target's name a temporary name keeps, so that it stays
// within the 255 bytes a file name may have.
constexpr std::size_t kNameKept = 200;

}  // namespace

Result<TemporaryFile> TemporaryFile::create(const std::filesystem::path& target,
                                            std::optional<unsigned> mode) {
    // Shared by all threads of the process; together with the process id it keeps names apart,
    // both within this process and between running ones.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    const std::string stem = "." + target.filename().string().substr(0, kNameKept) +
                             std::string(kTemporaryMarker) + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path path = folder / (stem + std::to_string(counter++));
        // O_EXCL makes the open fail rather than reuse an existing file. With a mode given, the
        // file starts as 0600, so it is not open to others before fchmod sets the exact mode,
        // which the umask does not reduce. Without one, the umask is applied to 0666.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
        if (fd >= 0) {
            if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) {
                const int error = errno;
                ::close(fd);
                ::unlink(path.c_str());
                return fail(Errc::Unwritable, std::strerror(error));
            }
            return TemporaryFile(target, std::move(path), fd);
        }
        // A name already taken, say by a leftover of an earlier process with the same id, only
        // moves on to the next number; other errors would come back at each attempt.
        if (errno != EEXIST) {
            return fail(Errc::Unwritable, std::strerror(errno));
        }
    }
    return fail(Errc::Unwritable, std::strerror(EEXIST));
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_path(std::move(other.m_path)),
      m_fd(other.m_fd),
      m_error(other.m_error),
      m_committed(other.m_committed) {
    // The moved-from object must neither close the descriptor nor unlink the path, as both now
    // belong to the new one.
    other.m_fd = -1;
    other.m_committed = true;
}

TemporaryFile::~TemporaryFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    if (!m_committed) {
        ::unlink(m_path.c_str());
    }
}

// After a failure later writes are refused, so no bytes can follow a gap, and the first error is
// the one kept.
bool TemporaryFile::write(std::string_view bytes) {
    if (m_error != 0) {
        return false;
    }
    if (!writeAll(m_fd, bytes)) {
        m_error = errno;
        return false;
    }
    return true;
}

bool TemporaryFile::retarget(const std::filesystem::path& target) {
    // The temporary file stays where it was made, so the new target must share its folder: rename
    // and link do not cross file systems. The paths are compared as text, so "a" and "./a" count
    // as different.
    if (m_committed || target.parent_path() != m_target.parent_path()) {
        return false;
    }
    m_target = target;
    return true;
}

std::string TemporaryFile::writeFailure() const {
    return m_error == 0 ? std::string() : std::string(std::strerror(m_error));
}

// Call it once, since it closes the descriptor whatever the outcome. AlreadyExists is a successful
// Result, so callers that must know whether their bytes were stored have to compare the value.
Result<WriteOutcome> TemporaryFile::commit(ExistingFile existing, bool sync) {
    // The data is synced before the name appears, so that a crash cannot leave the final name on
    // incomplete content.
    if (m_error == 0 && sync && ::fsync(m_fd) != 0) {
        m_error = errno;
    }
    const int closed = ::close(m_fd);
    m_fd = -1;
    // close() can report a write error that was delayed until then, so it counts as a failed
    // write.
    if (m_error == 0 && closed != 0) {
        m_error = errno;
    }
    if (m_error != 0) {
        return fail(Errc::Unwritable, std::strerror(m_error));
    }
    if (existing == ExistingFile::Keep) {
        // link() refuses an existing target, so a file another process made
        // meanwhile is never overwritten.
        const int linked = ::link(m_path.c_str(), m_target.c_str());
        // Saved before unlink, which may change errno.
        const int error = errno;
        ::unlink(m_path.c_str());
        // The temporary name is given up whether or not the link succeeded, so the destructor has
        // nothing to remove.
        m_committed = true;
        if (linked != 0) {
            if (error == EEXIST) {
                return WriteOutcome::AlreadyExists;
            }
            return fail(Errc::Unwritable, std::strerror(error));
        }
    } else if (::rename(m_path.c_str(), m_target.c_str()) != 0) {
        return fail(Errc::Unwritable, std::strerror(errno));
    }
    m_committed = true;
    if (sync) {
        std::filesystem::path folder = m_target.parent_path();
        syncFolder(folder.empty() ? std::filesystem::path(".") : folder);
    }
    return WriteOutcome::Written;
}

// Accepts what create builds: a leading dot, the marker, then digits, a dash and digits.
// ".a.pdf.tmp-4711-0" passes; ".a.pdf.tmp-4711" and ".a.tmp-x-0" do not. The last marker is
// searched for, as the target's own name may contain one.
bool isTemporaryName(std::string_view fileName) {
    const size_t marker = fileName.rfind(kTemporaryMarker);
    if (fileName.empty() || fileName.front() != '.' || marker == std::string_view::npos) {
        return false;
    }
    std::string_view tail = fileName.substr(marker + kTemporaryMarker.size());
    const size_t dash = tail.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == tail.size()) {
        return false;
    }
    for (size_t i = 0; i < tail.size(); ++i) {
        if (i != dash && (tail[i] < '0' || tail[i] > '9')) {
            return false;
        }
    }
    return true;
}

Result<WriteOutcome> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                         std::optional<unsigned> mode, ExistingFile existing,
                                         std::string_view what, Durability durability) {
    Result<TemporaryFile> temporary = TemporaryFile::create(path, mode);
    if (!temporary) {
        return fail(Errc::Unwritable, "Could not write the " + std::string(what) + " " +
                                          path.string() + ": " + temporary.error().message + ".");
    }
    // The result can be ignored here because commit returns the remembered error and leaves the
    // target untouched.
    temporary->write(bytes);
    Result<WriteOutcome> committed = temporary->commit(existing, durability == Durability::Now);
    if (!committed) {
        return fail(Errc::Unwritable, "Could not write the " + std::string(what) + " " +
                                          path.string() + ": " + committed.error().message + ".");
    }
    return committed;
}

Result<void> syncToDisk(const std::filesystem::path& path, std::string_view what) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(Errc::Unwritable, describe(what, path, "sync", errno));
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(Errc::Unwritable, describe(what, path, "sync", error));
    }
    ::close(fd);
    // Syncing the file does not cover its entry in the folder, so the folder is synced as well.
    std::filesystem::path folder = path.parent_path();
    const int folderFd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        return fail(Errc::Unwritable, describe("folder", folder, "sync", errno));
    }
    const int synced = ::fsync(folderFd);
    const int error = errno;
    ::close(folderFd);
    if (synced != 0) {
        return fail(Errc::Unwritable, describe("folder", folder, "sync", error));
    }
    return {};
}

Result<void> syncFileSystem(const std::filesystem::path& folder, std::string_view what) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return fail(Errc::Unwritable, describe(what, folder, "sync", errno));
    }
    // One call flushes the whole file system that holds the folder, including files written there
    // without a sync of their own.
    const int synced = ::syncfs(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) {
        return fail(Errc::Unwritable, describe(what, folder, "sync", error));
    }
    return {};
}

// The descriptor stays open and remains the caller's.
bool writeAllToFd(int fd, std::string_view bytes, bool sync) {
    return writeAll(fd, bytes) && (!sync || ::fsync(fd) == 0);
}

Result<void> makePrivateFolders(const std::filesystem::path& folder, std::string_view what) {
    std::filesystem::path partial;
    // Builds the path piece by piece: "/a/b" tries "/", "/a" and "/a/b". Folders that already
    // exist keep their permissions; only new ones get 0700.
    for (const auto& piece : folder) {
        partial /= piece;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(Errc::Unwritable, "Could not create the folder " + partial.string() +
                                              " for the " + std::string(what) + ": " +
                                              std::strerror(errno) + ".");
        }
    }
    std::error_code ec;
    // EEXIST is also what mkdir gives for a plain file of that name, so the end result is checked
    // here.
    if (!std::filesystem::is_directory(folder, ec)) {
        return fail(Errc::Unwritable, "Could not use the folder " + folder.string() + " for the " +
                                          std::string(what) + ": it is not a folder.");
    }
    return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& path, std::string_view what) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist
        // either; callers can tell this from a file that exists but cannot be read.
        if (errno == ENOENT || errno == ENOTDIR) {
            return fail(Errc::NotFound, "Could not read the " + std::string(what) + " " +
                                            path.string() + ": it does not exist.");
        }
        return fail(Errc::Unreadable, describe(what, path, "read", errno));
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return fail(Errc::Unreadable, describe(what, path, "read", error));
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace tessaro
