/*
 * Sends composed mail over SMTP. libcurl opens the connection and logs in, after which the session
 * writes MAIL, RCPT, DATA and the message itself and reads the replies. send() checks the envelope
 * and then loops: it takes an access token if a source is set, waits for its pace, makes one try
 * and lets again() choose between another try and an error. A try connects only when no handle is
 * left over, so the handle, the server's capabilities and the count of messages sent live in State
 * and pass from one message to the next. What the server answered is gathered in a Transfer that
 * lives for one try, from which a failure is classified and worded.
 */
#include "mail/Smtp.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <random>

#include "common/Text.h"
#include "mail/MailErrc.h"
#include "mail/Message.h"
#include "mail/OAuth.h"
#include "mail/SmtpCurl.h"
#include "mail/SmtpSessionState.h"

namespace tessaro::mail {

namespace {

using smtp::CallbackData;
using smtp::causeOf;
using smtp::classify;
using smtp::EnvelopeOfTry;
using smtp::noteLine;
using smtp::Outcome;
using smtp::Stage;
using smtp::stoppedWhileWaiting;
using smtp::Transfer;
using smtp::Tries;
using smtp::watchProtocol;

// The CRLF form a server expects on the wire; the message is composed with LF.
std::string crlfLineEnds(const std::string& text) {
    std::string out;
    // Room for one CR per 50 characters, so 5000 bytes reserve 5100; text with shorter lines
    // merely makes the string grow again.
    out.reserve(text.size() + text.size() / 50);
    for (char c : text) {
        // A CR goes before each LF without a look at what precedes it, so the input must have bare
        // LF: a CRLF would come out as CR CR LF.
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

bool isAscii(std::string_view text) {
    // Without the cast, bytes from 128 up would be negative where char is signed and would pass
    // the test. Empty text counts as ASCII, so an empty sender asks for no SMTPUTF8.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 128; });
}

}  // namespace

// Opens a new connection up to and including the login, and creates wire only on success. On
// failure it has already closed everything, so the caller finds curl null.
CURLcode SmtpSession::State::connect(CallbackData& seen, char* errorBuffer) {
    curl.reset(curl_easy_init());
    if (!curl) {
        return CURLE_OUT_OF_MEMORY;
    }
    CURL* c = curl.get();
    setConnectionOptions(c, server, account);
    // With a token source the password is taken out again and the login is limited to XOAUTH2, so
    // that the bearer token is what logs in.
    if (tokens) {
        curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
        curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, bearer.c_str());
    }
    // libcurl stops once the connection is set up and leaves the socket open for the session's own
    // commands.
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, watchProtocol);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &seen);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    const CURLcode code = curl_easy_perform(c);
    long opened = 0;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened);
    // Added before the result is looked at, so a connection that opened but failed later, for
    // instance at the login, is counted too.
    connections += static_cast<int>(opened);
    sentOnConnection = 0;
    // From here on the session reads the replies itself; the callback's
    // data lives only as long as this try.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, nullptr);
    // The buffer belongs to tryOnce() and the handle outlives it, so the handle must let go of it
    // here. Text already written stays there for the error message.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
        close(false);
        return code;
    }
    wire.emplace(c);
    return CURLE_OK;
}

// Ends the connection and leaves State ready for connect(). Pass true only when the server is
// between transactions and still answering; it also works when nothing is open.
void SmtpSession::State::close(bool sound) {
    if (curl && !sound) {
        // A connection that failed or stopped answering is not asked to QUIT:
        // its socket goes at once, so no further reply timeout is waited.
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(curl.get(), CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
            socket != CURL_SOCKET_BAD) {
            ::shutdown(socket, SHUT_RDWR);
        }
    }
    // wire was built on the handle, so it goes before the handle is freed.
    wire.reset();
    curl.reset();  // libcurl sends QUIT on a sound connection
    sentOnConnection = 0;
}

// Runs one mail transaction on an open connection. Refusals end up in the Transfer and in detail,
// while the return code says only that the try failed; cleaning up the connection is left to
// tryOnce().
CURLcode SmtpSession::State::transact(CallbackData& seen, const EnvelopeOfTry& envelope,
                                      const std::string& message, std::string& detail) {
    Transfer& transfer = *seen.transfer;
    std::vector<std::string> reply;
    // One command and its reply; a refusal (or anything but `expected`)
    // ends the transaction with libcurl's words for it.
    auto step = [&](Stage stage, const std::string& line, int expected,
                    const char* failed) -> CURLcode {
        // Set before the command goes out, so that a connection lost while waiting is put down to
        // the right command.
        transfer.stage = stage;
        if (stage == Stage::Rcpt) {
            ++transfer.rcptSent;
        }
        const CURLcode code = wire->command(line, reply);
        // Lines are noted before the code is checked, so that what arrived before a failure can
        // still be reported.
        for (const std::string& got : reply) {
            noteLine(seen, got);
        }
        if (code != CURLE_OK) {
            return code;
        }
        const int answer = replyCode(reply.empty() ? std::string() : reply.back());
        // Only the first digit has to match: 251 to a RCPT passes for 250 (2 and 2), while 450
        // does not (4 and 2). The last line of a reply of several lines decides.
        if (answer / 100 != expected / 100) {
            detail = std::string(failed) + ": " + std::to_string(answer);
            return CURLE_WEIRD_SERVER_REPLY;
        }
        return CURLE_OK;
    };
    const std::string utf8 = transfer.needsUtf8 ? " SMTPUTF8" : "";
    if (seen.capabilities->pipelining) {
        if (CURLcode code = pipelinedEnvelope(seen, envelope, detail); code != CURLE_OK) {
            return code;
        }
    } else {
        if (CURLcode code =
                step(Stage::Mail, "MAIL FROM:<" + envelope.from + ">" + utf8, 250, "MAIL failed");
            code != CURLE_OK) {
            return code;
        }
        for (const std::string& recipient : envelope.recipients) {
            if (CURLcode code =
                    step(Stage::Rcpt, "RCPT TO:<" + recipient + ">", 250, "RCPT failed");
                code != CURLE_OK) {
                return code;
            }
        }
    }
    // The server has taken the envelope; what must be on the disk before
    // the message leaves is checked now, and a failure sends no data.
    if (envelope.ready != nullptr && *envelope.ready) {
        if (Result<void> flushed = (*envelope.ready)(); !flushed) {
            transfer.notReady = flushed.error();
            // With pipelining DATA has been answered by now and the server is waiting for message
            // text. midData makes tryOnce() drop the connection, since an RSET would be read as
            // part of the message.
            transfer.midData = seen.capabilities->pipelining;
            return CURLE_ABORTED_BY_CALLBACK;
        }
    }
    // The pipelined batch ended with DATA, so it must not be sent a second time.
    if (!seen.capabilities->pipelining) {
        if (CURLcode code = step(Stage::Data, "DATA", 354, "DATA failed"); code != CURLE_OK) {
            return code;
        }
    }
    if (CURLcode code = wire->sendAll(dotStuffed(message)); code != CURLE_OK) {
        return code;
    }
    // Set only after the whole message has been handed over. A failure before this point is a
    // message cut short; one after it leaves open whether the server took it.
    transfer.dataSent = true;
    const CURLcode code = wire->readReply(reply);
    for (const std::string& got : reply) {
        noteLine(seen, got);
    }
    if (code != CURLE_OK) {
        return code;
    }
    if (replyCode(reply.empty() ? std::string() : reply.back()) / 100 != 2) {
        detail = "the message was refused";
        return CURLE_WEIRD_SERVER_REPLY;
    }
    return CURLE_OK;
}

// Sends the whole envelope and DATA in one write and then reads one reply per command, which saves
// a round trip for each. Success means the server answered DATA and waits for the message.
CURLcode SmtpSession::State::pipelinedEnvelope(CallbackData& seen, const EnvelopeOfTry& envelope,
                                               std::string& detail) {
    Transfer& transfer = *seen.transfer;
    struct Command {
        Stage stage;
        int expected;
        const char* failed;
    };
    // Holds one entry per line of the batch in the same order, since replies carry no name and are
    // matched to commands by position alone.
    std::vector<Command> commands;
    std::string batch =
        "MAIL FROM:<" + envelope.from + ">" + (transfer.needsUtf8 ? " SMTPUTF8" : "") + "\r\n";
    commands.push_back({Stage::Mail, 250, "MAIL failed"});
    for (const std::string& recipient : envelope.recipients) {
        batch += "RCPT TO:<" + recipient + ">\r\n";
        commands.push_back({Stage::Rcpt, 250, "RCPT failed"});
    }
    batch += "DATA\r\n";
    commands.push_back({Stage::Data, 354, "DATA failed"});
    transfer.stage = Stage::Mail;
    if (const CURLcode code = wire->sendAll(batch); code != CURLE_OK) {
        return code;
    }
    // Every reply is read, so that the connection stays in step; only
    // those up to the first failure count, as they would have one by one.
    CURLcode failure = CURLE_OK;
    std::vector<std::string> reply;
    for (const Command& command : commands) {
        if (const CURLcode code = wire->readReply(reply); code != CURLE_OK) {
            // A refusal already seen tells more than the connection failing while the remaining
            // replies are read, so it is kept.
            return failure != CURLE_OK ? failure : code;
        }
        const int answer = replyCode(reply.empty() ? std::string() : reply.back());
        if (failure != CURLE_OK) {
            // DATA can be accepted although an earlier command was refused: with replies 250, 550,
            // 250, 354 the first recipient fails the message, yet the server now waits for text.
            // DATA is last in the batch, so its reply settles the value.
            transfer.midData = command.stage == Stage::Data && answer == 354;
            continue;
        }
        transfer.stage = command.stage;
        if (command.stage == Stage::Rcpt) {
            // Counted as replies are handled, not when the batch is sent, so it stops at the
            // refused recipient just as in the one by one exchange.
            ++transfer.rcptSent;
        }
        for (const std::string& got : reply) {
            noteLine(seen, got);
        }
        if (answer / 100 != command.expected / 100) {
            detail = std::string(command.failed) + ": " + std::to_string(answer);
            failure = CURLE_WEIRD_SERVER_REPLY;
        }
    }
    return failure;
}

// Makes one try on the kept connection or a new one, then decides whether that connection may
// serve the next try. outcome is written only on failure.
Result<std::string> SmtpSession::State::tryOnce(const EnvelopeOfTry& envelope,
                                                const std::string& message, Outcome& outcome) {
    Transfer transfer;
    // The first address that is not ASCII, the sender's before the recipients'.
    std::string nonAscii;
    if (!isAscii(envelope.from)) {
        nonAscii = envelope.from;
    }
    for (const std::string& recipient : envelope.recipients) {
        if (nonAscii.empty() && !isAscii(recipient)) {
            nonAscii = recipient;
        }
    }
    transfer.needsUtf8 = !nonAscii.empty();
    // The capabilities are those of State, not of the try: a reused connection sends no new EHLO,
    // so what was learned at connect must still be there.
    CallbackData seen{&transfer, &capabilities};
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    std::string detail;
    const bool reused = curl != nullptr;
    CURLcode code = reused ? CURLE_OK : connect(seen, errorBuffer);
    // This can be asked only after connecting, when the server has listed its extensions. No MAIL
    // is sent, so the connection stays usable.
    if (code == CURLE_OK && transfer.needsUtf8 && !capabilities.utf8) {
        transfer.utf8Refused = true;
        code = CURLE_ABORTED_BY_CALLBACK;
    } else if (code == CURLE_OK) {
        code = transact(seen, envelope, message, detail);
    }
    last.reply = transfer.finalReply.empty() ? transfer.best() : transfer.finalReply;
    if (code == CURLE_OK) {
        // Only successes count. With a limit of 100 the hundredth message closes the connection
        // with a QUIT, and the next try finds no handle and connects.
        if (++sentOnConnection >= policy.maxPerConnection) {
            close(true);
        }
        return last.reply;
    }
    if (curl) {
        // A refusal leaves the connection open: RSET clears the transaction
        // and the next try goes on the same connection, without a new login.
        // A server that closes (421) or does not take RSET gets a new one.
        std::vector<std::string> reset;
        const bool refusal =
            !transfer.lastRefusal.empty() || transfer.utf8Refused || transfer.notReady.has_value();
        // The order matters: RSET is sent only after the other checks allow it, above all midData.
        // Without a refusal, as after a timeout, the replies may be out of step and the connection
        // is closed.
        const bool keep = refusal && !transfer.midData && replyCode(transfer.lastRefusal) != 421 &&
                          wire && wire->command("RSET", reset) == CURLE_OK && !reset.empty() &&
                          replyCode(reset.back()) == 250;
        if (!keep) {
            close(false);
        }
    }
    outcome = classify(code, transfer, reused);
    last.reply = transfer.best();
    last.recipientRefused = !transfer.lastRefusal.empty() && transfer.refusedAt == Stage::Rcpt;
    // The transaction's own words come first, then libcurl's text for this failure, then its
    // general text for the code.
    if (detail.empty()) {
        detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    }
    std::string cause;
    switch (outcome) {
        case Outcome::NotReady:
            return Error{make_error_code(MailErrc::Write),
                         "The message was not sent: " + transfer.notReady->message};
        case Outcome::Address:
            cause = "the address <" + nonAscii +
                    "> is not plain ASCII and the server does not offer SMTPUTF8, which it needs";
            detail = "nothing was sent";
            break;
        case Outcome::MayHaveBeenDelivered:
            cause = causeOf(code, server, account, envelope, transfer, detail) +
                    " after the whole message was sent, so it may have been delivered";
            break;
        default:
            cause = causeOf(code, server, account, envelope, transfer, detail);
            break;
    }
    std::string text = "Sending to the SMTP server " + server.display + " failed: " + cause + ".";
    if (!transfer.best().empty()) {
        text += " The server's reply: " + transfer.best() + ".";
    }
    text += " (" + detail + ")";
    // send() passes on only the text of this error and takes the kind of failure from outcome, so
    // Temporary here does not mean that a retry follows.
    return Error{make_error_code(MailErrc::Temporary), text};
}

SmtpSession::SmtpSession(SmtpServer server, SmtpAccount account, SmtpPolicy policy, SmtpClock clock)
    : m_state(std::make_unique<State>()) {
    ensureCurlGlobalInit();
    // Limits are raised to usable values before the policy is stored: a maxPerConnection of 0
    // becomes 1, which gives each message its own connection, and negative retries or waits become
    // 0.
    policy.maxPerConnection = std::max(policy.maxPerConnection, 1);
    policy.retries = std::max(policy.retries, 0);
    policy.retryWait = std::max(policy.retryWait, std::chrono::milliseconds(0));
    if (policy.ratePerMinute > 0) {
        // Rounded up so that the pace never exceeds the rate: 7 a minute gives 60000 / 7 = 8571.4,
        // so 8572 ms between starts.
        m_state->spacing = std::chrono::milliseconds(
            static_cast<long long>(std::ceil(60000.0 / policy.ratePerMinute)));
        // Rounded down but at least 1: a rate of 7.5 allows 7 in a window, and 0.5 allows 1 while
        // the spacing of 120000 ms does the slowing.
        m_state->perWindow = static_cast<size_t>(std::max(1.0, std::floor(policy.ratePerMinute)));
    }
    m_state->server = std::move(server);
    m_state->account = std::move(account);
    m_state->policy = policy;
    m_state->clock = std::move(clock);
}

// Defaulted here and not in the header, because unique_ptr needs the complete State to delete it.
// A session that was moved from has no state and may only be destroyed or assigned to.
SmtpSession::~SmtpSession() = default;
SmtpSession::SmtpSession(SmtpSession&&) noexcept = default;
SmtpSession& SmtpSession::operator=(SmtpSession&&) noexcept = default;

// The reference points into the session and the next send() overwrites it, so copy what must be
// kept.
const SmtpDelivery& SmtpSession::lastSend() const {
    return m_state->last;
}

int SmtpSession::connectionsOpened() const {
    return m_state->connections;
}

void SmtpSession::holdDataUntil(std::function<Result<void>()> ready) {
    // Stays in force for later sends; an empty function turns the check off.
    m_state->ready = std::move(ready);
}

void SmtpSession::logInWith(std::shared_ptr<AccessTokens> tokens) {
    // Takes effect at the next connect; a connection already open keeps the login it has.
    m_state->tokens = std::move(tokens);
}

namespace {

// The token for the next try: the source's current one, or a new one.
std::optional<Error> takeToken(AccessTokens& tokens, bool renew, SecretString& bearer,
                               bool& fresh) {
    // The count of fetches shows whether the source handed out a token it already had or got a new
    // one: 3 before and 4 after means fresh. On an error bearer and fresh keep their old values.
    const int before = tokens.fetched();
    Result<SecretString> token = renew ? tokens.renew() : tokens.current();
    if (!token) {
        return token.error();
    }
    bearer = std::move(*token);
    fresh = tokens.fetched() != before;
    return std::nullopt;
}

}  // namespace

Result<SmtpDelivery> SmtpSession::send(const SmtpEnvelope& envelope) {
    State& state = *m_state;
    // Cleared before any check, so that lastSend() never shows the previous message after an early
    // return.
    state.last = SmtpDelivery{};
    state.last.messageId = messageIdOf(envelope.message);
    // Once a login refusal is stored, the session returns it without connecting again.
    if (state.loginRefusal) {
        return *state.loginRefusal;
    }
    const std::vector<std::string> recipients = uniqueAddresses(envelope.recipients);
    if (recipients.empty()) {
        return fail(MailErrc::Address, "The message has no recipient; nothing was sent.");
    }
    // Holds pointers, not copies; envelope and recipients both outlive the loop below.
    std::vector<const std::string*> addresses = {&envelope.envelopeFrom};
    for (const std::string& recipient : recipients) {
        addresses.push_back(&recipient);
    }
    for (const std::string* address : addresses) {
        // A CR or LF in an address would end the command line and start another one. The address
        // is shown with underscores in place of such characters, so that the error stays on one
        // line.
        if (hasControlChar(*address)) {
            std::string shown = *address;
            std::replace_if(
                shown.begin(), shown.end(),
                [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }, '_');
            return fail(MailErrc::Address, "The address \"" + shown +
                                               "\" holds a control character; nothing was sent.");
        }
    }
    // Checked before connecting, so that the error can name the setting instead of a failed TLS
    // handshake.
    if (!state.account.caFile.empty() && !std::ifstream(state.account.caFile)) {
        return fail(MailErrc::Tls, "The CA file \"" + state.account.caFile +
                                       "\" named by [SMTP] cafile cannot be read.");
    }
    // Converted once and shared by all tries of this message.
    const std::string wire = crlfLineEnds(envelope.message);
    Tries tries;
    while (true) {
        // Asked on each pass, since a token may expire during the waits between tries. The renew
        // request is cleared once met, so one request renews once.
        if (state.tokens) {
            if (std::optional<Error> noToken =
                    takeToken(*state.tokens, tries.renew, state.bearer, state.bearerFresh)) {
                // A settings error keeps its code; other failures to get a token are reported as
                // Login.
                const MailErrc code = noToken->code == make_error_code(MailErrc::Settings)
                                          ? MailErrc::Settings
                                          : MailErrc::Login;
                return fail(code, noToken->message);
            }
            tries.renew = false;
        }
        // Comes before the count, so a send stopped while waiting does not report a try that was
        // never made.
        if (!state.waitForPace()) {
            return stoppedWhileWaiting();
        }
        ++state.last.attempts;
        Outcome outcome = Outcome::Temporary;
        Result<std::string> reply = state.tryOnce(
            EnvelopeOfTry{envelope.envelopeFrom, recipients, &state.ready}, wire, outcome);
        // Called after success and failure alike, and before again(), so that the pace knows of
        // the try's end before a further one is considered.
        state.tryEnded();
        if (reply) {
            return state.last;
        }
        // An error ends the send; no value means another pass through the loop with the same
        // message.
        if (std::optional<Error> failed = state.again(outcome, reply.error().message, tries)) {
            return *failed;
        }
    }
}

void SmtpSession::watch(SmtpWatch watch) {
    m_state->watch = std::move(watch);
}

Result<void> sendSmtp(const SmtpRequest& request) {
    SmtpPolicy once;
    once.retries = 0;
    // The account is filled by position, so these values must follow the field order of
    // SmtpAccount; the envelope below depends on SmtpEnvelope in the same way.
    SmtpSession session(request.server,
                        {request.user, request.password, request.caFile, request.requireTls}, once);
    auto sent = session.send({request.envelopeFrom, request.recipients, request.message});
    if (!sent) {
        return sent.error();
    }
    return {};
}

}  // namespace tessaro::mail
