/*
 * Gets the access tokens that SMTP logs in with, either by posting forms to an OAuth endpoint or
 * by running a command, and keeps the current one for the sessions that share it. HTTP exchanges
 * go through postForm, which returns a JSON object that may be an error answer, so its callers
 * must look for "error" or for the field they need. A sign-in runs startDeviceAuthorization and
 * then pollDeviceToken with its result. Later, AccessTokens::from checks the settings once, and
 * current and renew call fetch under one mutex. fetch also saves a refresh token that the endpoint
 * has replaced.
 */
#include "mail/OAuth.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/Text.h"
#include "mail/MailErrc.h"
#include "mail/Smtp.h"
#include "settings/Ini.h"
#include "settings/Password.h"

extern char** environ;

namespace tessaro::mail {

namespace {

using Json = nlohmann::json;

// The setting a message names, "[SMTP] TokenUrl".
std::string keyName(const settings::Key& key) {
    return std::string("[") + key.section + "] " + key.key;
}

// An endpoint takes the refresh token and gives access: only over TLS, or to
// this computer itself.
Result<void> checkEndpoint(const std::string& url, const settings::Key& key) {
    // The URL is split by libcurl's own parser, the library that later connects, so the host
    // tested here is the host contacted. A URL that does not parse leaves scheme and host empty
    // and is refused below.
    CURLU* parsed = curl_url();
    if (parsed == nullptr) {
        return fail(MailErrc::Settings, "libcurl is out of memory.");
    }
    std::string scheme;
    std::string host;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
            // The buffer belongs to libcurl: it is copied into a std::string first and then given
            // back with curl_free.
            scheme = toLowerAscii(part);
            curl_free(part);
        }
        if (curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            host = part;
            curl_free(part);
        }
    }
    curl_url_cleanup(parsed);
    // An IPv6 host comes back in its URL brackets, "[::1]"; they are taken off so that
    // isLoopbackHost sees "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // https passes for any host, http only when the host is loopback; every other scheme falls
    // through to the error.
    if (scheme == "https" || (scheme == "http" && isLoopbackHost(host))) {
        return {};
    }
    return fail(MailErrc::Settings,
                "The OAuth endpoint \"" + visibleForm(url) + "\" (" + keyName(key) +
                    ") must be an https:// address (http:// only to this computer itself).");
}

struct Body {
    std::string text;
};

// libcurl calls this once for each piece of the answer. Returning less than size * count makes the
// transfer fail with a write error, so an answer over 1 MiB ends as a failed request in postForm
// and not as a truncated JSON text.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    // An endpoint's answer is small; a flood is cut rather than kept.
    if (body->text.size() + size * count > (1u << 20)) {
        return 0;
    }
    body->text.append(data, size * count);
    return size * count;
}

// Percent-encodes one form value, so that a "&", "=" or "+" inside a token does not split or
// change the form. The result is copied because libcurl's buffer must be released with curl_free,
// which accepts null.
std::string escaped(CURL* curl, std::string_view text) {
    char* out = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    std::string result = out != nullptr ? out : "";
    curl_free(out);
    return result;
}

// Posts the form and returns the endpoint's JSON object (an error answer
// included: it says why in its "error" field).
Result<Json> postForm(const std::string& url, const settings::Key& key,
                      const std::vector<std::pair<std::string, std::string_view>>& fields,
                      const std::string& caFile) {
    // Checked on each request, not only when the settings are read: the sign-in functions come
    // here without passing through AccessTokens::from.
    if (Result<void> checked = checkEndpoint(url, key); !checked) {
        return checked.error();
    }
    // Global initialisation must run once in the process, and several threads may get here
    // together; call_once makes the later ones wait until it is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        return fail(MailErrc::Login, "libcurl failed to start.");
    }
    CURL* c = curl.get();
    // The form holds the refresh token and the client secret. It is declared outside the block
    // because libcurl keeps only a pointer to it, and it must live until curl_easy_perform
    // returns.
    SecretString form;
    {
        std::string text;
        // Joins the fields as name=value pairs with "&" between them, for example
        // "grant_type=refresh_token&client_id=abc". Names are written as they are, so they must
        // need no escaping.
        for (const auto& [name, value] : fields) {
            if (!text.empty()) {
                text += '&';
            }
            text += name + "=" + escaped(c, value);
        }
        form = SecretString(std::move(text));
    }
    Body body;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    // libcurl does not copy the header list either; the unique_ptr frees it after the transfer, on
    // every return path.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
        curl_slist_append(nullptr, "Accept: application/json"), curl_slist_free_all);
    // Redirects are not followed, libcurl's default, so the address checked above is the only one
    // that receives the form. A 3xx answer is handled below like any other status outside 200 to
    // 299.
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(kTokenTimeout.count()));
    // Setting the post fields also makes the request a POST, with libcurl's default form content
    // type. The size is given explicitly, so libcurl does not measure the text itself.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    // A configured CA file takes the place of libcurl's default CA bundle file; an empty setting
    // leaves the default.
    if (!caFile.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    }
    const CURLcode code = curl_easy_perform(c);
    // An HTTP error status is not a failure here, because CURLOPT_FAILONERROR is not set; this
    // branch is for transfers that broke, timed out or were cut short by collect.
    if (code != CURLE_OK) {
        return fail(MailErrc::Login,
                    "The OAuth endpoint " + url + " (" + keyName(key) + ") cannot be reached: " +
                        (errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code)) + ".");
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // With exceptions turned off, a text that is not JSON yields a discarded value. Arrays and
    // bare values are refused too, so callers can look up fields by name.
    Json answer = Json::parse(body.text, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        return fail(MailErrc::Login, "The OAuth endpoint " + url + " (" + keyName(key) +
                                         ") gave no JSON answer (HTTP " + std::to_string(status) +
                                         ").");
    }
    // A refusal that carries "error" is passed on as an answer. pollDeviceToken depends on this:
    // "authorization_pending" usually arrives with status 400 and must not end the polling.
    if ((status < 200 || status > 299) && !answer.contains("error")) {
        return fail(MailErrc::Login, "The OAuth endpoint " + url + " (" + keyName(key) +
                                         ") refused the request (HTTP " + std::to_string(status) +
                                         ").");
    }
    return answer;
}

// A field that is missing, null or of another type gives an empty string, so callers need only one
// test for "not there".
std::string textField(const Json& answer, const char* name) {
    auto found = answer.find(name);
    return found != answer.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Reads a count of seconds sent as 3600 or as "3600". Anything else, such as 3600.5, "-5" or "1h",
// counts as not given.
std::optional<long long> numberField(const Json& answer, const char* name) {
    auto found = answer.find(name);
    if (found == answer.end()) {
        return std::nullopt;
    }
    if (found->is_number_integer()) {
        return found->get<long long>();
    }
    // Some providers send their numbers as strings.
    if (found->is_string()) {
        const std::string text = found->get<std::string>();
        // At most nine digits are accepted, so the largest value is 999999999 and std::stoll can
        // neither overflow nor throw.
        if (!text.empty() && text.size() < 10 &&
            text.find_first_not_of("0123456789") == std::string::npos) {
            return std::stoll(text);
        }
    }
    return std::nullopt;
}

// The endpoint's own words for a refusal: its error code and description.
std::string refusal(const Json& answer) {
    std::string text = visibleForm(textField(answer, "error"));
    if (std::string description = textField(answer, "error_description"); !description.empty()) {
        text += ": " + visibleForm(description);
    }
    return text;
}

// Turns a token answer into a TokenGrant. Only the access token is required; a missing refresh
// token stays empty and a missing lifetime stays unset, and AccessTokens::fetch tells these cases
// apart.
Result<TokenGrant> grantOf(const Json& answer, const std::string& url, const settings::Key& key) {
    std::string access = textField(answer, "access_token");
    if (access.empty()) {
        return fail(MailErrc::Login,
                    "The OAuth endpoint " + url + " (" + keyName(key) + ") gave no access token" +
                        (answer.contains("error") ? ": " + refusal(answer) : "") + ".");
    }
    TokenGrant grant;
    grant.accessToken = SecretString(std::move(access));
    grant.refreshToken = SecretString(textField(answer, "refresh_token"));
    if (std::optional<long long> seconds = numberField(answer, "expires_in")) {
        grant.expiresIn = std::chrono::seconds(*seconds);
    }
    return grant;
}

// Owns one descriptor and closes it on every way out of runApart. reset closes it early and sets
// -1, so the destructor then does nothing. Do not copy one: both copies would close the same
// number.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
};

// Runs argv[0] (looked up in PATH when it has no slash) with no input; its
// standard output and error apart. False when it could not start, with the
// reason in `error`.
struct CommandRun {
    std::string out;
    std::string err;
    bool timedOut = false;
    int status = -1;
};
// Starts the command in its own process group, reads both of its pipes until they close or the
// limit passes, then reaps it. True means only that it started: the caller must still look at
// timedOut and status. argv must not be empty, since args[0] is the program.
bool runApart(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
              CommandRun& run, std::string& error) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the pipe ends out of the new program, and out of others that another
    // thread may start at this moment. A stray copy of a write end would hold back the end of the
    // output.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // Wrapped at once, so that a failure of the second pipe closes the first pair.
    Fd outRead{outPipe[0]};
    Fd outWrite{outPipe[1]};
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    Fd errRead{errPipe[0]};
    Fd errWrite{errPipe[1]};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 do not carry close-on-exec, so only these two ends survive into the
    // program, as its standard output and error.
    posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.fd, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // With no group set in the attributes, the child gets a new group whose number is its own pid.
    // The kill(-pid) at the deadline relies on it to reach the command's own children as well.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number and need not set errno, so the message below is made
    // from `spawned`.
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write ends must go before reading starts: while one is open, read never reports
    // the end of the output and the loop would run to its deadline.
    outWrite.reset();
    errWrite.reset();
    if (spawned != 0) {
        error = std::strerror(spawned);
        return false;
    }
    // The steady clock does not jump when the system time is set, so the limit holds.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{outRead.fd, POLLIN, 0}, {errRead.fd, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    // Both pipes are watched together. Reading one to its end first could leave the command stuck
    // on the other once that pipe was full.
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Checked before poll, where a negative timeout would mean waiting without end. What is
        // left is cut to whole milliseconds, so less than 1 ms counts as run out.
        if (left.count() <= 0) {
            run.timedOut = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // The size is tested before a piece of up to 4096 bytes is added, so a sink can reach
            // 65535 + 4096 = 69631 bytes. Later pieces are still read but dropped, so that the
            // command does not block on a full pipe.
            if (n > 0 && sinks[i]->size() < (1u << 16)) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                // poll skips negative descriptors, so the finished stream drops out while the
                // other goes on. The descriptor itself is closed by its Fd.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // Reaps the child, so that no zombie stays behind; a signal that interrupts the wait only
    // starts it again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // This is the raw wait status, not an exit code: it must be read with WIFEXITED and
    // WEXITSTATUS.
    run.status = status;
    return true;
}

}  // namespace

// Spaces around the value are ignored as well.
bool usesOAuth(const settings::SmtpSettings& smtp) {
    return equalsIgnoreCase(trimSpaces(smtp.auth), "xoauth2");
}

Result<TokenGrant> refreshAccessToken(const OAuthClient& client, const SecretString& refreshToken) {
    // The values are views, not copies: client and refreshToken must stay alive and unchanged
    // until postForm returns.
    std::vector<std::pair<std::string, std::string_view>> fields = {
        {"grant_type", "refresh_token"},
        {"refresh_token", refreshToken},
        {"client_id", client.clientId},
    };
    // Left out altogether when there is none, instead of being sent as an empty value.
    if (!client.clientSecret.empty()) {
        fields.emplace_back("client_secret", client.clientSecret);
    }
    Result<Json> answer = postForm(client.tokenUrl, settings::kTokenUrl, fields, client.caFile);
    if (!answer) {
        return answer.error();
    }
    // An "error" member counts as a refusal whatever the HTTP status was.
    if (answer->contains("error")) {
        return fail(MailErrc::Login,
                    "The OAuth endpoint " + client.tokenUrl + " (" + keyName(settings::kTokenUrl) +
                        ") refused the refresh token: " + refusal(*answer) +
                        ". Please sign in again with tessaro-cli setup --auth xoauth2.");
    }
    return grantOf(*answer, client.tokenUrl, settings::kTokenUrl);
}

Result<TokenGrant> runTokenCommand(const std::string& commandLine,
                                   std::chrono::milliseconds limit) {
    const std::string named = keyName(settings::kTokenCommand);
    gchar** words = nullptr;
    GError* parseError = nullptr;
    // GLib also reports a line without any word as an error, so after this check argv has at least
    // one element and argv.front() is valid.
    if (!g_shell_parse_argv(commandLine.c_str(), nullptr, &words, &parseError)) {
        std::string why = parseError != nullptr ? parseError->message : "it cannot be read";
        g_clear_error(&parseError);
        return fail(MailErrc::Settings,
                    "The token command (" + named + ") cannot be split into words: " + why + ".");
    }
    std::vector<std::string> argv;
    for (gchar** word = words; *word != nullptr; ++word) {
        argv.emplace_back(*word);
    }
    g_strfreev(words);
    CommandRun run;
    std::string error;
    if (!runApart(argv, limit, run, error)) {
        return fail(MailErrc::Login, "The token command " + visibleForm(argv.front()) + " (" +
                                         named + ") cannot be started: " + error + ".");
    }
    // Moved into a SecretString before any of the error returns below, none of which quotes it.
    SecretString output(std::move(run.out));
    // Only the first line of the error output is quoted. Without a line break, find gives npos and
    // substr takes the whole text.
    std::string complaint = trimSpaces(visibleForm(run.err.substr(0, run.err.find('\n'))));
    const std::string said = complaint.empty() ? "" : " It said: " + complaint;
    // Must come before the status test: a command killed at the deadline would otherwise be
    // reported as ended "by a signal".
    if (run.timedOut) {
        return fail(MailErrc::Login, "The token command " + visibleForm(argv.front()) + " (" +
                                         named + ") gave no token within " +
                                         std::to_string(limit.count() / 1000) + " seconds.");
    }
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
        const std::string how = WIFEXITED(run.status)
                                    ? "with exit status " + std::to_string(WEXITSTATUS(run.status))
                                    : "by a signal";
        return fail(MailErrc::Login, "The token command " + visibleForm(argv.front()) + " (" +
                                         named + ") ended " + how + "." + said);
    }
    const std::string& text = output.str();
    // The token ends at the first CR or LF, so "abc\r\n" gives "abc"; without either, the whole
    // output is taken. An empty first line counts as no token, even if text follows.
    const std::size_t end = text.find_first_of("\r\n");
    SecretString token(trimSpaces(std::string_view(text).substr(0, end)));
    if (token.empty()) {
        return fail(MailErrc::Login, "The token command " + visibleForm(argv.front()) + " (" +
                                         named + ") printed no token." + said);
    }
    // A command tells no lifetime and no refresh token, so expiresIn stays unset and AccessTokens
    // keeps this token until renew is called.
    TokenGrant grant;
    grant.accessToken = std::move(token);
    return grant;
}

// Asks for the pair of codes that starts a sign-in. Only the client id and scope are sent; the
// client secret first goes out when pollDeviceToken asks for the token.
Result<DeviceAuthorization> startDeviceAuthorization(const OAuthClient& client) {
    std::vector<std::pair<std::string, std::string_view>> fields = {{"client_id", client.clientId}};
    if (!client.scope.empty()) {
        fields.emplace_back("scope", client.scope);
    }
    Result<Json> answer = postForm(client.deviceUrl, settings::kDeviceUrl, fields, client.caFile);
    if (!answer) {
        return answer.error();
    }
    DeviceAuthorization authorization;
    authorization.deviceCode = SecretString(textField(*answer, "device_code"));
    authorization.userCode = visibleForm(textField(*answer, "user_code"));
    authorization.verificationUri = textField(*answer, "verification_uri");
    // Some providers use the name "verification_url" for this field, so it is tried when the
    // standard one is missing.
    if (authorization.verificationUri.empty()) {
        authorization.verificationUri = textField(*answer, "verification_url");
    }
    authorization.verificationUri = visibleForm(authorization.verificationUri);
    authorization.verificationUriComplete =
        visibleForm(textField(*answer, "verification_uri_complete"));
    // All three values are needed: the device code for polling, the other two for the user. The
    // complete address is optional.
    if (answer->contains("error") || authorization.deviceCode.empty() ||
        authorization.userCode.empty() || authorization.verificationUri.empty()) {
        return fail(MailErrc::Login,
                    "The OAuth endpoint " + client.deviceUrl + " (" +
                        keyName(settings::kDeviceUrl) + ") gave no device code" +
                        (answer->contains("error") ? ": " + refusal(*answer) : "") + ".");
    }
    // Zero, negative and missing values keep the defaults of DeviceAuthorization, 5 and 900
    // seconds. A positive interval is what makes the loop in pollDeviceToken come to an end.
    if (std::optional<long long> interval = numberField(*answer, "interval");
        interval && *interval > 0) {
        authorization.interval = std::chrono::seconds(*interval);
    }
    if (std::optional<long long> expires = numberField(*answer, "expires_in");
        expires && *expires > 0) {
        authorization.expiresIn = std::chrono::seconds(*expires);
    }
    return authorization;
}

// Each round waits first and then asks, because the user needs time to enter the code. A transport
// failure or an unknown error code ends the sign-in; only the two waiting answers go round again.
Result<TokenGrant> pollDeviceToken(const OAuthClient& client,
                                   const DeviceAuthorization& authorization,
                                   const std::function<void(std::chrono::seconds)>& sleep) {
    std::vector<std::pair<std::string, std::string_view>> fields = {
        {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
        {"device_code", authorization.deviceCode},
        {"client_id", client.clientId},
    };
    if (!client.clientSecret.empty()) {
        fields.emplace_back("client_secret", client.clientSecret);
    }
    const std::string where =
        "The OAuth endpoint " + client.tokenUrl + " (" + keyName(settings::kTokenUrl) + ")";
    std::chrono::seconds interval = authorization.interval;
    std::chrono::seconds waited{0};
    // Counts the seconds asked of `sleep`, not real time, so a caller may pass a sleep that does
    // not wait. With the defaults there are at most 900 / 5 = 180 requests.
    while (waited < authorization.expiresIn) {
        sleep(interval);
        waited += interval;
        Result<Json> answer = postForm(client.tokenUrl, settings::kTokenUrl, fields, client.caFile);
        if (!answer) {
            return answer.error();
        }
        const std::string error = textField(*answer, "error");
        if (error.empty()) {
            return grantOf(*answer, client.tokenUrl, settings::kTokenUrl);
        }
        if (error == "authorization_pending") {
            continue;
        }
        if (error == "slow_down") {
            // The longer interval stays for all later rounds: after one "slow_down" 5 seconds
            // become 10, after two 15.
            interval += std::chrono::seconds(5);
            continue;
        }
        if (error == "access_denied") {
            return fail(MailErrc::Login, where + " says the sign-in was refused.");
        }
        if (error == "expired_token") {
            // Ends in the same message as running out of time in the loop.
            break;
        }
        return fail(MailErrc::Login, where + " refused the sign-in: " + refusal(*answer) + ".");
    }
    return fail(MailErrc::Login, where + " says the code " + authorization.userCode +
                                     " expired before the sign-in was done; please start again.");
}

Result<void> storeRefreshToken(const std::filesystem::path& workingFolder,
                               const SecretString& refreshToken) {
    const std::filesystem::path path = settings::settingsPath(workingFolder);
    // The file is loaded and changed, not written anew, so the other settings are kept. When
    // loading or protecting fails, nothing is saved and the file stays as it was.
    Result<settings::IniFile> ini = settings::IniFile::load(path);
    if (!ini) {
        return fail(ini.error().message + " The OAuth refresh token was not stored.");
    }
    Result<std::string> stored = settings::protectPassword(refreshToken);
    if (!stored) {
        return fail(stored.error().message + " The OAuth refresh token was not stored in " +
                    path.string() + ".");
    }
    ini->set(settings::kRefreshToken.section, settings::kRefreshToken.key, *stored);
    return ini->save(path, true);
}

Result<std::shared_ptr<AccessTokens>> AccessTokens::from(const settings::SmtpSettings& smtp,
                                                         const std::filesystem::path& workingFolder,
                                                         Clock clock) {
    // The constructor is private, so std::make_shared cannot be used here.
    std::shared_ptr<AccessTokens> tokens(new AccessTokens());
    tokens->m_workingFolder = workingFolder;
    // An empty clock means the real steady clock; another one lets a caller decide when tokens
    // expire.
    tokens->m_clock = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
    const std::string file = settings::settingsPath(workingFolder).string();
    // A token command wins over the endpoint settings, which are then not even checked. The
    // non-empty m_command is also what fetch goes by.
    if (!trimSpaces(smtp.tokenCommand).empty()) {
        tokens->m_command = smtp.tokenCommand;
        return tokens;
    }
    if (trimSpaces(smtp.tokenUrl).empty() || trimSpaces(smtp.clientId).empty()) {
        return fail(MailErrc::Settings,
                    "[SMTP] Auth=xoauth2 in " + file +
                        " needs a token command ([SMTP] TokenCommand) or a token endpoint and "
                        "client ([SMTP] TokenUrl and ClientId); sign in with tessaro-cli setup "
                        "--auth xoauth2.");
    }
    if (smtp.refreshToken.empty()) {
        return fail(MailErrc::Settings,
                    "No OAuth refresh token is stored ([SMTP] RefreshToken in " + file +
                        "); sign in with tessaro-cli setup --auth xoauth2.");
    }
    // Refuses a bad address now, as a settings error, before the first token is asked for.
    if (Result<void> checked = checkEndpoint(trimSpaces(smtp.tokenUrl), settings::kTokenUrl);
        !checked) {
        return checked.error();
    }
    tokens->m_client.tokenUrl = trimSpaces(smtp.tokenUrl);
    tokens->m_client.clientId = trimSpaces(smtp.clientId);
    tokens->m_client.clientSecret = SecretString(std::string_view(smtp.clientSecret));
    tokens->m_client.caFile = smtp.caFile;
    tokens->m_refreshToken = smtp.refreshToken;
    return tokens;
}

namespace {

// A token is renewed this long before the time the endpoint gave, so that it
// does not run out between the check and the login.
constexpr std::chrono::seconds kExpiryMargin{60};

}  // namespace

// The caller must hold m_mutex, which is not recursive, so this must not call current or renew.
Result<SecretString> AccessTokens::fetch() {
    Result<TokenGrant> grant = m_command.empty() ? refreshAccessToken(m_client, m_refreshToken)
                                                 : runTokenCommand(m_command);
    if (!grant) {
        // After a failure the old token is dropped, so the next current() tries again and does not
        // hand out a token that the server may have refused.
        m_token.wipe();
        m_expires.reset();
        return grant.error();
    }
    ++m_fetched;
    m_token = std::move(grant->accessToken);
    m_expires.reset();
    if (grant->expiresIn) {
        // Takes the margin off, but never more than half of the lifetime: 3600 seconds give 3540,
        // while 90 give 45 and not 30. A lifetime of 0 expires at once, so the next current()
        // fetches again.
        m_expires = m_clock() + std::max(*grant->expiresIn - kExpiryMargin,
                                         std::chrono::seconds(*grant->expiresIn / 2));
    }
    // Empty for a token command, and equal when the endpoint repeats the old one; the settings
    // file is written only for a real change.
    if (!grant->refreshToken.empty() && grant->refreshToken.str() != m_refreshToken.str()) {
        m_refreshToken = std::move(grant->refreshToken);
        // The old one may be spent now: the new one must outlive the run.
        if (Result<void> stored = storeRefreshToken(m_workingFolder, m_refreshToken); !stored) {
            return fail(MailErrc::Settings, stored.error().message);
        }
    }
    return m_token;
}

Result<SecretString> AccessTokens::current() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without an expiry time the token is used until renew replaces it.
    if (!m_token.empty() && (!m_expires || m_clock() < *m_expires)) {
        return m_token;
    }
    // The lock is held during the whole request, so sessions that ask meanwhile wait and then find
    // the new token instead of each fetching one.
    return fetch();
}

Result<SecretString> AccessTokens::renew() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return fetch();
}

}  // namespace tessaro::mail
