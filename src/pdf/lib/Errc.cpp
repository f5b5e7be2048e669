#include "pdf/Errc.h"

#include <string>

namespace tessaro::pdf {
namespace {

class PdfCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "pdf"; }
    std::string message(int value) const override {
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
        return "pdf error";
    }
};

}  // namespace

const std::error_category& pdfCategory() {
    static const PdfCategory category;
    return category;
}

std::error_code make_error_code(Errc code) {
    return {static_cast<int>(code), pdfCategory()};
}

}  // namespace tessaro::pdf
