#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>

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

// libcurl's global setup, once per process.
void ensureCurlGlobalInit();

}  // namespace tessaro::mail
