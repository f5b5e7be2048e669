/*
 * Gives the common Errc values their std::error_code form: make_error_code pairs the number with
 * one shared category, whose message() gets its text from describeCommonError.
 */
#include "common/Result.h"

namespace tessaro {
namespace {

std::string describeCommonError(int value) {
    switch (static_cast<Errc>(value)) {
        case Errc::Failed:
            return "failed";
        case Errc::NotFound:
            return "not found";
        case Errc::Unreadable:
            return "cannot be read";
        case Errc::Unwritable:
            return "cannot be written";
        case Errc::Invalid:
            return "not valid";
    }
    // Reached for a number outside the enum, such as 0.
    return "unknown failure";
}

}  // namespace

const std::error_category& commonCategory() {
    // Categories compare by address, so there must be one instance.
    static const NamedErrorCategory category("tessaro", describeCommonError);
    return category;
}

std::error_code make_error_code(Errc code) {
    return {static_cast<int>(code), commonCategory()};
}

}  // namespace tessaro
