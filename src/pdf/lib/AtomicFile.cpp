#include "AtomicFile.h"

#include <string_view>

namespace tessaro::pdf {
namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

}  // namespace

AtomicFile::AtomicFile(TemporaryFile file)
    : Pipeline("atomic file", nullptr), m_file(std::move(file)) {
    m_buffer.reserve(kBufferSize);
}

Result<std::unique_ptr<AtomicFile>> AtomicFile::create(const std::filesystem::path& target) {
    // A recipient's PDF is theirs alone: no other user of the machine reads it.
    Result<TemporaryFile> file = TemporaryFile::create(target, 0600);
    if (!file) {
        return file.error();
    }
    return std::unique_ptr<AtomicFile>(new AtomicFile(std::move(file.value())));
}

AtomicFile::~AtomicFile() = default;

bool AtomicFile::flushBuffer() {
    if (m_failed) {
        return false;
    }
    if (!m_file.write(
            std::string_view(reinterpret_cast<const char*>(m_buffer.data()), m_buffer.size()))) {
        m_failed = true;
        return false;
    }
    m_buffer.clear();
    return true;
}

// Write failures never throw: QPDFWriter finishes its pipelines from
// destructors, where an exception would end the process. The first failure is
// kept, later data is dropped, and commit reports it.
void AtomicFile::write(unsigned char const* data, size_t len) {
    if (m_failed) {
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
    flushBuffer();
}

std::string AtomicFile::writeFailure() const {
    return m_file.writeFailure();
}

Result<void> AtomicFile::commit() {
    flushBuffer();
    Result<WriteOutcome> committed = m_file.commit(ExistingFile::Replace, false);
    if (!committed) {
        return committed.error();
    }
    return {};
}

}  // namespace tessaro::pdf
