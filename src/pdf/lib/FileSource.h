#pragma once

#include <qpdf/InputSource.hh>

#include <filesystem>
#include <memory>
#include <string>

namespace tessaro::pdf {

// A file as QPDF reads it, through a buffer of its own: QPDF's own file
// source asks the system for every short read after a seek, which it makes
// for each object and each token of a cross-reference stream (a parse of
// 300,000 pages: 3 s, against 0.45 s from memory). Reads are served from
// the last block read, and a block is read with one pread at its offset.
class BufferedFileSource : public InputSource {
  public:
    // Opens the file; throws std::runtime_error naming it when it cannot be
    // opened.
    explicit BufferedFileSource(const std::filesystem::path& path);
    ~BufferedFileSource() override;
    BufferedFileSource(const BufferedFileSource&) = delete;
    BufferedFileSource& operator=(const BufferedFileSource&) = delete;

    qpdf_offset_t findAndSkipNextEOL() override;
    std::string const& getName() const override { return m_name; }
    qpdf_offset_t tell() override { return m_position; }
    void seek(qpdf_offset_t offset, int whence) override;
    void rewind() override { m_position = 0; }
    size_t read(char* into, size_t length) override;
    void unreadCh(char ch) override;

    // Bytes read with each system call.
    static constexpr std::size_t kBlockSize = 64u << 10;

  private:
    // Makes the block hold the byte at `offset` when the file has one;
    // false past its end. Throws std::runtime_error when the read fails.
    bool load(qpdf_offset_t offset);

    std::string m_name;
    int m_fd = -1;
    qpdf_offset_t m_size = 0;
    qpdf_offset_t m_position = 0;
    std::unique_ptr<char[]> m_block;
    qpdf_offset_t m_blockStart = 0;
    qpdf_offset_t m_blockLength = 0;
};

}  // namespace tessaro::pdf
