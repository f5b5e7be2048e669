/*
 * Turns the protocol lines of a connection into a record of the try, and that record into a
 * verdict and a sentence for the user. Outgoing lines move the stage in the Transfer; incoming
 * ones pass through noteLine, which files a refusal under the stage then current, so a command
 * must be noted before its reply. After a failure classify weighs that record together with the
 * libcurl code, and causeOf words the reason from the same fields.
 */
#include <optional>
#include <string>
#include <string_view>

#include "common/Text.h"
#include "mail/SmtpCurl.h"
#include "mail/SmtpSessionState.h"

// The replies of a session: which command each answers, and what a failed
// try means for the message.
namespace tessaro::mail::smtp {

namespace {

// The stage an outgoing line begins, if it begins one. Only whole command
// words count: the lines of a login (base64) never do.
std::optional<Stage> stageOf(std::string_view sent) {
    struct Command {
        std::string_view start;
        Stage stage;
    };
    // The space, colon or line end is part of each match, so a line starting "DATABASE" does not
    // count as DATA. HELO shares EHLO's stage, so a refusal of either is judged alike.
    static constexpr Command kCommands[] = {
        {"EHLO ", Stage::Ehlo},    {"HELO ", Stage::Ehlo},      {"STARTTLS\r\n", Stage::StartTls},
        {"AUTH ", Stage::Login},   {"MAIL FROM:", Stage::Mail}, {"RCPT TO:", Stage::Rcpt},
        {"DATA\r\n", Stage::Data},
    };
    for (const Command& command : kCommands) {
        if (sent.size() >= command.start.size() &&
            equalsIgnoreCase(sent.substr(0, command.start.size()), command.start)) {
            return command.stage;
        }
    }
    return std::nullopt;
}

// Whether a refusal of MAIL, RCPT or the message says the sender is sending
// too much: any 4.7.x status, a 421, or a 450, 451 or 452 whose text says so
// ("450 4.7.1 Error: too much mail from ...", "452 too many messages").
bool saysSendingTooMuch(std::string_view line, Stage stage) {
    // At other stages a 421 is no rate limit: at the greeting, for instance, classify makes it
    // NoSession.
    if (stage != Stage::Mail && stage != Stage::Rcpt && stage != Stage::Data) {
        return false;
    }
    const int code = replyCode(line);
    if (code / 100 != 4) {
        return false;
    }
    // In "450 4.7.1 Error" the four characters from index 4 are "4.7."; the length check comes
    // first because substr throws when its start lies past the end.
    if (code == 421 || (line.size() >= 8 && line.substr(4, 4) == "4.7.")) {
        return true;
    }
    if (code < 450 || code > 452) {
        return false;
    }
    const std::string lower = toLowerAscii(line);
    for (const char* words : {"too much", "too many", "rate limit", "rate exceeded", "slow down",
                              "throttl", "sending rate", "message rate"}) {
        if (lower.find(words) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

int watchProtocol(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* seen = static_cast<CallbackData*>(user);
    if (type == CURLINFO_HEADER_OUT) {
        const std::optional<Stage> stage = stageOf(std::string_view(data, size));
        if (!stage) {
            return 0;
        }
        // The stage stays until the next known command, so all the lines of a multi-line reply,
        // and the further lines of a login, fall under the command that began them.
        seen->transfer->stage = *stage;
        // A second EHLO follows STARTTLS and may be answered with another list, so what the first
        // one offered is forgotten.
        if (*stage == Stage::Ehlo) {
            *seen->capabilities = Capabilities{};
            seen->capabilities->inEhlo = true;
        }
        if (*stage == Stage::Rcpt) {
            ++seen->transfer->rcptSent;
        }
        return 0;
    }
    if (type != CURLINFO_HEADER_IN) {
        return 0;
    }
    noteLine(*seen, protocolLine(data, size));
    return 0;
}

// Later lines overwrite last and lastRefusal, but a line that is no refusal leaves lastRefusal and
// refusedAt alone. After "550 no such user" and then "221 bye", last holds the 221 and lastRefusal
// still the 550.
void noteLine(CallbackData& seen, const std::string& line) {
    if (line.empty()) {
        return;
    }
    Transfer& transfer = *seen.transfer;
    transfer.gotReply = true;
    transfer.last = line;
    if (line[0] == '4' || line[0] == '5') {
        transfer.lastRefusal = line;
        transfer.refusedAt = transfer.stage;
    }
    if (line.rfind("220", 0) == 0) {
        transfer.greeted = true;
    }
    // Only the first line after the message is kept, so the answer to a later QUIT cannot replace
    // it.
    if (transfer.dataSent && transfer.finalReply.empty()) {
        transfer.finalReply = line;
    }
    Capabilities& caps = *seen.capabilities;
    // In "250-PIPELINING" the keyword starts at index 4. The length check also guards the look at
    // index 3 below.
    if (caps.inEhlo && line.size() >= 4) {
        const std::string keyword = trimSpaces(line.substr(4));
        if (equalsIgnoreCase(keyword, "SMTPUTF8")) {
            caps.utf8 = true;
        }
        if (equalsIgnoreCase(keyword, "PIPELINING")) {
            caps.pipelining = true;
        }
        // A hyphen after the code means more lines follow; "250 SMTPUTF8" has a blank there and
        // ends the list, after its own keyword was read.
        if (line[3] != '-') {
            caps.inEhlo = false;
        }
    }
}

// The order of the checks decides. The flags come first, as they name the reason more exactly than
// the code does; a refusal comes before dataSent, because a server that answered the message with
// 4xx or 5xx did not take it.
Outcome classify(CURLcode code, const Transfer& transfer, bool reused) {
    if (transfer.utf8Refused) {
        return Outcome::Address;
    }
    if (transfer.notReady) {
        return Outcome::NotReady;
    }
    if (code == CURLE_LOGIN_DENIED) {
        return Outcome::Login;
    }
    if (isTlsFailure(code)) {
        return Outcome::Tls;
    }
    if (const int reply = replyCode(transfer.lastRefusal); reply != 0) {
        // Here the refusal concerns the session, not the message: "554" at the greeting gives
        // SessionRefused, "421" gives NoSession, which is tried again.
        const bool session =
            transfer.refusedAt == Stage::Greeting || transfer.refusedAt == Stage::Ehlo;
        if (session) {
            return reply >= 500 ? Outcome::SessionRefused : Outcome::NoSession;
        }
        if (reply >= 500) {
            return Outcome::Permanent;
        }
        return saysSendingTooMuch(transfer.lastRefusal, transfer.refusedAt) ? Outcome::RateLimited
                                                                            : Outcome::Temporary;
    }
    // The whole message went out and no refusal came back, so the server may have accepted it;
    // trying again could deliver it twice.
    if (transfer.dataSent) {
        return Outcome::MayHaveBeenDelivered;
    }
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT) {
        return Outcome::NoSession;
    }
    // Silence on a reused connection suggests that it had closed while idle; on a new one it means
    // that no session came about.
    if (!transfer.gotReply) {
        return reused ? Outcome::Stale : Outcome::NoSession;
    }
    return Outcome::Temporary;
}

// Goes from the most exact source to the least: the detail text, then the stage of the last
// refusal, then the libcurl code.
std::string causeOf(CURLcode code, const SmtpServer& server, const SmtpAccount& account,
                    const EnvelopeOfTry& envelope, const Transfer& transfer,
                    std::string_view detail) {
    if (detail.rfind("RCPT failed", 0) == 0) {
        std::string cause =
            "the server refused the recipient <" + envelope.lastRecipient(transfer) + ">";
        // One refused recipient ends the transaction for all of them, which the user would not
        // guess from a sentence about one address.
        if (envelope.recipients.size() > 1) {
            cause += ", so the message went to none of its " +
                     std::to_string(envelope.recipients.size()) + " recipients";
        }
        return cause;
    }
    if (detail.rfind("MAIL failed", 0) == 0) {
        return "the server refused the sender <" + envelope.from + ">";
    }
    if (!transfer.lastRefusal.empty() && transfer.refusedAt == Stage::Greeting) {
        return "the server refused the connection at its greeting";
    }
    if (!transfer.lastRefusal.empty() && transfer.refusedAt == Stage::Ehlo) {
        return "the server refused the name this computer gave in EHLO \"" + server.helo +
               "\" (set [SMTP] Helo to this computer's full name)";
    }
    if (!transfer.lastRefusal.empty() && transfer.refusedAt == Stage::Data) {
        return "the server refused the message";
    }
    switch (code) {
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return "the server refused the message or closed the connection";
        default:
            return connectionCause(code, server, account);
    }
}

}  // namespace tessaro::mail::smtp
