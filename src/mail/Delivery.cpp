/*
 * Turns a message's address lists into the forms that sending and recording need: one flat list,
 * one line of text, a list without repeats, and a Message-ID built on the sender's domain. The
 * flat list may still hold an address twice; dropping repeats is a separate step left to the
 * caller.
 */
#include "mail/Delivery.h"

#include "mail/Smtp.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <memory>

#include "common/Text.h"
#include "mail/Message.h"

namespace tessaro::mail {

namespace {

std::string joined(const std::vector<std::string>& addresses) {
    std::string text;
    for (const std::string& address : addresses) {
        if (!text.empty()) {
            text += ", ";
        }
        text += trimSpaces(address);
    }
    return text;
}

// The address with its domain in lower case: the local part may be case
// sensitive, the domain is not.
std::string comparable(const std::string& address) {
    std::string text = trimSpaces(address);
    // The last '@' splits the address, so a quoted local part with an '@' inside stays whole:
    // "a@b"@X.ORG becomes "a@b"@x.org.
    const size_t at = text.rfind('@');
    if (at == std::string::npos) {
        return text;
    }
    return text.substr(0, at + 1) + toLowerAscii(text.substr(at + 1));
}

}  // namespace

std::vector<std::string> Delivery::recipients() const {
    std::vector<std::string> all = to;
    all.insert(all.end(), cc.begin(), cc.end());
    all.insert(all.end(), bcc.begin(), bcc.end());
    return all;
}

std::string Delivery::addressesText() const {
    std::string text = joined(to);
    if (!cc.empty()) {
        text += "; cc: " + joined(cc);
    }
    if (!bcc.empty()) {
        text += "; bcc: " + joined(bcc);
    }
    return text;
}

std::vector<std::string> uniqueAddresses(const std::vector<std::string>& addresses) {
    std::vector<std::string> unique;
    std::vector<std::string> seen;
    for (const std::string& address : addresses) {
        std::string key = comparable(address);
        if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
            seen.push_back(std::move(key));
            unique.push_back(address);
        }
    }
    return unique;
}

std::string makeMessageId(const std::string& senderAddress) {
    std::string domain;
    // A sender that cannot be parsed is no error here: the domain stays empty and the fallback
    // below supplies one.
    if (Result<std::string> address = mail::senderAddress(senderAddress); address) {
        const size_t at = address->rfind('@');
        if (at != std::string::npos) {
            domain = address->substr(at + 1);
        }
    }
    if (domain.empty()) {
        // No sender: this computer's own name, as its EHLO gives it.
        domain = defaultHelo("");
    }
    ensureGMime();
    // GMime returns a string the caller owns and must release with g_free; the copy returned below
    // is made before that happens.
    std::unique_ptr<char, decltype(&g_free)> id(g_mime_utils_generate_message_id(domain.c_str()),
                                                &g_free);
    return std::string(id.get());
}

}  // namespace tessaro::mail
