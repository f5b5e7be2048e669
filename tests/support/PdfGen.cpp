#include "support/PdfGen.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <sstream>

namespace tessaro::testing {
namespace {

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
        helper.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(pageDict)), false);
    }
    QPDFWriter writer(pdf, path.string().c_str());
    writer.setStaticID(true);
    writer.setMinimumPDFVersion(options.version);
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
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        std::string number = std::to_string(offset);
        out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string rawStream(const std::string& data, const std::string& dictionary) {
    return "<< " + (dictionary.empty() ? std::string() : dictionary + " ") + "/Length " +
           std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::vector<PageSpec> onePerPage(const std::vector<std::string>& lines) {
    std::vector<PageSpec> pages;
    for (const std::string& line : lines) {
        pages.push_back(PageSpec{{line}});
    }
    return pages;
}

}  // namespace tessaro::testing
