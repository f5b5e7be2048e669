#include "mail/Delivery.h"

#include <gmime/gmime.h>

#include <memory>

#include "mail/Message.h"

namespace tessaro::mail {

std::string makeMessageId(const std::string& senderAddress) {
    std::string domain;
    if (Result<std::string> address = mail::senderAddress(senderAddress); address) {
        const size_t at = address->rfind('@');
        if (at != std::string::npos) {
            domain = address->substr(at + 1);
        }
    }
    if (domain.empty()) {
        domain = "tessaro.localhost";
    }
    ensureGMime();
    std::unique_ptr<char, decltype(&g_free)> id(g_mime_utils_generate_message_id(domain.c_str()),
                                                &g_free);
    return std::string(id.get());
}

}  // namespace tessaro::mail
