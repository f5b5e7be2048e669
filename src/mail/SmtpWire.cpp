/*
 * Talks SMTP over a connection held by a libcurl handle, and translates between libcurl's options
 * and result codes and this program's settings and messages. A command goes out through sendAll(),
 * then readReply() gathers the lines of the answer from readLine(). Received bytes collect in
 * m_inbox, where whatever follows the line just taken waits for the next call. When libcurl has
 * nothing to send or receive at the moment, both directions wait in waitForSocket() and try again
 * until their deadline.
 */
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "mail/SmtpCurl.h"

namespace tessaro::mail {

// Gives 0 when the line does not begin with three digits. Only those three are looked at, so
// "250-SIZE" gives 2 * 100 + 5 * 10 + 0 = 250.
int replyCode(std::string_view line) {
    if (line.size() < 3 ||
        !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Makes one printable line: trailing line ends are dropped, and control characters left inside,
// tabs included, become spaces.
std::string protocolLine(const char* data, size_t size) {
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    for (char& c : line) {
        // Where char is signed, bytes from 128 up are negative and would pass the < 32 test,
        // blanking UTF-8 text.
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

// Must run before the handle connects. libcurl copies string options, so the server and account
// need not outlive the call.
void setConnectionOptions(CURL* c, const SmtpServer& server, const SmtpAccount& account) {
    curl_easy_setopt(c, CURLOPT_URL, server.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kSmtpTimeout.count()));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(kSmtpTimeout.count()));
    // STARTTLS matters only when the connection starts in plain text. CURLUSESSL_ALL fails with
    // CURLE_USE_SSL_FAILED if the upgrade cannot be had; CURLUSESSL_TRY carries on without it.
    if (!server.implicitTls) {
        curl_easy_setopt(c, CURLOPT_USE_SSL,
                         static_cast<long>(account.requireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    }
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host being connected to.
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
        // sendAll() and readLine() return these codes too, so this wording also covers a
        // connection lost after the login.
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

// Threads arriving together wait in call_once until the first has finished the initialization.
void ensureCurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the connection's socket is ready for `events` or the deadline
// has passed; false at the deadline.
bool waitForSocket(CURL* curl, short events, Clock::time_point deadline) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
        socket == CURL_SOCKET_BAD) {
        return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as the deadline.
    if (left.count() <= 0) {
        return false;
    }
    // Short slices: TLS may hold decrypted bytes that no poll shows.
    pollfd ready{socket, events, 0};
    ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    // True even if poll() saw nothing: the caller retries its transfer and comes back here. With
    // 450 ms left, that means waits of about 200, 200 and 50 ms.
    return true;
}

}  // namespace

// One deadline covers the whole of the data, however many pieces it takes. If 4 of 10 bytes are
// accepted, the next round offers the other 6.
CURLcode SmtpWire::sendAll(std::string_view data) {
    const auto deadline = Clock::now() + kSmtpTimeout;
    size_t sent = 0;
    while (sent < data.size()) {
        size_t n = 0;
        const CURLcode code = curl_easy_send(m_curl, data.data() + sent, data.size() - sent, &n);
        if (code == CURLE_OK) {
            sent += n;
            continue;
        }
        if (code != CURLE_AGAIN) {
            return CURLE_SEND_ERROR;
        }
        if (!waitForSocket(m_curl, POLLOUT, deadline)) {
            return CURLE_OPERATION_TIMEDOUT;
        }
    }
    return CURLE_OK;
}

CURLcode SmtpWire::readLine(std::string& line, Clock::time_point deadline) {
    while (true) {
        // Searching before receiving matters: several lines may arrive together, and waiting for
        // more bytes while one is buffered could stall until the deadline. A "\r\n" split between
        // two receives is found once both halves are appended.
        const size_t end = m_inbox.find("\r\n");
        if (end != std::string::npos) {
            line = m_inbox.substr(0, end);
            m_inbox.erase(0, end + 2);
            return CURLE_OK;
        }
        char buffer[4096];
        size_t n = 0;
        const CURLcode code = curl_easy_recv(m_curl, buffer, sizeof buffer, &n);
        if (code == CURLE_OK) {
            if (n == 0) {
                return CURLE_GOT_NOTHING;  // the server closed the connection
            }
            m_inbox.append(buffer, n);
            continue;
        }
        if (code != CURLE_AGAIN) {
            return CURLE_RECV_ERROR;
        }
        if (!waitForSocket(m_curl, POLLIN, deadline)) {
            return CURLE_OPERATION_TIMEDOUT;
        }
    }
}

// The deadline is shared by all lines of the reply. After a failure, `lines` holds those that
// arrived before it.
CURLcode SmtpWire::readReply(std::vector<std::string>& lines) {
    lines.clear();
    const auto deadline = Clock::now() + kSmtpTimeout;
    while (true) {
        std::string line;
        if (const CURLcode code = readLine(line, deadline); code != CURLE_OK) {
            return code;
        }
        lines.push_back(protocolLine(line.data(), line.size()));
        // "250-..." continues a reply; "250 ..." or "250" ends it.
        if (line.size() < 4 || line[3] != '-') {
            return CURLE_OK;
        }
    }
}

// The line comes without its "\r\n". CURLE_OK means only that a complete reply arrived; whether
// the server agreed is in its code. If sending fails, `reply` keeps its old content.
CURLcode SmtpWire::command(const std::string& line, std::vector<std::string>& reply) {
    if (const CURLcode code = sendAll(line + "\r\n"); code != CURLE_OK) {
        return code;
    }
    return readReply(reply);
}

// Prepares a message for the DATA phase, where a lone dot ends the text: a dot that starts a line
// is doubled, and the ending is added. ".a\r\nb" becomes "..a\r\nb\r\n.\r\n".
std::string dotStuffed(const std::string& wire) {
    std::string out;
    out.reserve(wire.size() + wire.size() / 64 + 8);
    bool lineStart = true;
    for (char c : wire) {
        if (lineStart && c == '.') {
            out += '.';
        }
        out += c;
        lineStart = c == '\n';
    }
    // The final dot needs a line of its own, but a second "\r\n" would add an empty line to the
    // message. The size test also keeps size() - 2 from wrapping around for an empty message.
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) {
        out += "\r\n";
    }
    out += ".\r\n";
    return out;
}

}  // namespace tessaro::mail
