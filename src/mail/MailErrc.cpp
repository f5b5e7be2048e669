/*
 * Ties the mail failure codes to std::error_code: a code is wrapped together with one shared
 * category, which supplies the short texts, and isRunLevel sorts codes by their numeric place in
 * the enum. The order of the enumerators therefore carries meaning.
 */
#include "mail/MailErrc.h"

#include <string>

#include "common/Result.h"

namespace tessaro::mail {
namespace {

std::string describeMailError(int value) {
    // There is no default case, so a compiler can warn when a new enumerator has no text; a number
    // outside the enum reaches the last return.
    switch (static_cast<MailErrc>(value)) {
        case MailErrc::Permanent:
            return "refused";
        case MailErrc::Temporary:
            return "refused for now";
        case MailErrc::MayHaveBeenDelivered:
            return "may have been delivered";
        case MailErrc::Address:
            return "address refused";
        case MailErrc::Attachment:
            return "attachment unreadable";
        case MailErrc::Compose:
            return "message not composed";
        case MailErrc::Write:
            return "outbox file not written";
        case MailErrc::Connect:
            return "no connection";
        case MailErrc::Login:
            return "login refused";
        case MailErrc::Tls:
            return "TLS failed";
        case MailErrc::NoSender:
            return "no sender";
        case MailErrc::NoServer:
            return "no server";
        case MailErrc::Settings:
            return "settings unreadable";
        case MailErrc::UnknownClient:
            return "unknown mail client";
        case MailErrc::Program:
            return "mail program unusable";
        case MailErrc::SessionRefused:
            return "session refused";
        case MailErrc::RepeatedRefusal:
            return "refused again and again";
        case MailErrc::Stopped:
            return "stopped while waiting";
    }
    return "mail failure";
}

}  // namespace

const std::error_category& mailCategory() {
    // Error categories compare by address, so there must be exactly one object; the static is
    // built on first use.
    static const NamedErrorCategory category("mail", describeMailError);
    return category;
}

std::error_code make_error_code(MailErrc code) {
    return {static_cast<int>(code), mailCategory()};
}

bool isRunLevel(std::error_code code) {
    if (code.category() != mailCategory()) {
        return false;
    }
    // Connect is 8 and Stopped is 18, so 8 to 17 count as channel failures. An enumerator added
    // after Connect counts as one too unless it is excluded here.
    return code.value() >= static_cast<int>(MailErrc::Connect) &&
           code.value() != static_cast<int>(MailErrc::Stopped);
}

}  // namespace tessaro::mail
