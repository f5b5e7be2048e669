#pragma once

#include <system_error>

namespace tessaro::pdf {

// Why a PDF could not be opened, read, composed or saved. Every error of the
// library carries one of these, with a message that names the file and the
// cause.
enum class Errc {
    NotFound = 1,    // there is no file at the path, or it cannot be read
    NotPdf,          // the file is empty, a folder, or has no PDF header
    Truncated,       // the file has no end-of-file marker: it was cut short
    Damaged,         // QPDF or poppler cannot read it, or they disagree on its pages
    Encrypted,       // it needs a password to be opened
    PageUnreadable,  // a page's words cannot be read whole (a routing tag could be lost)
    OutOfMemory,     // reading it needs more memory than is available
    PageRange,       // the pages asked for are not all in the document
    CopyFailed,      // QPDF could not copy the pages
    SaveFailed,      // the file could not be written, or does not read back whole
};

const std::error_category& pdfCategory();
std::error_code make_error_code(Errc code);

}  // namespace tessaro::pdf

template <>
struct std::is_error_code_enum<tessaro::pdf::Errc> : std::true_type {};
