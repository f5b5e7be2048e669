#pragma once

#include <qpdf/Pipeline.hh>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/FileIo.h"
#include "common/Result.h"

namespace tessaro::pdf {

// An output pipeline for QPDFWriter that writes a temporary file in the
// target's folder and renames it over the target only once the whole file is
// written and flushed, so the target never holds a partial file. Unless
// commit succeeds, the temporary file is removed again.
class AtomicFile : public Pipeline {
  public:
    // Creates the temporary file; fails with the system's reason.
    static Result<std::unique_ptr<AtomicFile>> create(const std::filesystem::path& target);
    ~AtomicFile() override;

    void write(unsigned char const* data, size_t len) override;
    void finish() override;

    // Closes the file and renames it into place. There is no fsync: the
    // rename guards against a process that stops midway, which is what the
    // outputs need (they are made again by the next run), and hundreds of
    // syncs would double the time of a run.
    Result<void> commit();
    // The system's reason for the first failed write, empty when none failed;
    // writes never throw.
    std::string writeFailure() const;
    // Another target in the same folder before the commit; false for one
    // elsewhere.
    bool retarget(const std::filesystem::path& target) { return m_file.retarget(target); }
    // The temporary file, whole once QPDFWriter has finished writing.
    const std::filesystem::path& temporaryPath() const { return m_file.path(); }

  private:
    explicit AtomicFile(TemporaryFile file);
    bool flushBuffer();

    TemporaryFile m_file;
    bool m_failed = false;
    std::vector<unsigned char> m_buffer;
};

}  // namespace tessaro::pdf
