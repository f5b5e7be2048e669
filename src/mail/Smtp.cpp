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

namespace tessaro::mail {

namespace {

// The CRLF form a server expects on the wire; the message is composed with LF.
std::string crlfLineEnds(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 50);
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// The command the server's next reply answers.
enum class Stage { Greeting, Ehlo, StartTls, Login, Mail, Rcpt, Data };

// The stage an outgoing line begins, if it begins one. Only whole command
// words count: the lines of a login (base64) never do.
std::optional<Stage> stageOf(std::string_view sent) {
    struct Command {
        std::string_view start;
        Stage stage;
    };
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

// What one transfer saw, filled by libcurl's callbacks.
struct Transfer {
    Stage stage = Stage::Greeting;
    Stage refusedAt = Stage::Greeting;  // the stage of lastRefusal
    bool dataSent = false;  // the whole message was handed over; only its end mark may be missing
    bool gotReply = false;
    bool greeted = false;  // a 220 greeting: the transfer opened its connection
    std::string last;
    std::string lastRefusal;   // the last 4xx or 5xx line, which the closing "221" would hide
    std::string finalReply;    // the first reply after the message
    bool needsUtf8 = false;    // an envelope address is not ASCII
    bool utf8Refused = false;  // and the server does not offer SMTPUTF8
    int rcptSent = 0;          // the RCPT TO commands sent; the last is the one answered last
    // DATA was answered 354 yet no message follows (a recipient was refused
    // in a pipelined envelope): only closing the connection ends that, since
    // whatever is sent now would be taken for the message.
    bool midData = false;
    // Why the check before the data failed, when it did.
    std::optional<Error> notReady;
    const std::string& best() const { return lastRefusal.empty() ? last : lastRefusal; }
};

// What the current connection offers; it outlives a transfer as the
// connection does.
struct Capabilities {
    bool inEhlo = false;
    bool utf8 = false;
    bool pipelining = false;  // MAIL, RCPT and DATA may go in one write
};

struct CallbackData {
    Transfer* transfer;
    Capabilities* capabilities;
};

void noteLine(CallbackData& seen, const std::string& line);

// Looks at the incoming protocol lines, and at the outgoing ones only for
// whether they start an EHLO or a RCPT TO: what the client sends (the login
// among it) is never kept.
int watchProtocol(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* seen = static_cast<CallbackData*>(user);
    if (type == CURLINFO_HEADER_OUT) {
        const std::optional<Stage> stage = stageOf(std::string_view(data, size));
        if (!stage) {
            return 0;
        }
        seen->transfer->stage = *stage;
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
    if (transfer.dataSent && transfer.finalReply.empty()) {
        transfer.finalReply = line;
    }
    Capabilities& caps = *seen.capabilities;
    if (caps.inEhlo && line.size() >= 4) {
        const std::string keyword = trimSpaces(line.substr(4));
        if (equalsIgnoreCase(keyword, "SMTPUTF8")) {
            caps.utf8 = true;
        }
        if (equalsIgnoreCase(keyword, "PIPELINING")) {
            caps.pipelining = true;
        }
        if (line[3] != '-') {
            caps.inEhlo = false;
        }
    }
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 128; });
}

// Whether a refusal of MAIL, RCPT or the message says the sender is sending
// too much: any 4.7.x status, a 421, or a 450, 451 or 452 whose text says so
// ("450 4.7.1 Error: too much mail from ...", "452 too many messages").
bool saysSendingTooMuch(std::string_view line, Stage stage) {
    if (stage != Stage::Mail && stage != Stage::Rcpt && stage != Stage::Data) {
        return false;
    }
    const int code = replyCode(line);
    if (code / 100 != 4) {
        return false;
    }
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

// What a failed transfer means for the message.
enum class Outcome {
    Temporary,       // try again after a wait
    NoSession,       // no connection or no greeting: try again; in the end Connect
    Stale,           // a reused connection had gone before any reply: try again at once
    NotReady,        // the envelope's ready check failed before any data
    RateLimited,     // slow down and try again
    SessionRefused,  // the greeting or the EHLO (and HELO) refused: no message can go
    Permanent,
    MayHaveBeenDelivered,
    Address,
    Login,
    Tls,
};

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
    if (transfer.dataSent) {
        return Outcome::MayHaveBeenDelivered;
    }
    if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT) {
        return Outcome::NoSession;
    }
    if (!transfer.gotReply) {
        return reused ? Outcome::Stale : Outcome::NoSession;
    }
    return Outcome::Temporary;
}

// The recipients of one try, and which of them the server answered last.
struct EnvelopeOfTry {
    const std::string& from;
    const std::vector<std::string>& recipients;
    const std::function<Result<void>()>* ready = nullptr;

    // The recipient of the last RCPT TO sent: the refused one when the
    // server refused a recipient, since nothing follows that refusal.
    std::string lastRecipient(const Transfer& transfer) const {
        if (transfer.rcptSent < 1 || static_cast<size_t>(transfer.rcptSent) > recipients.size()) {
            return recipients.empty() ? std::string() : recipients.front();
        }
        return recipients[static_cast<size_t>(transfer.rcptSent - 1)];
    }
};

std::string causeOf(CURLcode code, const SmtpServer& server, const SmtpAccount& account,
                    const EnvelopeOfTry& envelope, const Transfer& transfer,
                    std::string_view detail) {
    if (detail.rfind("RCPT failed", 0) == 0) {
        std::string cause =
            "the server refused the recipient <" + envelope.lastRecipient(transfer) + ">";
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

struct CurlEasyCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

namespace {

// The tries of one message so far, by kind.
struct Tries {
    int retries = 0;    // after temporary failures, against policy.retries
    int rateWaits = 0;  // after rate limits, against kSmtpRateRetries
    bool staleRetried = false;
    // XOAUTH2: the token was renewed once after a refused login, and the
    // next try takes a new one.
    bool renewed = false;
    bool renew = false;
};

Error stoppedWhileWaiting() {
    return fail(MailErrc::Stopped,
                "The run was stopped while the message waited to be sent again; it was not sent.");
}

}  // namespace

struct SmtpSession::State {
    SmtpServer server;
    SmtpAccount account;
    SmtpPolicy policy;
    SmtpClock clock;
    std::unique_ptr<CURL, CurlEasyCleanup> curl;  // set while a connection is open
    std::optional<SmtpWire> wire;
    Capabilities capabilities;
    int sentOnConnection = 0;
    int connections = 0;
    std::optional<Error> loginRefusal;    // once refused, the account is not tried again
    std::function<Result<void>()> ready;  // before each try's data
    // XOAUTH2: where the tokens come from, the one in use, and whether it
    // was fetched for the try that used it.
    std::shared_ptr<AccessTokens> tokens;
    SecretString bearer;
    bool bearerFresh = false;
    SmtpDelivery last;
    SmtpWatch watch;
    // Pacing: a bucket of one token that fills in `spacing` (a send starts
    // no sooner than `spacing` after the previous one started), and a window
    // of a minute that holds at most `perWindow` sends, counted from when
    // each ended (when the server counted it). So the server never sees more
    // than the rate in any minute, and the pace after a wait is the same.
    std::chrono::milliseconds spacing{0};
    size_t perWindow = 0;
    std::optional<std::chrono::steady_clock::time_point> lastStart;
    std::deque<std::chrono::steady_clock::time_point> recentEnds;  // at most perWindow
    std::mt19937 random{std::random_device{}()};

    Result<std::string> tryOnce(const EnvelopeOfTry& envelope, const std::string& message,
                                Outcome& outcome);
    // Opens a connection through libcurl: greeting, EHLO, STARTTLS, login.
    CURLcode connect(CallbackData& seen, char* errorBuffer);
    // The envelope and the message over the open connection; after a
    // refusal the server is told RSET, so the connection and its login
    // serve the next try.
    CURLcode transact(CallbackData& seen, const EnvelopeOfTry& envelope, const std::string& message,
                      std::string& detail);
    // The envelope of a server that offers PIPELINING: MAIL, every RCPT and
    // DATA in one write, their replies read in order; the first that is not
    // the expected one ends the transaction as it would have one by one.
    CURLcode pipelinedEnvelope(CallbackData& seen, const EnvelopeOfTry& envelope,
                               std::string& detail);
    // Closes the connection: with QUIT when it is sound, at once when not.
    void close(bool sound);
    // What follows a failed try: the failure to return, or nothing after
    // the wait before the next try.
    std::optional<Error> again(Outcome outcome, std::string message, Tries& tries);
    bool waitForPace();
    // Counts a try that ended into the pacing window.
    void tryEnded();
    std::chrono::milliseconds backoff(int retry);
    // Waits, told to the watch when `why` is set, in slices the watch's stop
    // can end; false when it did.
    bool pause(std::chrono::milliseconds wait, const std::string& why);
};

namespace {

constexpr std::chrono::milliseconds kMaxBackoff{300000};
constexpr std::chrono::milliseconds kStopSlice{100};

// The reply as a wait's reason shows it: its first words, not a page.
std::string shortReply(const std::string& reply) {
    constexpr size_t kLimit = 80;
    return reply.size() <= kLimit ? reply : reply.substr(0, kLimit) + " ...";
}

}  // namespace

bool SmtpSession::State::pause(std::chrono::milliseconds wait, const std::string& why) {
    // A send that need not wait goes, whatever was asked meanwhile: the run
    // stops between its recipients; only a wait is cut short.
    if (wait.count() <= 0) {
        return true;
    }
    if (watch.stopRequested && watch.stopRequested()) {
        return false;
    }
    if (watch.waiting && !why.empty()) {
        watch.waiting(wait, why);
    }
    bool stopped = false;
    if (!watch.stopRequested) {
        clock.sleep(wait);
    } else {
        for (auto left = wait; left.count() > 0; left -= kStopSlice) {
            if (watch.stopRequested()) {
                stopped = true;
                break;
            }
            clock.sleep(std::min(left, kStopSlice));
        }
        stopped = stopped || watch.stopRequested();
    }
    if (watch.waiting && !why.empty()) {
        watch.waiting(std::chrono::milliseconds(0), "");
    }
    return !stopped;
}

bool SmtpSession::State::waitForPace() {
    if (spacing.count() <= 0) {
        return true;
    }
    std::optional<std::chrono::steady_clock::time_point> due;
    if (lastStart) {
        due = *lastStart + spacing;
    }
    if (perWindow > 0 && recentEnds.size() >= perWindow) {
        const auto windowFree = recentEnds.front() + std::chrono::minutes(1);
        due = due ? std::max(*due, windowFree) : windowFree;
    }
    if (due) {
        const auto now = clock.now();
        if (*due > now &&
            !pause(std::chrono::duration_cast<std::chrono::milliseconds>(*due - now), "")) {
            return false;
        }
    }
    lastStart = clock.now();
    return true;
}

void SmtpSession::State::tryEnded() {
    if (perWindow == 0) {
        return;
    }
    recentEnds.push_back(clock.now());
    while (recentEnds.size() > perWindow) {
        recentEnds.pop_front();
    }
}

std::chrono::milliseconds SmtpSession::State::backoff(int retry) {
    auto wait = policy.retryWait * (1LL << std::min(retry, 16));
    wait = std::min<std::chrono::milliseconds>(wait, kMaxBackoff);
    std::uniform_int_distribution<long long> jitter(0, wait.count() / 4);
    return wait + std::chrono::milliseconds(jitter(random));
}

CURLcode SmtpSession::State::connect(CallbackData& seen, char* errorBuffer) {
    curl.reset(curl_easy_init());
    if (!curl) {
        return CURLE_OUT_OF_MEMORY;
    }
    CURL* c = curl.get();
    setConnectionOptions(c, server, account);
    if (tokens) {
        curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
        curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, bearer.c_str());
    }
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, watchProtocol);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &seen);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    const CURLcode code = curl_easy_perform(c);
    long opened = 0;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened);
    connections += static_cast<int>(opened);
    sentOnConnection = 0;
    // From here on the session reads the replies itself; the callback's
    // data lives only as long as this try.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
        close(false);
        return code;
    }
    wire.emplace(c);
    return CURLE_OK;
}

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
    wire.reset();
    curl.reset();  // libcurl sends QUIT on a sound connection
    sentOnConnection = 0;
}

CURLcode SmtpSession::State::transact(CallbackData& seen, const EnvelopeOfTry& envelope,
                                      const std::string& message, std::string& detail) {
    Transfer& transfer = *seen.transfer;
    std::vector<std::string> reply;
    // One command and its reply; a refusal (or anything but `expected`)
    // ends the transaction with libcurl's words for it.
    auto step = [&](Stage stage, const std::string& line, int expected,
                    const char* failed) -> CURLcode {
        transfer.stage = stage;
        if (stage == Stage::Rcpt) {
            ++transfer.rcptSent;
        }
        const CURLcode code = wire->command(line, reply);
        for (const std::string& got : reply) {
            noteLine(seen, got);
        }
        if (code != CURLE_OK) {
            return code;
        }
        const int answer = replyCode(reply.empty() ? std::string() : reply.back());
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
            transfer.midData = seen.capabilities->pipelining;
            return CURLE_ABORTED_BY_CALLBACK;
        }
    }
    if (!seen.capabilities->pipelining) {
        if (CURLcode code = step(Stage::Data, "DATA", 354, "DATA failed"); code != CURLE_OK) {
            return code;
        }
    }
    if (CURLcode code = wire->sendAll(dotStuffed(message)); code != CURLE_OK) {
        return code;
    }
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

CURLcode SmtpSession::State::pipelinedEnvelope(CallbackData& seen, const EnvelopeOfTry& envelope,
                                               std::string& detail) {
    Transfer& transfer = *seen.transfer;
    struct Command {
        Stage stage;
        int expected;
        const char* failed;
    };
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
            return failure != CURLE_OK ? failure : code;
        }
        const int answer = replyCode(reply.empty() ? std::string() : reply.back());
        if (failure != CURLE_OK) {
            transfer.midData = command.stage == Stage::Data && answer == 354;
            continue;
        }
        transfer.stage = command.stage;
        if (command.stage == Stage::Rcpt) {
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
    CallbackData seen{&transfer, &capabilities};
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    std::string detail;
    const bool reused = curl != nullptr;
    CURLcode code = reused ? CURLE_OK : connect(seen, errorBuffer);
    if (code == CURLE_OK && transfer.needsUtf8 && !capabilities.utf8) {
        transfer.utf8Refused = true;
        code = CURLE_ABORTED_BY_CALLBACK;
    } else if (code == CURLE_OK) {
        code = transact(seen, envelope, message, detail);
    }
    last.reply = transfer.finalReply.empty() ? transfer.best() : transfer.finalReply;
    if (code == CURLE_OK) {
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
    return Error{make_error_code(MailErrc::Temporary), text};
}

SmtpSession::SmtpSession(SmtpServer server, SmtpAccount account, SmtpPolicy policy, SmtpClock clock)
    : m_state(std::make_unique<State>()) {
    ensureCurlGlobalInit();
    policy.maxPerConnection = std::max(policy.maxPerConnection, 1);
    policy.retries = std::max(policy.retries, 0);
    policy.retryWait = std::max(policy.retryWait, std::chrono::milliseconds(0));
    if (policy.ratePerMinute > 0) {
        m_state->spacing = std::chrono::milliseconds(
            static_cast<long long>(std::ceil(60000.0 / policy.ratePerMinute)));
        m_state->perWindow = static_cast<size_t>(std::max(1.0, std::floor(policy.ratePerMinute)));
    }
    m_state->server = std::move(server);
    m_state->account = std::move(account);
    m_state->policy = policy;
    m_state->clock = std::move(clock);
}

SmtpSession::~SmtpSession() = default;
SmtpSession::SmtpSession(SmtpSession&&) noexcept = default;
SmtpSession& SmtpSession::operator=(SmtpSession&&) noexcept = default;

const SmtpDelivery& SmtpSession::lastSend() const {
    return m_state->last;
}

int SmtpSession::connectionsOpened() const {
    return m_state->connections;
}

void SmtpSession::holdDataUntil(std::function<Result<void>()> ready) {
    m_state->ready = std::move(ready);
}

void SmtpSession::logInWith(std::shared_ptr<AccessTokens> tokens) {
    m_state->tokens = std::move(tokens);
}

namespace {

// The token for the next try: the source's current one, or a new one.
std::optional<Error> takeToken(AccessTokens& tokens, bool renew, SecretString& bearer,
                               bool& fresh) {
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
    state.last = SmtpDelivery{};
    state.last.messageId = messageIdOf(envelope.message);
    if (state.loginRefusal) {
        return *state.loginRefusal;
    }
    const std::vector<std::string> recipients = uniqueAddresses(envelope.recipients);
    if (recipients.empty()) {
        return fail(MailErrc::Address, "The message has no recipient; nothing was sent.");
    }
    std::vector<const std::string*> addresses = {&envelope.envelopeFrom};
    for (const std::string& recipient : recipients) {
        addresses.push_back(&recipient);
    }
    for (const std::string* address : addresses) {
        if (hasControlChar(*address)) {
            std::string shown = *address;
            std::replace_if(
                shown.begin(), shown.end(),
                [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }, '_');
            return fail(MailErrc::Address, "The address \"" + shown +
                                               "\" holds a control character; nothing was sent.");
        }
    }
    if (!state.account.caFile.empty() && !std::ifstream(state.account.caFile)) {
        return fail(MailErrc::Tls, "The CA file \"" + state.account.caFile +
                                       "\" named by [SMTP] cafile cannot be read.");
    }
    const std::string wire = crlfLineEnds(envelope.message);
    Tries tries;
    while (true) {
        if (state.tokens) {
            if (std::optional<Error> noToken =
                    takeToken(*state.tokens, tries.renew, state.bearer, state.bearerFresh)) {
                const MailErrc code = noToken->code == make_error_code(MailErrc::Settings)
                                          ? MailErrc::Settings
                                          : MailErrc::Login;
                return fail(code, noToken->message);
            }
            tries.renew = false;
        }
        if (!state.waitForPace()) {
            return stoppedWhileWaiting();
        }
        ++state.last.attempts;
        Outcome outcome = Outcome::Temporary;
        Result<std::string> reply = state.tryOnce(
            EnvelopeOfTry{envelope.envelopeFrom, recipients, &state.ready}, wire, outcome);
        state.tryEnded();
        if (reply) {
            return state.last;
        }
        if (std::optional<Error> failed = state.again(outcome, reply.error().message, tries)) {
            return *failed;
        }
    }
}

std::optional<Error> SmtpSession::State::again(Outcome outcome, std::string message, Tries& tries) {
    const std::string count = " (try " + std::to_string(last.attempts + 1) + " of " +
                              std::to_string(policy.retries + 1 + tries.rateWaits) + ")";
    switch (outcome) {
        case Outcome::Login:
            // A token kept from an earlier try may have expired since.
            if (tokens && !bearerFresh && !tries.renewed) {
                tries.renewed = true;
                tries.renew = true;
                return std::nullopt;
            }
            loginRefusal = fail(MailErrc::Login, message);
            return loginRefusal;
        case Outcome::Tls:
            return fail(MailErrc::Tls, message);
        case Outcome::SessionRefused:
            return fail(MailErrc::SessionRefused, message);
        case Outcome::Permanent:
            return fail(MailErrc::Permanent, message);
        case Outcome::MayHaveBeenDelivered:
            return fail(MailErrc::MayHaveBeenDelivered, message);
        case Outcome::Address:
            return fail(MailErrc::Address, message);
        case Outcome::NotReady:
            return fail(MailErrc::Write, message);
        case Outcome::Stale:
            if (!tries.staleRetried) {
                tries.staleRetried = true;
                return std::nullopt;
            }
            [[fallthrough]];
        case Outcome::Temporary:
        case Outcome::NoSession: {
            if (tries.retries >= policy.retries) {
                const MailErrc code =
                    outcome == Outcome::NoSession ? MailErrc::Connect : MailErrc::Temporary;
                if (policy.retries > 0) {
                    message += " Tried " + std::to_string(last.attempts) + " times.";
                }
                return fail(code, message);
            }
            const std::string why =
                (outcome == Outcome::NoSession ? "no connection to the server " + server.display
                                               : "the server refused the message for now") +
                (last.reply.empty() ? "" : " (" + shortReply(last.reply) + ")") + count;
            if (!pause(backoff(tries.retries), why)) {
                return stoppedWhileWaiting();
            }
            ++tries.retries;
            return std::nullopt;
        }
        case Outcome::RateLimited: {
            // A wait the server asked for: it does not count against the
            // retries, and the message goes again as it was.
            if (tries.rateWaits >= kSmtpRateRetries) {
                return fail(MailErrc::Temporary, message + " The server's rate limit held for " +
                                                     std::to_string(last.attempts) + " tries.");
            }
            ++tries.rateWaits;
            const std::string why =
                "the server asked us to slow down (" + shortReply(last.reply) + ")";
            if (!pause(policy.rateWindow, why)) {
                return stoppedWhileWaiting();
            }
            return std::nullopt;
        }
    }
    return fail(MailErrc::Temporary, message);
}

void SmtpSession::watch(SmtpWatch watch) {
    m_state->watch = std::move(watch);
}

Result<void> sendSmtp(const SmtpRequest& request) {
    SmtpPolicy once;
    once.retries = 0;
    SmtpSession session(request.server,
                        {request.user, request.password, request.caFile, request.requireTls}, once);
    auto sent = session.send({request.envelopeFrom, request.recipients, request.message});
    if (!sent) {
        return sent.error();
    }
    return {};
}

}  // namespace tessaro::mail
