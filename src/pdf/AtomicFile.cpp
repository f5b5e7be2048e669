#include "pdf/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace tessaro::pdf {
namespace {

constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::size_t kNameKept = 200;

std::string systemReason(int error) {
    return std::strerror(error);
}

// The process's file-creation mask, read without changing it (umask() would
// set it and race with other threads creating files).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        }
    }
    return 022;
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temporary, int fd)
    : Pipeline("atomic file", nullptr),
      m_target(std::move(target)),
      m_temporary(std::move(temporary)),
      m_fd(fd) {
    m_buffer.reserve(kBufferSize);
}

Result<std::unique_ptr<AtomicFile>> AtomicFile::create(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // The temporary name starts like the target's, cut so that it stays
    // within the 255 bytes a file name may have.
    std::string pattern =
        (folder / ("." + target.filename().string().substr(0, kNameKept) + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        return fail(systemReason(errno));
    }
    // mkstemp makes the file private; give it the mode a plain new file gets.
    static const mode_t kMode = 0666 & ~currentUmask();
    fchmod(fd, kMode);
    return std::unique_ptr<AtomicFile>(new AtomicFile(target, name.data(), fd));
}

AtomicFile::~AtomicFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    if (!m_committed) {
        ::unlink(m_temporary.c_str());
    }
}

bool AtomicFile::flushBuffer() {
    std::size_t done = 0;
    while (done < m_buffer.size()) {
        ssize_t written = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            m_errno = errno;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    m_buffer.clear();
    return true;
}

// Write failures never throw: QPDFWriter finishes its pipelines from
// destructors, where an exception would end the process. The first failure is
// kept, later data is dropped, and commit reports it.
void AtomicFile::write(unsigned char const* data, size_t len) {
    if (m_errno != 0) {
        return;
    }
    if (m_buffer.size() + len > kBufferSize && !flushBuffer()) {
        return;
    }
    m_buffer.insert(m_buffer.end(), data, data + len);
    if (m_buffer.size() >= kBufferSize) {
        flushBuffer();
    }
}

void AtomicFile::finish() {
    if (m_errno == 0) {
        flushBuffer();
    }
}

std::string AtomicFile::writeFailure() const {
    return m_errno == 0 ? std::string() : systemReason(m_errno);
}

Result<void> AtomicFile::commit() {
    if (m_errno != 0 || !flushBuffer()) {
        return fail(writeFailure());
    }
    int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        return fail(systemReason(errno));
    }
    if (std::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        return fail(systemReason(errno));
    }
    m_committed = true;
    return {};
}

}  // namespace tessaro::pdf
