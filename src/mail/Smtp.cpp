#include "mail/Smtp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "common/Text.h"
#include "mail/MailErrc.h"
#include "mail/Message.h"
#include "mail/SmtpCurl.h"

namespace tessaro::mail {

namespace {

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

Result<int> parsePort(std::string_view digits, std::string_view whole) {
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fail("The SMTP server \"" + std::string(whole) + "\" has an invalid port.");
    }
    int port = std::stoi(std::string(digits));
    if (port < 1 || port > 65535) {
        return fail("The SMTP server \"" + std::string(whole) + "\" has an invalid port.");
    }
    return port;
}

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
    const std::string* data = nullptr;
    size_t offset = 0;
    bool dataSent = false;  // the whole message was handed over; only its end mark may be missing
    bool gotReply = false;
    bool greeted = false;  // a 220 greeting: the transfer opened its connection
    std::string last;
    std::string lastRefusal;   // the last 4xx or 5xx line, which the closing "221" would hide
    std::string finalReply;    // the first reply after the message
    bool needsUtf8 = false;    // an envelope address is not ASCII
    bool utf8Refused = false;  // and the server does not offer SMTPUTF8
    int rcptSent = 0;          // the RCPT TO commands sent; the last is the one answered last
    // The check before the first byte of data, and its failure.
    const std::function<Result<void>()>* ready = nullptr;
    bool readyChecked = false;
    std::optional<Error> notReady;
    const std::string& best() const { return lastRefusal.empty() ? last : lastRefusal; }
};

// What the current connection offers; it outlives a transfer as the
// connection does.
struct Capabilities {
    bool inEhlo = false;
    bool utf8 = false;
};

struct CallbackData {
    Transfer* transfer;
    Capabilities* capabilities;
};

size_t readUpload(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // libcurl asks for the first bytes once the server has answered DATA.
    if (!transfer->readyChecked) {
        transfer->readyChecked = true;
        if (transfer->ready != nullptr && *transfer->ready) {
            if (Result<void> ready = (*transfer->ready)(); !ready) {
                transfer->notReady = ready.error();
                return CURL_READFUNC_ABORT;
            }
        }
    }
    size_t n = std::min(size * count, transfer->data->size() - transfer->offset);
    std::memcpy(buffer, transfer->data->data() + transfer->offset, n);
    transfer->offset += n;
    // libcurl knows the size and need not ask again after the last bytes.
    if (transfer->offset == transfer->data->size()) {
        transfer->dataSent = true;
    }
    return n;
}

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
            *seen->capabilities = Capabilities{true, false};
        }
        if (*stage == Stage::Rcpt) {
            ++seen->transfer->rcptSent;
        }
        return 0;
    }
    if (type != CURLINFO_HEADER_IN) {
        return 0;
    }
    const std::string line = protocolLine(data, size);
    if (line.empty()) {
        return 0;
    }
    Transfer& transfer = *seen->transfer;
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
    Capabilities& caps = *seen->capabilities;
    if (caps.inEhlo && line.size() >= 4) {
        if (equalsIgnoreCase(trimSpaces(line.substr(4)), "SMTPUTF8")) {
            caps.utf8 = true;
        }
        if (line[3] != '-') {
            caps.inEhlo = false;
        }
    }
    return 0;
}

// Called once the connection is up (greeting, STARTTLS and login done) and
// before the envelope is sent: a non-ASCII address goes no further when the
// server does not offer SMTPUTF8.
int checkBeforeEnvelope(void* user, char*, char*, int, int) {
    auto* seen = static_cast<CallbackData*>(user);
    if (seen->transfer->needsUtf8 && !seen->capabilities->utf8) {
        seen->transfer->utf8Refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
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
struct CurlListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

int replyCode(std::string_view line) {
    if (line.size() < 3 ||
        !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string protocolLine(const char* data, size_t size) {
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    for (char& c : line) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) {
            c = ' ';
        }
    }
    return line;
}

bool isTlsFailure(CURLcode code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return true;
        default:
            return false;
    }
}

void setConnectionOptions(CURL* c, const SmtpServer& server, const SmtpAccount& account) {
    curl_easy_setopt(c, CURLOPT_URL, server.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kSmtpTimeout.count()));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(kSmtpTimeout.count()));
    if (!server.implicitTls) {
        curl_easy_setopt(c, CURLOPT_USE_SSL,
                         static_cast<long>(account.requireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    }
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!account.caFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, account.caFile.c_str());
    }
    curl_easy_setopt(c, CURLOPT_USERNAME, account.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, account.password.c_str());
}

std::string connectionCause(CURLcode code, const SmtpServer& server, const SmtpAccount& account) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "the server name \"" + server.host + "\" cannot be resolved";
        case CURLE_COULDNT_CONNECT:
            return "the connection was refused or could not be made";
        case CURLE_OPERATION_TIMEDOUT:
            return "the server did not answer within " + std::to_string(kSmtpTimeout.count()) +
                   " seconds";
        case CURLE_LOGIN_DENIED:
            return "the server refused the login of user \"" + account.user + "\"";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "the server's certificate is not trusted (name a private CA with [SMTP] "
                   "cafile)";
        case CURLE_USE_SSL_FAILED:
            return "the server offers no STARTTLS, and the password is not sent over a plain "
                   "connection to another computer ([SMTP] security=none allows it)";
        case CURLE_SSL_CONNECT_ERROR:
            return "the TLS handshake failed";
        case CURLE_SSL_CACERT_BADFILE:
            return "the CA file \"" + account.caFile + "\" cannot be used";
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return "the server closed the connection";
        case CURLE_WEIRD_SERVER_REPLY:
            return "the server's reply was not understood";
        default:
            return curl_easy_strerror(code);
    }
}

void ensureCurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<SmtpServer> parseMailServer(std::string_view text) {
    const std::string whole = trimSpaces(text);
    if (whole.empty()) {
        return fail("No SMTP server is set: [SMTP] MailServer is empty.");
    }
    if (hasControlChar(whole) || whole.find_first_of(" \t") != std::string::npos) {
        return fail("The SMTP server \"" + whole +
                    "\" contains white space or a control character.");
    }
    SmtpServer server;
    std::string_view rest = whole;
    bool explicitTls = false;
    if (startsWithIgnoreCase(rest, "smtps://")) {
        explicitTls = true;
        rest.remove_prefix(8);
    } else if (startsWithIgnoreCase(rest, "smtp://")) {
        rest.remove_prefix(7);
    } else if (rest.find("://") != std::string_view::npos) {
        return fail("The SMTP server \"" + whole + "\" is not an smtp:// or smtps:// address.");
    }
    rest = rest.substr(0, rest.find('/'));
    if (rest.find('@') != std::string_view::npos ||
        rest.find_first_of("?#") != std::string_view::npos) {
        return fail("The SMTP server \"" + whole +
                    "\" must name the server only; the account comes from [SMTP] user.");
    }
    std::optional<int> port;
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return fail("The SMTP server \"" + whole + "\" has an unclosed '['.");
        }
        server.host = std::string(rest.substr(1, close - 1));
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return fail("The SMTP server \"" + whole + "\" is not a valid address.");
            }
            auto parsed = parsePort(after.substr(1), whole);
            if (!parsed) {
                return parsed.error();
            }
            port = parsed.value();
        }
    } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
        size_t colon = rest.find(':');
        server.host = std::string(rest.substr(0, colon));
        auto parsed = parsePort(rest.substr(colon + 1), whole);
        if (!parsed) {
            return parsed.error();
        }
        port = parsed.value();
    } else {
        server.host = std::string(rest);  // a name, an IPv4 address or a bare IPv6 address
    }
    if (server.host.empty()) {
        return fail("The SMTP server \"" + whole + "\" names no host.");
    }
    server.port = port.value_or(explicitTls ? 465 : 25);
    server.implicitTls = explicitTls || server.port == 465;
    const bool v6 = server.host.find(':') != std::string::npos;
    const std::string hostPart = v6 ? "[" + server.host + "]" : server.host;
    server.display = hostPart + ":" + std::to_string(server.port);
    server.url = std::string(server.implicitTls ? "smtps://" : "smtp://") + server.display;
    return server;
}

Result<SmtpServer> withHelo(SmtpServer server, std::string_view name) {
    const std::string helo = trimSpaces(name);
    const bool literal = helo.size() > 2 && helo.front() == '[' && helo.back() == ']';
    const std::string_view inner =
        literal ? std::string_view(helo).substr(1, helo.size() - 2) : std::string_view(helo);
    const bool allowed = !inner.empty() && inner.size() <= 255 &&
                         std::all_of(inner.begin(), inner.end(), [&](char c) {
                             return std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
                                    c == '.' || (literal && c == ':');
                         });
    if (!allowed) {
        return fail(MailErrc::NoServer,
                    "The EHLO name \"" + helo + "\" ([SMTP] Helo) is not a host name.");
    }
    server.helo = helo;
    server.url =
        std::string(server.implicitTls ? "smtps://" : "smtp://") + server.display + "/" + helo;
    return server;
}

std::string defaultHelo(std::string_view senderAddress) {
    static const std::string fullName = [] {
        char host[256] = {0};
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
            return std::string();
        }
        std::string name = host;
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_family = AF_UNSPEC;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr) {
            if (found->ai_canonname != nullptr) {
                name = found->ai_canonname;
            }
            freeaddrinfo(found);
        }
        return name;
    }();
    if (fullName.find('.') != std::string::npos && fullName.back() != '.') {
        return fullName;
    }
    const size_t at = senderAddress.rfind('@');
    if (at != std::string_view::npos && at + 1 < senderAddress.size()) {
        return std::string(senderAddress.substr(at + 1));
    }
    return fullName.empty() ? std::string("localhost") : fullName;
}

bool isLoopbackHost(std::string_view host) {
    std::string name = toLowerAscii(host);
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    if (name == "localhost") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

bool passwordMayTravelInClear(std::string_view host, std::string_view security) {
    return isLoopbackHost(host) || equalsIgnoreCase(trimSpaces(security), "none");
}

bool tlsRequiredForLogin(std::string_view host, std::string_view password,
                         std::string_view security) {
    return !password.empty() && !passwordMayTravelInClear(host, security);
}

SmtpPolicy smtpPolicyFrom(const settings::SmtpSettings& settings) {
    SmtpPolicy policy;
    policy.maxPerConnection = settings.maxPerConnection;
    policy.retries = settings.retries;
    policy.retryWait = std::chrono::seconds(settings.retryWaitSeconds);
    policy.ratePerMinute = settings.ratePerMinute;
    policy.rateWindow = std::chrono::seconds(settings.rateWindowSeconds);
    return policy;
}

struct SmtpSession::State {
    SmtpServer server;
    SmtpAccount account;
    SmtpPolicy policy;
    SmtpClock clock;
    std::unique_ptr<CURL, CurlEasyCleanup> curl;
    Capabilities capabilities;
    int sentOnConnection = 0;
    int connections = 0;
    std::optional<Error> loginRefusal;    // once refused, the account is not tried again
    std::function<Result<void>()> ready;  // before each try's data
    SmtpDelivery last;
    SmtpWatch watch;
    // Pacing, a bucket of one token that fills in `spacing`: a send may
    // start once `spacing` has passed since the previous one ended, so the
    // server never sees more than the policy's rate in any window, and a
    // wait for a rate limit leaves the rate as it was.
    std::chrono::milliseconds spacing{0};
    std::optional<std::chrono::steady_clock::time_point> lastEnd;
    std::mt19937 random{std::random_device{}()};

    Result<std::string> tryOnce(const EnvelopeOfTry& envelope, const std::string& wire,
                                Outcome& outcome);
    bool waitForPace();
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
    if (spacing.count() > 0 && lastEnd) {
        auto due = *lastEnd + spacing;
        auto now = clock.now();
        if (due > now) {
            return pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - now), "");
        }
    }
    return true;
}

std::chrono::milliseconds SmtpSession::State::backoff(int retry) {
    auto wait = policy.retryWait * (1LL << std::min(retry, 16));
    wait = std::min<std::chrono::milliseconds>(wait, kMaxBackoff);
    std::uniform_int_distribution<long long> jitter(0, wait.count() / 4);
    return wait + std::chrono::milliseconds(jitter(random));
}

Result<std::string> SmtpSession::State::tryOnce(const EnvelopeOfTry& envelope,
                                                const std::string& wire, Outcome& outcome) {
    if (!curl) {
        curl.reset(curl_easy_init());
        if (!curl) {
            outcome = Outcome::Permanent;
            return fail(MailErrc::Connect,
                        "The SMTP transfer cannot be set up (libcurl failed to start).");
        }
    }
    CURL* c = curl.get();
    Transfer transfer;
    transfer.data = &wire;
    transfer.ready = envelope.ready;
    // The first address that is not ASCII, the sender's before the recipients'.
    std::string nonAscii;
    if (!isAscii(envelope.from)) {
        nonAscii = envelope.from;
    }
    std::unique_ptr<curl_slist, CurlListCleanup> recipients;
    for (const std::string& recipient : envelope.recipients) {
        if (nonAscii.empty() && !isAscii(recipient)) {
            nonAscii = recipient;
        }
        curl_slist* appended = curl_slist_append(recipients.get(), ("<" + recipient + ">").c_str());
        if (appended == nullptr) {
            outcome = Outcome::Permanent;
            return fail(MailErrc::Connect,
                        "The SMTP transfer cannot be set up (libcurl is out of memory).");
        }
        if (!recipients) {
            recipients.reset(appended);  // the list's head; later appends keep it
        }
    }
    transfer.needsUtf8 = !nonAscii.empty();
    CallbackData seen{&transfer, &capabilities};
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    const std::string from = "<" + envelope.from + ">";
    // The last message of a connection closes it, so the next one opens a
    // fresh connection instead of leaving this one idle in libcurl's cache.
    const bool lastOnConnection = sentOnConnection + 1 >= policy.maxPerConnection;

    curl_easy_reset(c);
    setConnectionOptions(c, server, account);
    // A server that stops reading the message stalls the upload; treat that
    // like a reply that does not come.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kSmtpTimeout.count()));
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(wire.size()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, watchProtocol);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &seen);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, checkBeforeEnvelope);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &seen);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, lastOnConnection ? 1L : 0L);

    CURLcode code = curl_easy_perform(c);
    long opened = 0;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &opened);
    const bool reused = opened == 0 && !transfer.greeted;
    if (opened > 0) {
        connections += static_cast<int>(opened);
        sentOnConnection = 0;
    }
    last.reply = transfer.finalReply.empty() ? transfer.best() : transfer.finalReply;
    if (code == CURLE_OK) {
        sentOnConnection = lastOnConnection ? 0 : sentOnConnection + 1;
        return last.reply;
    }
    // libcurl closes the connection of a failed transfer.
    sentOnConnection = 0;
    if (code == CURLE_OPERATION_TIMEDOUT) {
        // Should the connection still be open, close it rather than wait a
        // further reply timeout for the QUIT of a server that stopped answering.
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
            socket != CURL_SOCKET_BAD) {
            ::shutdown(socket, SHUT_RDWR);
        }
    }
    outcome = classify(code, transfer, reused);
    last.reply = transfer.best();
    last.recipientRefused = !transfer.lastRefusal.empty() && transfer.refusedAt == Stage::Rcpt;
    std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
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
    int retries = 0;
    int rateWaits = 0;
    bool staleRetried = false;
    const Error stopped = fail(MailErrc::Stopped,
                               "The run was stopped while the message waited to be sent again; it "
                               "was not sent.");
    while (true) {
        if (!state.waitForPace()) {
            return stopped;
        }
        ++state.last.attempts;
        Outcome outcome = Outcome::Temporary;
        Result<std::string> reply = state.tryOnce(
            EnvelopeOfTry{envelope.envelopeFrom, recipients, &state.ready}, wire, outcome);
        state.lastEnd = state.clock.now();
        if (reply) {
            return state.last;
        }
        std::string message = reply.error().message;
        const std::string tries = " (try " + std::to_string(state.last.attempts + 1) + " of " +
                                  std::to_string(state.policy.retries + 1 + rateWaits) + ")";
        switch (outcome) {
            case Outcome::Login:
                state.loginRefusal = fail(MailErrc::Login, message);
                return *state.loginRefusal;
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
                if (!staleRetried) {
                    staleRetried = true;
                    continue;
                }
                [[fallthrough]];
            case Outcome::Temporary:
            case Outcome::NoSession: {
                if (retries >= state.policy.retries) {
                    const MailErrc code =
                        outcome == Outcome::NoSession ? MailErrc::Connect : MailErrc::Temporary;
                    if (state.policy.retries > 0) {
                        message += " Tried " + std::to_string(state.last.attempts) + " times.";
                    }
                    return fail(code, message);
                }
                const std::string why =
                    (outcome == Outcome::NoSession
                         ? "no connection to the server " + state.server.display
                         : "the server refused the message for now") +
                    (state.last.reply.empty() ? "" : " (" + shortReply(state.last.reply) + ")") +
                    tries;
                if (!state.pause(state.backoff(retries), why)) {
                    return stopped;
                }
                ++retries;
                break;
            }
            case Outcome::RateLimited: {
                // A wait the server asked for: it does not count against the
                // retries, and the message goes again as it was.
                if (rateWaits >= kSmtpRateRetries) {
                    return fail(MailErrc::Temporary,
                                message + " The server's rate limit held for " +
                                    std::to_string(state.last.attempts) + " tries.");
                }
                ++rateWaits;
                const std::string why =
                    "the server asked us to slow down (" + shortReply(state.last.reply) + ")";
                if (!state.pause(state.policy.rateWindow, why)) {
                    return stopped;
                }
                break;
            }
        }
    }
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
