#include "common/Result.h"

namespace tessaro {
namespace {

class CommonCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "tessaro"; }
    std::string message(int value) const override {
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
        return "unknown failure";
    }
};

}  // namespace

const std::error_category& commonCategory() {
    static const CommonCategory category;
    return category;
}

std::error_code make_error_code(Errc code) {
    return {static_cast<int>(code), commonCategory()};
}

}  // namespace tessaro
