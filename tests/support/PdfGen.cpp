/*
 * Builds small PDF files for tests in two ways. writePdf goes through QPDF, which lays out the
 * objects and the cross-reference table, and fills each page with the operators contentFor
 * generates from its lines. rawPdf joins object bodies as given and computes only the offsets, so
 * a test can hold structures QPDF would not write; pageTreePdf builds its objects with rawStream
 * and ends there. Text enters a content stream through escapePdfString on both routes.
 */
#include "support/PdfGen.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <sstream>

namespace tessaro::testing {
namespace {

// Puts a backslash before parentheses and backslashes, which delimit or escape inside a PDF
// literal string: "a(b" becomes "a\(b". Other bytes pass unchanged.
std::string escapePdfString(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '(' || c == ')' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// Empty pieces are kept, so n separators give n + 1 pieces: "a||b" yields "a", "" and "b", and an
// empty text yields one empty piece.
std::vector<std::string> splitOn(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string current;
    for (char c : text) {
        if (c == separator) {
            pieces.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    pieces.push_back(current);
    return pieces;
}

std::string contentFor(const PageSpec& page, const PdfOptions& options) {
    std::ostringstream content;
    double y = 760;
    for (const std::string& line : page.lines) {
        content << "BT /F1 11 Tf 50 " << y << " Td ";
        if (options.splitPieces) {
            // Alternate two font resources and two font sizes a hair apart:
            // poppler starts a new word where the font size changes (not on
            // a change of font alone), although no gap separates the pieces.
            int font = 1;
            // The pieces share one BT/ET pair and a single Td, so each Tj starts where the
            // previous one left the text position. Moving Td into the loop would break that
            // adjacency. An empty piece still switches the font.
            for (const std::string& piece : splitOn(line, '|')) {
                content << "/F" << font << (font == 1 ? " 11" : " 11.1") << " Tf ("
                        << escapePdfString(piece) << ") Tj ";
                font = font == 1 ? 2 : 1;
            }
        } else {
            content << "(" << escapePdfString(line) << ") Tj ";
        }
        content << "ET\n";
        y -= 14;
        if (y < 40) {
            y = 760;
        }
    }
    return content.str();
}

}  // namespace

void writePdf(const std::filesystem::path& path, const std::vector<PageSpec>& pages,
              const PdfOptions& options) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle font1 = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    // Same font as font1 but a separate object, so /F1 and /F2 are distinct resources that look
    // alike. Both are indirect and shared by the pages.
    QPDFObjectHandle font2 = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    QPDFPageDocumentHelper helper(pdf);
    for (const PageSpec& page : pages) {
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
        fonts.replaceKey("/F1", font1);
        fonts.replaceKey("/F2", font2);
        resources.replaceKey("/Font", fonts);
        QPDFObjectHandle contents = pdf.newStream(contentFor(page, options));
        QPDFObjectHandle pageDict =
            QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>");
        pageDict.replaceKey("/Resources", resources);
        pageDict.replaceKey("/Contents", contents);
        if (options.linkOnEachPage) {
            QPDFObjectHandle link = pdf.makeIndirectObject(QPDFObjectHandle::parse(
                "<< /Type /Annot /Subtype /Link /Rect [50 50 200 70] /Border [0 0 0] "
                "/A << /S /URI /URI (https://example.org/) >> >>"));
            pageDict.replaceKey("/Annots", QPDFObjectHandle::newArray({link}));
        }
        // The false argument appends the page at the end, keeping the order of the given pages.
        helper.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(pageDict)), false);
    }
    QPDFWriter writer(pdf, path.string().c_str());
    // A static /ID keeps the output from varying between runs on the same input.
    writer.setStaticID(true);
    writer.setMinimumPDFVersion(options.version);
    // Forcing fixes the header at this version even where QPDF would otherwise raise it for a
    // feature in use.
    writer.forcePDFVersion(options.version);
    writer.write();
}

void writeCover(const std::filesystem::path& path, int pages) {
    std::vector<PageSpec> specs;
    for (int k = 1; k <= pages; ++k) {
        specs.push_back(PageSpec{{"Cover page " + std::to_string(k)}});
    }
    writePdf(path, specs);
}

std::string rawPdf(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, so it points at its "N 0 obj" line;
        // the first object is at 9, right after the 9-byte header.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::size_t xref = out.size();
    // The count includes object 0, the head of the free list, hence one more than the objects
    // given.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        std::string number = std::to_string(offset);
        // Each entry must be exactly 20 bytes: ten zero-padded digits, then ten more characters
        // including the space before the newline. Offset 9 becomes "0000000009 00000 n ".
        out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// /Length counts the data alone, not the newline added before endstream.
std::string rawStream(const std::string& data, const std::string& dictionary) {
    return "<< " + (dictionary.empty() ? std::string() : dictionary + " ") + "/Length " +
           std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string pageTreePdf(const std::vector<std::string>& lines, const std::string& count,
                        int perNode) {
    // 1 catalog, 2 root, 3 font, then the nodes below the root, then each
    // page and its content.
    const std::size_t pages = lines.size();
    // Rounds up, so a partly filled last node is counted. Five lines with perNode 2 give 3 nodes
    // (objects 4 to 6), firstPage 7 and 16 objects in all.
    const std::size_t nodes = perNode > 0 ? (pages + static_cast<std::size_t>(perNode) - 1) /
                                                static_cast<std::size_t>(perNode)
                                          : 0;
    auto ref = [](std::size_t object) { return std::to_string(object) + " 0 R"; };
    const std::size_t firstPage = 4 + nodes;
    std::vector<std::string> objects(firstPage - 1 + 2 * pages);
    objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    std::string rootKids;
    std::vector<std::string> nodeKids(nodes);
    for (std::size_t p = 0; p < pages; ++p) {
        // Each page takes two numbers, itself and then its content. Object n sits at index n - 1,
        // so objects[object] is the content stream. In the example above, p = 3 gives page 13,
        // content 14 and parent 5.
        const std::size_t object = firstPage + 2 * p;
        const std::size_t parent = nodes > 0 ? 4 + p / static_cast<std::size_t>(perNode) : 2;
        objects[object - 1] = "<< /Type /Page /Parent " + ref(parent) +
                              " /MediaBox [0 0 612 792] /Contents " + ref(object + 1) +
                              " /Resources << /Font << /F1 3 0 R >> >> >>";
        objects[object] =
            rawStream("BT /F1 12 Tf 72 720 Td (" + escapePdfString(lines[p]) + ") Tj ET");
        (nodes > 0 ? nodeKids[parent - 4] : rootKids) += ref(object) + " ";
    }
    for (std::size_t n = 0; n < nodes; ++n) {
        // The last node may hold fewer: with five pages in twos, node 2 holds min(2, 5 - 4) = 1.
        // These counts stay correct whatever the caller passes for the root.
        const std::size_t held = std::min<std::size_t>(
            static_cast<std::size_t>(perNode), pages - n * static_cast<std::size_t>(perNode));
        objects[3 + n] = "<< /Type /Pages /Parent 2 0 R /Kids [" + nodeKids[n] + "] /Count " +
                         std::to_string(held) + " >>";
        rootKids += ref(4 + n) + " ";
    }
    // Written last because rootKids is complete only after the loops; count is inserted as raw
    // text, so it need not match the pages or even be a number.
    objects[1] = "<< /Type /Pages /Kids [" + rootKids + "]" +
                 (count.empty() ? std::string() : " /Count " + count) + " >>";
    return rawPdf(objects);
}

std::vector<PageSpec> onePerPage(const std::vector<std::string>& lines) {
    std::vector<PageSpec> pages;
    for (const std::string& line : lines) {
        pages.push_back(PageSpec{{line}});
    }
    return pages;
}

}  // namespace tessaro::testing
