#pragma once

#include <qpdf/PDFVersion.hh>
#include <qpdf/QPDF.hh>

#include <filesystem>
#include <memory>
#include <string>

#include "TextSource.h"
#include "pdf/Document.h"

namespace tessaro::pdf {

// What an opened document holds: the QPDF objects its pages are copied
// from, the poppler reader of its words, and the file's bytes when it was
// small enough to be read once (both parsers read those).
struct Document::Impl {
    std::filesystem::path path;
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<QPDF> qpdf;
    std::shared_ptr<TextSource> text;
    PDFVersion version;
};

// QPDF's own detail for its exceptions, what() for the others.
std::string describe(const std::exception& error);

// The version QPDF read from the file's header, with its extension level.
PDFVersion versionOf(QPDF& qpdf);

}  // namespace tessaro::pdf
