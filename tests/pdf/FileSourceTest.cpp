#include <gtest/gtest.h>

#include <qpdf/FileInputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "FileSource.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::pdf {
namespace {

using testing::PageSpec;
using testing::TempDir;

constexpr auto kBlock = static_cast<qpdf_offset_t>(BufferedFileSource::kBlockSize);

// Every call QPDF makes of a source, each answered by the buffered source as
// QPDF's own file source answers it: around the edges of its blocks, line
// ends split between two blocks, unreads, and past the end.
TEST(FileSourceTest, AnswersEveryReadAsQpdfsOwnFileSource) {
    TempDir dir;
    // Three blocks and a bit, lines of varied length with every kind of
    // end, one "\r\n" split by the first block's edge.
    std::string bytes;
    for (int line = 0; bytes.size() < 3 * BufferedFileSource::kBlockSize + 777; ++line) {
        bytes +=
            std::string(static_cast<std::size_t>(line % 97), static_cast<char>('a' + line % 26));
        bytes += line % 3 == 0 ? "\n" : line % 3 == 1 ? "\r\n" : "\r";
    }
    bytes.replace(static_cast<std::size_t>(kBlock) - 1, 2, "\r\n");
    bytes += "no end of line at the end";
    const std::filesystem::path path = dir.path() / "lines.bin";
    std::ofstream(path, std::ios::binary) << bytes;

    FileInputSource theirs(path.c_str());
    BufferedFileSource ours(path);
    struct Step {
        enum { Seek, Read, Eol, Unread, Rewind } what;
        qpdf_offset_t offset = 0;
        int whence = SEEK_SET;
        std::size_t length = 0;
    };
    const qpdf_offset_t size = static_cast<qpdf_offset_t>(bytes.size());
    const std::vector<Step> steps = {
        {Step::Read, 0, 0, 10},
        {Step::Eol},
        {Step::Seek, kBlock - 3},
        {Step::Read, 0, 0, 6},  // across the first edge
        {Step::Seek, kBlock - 2},
        {Step::Eol},  // the "\r\n" split by the edge
        {Step::Read, 0, 0, 1},
        {Step::Unread},
        {Step::Read, 0, 0, 3},
        {Step::Seek, 2 * kBlock},
        {Step::Read, 0, 0, static_cast<std::size_t>(kBlock) + 100},  // more than a block
        {Step::Seek, -5, SEEK_CUR},
        {Step::Read, 0, 0, 20},
        {Step::Seek, 5},
        {Step::Read, 0, 0, 4},
        {Step::Seek, -40, SEEK_END},
        {Step::Read, 0, 0, 100},  // past the end
        {Step::Read, 0, 0, 10},
        {Step::Seek, -10, SEEK_END},
        {Step::Eol},  // none before the end
        {Step::Seek, size + 50},
        {Step::Read, 0, 0, 10},
        {Step::Rewind},
        {Step::Eol},
        {Step::Read, 0, 0, 30},
    };
    char last = 0;
    for (std::size_t n = 0; n < steps.size(); ++n) {
        const Step& step = steps[n];
        SCOPED_TRACE("step " + std::to_string(n));
        switch (step.what) {
            case Step::Seek:
                theirs.seek(step.offset, step.whence);
                ours.seek(step.offset, step.whence);
                break;
            case Step::Read: {
                std::string a(step.length, '\0');
                std::string b(step.length, '\0');
                const std::size_t gotA = theirs.read(a.data(), a.size());
                const std::size_t gotB = ours.read(b.data(), b.size());
                ASSERT_EQ(gotB, gotA);
                EXPECT_EQ(b.substr(0, gotB), a.substr(0, gotA));
                EXPECT_EQ(ours.getLastOffset(), theirs.getLastOffset());
                last = gotA > 0 ? a[gotA - 1] : last;
                break;
            }
            case Step::Eol:
                EXPECT_EQ(ours.findAndSkipNextEOL(), theirs.findAndSkipNextEOL());
                break;
            case Step::Unread:
                // QPDF unreads the character it has just read.
                theirs.unreadCh(last);
                ours.unreadCh(last);
                break;
            case Step::Rewind:
                theirs.rewind();
                ours.rewind();
                break;
        }
        ASSERT_EQ(ours.tell(), theirs.tell());
    }
    EXPECT_THROW(ours.seek(-1, SEEK_SET), std::runtime_error);
    EXPECT_THROW(BufferedFileSource(dir.path() / "missing.pdf"), std::runtime_error);
}

// Unparsed objects of a parse: every page with what it refers to, and the
// trailer.
std::vector<std::string> pagesOf(QPDF& qpdf) {
    std::vector<std::string> pages{qpdf.getTrailer().unparse()};
    for (QPDFObjectHandle page : qpdf.getAllPages()) {
        pages.push_back(page.unparse() + " " + page.getKey("/Contents").unparse() + " " +
                        page.getKey("/Resources").unparseResolved());
        std::shared_ptr<Buffer> data = page.getKey("/Contents").getRawStreamData();
        pages.emplace_back(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
    return pages;
}

// QPDF parses the same objects through the buffered source as through its
// own, from a plain file and from one of object streams (whose
// cross-reference stream QPDF reads line by line), each over many blocks.
TEST(FileSourceTest, QpdfParsesAFileThroughItAsFromTheDisk) {
    TempDir dir;
    std::vector<PageSpec> specs;
    for (int page = 0; page < 1500; ++page) {
        specs.push_back(PageSpec{{"Page " + std::to_string(page), "xroute: a@example.org",
                                  std::string(static_cast<std::size_t>(page % 200), 'x')}});
    }
    const std::filesystem::path plain = dir.path() / "plain.pdf";
    testing::writePdf(plain, specs);
    const std::filesystem::path streams = dir.path() / "streams.pdf";
    {
        QPDF in;
        in.processFile(plain.c_str());
        QPDFWriter writer(in, streams.c_str());
        writer.setObjectStreamMode(qpdf_o_generate);
        writer.setStaticID(true);
        writer.write();
    }
    for (const std::filesystem::path& path : {plain, streams}) {
        ASSERT_GT(std::filesystem::file_size(path), 2 * BufferedFileSource::kBlockSize) << path;
        QPDF disk;
        disk.processFile(path.c_str());
        QPDF buffered;
        buffered.processInputSource(std::make_shared<BufferedFileSource>(path));
        EXPECT_FALSE(buffered.anyWarnings()) << path;
        EXPECT_EQ(pagesOf(buffered), pagesOf(disk)) << path;
    }
}

}  // namespace
}  // namespace tessaro::pdf
