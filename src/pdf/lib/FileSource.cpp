#include "FileSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tessaro::pdf {

BufferedFileSource::BufferedFileSource(const std::filesystem::path& path)
    : m_name(path.string()), m_block(std::make_unique<char[]>(kBlockSize)) {
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (m_fd < 0 || ::fstat(m_fd, &status) != 0) {
        const int error = errno;
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        throw std::runtime_error(m_name + ": " + std::strerror(error));
    }
    m_size = static_cast<qpdf_offset_t>(status.st_size);
}

BufferedFileSource::~BufferedFileSource() {
    ::close(m_fd);
}

bool BufferedFileSource::load(qpdf_offset_t offset) {
    if (offset >= m_blockStart && offset < m_blockStart + m_blockLength) {
        return true;
    }
    if (offset < 0 || offset >= m_size) {
        return false;
    }
    // Blocks start at multiples of their size, so reads that go back a
    // little (QPDF's unread, a token read again) find the block at hand.
    const qpdf_offset_t start = offset - offset % static_cast<qpdf_offset_t>(kBlockSize);
    qpdf_offset_t length = 0;
    while (length < static_cast<qpdf_offset_t>(kBlockSize)) {
        const ssize_t got = ::pread(m_fd, m_block.get() + length, kBlockSize - length,
                                    static_cast<off_t>(start + length));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            m_blockLength = 0;
            throw std::runtime_error(m_name + ": " + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        length += got;
    }
    m_blockStart = start;
    m_blockLength = length;
    return offset < start + length;
}

size_t BufferedFileSource::read(char* into, size_t length) {
    // A read past the end leaves the position at the end, as a FILE's does.
    m_position = std::min(m_position, m_size);
    last_offset = m_position;
    size_t done = 0;
    while (done < length && load(m_position)) {
        const qpdf_offset_t at = m_position - m_blockStart;
        const auto n = std::min(length - done, static_cast<size_t>(m_blockLength - at));
        std::memcpy(into + done, m_block.get() + at, n);
        done += n;
        m_position += static_cast<qpdf_offset_t>(n);
    }
    return done;
}

void BufferedFileSource::seek(qpdf_offset_t offset, int whence) {
    qpdf_offset_t to = offset;
    if (whence == SEEK_CUR) {
        to = m_position + offset;
    } else if (whence == SEEK_END) {
        to = m_size + offset;
    } else if (whence != SEEK_SET) {
        throw std::logic_error(m_name + ": invalid seek");
    }
    if (to < 0) {
        throw std::runtime_error(m_name + ": seek before the beginning of the file");
    }
    m_position = to;
}

void BufferedFileSource::unreadCh(char) {
    if (m_position > 0) {
        --m_position;
    }
}

qpdf_offset_t BufferedFileSource::findAndSkipNextEOL() {
    // The offset of the next end of line, with the position past every end
    // of line character that follows it; at the end of the file, its end.
    while (load(m_position)) {
        const char* begin = m_block.get() + (m_position - m_blockStart);
        const char* end = m_block.get() + m_blockLength;
        const char* eol = std::find_if(begin, end, [](char c) { return c == '\r' || c == '\n'; });
        m_position += eol - begin;
        if (eol == end) {
            continue;
        }
        const qpdf_offset_t result = m_position;
        char c = 0;
        while (read(&c, 1) == 1) {
            if (c != '\r' && c != '\n') {
                unreadCh(c);
                break;
            }
        }
        return result;
    }
    return m_position;
}

}  // namespace tessaro::pdf
