#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/Result.h"
#include "common/Secret.h"
#include "settings/Settings.h"

namespace tessaro::mail {

class SmtpPacer;

class AccessTokens;

// The connection timeout (greeting and login included) and the limit on
// every later server reply.
inline constexpr std::chrono::seconds kSmtpTimeout{10};

// Where the SMTP channel connects, parsed from [SMTP] MailServer.
struct SmtpServer {
    std::string host;  // a name or an address, IPv6 without brackets
    int port = 25;
    bool implicitTls = false;  // smtps:// or port 465: TLS from the start
    std::string url;           // what libcurl is given, the EHLO name as its path
    std::string display;       // host:port for messages
    std::string helo;          // the EHLO name; empty: libcurl's (the bare host name)
};

// Parses `host`, `host:port`, `[v6]:port`, or an smtp:// or smtps:// URL.
// The default port is 25 (465 for smtps://); port 465 means TLS from the start.
Result<SmtpServer> parseMailServer(std::string_view text);

// The server with the name the client gives in EHLO. A name is refused that
// is not a host name or an address literal in brackets.
Result<SmtpServer> withHelo(SmtpServer server, std::string_view name);

// The EHLO name a run gives when [SMTP] Helo is empty: this host's fully
// qualified name when it has one (a name with a dot), else the domain of the
// sender's address, else the bare host name.
std::string defaultHelo(std::string_view senderAddress);

// True for "localhost" and addresses of the loopback network (127.0.0.0/8, ::1).
bool isLoopbackHost(std::string_view host);

// Whether the password may be sent over a connection that has no TLS: only to
// this computer itself, or when [SMTP] security says "none".
bool passwordMayTravelInClear(std::string_view host, std::string_view security);

// Whether the connection must use TLS before the login: when there is a
// password and it may not travel in clear to this host.
bool tlsRequiredForLogin(std::string_view host, std::string_view password,
                         std::string_view security);

// One SMTP submission: the envelope, the composed message (LF line ends) and
// the account.
struct SmtpRequest {
    SmtpServer server;
    std::string user;
    SecretString password;                // wiped when the request goes
    std::string caFile;                   // a private CA in PEM; empty: the system's store
    bool requireTls = true;               // refuse to go on without STARTTLS (when not implicit)
    std::string envelopeFrom;             // a bare address or empty
    std::vector<std::string> recipients;  // bare addresses, one at least
    std::string message;
};

// How a session retries and paces its sends.
struct SmtpPolicy {
    int maxPerConnection = 100;  // messages on one connection before a new one is opened
    int retries = 3;             // further tries after a temporary failure
    std::chrono::milliseconds retryWait{5000};    // before the first retry; doubled for each next
    double ratePerMinute = 0;                     // at most this many sends a minute; 0: no limit
    std::chrono::milliseconds rateWindow{60000};  // the least wait after "sending too much"
};

// The policy that [SMTP] MaxPerConnection, Retries, RetryWait and Rate ask for.
SmtpPolicy smtpPolicyFrom(const settings::SmtpSettings& settings);

// Time as a session sees it. Tests give a clock that records the waits
// instead of sleeping.
struct SmtpClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
    };
};

// What a session tells of its waits, and how they are cut short.
struct SmtpWatch {
    // Before a wait that is not pacing: how long and why ("the server asked
    // us to slow down (450 4.7.1 ...)"); a zero wait with no reason once it
    // is over.
    std::function<void(std::chrono::milliseconds wait, const std::string& why)> waiting;
    // Asked during every wait: true ends it, and the send fails with
    // MailErrc::Stopped (nothing of the message was taken).
    std::function<bool()> stopRequested;
};

// The account a session logs in with.
struct SmtpAccount {
    std::string user;
    SecretString password;   // wiped when the account goes
    std::string caFile;      // a private CA in PEM; empty: the system's store
    bool requireTls = true;  // refuse to go on without STARTTLS (when not implicit)
};

// One message of a session: the envelope and the composed message (LF line
// ends). The session sends one RCPT TO for each recipient, an address given
// twice (see uniqueAddresses) once.
struct SmtpEnvelope {
    std::string envelopeFrom;             // a bare address or empty
    std::vector<std::string> recipients;  // bare addresses, one at least
    std::string message;
};

// What one send did. After a success: the server's reply to the message, the
// tries it took and the message's Message-ID (without angle brackets; empty
// when the message has none). After a failure the same fields say how far it
// got (SmtpSession::lastSend): the tries made and the server's last reply.
struct SmtpDelivery {
    std::string reply;
    int attempts = 0;
    std::string messageId;
    bool recipientRefused = false;  // the failure was a refusal of a RCPT TO
};

// The SMTP client of one run. It keeps one libcurl handle, so the connection
// and the login carry over from message to message; it reconnects when the
// server has closed the connection and opens a new one after
// policy.maxPerConnection messages.
//
// send() tries again, after policy.retryWait, twice that, four times that
// (plus up to a quarter more, so that many clients do not come back in step),
// when the failure is temporary: a 4xx reply, or a connection that failed,
// dropped or timed out before the server had the whole message. It fails with
// a MailErrc:
// - Temporary: still refused for now after the retries;
// - Permanent: a 5xx reply, never retried. A recipient the server refuses
//   (at its RCPT TO) fails the whole message before its data is sent, with
//   the address named, so that no copy goes without the others; a 4xx reply
//   there is Temporary like any other;
// - MayHaveBeenDelivered: the connection failed after the whole message was
//   sent and before the server answered; not retried, since the server may
//   have taken it;
// - Address: no recipient, an envelope address with a control character, or
//   a non-ASCII one that the server cannot take (it offers no SMTPUTF8);
//   nothing is sent;
// - Write: the check given to holdDataUntil failed; no data was sent;
// - Connect: no connection (or no greeting) after the retries;
// - Login: the server refused the login. It is never tried again: every later
//   send of the session fails with Login at once, without a connection;
// - Tls: TLS could not be set up or the certificate is not trusted.
// The message names the cause and holds the server's own last reply when
// there is one, never the password.
//
// Rate limits: a refusal of MAIL, RCPT or the message with a 4.7.x status, a
// 421, or a 450, 451 or 452 that says the sender is sending too much, is a
// wait, not a failure: the session waits policy.rateWindow and sends the
// same message again, without counting it against the retries (up to
// kSmtpRateRetries such waits for one message). A refusal of the greeting,
// or of both EHLO and HELO, fails with SessionRefused: no message could go.
//
// Pacing: with policy.ratePerMinute a send starts no sooner than 60 s / rate
// after the previous one started, and no minute holds more than the rate's
// sends counted from when each ended (when the server counted it); so the
// pace holds the rate and is the same after a rate-limit wait. Sessions that
// sharePace keep the rate together, and a rate limit met by one holds all.
//
// Every wait can be cut short through watch(): the send then fails with
// MailErrc::Stopped.
class SmtpSession {
  public:
    SmtpSession(SmtpServer server, SmtpAccount account, SmtpPolicy policy = {},
                SmtpClock clock = {});
    ~SmtpSession();
    SmtpSession(SmtpSession&&) noexcept;
    SmtpSession& operator=(SmtpSession&&) noexcept;

    Result<SmtpDelivery> send(const SmtpEnvelope& envelope);
    void watch(SmtpWatch watch);

    // When set, called on each try once the server has taken the envelope
    // (its replies to MAIL and RCPT) and before DATA, so before any of the
    // message's data goes: the caller's last word on whether the message may
    // leave. While it runs the session waits; when it fails, the transaction
    // ends before any data, so the server delivers nothing, and the send
    // fails with Write and its message, without a retry. At a server that
    // offers PIPELINING, MAIL, RCPT and DATA go in one write and this is
    // called once DATA is answered; a failure then closes the connection,
    // which the server takes as a message never sent.
    void holdDataUntil(std::function<Result<void>()> ready);

    // Paces the sends by `pacer` instead of a pace of its own: the sessions
    // that share one keep policy.ratePerMinute together, and a rate limit
    // met by one holds them all for policy.rateWindow.
    void sharePace(std::shared_ptr<SmtpPacer> pacer);

    // Logs in with SASL XOAUTH2, the account's user and an access token from
    // `tokens` instead of the password. When the server refuses a token that
    // was not fetched for that very try (it may have expired since), the
    // token is renewed and the try made again, once; a token that cannot be
    // had fails the send with the source's error (Login or Settings).
    void logInWith(std::shared_ptr<AccessTokens> tokens);

    // What the last send did, failed or not.
    const SmtpDelivery& lastSend() const;
    // The connections this session has opened so far.
    int connectionsOpened() const;

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

// How often one message may meet a rate limit before it fails as Temporary.
inline constexpr int kSmtpRateRetries = 8;

// One message through a session of its own with no retries: the message
// either goes or fails at once.
Result<void> sendSmtp(const SmtpRequest& request);

}  // namespace tessaro::mail
