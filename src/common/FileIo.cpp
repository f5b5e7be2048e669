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

void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

Result<WriteOutcome> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                         std::optional<unsigned> mode, ExistingFile existing,
                                         std::string_view what) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                         "-" + std::to_string(counter++));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) {
            return fail(describe(what, path, "write", errno));
        }
    }
    if (fd < 0) {
        return fail(describe(what, path, "write", EEXIST));
    }
    const auto abandon = [&](int error) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temp.c_str());
        return fail(describe(what, path, "write", error));
    };
    if ((mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) || !writeAll(fd, bytes) ||
        ::fsync(fd) != 0) {
        return abandon(errno);
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) {
        return abandon(errno);
    }
    if (existing == ExistingFile::Keep) {
        // link() refuses an existing target, so a file another process made
        // meanwhile is never overwritten.
        const int linked = ::link(temp.c_str(), path.c_str());
        const int error = errno;
        ::unlink(temp.c_str());
        if (linked != 0) {
            if (error == EEXIST) {
                return WriteOutcome::AlreadyExists;
            }
            return fail(describe(what, path, "write", error));
        }
    } else if (::rename(temp.c_str(), path.c_str()) != 0) {
        return abandon(errno);
    }
    syncFolder(folder);
    return WriteOutcome::Written;
}

Result<std::string> readWholeFile(const std::filesystem::path& path, std::string_view what,
                                  bool& missing) {
    missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            missing = true;
            return std::string();
        }
        return fail(describe(what, path, "read", errno));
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
            return fail(describe(what, path, "read", error));
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace tessaro
