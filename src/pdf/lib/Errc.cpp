/*
 * Turns Errc values into std::error_code: make_error_code pairs the number with the category from
 * pdfCategory, which asks describePdfError for the message text.
 */
#include "pdf/Errc.h"

#include <string>

#include "common/Result.h"

namespace tessaro::pdf {
namespace {

std::string describePdfError(int value) {
    switch (static_cast<Errc>(value)) {
        case Errc::NotFound:
            return "no such file";
        case Errc::NotPdf:
            return "not a PDF file";
        case Errc::Truncated:
            return "truncated";
        case Errc::Damaged:
            return "damaged";
        case Errc::Encrypted:
            return "encrypted with a password";
        case Errc::PageUnreadable:
            return "a page cannot be read whole";
        case Errc::OutOfMemory:
            return "out of memory";
        case Errc::PageRange:
            return "pages out of range";
        case Errc::CopyFailed:
            return "pages not copied";
        case Errc::SaveFailed:
            return "not saved";
    }
    // Reached by a number that matches no case, since an error_code can carry any int.
    return "pdf error";
}

}  // namespace

const std::error_category& pdfCategory() {
    // Built on the first call and shared by all later ones: error codes compare equal only when
    // their categories are the same object.
    static const NamedErrorCategory category("pdf", describePdfError);
    return category;
}

std::error_code make_error_code(Errc code) {
    return {static_cast<int>(code), pdfCategory()};
}

}  // namespace tessaro::pdf
