#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mail/Smtp.h"

// What the SMTP session and the connection check share of their libcurl use.
namespace tessaro::mail {

// The reply's status code as a number (0 when there is none).
int replyCode(std::string_view line);

// One protocol line as libcurl hands it to the debug callback, its line end
// dropped and any other control character shown as a blank.
std::string protocolLine(const char* data, size_t size);

// Whether the failure is one of setting up TLS or trusting the certificate.
bool isTlsFailure(CURLcode code);

// Sets where the handle connects and how: the server's URL, the timeouts,
// the TLS rules (STARTTLS required when the account says so, the
// certificate always verified, a private CA when named) and the account.
void setConnectionOptions(CURL* curl, const SmtpServer& server, const SmtpAccount& account);

// Why a connection failed, in words, for a libcurl code that concerns the
// connection, the TLS or the login (the login names the user, never the
// password).
std::string connectionCause(CURLcode code, const SmtpServer& server, const SmtpAccount& account);

// The SMTP commands of one connection that libcurl has opened with
// CURLOPT_CONNECT_ONLY (greeting, EHLO, STARTTLS and login done): each
// command a line, each reply read whole, every wait bounded by kSmtpTimeout.
// Failures are libcurl codes: CURLE_OPERATION_TIMEDOUT, CURLE_GOT_NOTHING (the
// server closed the connection), CURLE_SEND_ERROR, CURLE_RECV_ERROR.
class SmtpWire {
  public:
    explicit SmtpWire(CURL* curl) : m_curl(curl) {}

    CURLcode sendAll(std::string_view data);
    // The lines of one reply, control characters shown as blanks.
    CURLcode readReply(std::vector<std::string>& lines);
    CURLcode command(const std::string& line, std::vector<std::string>& reply);

  private:
    CURLcode readLine(std::string& line, std::chrono::steady_clock::time_point deadline);

    CURL* m_curl;
    std::string m_inbox;  // received and not yet read
};

// The message (CRLF line ends) as DATA sends it: a dot that starts a line
// doubled, ended by CRLF and the closing ".".
std::string dotStuffed(const std::string& wire);

// libcurl's global setup, once per process.
void ensureCurlGlobalInit();

}  // namespace tessaro::mail
