#include "mail/Smtp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "common/Text.h"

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

struct Upload {
    const std::string* data;
    size_t offset = 0;
};

size_t readUpload(char* buffer, size_t size, size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    size_t n = std::min(size * count, upload->data->size() - upload->offset);
    std::memcpy(buffer, upload->data->data() + upload->offset, n);
    upload->offset += n;
    return n;
}

// The server's replies worth showing: its last line, and its last refusal
// (a 4xx or 5xx line), which the closing "221" would otherwise hide.
struct ServerReplies {
    std::string last;
    std::string lastRefusal;
    const std::string& best() const { return lastRefusal.empty() ? last : lastRefusal; }
};

// Only incoming protocol lines are looked at; what the client sends (the
// login among it) is never kept.
int keepServerReply(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (type != CURLINFO_HEADER_IN) {
        return 0;
    }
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
    if (!line.empty()) {
        auto* replies = static_cast<ServerReplies*>(user);
        replies->last = line;
        if (line[0] == '4' || line[0] == '5') {
            replies->lastRefusal = line;
        }
    }
    return 0;
}

std::string causeOf(CURLcode code, const SmtpRequest& request, std::string_view detail) {
    if (detail.rfind("RCPT failed", 0) == 0) {
        return "the server refused the recipient <" + request.recipient + ">";
    }
    if (detail.rfind("MAIL failed", 0) == 0) {
        return "the server refused the sender <" + request.envelopeFrom + ">";
    }
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "the server name \"" + request.server.host + "\" cannot be resolved";
        case CURLE_COULDNT_CONNECT:
            return "the connection was refused or could not be made";
        case CURLE_OPERATION_TIMEDOUT:
            return "the server did not answer within " + std::to_string(kSmtpTimeout.count()) +
                   " seconds";
        case CURLE_LOGIN_DENIED:
            return "the server refused the login of user \"" + request.user + "\"";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "the server's certificate is not trusted (name a private CA with [SMTP] "
                   "cafile)";
        case CURLE_USE_SSL_FAILED:
            return "the server offers no STARTTLS, and the password is not sent over a plain "
                   "connection to another computer ([SMTP] security=none allows it)";
        case CURLE_SSL_CONNECT_ERROR:
            return "the TLS handshake failed";
        case CURLE_SSL_CACERT_BADFILE:
            return "the CA file \"" + request.caFile + "\" cannot be used";
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return "the server refused the message or closed the connection";
        case CURLE_WEIRD_SERVER_REPLY:
            return "the server's reply was not understood";
        default:
            return curl_easy_strerror(code);
    }
}

struct CurlEasyCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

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

Result<void> sendSmtp(const SmtpRequest& request) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    if (!request.caFile.empty() && !std::ifstream(request.caFile)) {
        return fail("The CA file \"" + request.caFile +
                    "\" named by [SMTP] cafile cannot be read.");
    }
    std::unique_ptr<CURL, CurlEasyCleanup> curl(curl_easy_init());
    if (!curl) {
        return fail("The SMTP transfer cannot be set up (libcurl failed to start).");
    }
    CURL* c = curl.get();
    const std::string wire = crlfLineEnds(request.message);
    Upload upload{&wire};
    ServerReplies replies;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    const std::string from = "<" + request.envelopeFrom + ">";
    std::unique_ptr<curl_slist, CurlListCleanup> recipients(
        curl_slist_append(nullptr, ("<" + request.recipient + ">").c_str()));

    curl_easy_setopt(c, CURLOPT_URL, request.server.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kSmtpTimeout.count()));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(kSmtpTimeout.count()));
    // A server that stops reading the message stalls the upload; treat that
    // like a reply that does not come.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kSmtpTimeout.count()));
    if (!request.server.implicitTls) {
        curl_easy_setopt(c, CURLOPT_USE_SSL,
                         static_cast<long>(request.requireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    }
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.caFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
    }
    curl_easy_setopt(c, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(wire.size()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, keepServerReply);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &replies);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);

    CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OK) {
        return {};
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        // A server that stopped answering would get a QUIT at cleanup and
        // another full reply timeout to ignore it; close the connection instead.
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
            socket != CURL_SOCKET_BAD) {
            ::shutdown(socket, SHUT_RDWR);
        }
    }
    std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    std::string text = "Sending to the SMTP server " + request.server.display +
                       " failed: " + causeOf(code, request, detail) + ".";
    if (!replies.best().empty()) {
        text += " The server's reply: " + replies.best() + ".";
    }
    text += " (" + detail + ")";
    return fail(text);
}

}  // namespace tessaro::mail
