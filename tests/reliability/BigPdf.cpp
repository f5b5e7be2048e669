/*
 * Writes PDF files directly, without a PDF library, from a few objects up to very many pages or
 * very large decoded content. Objects go out in ascending number while their positions are noted,
 * and a cross-reference table made from those positions ends the file. The numbers are fixed in
 * advance: catalog 1, page tree 2, then, where there are pages, font 3 and from 4 on each page
 * followed by its content, so objects can refer to later ones. Compressed content is deflated in
 * memory before the file is opened.
 */
#include "BigPdf.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tessaro::reliability {
namespace {

// Collects numbered objects and writes them with a cross-reference table.
class RawWriter {
  public:
    explicit RawWriter(const std::filesystem::path& path) : m_out(path, std::ios::binary) {
        if (!m_out) {
            throw std::runtime_error("cannot write " + path.string());
        }
        m_out << "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    }

    void object(int number, const std::string& body) {
        begin(number);
        m_out << body << "\nendobj\n";
    }

    void stream(int number, const std::string& dictionary, const std::string& data) {
        begin(number);
        m_out << "<< " << dictionary << " /Length " << data.size() << " >>\nstream\n";
        m_out.write(data.data(), static_cast<std::streamsize>(data.size()));
        m_out << "\nendstream\nendobj\n";
    }

    void finish(int rootNumber) {
        const auto xref = static_cast<long long>(m_out.tellp());
        m_out << "xref\n0 " << m_offsets.size() + 1 << "\n0000000000 65535 f \n";
        // The format fixes an entry at 20 bytes, including the space before the newline, so that
        // readers can jump straight to an object's entry.
        char line[32];
        for (long long offset : m_offsets) {
            std::snprintf(line, sizeof line, "%010lld 00000 n \n", offset);
            m_out << line;
        }
        m_out << "trailer\n<< /Size " << m_offsets.size() + 1 << " /Root " << rootNumber
              << " 0 R >>\nstartxref\n"
              << xref << "\n%%EOF\n";
        // Closing flushes the buffered tail. Callers ask for the file size while the writer still
        // exists, and could otherwise get too small a number.
        m_out.close();
    }

  private:
    void begin(int number) {
        // The table is filled by position: the offset at index 0 belongs to object 1, so a skipped
        // or repeated number would shift every later entry.
        if (static_cast<size_t>(number) != m_offsets.size() + 1) {
            throw std::logic_error("objects must come in order");
        }
        m_offsets.push_back(static_cast<long long>(m_out.tellp()));
        m_out << number << " 0 obj\n";
    }

    std::ofstream m_out;
    std::vector<long long> m_offsets;
};

// A bare parenthesis or backslash could change where a PDF string ends or what it holds, so a(b
// becomes a\(b.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Deflates the head followed by `count` filler bytes, in chunks.
std::string deflateFiller(const std::string& head, std::size_t count, char filler) {
    z_stream z{};
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("deflateInit failed");
    }
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    // The filler block is made once and fed repeatedly, so the whole filler is never in memory and
    // each chunk fits zlib's 32-bit count: 2.5 MiB goes in as 1, 1 and 0.5.
    const std::string block(1 << 20, filler);
    auto pump = [&](const char* data, std::size_t size, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(size);
        // A full output buffer means deflate may hold more, so it is called again until some room
        // is left; stopping earlier could lose output or leave input unread.
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    };
    pump(head.data(), head.size(), Z_NO_FLUSH);
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(block.size(), count - done);
        pump(block.data(), n, Z_NO_FLUSH);
        done += n;
    }
    // Until now deflate may have kept data back; this call brings out the rest and the closing
    // checksum, without which the stream is incomplete.
    pump(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// Deflates head, `piece` `times` over, then tail.
std::string deflateRun(const std::string& head, const std::string& piece, std::size_t times,
                       const std::string& tail) {
    z_stream z{};
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("deflateInit failed");
    }
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    auto pump = [&](const std::string& data, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    };
    // How many pieces make about 1 MiB: 52428 for a 20-byte piece, one for a piece above 1 MiB.
    // The inner max avoids dividing by zero on an empty piece. With 100000 repeats of 20 bytes,
    // one block goes in whole and 47572 pieces are left for the last call.
    const std::size_t perBlock =
        std::max<std::size_t>(1, (1u << 20) / std::max<std::size_t>(1, piece.size()));
    std::string block;
    for (std::size_t k = 0; k < perBlock; ++k) {
        block += piece;
    }
    pump(head, Z_NO_FLUSH);
    std::size_t done = 0;
    for (; done + perBlock <= times; done += perBlock) {
        pump(block, Z_NO_FLUSH);
    }
    std::string rest;
    for (; done < times; ++done) {
        rest += piece;
    }
    pump(rest + tail, Z_FINISH);
    deflateEnd(&z);
    return out;
}

}  // namespace

std::size_t writeFlateRun(const std::filesystem::path& path, const std::string& head,
                          const std::string& piece, std::size_t times, const std::string& tail) {
    const std::string data = deflateRun(head, piece, times, tail);
    RawWriter writer(path);
    writer.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    writer.object(2, "<< /Type /Pages /Count 1 /Kids [4 0 R] >>");
    writer.object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    writer.object(4,
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
                  "/F1 3 0 R >> >> /Contents 5 0 R >>");
    writer.stream(5, "/Filter /FlateDecode", data);
    writer.finish(1);
    return std::filesystem::file_size(path);
}

std::string textContent(const std::vector<std::string>& lines, double size, double leading,
                        double top) {
    std::ostringstream content;
    // Td sets the first baseline and each T* moves down by the leading: 760, 746, 732 with the
    // defaults. Nothing wraps, so the 56th line, at -10, falls below the page.
    content << "BT /F1 " << size << " Tf " << leading << " TL 36 " << top << " Td\n";
    for (const std::string& line : lines) {
        content << "(" << escaped(line) << ") Tj T*\n";
    }
    content << "ET\n";
    return content.str();
}

void writeRawPdf(const std::filesystem::path& path, int pages,
                 const std::function<std::string(int page)>& contentOf, int width, int height) {
    RawWriter writer(path);
    writer.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::ostringstream kids;
    for (int p = 0; p < pages; ++p) {
        // Three pages give 4, 6 and 8, with contents 5, 7 and 9; the loop that writes the pages
        // must number them alike.
        kids << 4 + 2 * p << " 0 R ";
    }
    writer.object(
        2, "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids.str() + "] >>");
    writer.object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int p = 0; p < pages; ++p) {
        const int page = 4 + 2 * p;
        writer.object(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) +
                                " " + std::to_string(height) +
                                "] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                                std::to_string(page + 1) + " 0 R >>");
        writer.stream(page + 1, "", contentOf(p));
    }
    writer.finish(1);
}

std::size_t writeFlateBomb(const std::filesystem::path& path, const std::string& text,
                           std::size_t fillerBytes, char filler) {
    // The text object is closed before the filler starts, so a filler such as a space adds bytes
    // to decode but no drawing.
    const std::string data = deflateFiller(textContent({text}), fillerBytes, filler);
    RawWriter writer(path);
    writer.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    writer.object(2, "<< /Type /Pages /Count 1 /Kids [4 0 R] >>");
    writer.object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    writer.object(4,
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
                  "/F1 3 0 R >> >> /Contents 5 0 R >>");
    writer.stream(5, "/Filter /FlateDecode", data);
    writer.finish(1);
    return std::filesystem::file_size(path);
}

void writeZeroPagePdf(const std::filesystem::path& path) {
    RawWriter writer(path);
    writer.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    // Without pages nothing needs a font or content, so the table ends at object 2.
    writer.object(2, "<< /Type /Pages /Count 0 /Kids [] >>");
    writer.finish(1);
}

}  // namespace tessaro::reliability
