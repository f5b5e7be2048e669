#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/Result.h"

namespace tessaro::mail {

// The connection timeout (greeting and login included) and the limit on
// every later server reply.
inline constexpr std::chrono::seconds kSmtpTimeout{10};

// Where the SMTP channel connects, parsed from [SMTP] MailServer.
struct SmtpServer {
    std::string host;  // a name or an address, IPv6 without brackets
    int port = 25;
    bool implicitTls = false;  // smtps:// or port 465: TLS from the start
    std::string url;           // what libcurl is given
    std::string display;       // host:port for messages
};

// Parses `host`, `host:port`, `[v6]:port`, or an smtp:// or smtps:// URL.
// The default port is 25 (465 for smtps://); port 465 means TLS from the start.
Result<SmtpServer> parseMailServer(std::string_view text);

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
    std::string password;
    std::string caFile;        // a private CA in PEM; empty: the system's store
    bool requireTls = true;    // refuse to go on without STARTTLS (when not implicit)
    std::string envelopeFrom;  // a bare address or empty
    std::string recipient;     // a bare address
    std::string message;
};

// Sends over libcurl: STARTTLS whenever offered (required when requireTls),
// certificates verified, user name and password offered. The failure names
// the cause and carries the server's last reply; it never holds the password.
Result<void> sendSmtp(const SmtpRequest& request);

}  // namespace tessaro::mail
