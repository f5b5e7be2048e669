#include "PopplerErrors.h"

#include <Error.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <goo/GooString.h>

#include <mutex>
#include <string_view>

#include "TextSource.h"

namespace tessaro::pdf {
namespace {

thread_local PageErrors* t_pageErrors = nullptr;

// Counts the errors that mean poppler did not read a page's objects or
// content as written ("output will probably be incorrect", a failed read,
// an internal fault). Warnings that poppler works around with a correct
// result, missing fonts and unimplemented drawing features do not change
// the words and are left out.
void routePopplerMessage(ErrorCategory category, Goffset, const char* message) {
    PageErrors* errors = t_pageErrors;
    if (errors == nullptr ||
        (category != errSyntaxError && category != errIO && category != errInternal)) {
        return;
    }
    // Operands left without an operator at the end of a content stream are
    // dropped; no operator, so no text, is lost with them.
    if (message != nullptr && std::string_view(message) == "Leftover args in content stream") {
        return;
    }
    if (errors->count++ == 0 && message != nullptr) {
        errors->first = message;
    }
}

}  // namespace

CollectPageErrors::CollectPageErrors(PageErrors* errors) : m_saved(t_pageErrors) {
    t_pageErrors = errors;
}

CollectPageErrors::~CollectPageErrors() {
    t_pageErrors = m_saved;
}

std::string errorCause(const PageErrors& errors) {
    return "poppler reports " +
           (errors.count == 1 ? std::string("an error")
                              : std::to_string(errors.count) + " errors") +
           " reading it (" + errors.first + ")";
}

std::unique_ptr<PDFDoc> loadDocument(const std::filesystem::path& path, const std::string* bytes,
                                     const std::function<void()>& reconstructed) {
    quietPoppler();
    if (bytes != nullptr) {
        return std::make_unique<PDFDoc>(
            new MemStream(bytes->data(), 0, static_cast<Goffset>(bytes->size()), Object(objNull)),
            std::nullopt, std::nullopt, nullptr, reconstructed);
    }
    return std::make_unique<PDFDoc>(std::make_unique<GooString>(path.string()), std::nullopt,
                                    std::nullopt, nullptr, reconstructed);
}

void quietPoppler() {
    static std::once_flag once;
    // Poppler's global parameters live as long as the process; a document
    // made before this would print its messages.
    std::call_once(once, [] {
        static GlobalParamsIniter parameters(routePopplerMessage);
        setErrorCallback(routePopplerMessage);
        // Poppler's first drawing state sets up the colour profiles all
        // drawing states share, without a lock: two workers starting their
        // first pages at once could both set them up, and one crash. The
        // first one is made here, before any worker runs.
        const PDFRectangle page(0, 0, 612, 792);
        const GfxState first(72, 72, &page, 0, false);
    });
}

}  // namespace tessaro::pdf
