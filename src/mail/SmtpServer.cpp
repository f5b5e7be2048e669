/*
 * Turns the mail settings into what a session needs: a server, an EHLO name and a policy, and
 * decides when a login needs TLS. parseMailServer fills host, port, display and URL; withHelo
 * takes such a server and rebuilds the URL from its display and TLS mode with the name added, so
 * it has to come second. defaultHelo finds a name from the computer or the sender. The TLS
 * questions rest on isLoopbackHost, which judges the text of the host alone.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "common/Text.h"
#include "mail/MailErrc.h"
#include "mail/Smtp.h"

namespace tessaro::mail {

namespace {

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

Result<int> parsePort(std::string_view digits, std::string_view whole) {
    // Five digits at most keep stoi within an int, and the digit test refuses signs and blanks.
    // "00025" passes as 25; "0" and "70000" fail the range check below.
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

}  // namespace

Result<SmtpServer> parseMailServer(std::string_view text) {
    const std::string whole = trimSpaces(text);
    if (whole.empty()) {
        return fail("No SMTP server is set: [SMTP] MailServer is empty.");
    }
    // Checked before any splitting, since parts of this text end up in the URL and in later
    // messages.
    if (hasControlChar(whole) || whole.find_first_of(" \t") != std::string::npos) {
        return fail("The SMTP server \"" + whole +
                    "\" contains white space or a control character.");
    }
    SmtpServer server;
    // A view into whole, which must stay alive and unchanged while rest is used; the host is
    // copied out of it.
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
    // Brackets set an IPv6 address apart from its port: "[::1]:587" gives host "::1" and port 587.
    // The host is stored without them.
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
        // Exactly one colon separates a port. Two or more, as in "2001:db8::1", mean a bare IPv6
        // address, which takes the default port.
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
    // The brackets go back on for display and URL, where the address's colons would otherwise run
    // into the port: "::1" becomes "[::1]:25".
    const bool v6 = server.host.find(':') != std::string::npos;
    const std::string hostPart = v6 ? "[" + server.host + "]" : server.host;
    server.display = hostPart + ":" + std::to_string(server.port);
    server.url = std::string(server.implicitTls ? "smtps://" : "smtp://") + server.display;
    return server;
}

Result<SmtpServer> withHelo(SmtpServer server, std::string_view name) {
    const std::string helo = trimSpaces(name);
    // "[]" is too short to count as a literal, so its brackets then fail the character check.
    const bool literal = helo.size() > 2 && helo.front() == '[' && helo.back() == ']';
    const std::string_view inner =
        literal ? std::string_view(helo).substr(1, helo.size() - 2) : std::string_view(helo);
    // A colon is allowed only inside brackets, as in "[IPv6:::1]". Slashes and blanks are refused,
    // which keeps the name a single path segment of the URL. The cast is needed because isalnum is
    // undefined for negative char values.
    const bool allowed = !inner.empty() && inner.size() <= 255 &&
                         std::all_of(inner.begin(), inner.end(), [&](char c) {
                             return std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
                                    c == '.' || (literal && c == ':');
                         });
    if (!allowed) {
        return fail(MailErrc::NoServer,
                    "The EHLO name \"" + helo + "\" ([SMTP] Helo) is not a host name.");
    }
    // libcurl takes the EHLO name from the URL's path. The URL is built anew rather than extended,
    // so a second call replaces the name.
    server.helo = helo;
    server.url =
        std::string(server.implicitTls ? "smtps://" : "smtp://") + server.display + "/" + helo;
    return server;
}

std::string defaultHelo(std::string_view senderAddress) {
    // Looked up once per process, as the lookup may have to ask a name server; a later change of
    // the host name goes unnoticed.
    static const std::string fullName = [] {
        char host[256] = {0};
        // One byte is held back so that the zeroed buffer stays terminated even when the name is
        // cut off.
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
                // Copied here because the string belongs to the list freed below. If the lookup
                // fails, the plain host name stands.
                name = found->ai_canonname;
            }
            freeaddrinfo(found);
        }
        return name;
    }();
    if (fullName.find('.') != std::string::npos && fullName.back() != '.') {
        return fullName;
    }
    // The last @ counts, since a quoted local part may contain one; an address that ends in @ has
    // no domain to give.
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

// Without a password there is nothing to protect, so the answer is false whatever the host.
bool tlsRequiredForLogin(std::string_view host, std::string_view password,
                         std::string_view security) {
    return !password.empty() && !passwordMayTravelInClear(host, security);
}

// Both waits are given in seconds. The session doubles retryWait from one retry to the next but
// waits rateWindow as it is.
SmtpPolicy smtpPolicyFrom(const settings::SmtpSettings& settings) {
    SmtpPolicy policy;
    policy.maxPerConnection = settings.maxPerConnection;
    policy.retries = settings.retries;
    policy.retryWait = std::chrono::seconds(settings.retryWaitSeconds);
    policy.ratePerMinute = settings.ratePerMinute;
    policy.rateWindow = std::chrono::seconds(settings.rateWindowSeconds);
    return policy;
}

}  // namespace tessaro::mail
