/*
 * Tries out the configured mail channel without sending a message and reports the outcome as a
 * ChannelCheck. checkMailChannel picks the path by client code: SMTP opens a libcurl session that
 * ends in NOOP and QUIT, while OL and OE both run the sendmail program with -bv. During the SMTP
 * session a debug callback records progress in a Probe, and the verdict, the step named and the
 * error code are then worked out from that Probe and libcurl's result. Failures on either path are
 * built by failedCheck, so summary, error, step and replies are filled alike.
 */
#include "mail/Check.h"

#include <curl/curl.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/Text.h"
#include "mail/Message.h"
#include "mail/SmtpCurl.h"
#include "settings/Trust.h"

namespace tessaro::mail {

namespace {

// The message is copied into the summary before the error is moved; swapping those two lines would
// leave the summary reading a moved-from string.
ChannelCheck failedCheck(Error error, std::string step, std::vector<std::string> replies = {}) {
    ChannelCheck check;
    check.summary = error.message;
    check.failure = std::move(error);
    check.step = std::move(step);
    check.replies = std::move(replies);
    return check;
}

// What the connection check saw, filled by libcurl's debug callback: the
// server's lines, and of what was sent only which step it began.
struct Probe {
    std::string step = "connection";
    // These two flags stay set once raised, because step is overwritten by later commands: after a
    // login the NOOP replaces "login", and only loginSent still tells that one took place.
    bool startTls = false;
    bool loginSent = false;
    std::vector<std::string> replies;
    std::string lastRefusal;  // the last 4xx or 5xx line
};

// The step an outgoing command begins. Only whole command words count: the
// lines of a login (user and password, base64) never start a step and are
// never kept.
const char* stepOf(std::string_view sent) {
    struct Command {
        std::string_view start;
        const char* step;
    };
    // The trailing space or CRLF makes a prefix match a whole-word match: "AUTH PLAIN" gives
    // "login", while "AUTHX" matches nothing. A command missing here leaves the previous step
    // standing.
    static constexpr Command kCommands[] = {
        {"EHLO ", "EHLO"},  {"HELO ", "HELO"},    {"STARTTLS\r\n", "STARTTLS"},
        {"AUTH ", "login"}, {"NOOP\r\n", "NOOP"}, {"QUIT\r\n", "QUIT"},
    };
    for (const Command& command : kCommands) {
        if (sent.size() >= command.start.size() &&
            equalsIgnoreCase(sent.substr(0, command.start.size()), command.start)) {
            return command.step;
        }
    }
    return nullptr;
}

// libcurl's debug callback, which must return 0. The data is not null-terminated, so it is read
// only together with size.
int watchProbe(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto& probe = *static_cast<Probe*>(user);
    if (type == CURLINFO_HEADER_OUT) {
        if (const char* step = stepOf(std::string_view(data, size))) {
            probe.step = step;
            probe.startTls = probe.startTls || probe.step == "STARTTLS";
            probe.loginSent = probe.loginSent || probe.step == "login";
        }
        return 0;
    }
    // Of the remaining kinds only incoming protocol lines matter; libcurl's own remarks and the
    // raw TLS data are dropped here.
    if (type != CURLINFO_HEADER_IN) {
        return 0;
    }
    // An empty line is skipped, which also keeps the look at line[0] below within the text.
    const std::string line = protocolLine(data, size);
    if (line.empty()) {
        return 0;
    }
    // The first line from the server proves that the connection stands, so a failure from here on
    // is no longer put down to connecting.
    if (probe.step == "connection") {
        probe.step = "greeting";
    }
    probe.replies.push_back(line);
    if (line[0] == '4' || line[0] == '5') {
        probe.lastRefusal = line;
    }
    return 0;
}

// Reports every byte as consumed, since a smaller count would make libcurl abort with a write
// error. Without this function libcurl would write the data to standard output.
size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

struct CurlEasyCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The failure's code: the TLS and the login by libcurl's code, anything
// before the login as no connection, a later refusal by its reply.
MailErrc codeOf(CURLcode code, const Probe& probe) {
    // The order of the tests matters: libcurl's login and TLS codes win over whatever step the
    // probe reached.
    if (code == CURLE_LOGIN_DENIED) {
        return MailErrc::Login;
    }
    if (isTlsFailure(code)) {
        return MailErrc::Tls;
    }
    const bool beforeLogin = probe.step == "connection" || probe.step == "greeting" ||
                             probe.step == "EHLO" || probe.step == "HELO";
    // A refusal at the greeting or EHLO counts as no connection even with a 5xx reply. Later the
    // reply decides: 550 after NOOP gives Permanent, 451 gives Temporary, and no refusal at all
    // gives Connect.
    if (beforeLogin || probe.lastRefusal.empty()) {
        return MailErrc::Connect;
    }
    return replyCode(probe.lastRefusal) >= 500 ? MailErrc::Permanent : MailErrc::Temporary;
}

ChannelCheck checkSmtp(const SmtpRequest& request) {
    const SmtpServer& server = request.server;
    const SmtpAccount account{request.user, request.password, request.caFile, request.requireTls};
    const std::string name = "the SMTP server " + server.display;
    // Opening the file tests that it can be read, so a bad path is reported by its setting's name
    // instead of as a TLS error later. An empty caFile skips the test.
    if (!account.caFile.empty() && !std::ifstream(account.caFile)) {
        return failedCheck(fail(MailErrc::Tls, "Checking " + name + " failed before connecting: " +
                                                   "the CA file \"" + account.caFile +
                                                   "\" named by [SMTP] cafile cannot be read."),
                           "TLS");
    }
    ensureCurlGlobalInit();
    std::unique_ptr<CURL, CurlEasyCleanup> curl(curl_easy_init());
    if (!curl) {
        return failedCheck(
            fail(MailErrc::Connect, "Checking " + name + " failed: libcurl failed to start."),
            "connection");
    }
    // A plain, non-owning handle for the option calls; it dangles once curl is reset below.
    CURL* c = curl.get();
    // Probe and errorBuffer are declared after curl, so at scope end they would be destroyed
    // before it. The explicit reset after the transfer closes the handle while the pointers it
    // holds to them are still valid.
    Probe probe;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    // The shared connection options come first, so that the settings below override them for this
    // check.
    setConnectionOptions(c, server, account);
    if (account.user.empty()) {
        // No user, no login: libcurl would otherwise try one with an empty name.
        curl_easy_setopt(c, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
    }
    // NOOP once the connection is up, then QUIT as the connection is closed.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "NOOP");
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, watchProbe);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &probe);
    // libcurl calls the debug function only in verbose mode; without this the probe would stay
    // empty and a successful login would be reported as missing.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    const CURLcode code = curl_easy_perform(c);
    curl.reset();  // the QUIT, should the connection still be open

    // libcurl can succeed without logging in when the server offers no AUTH, so success alone does
    // not prove that the user was accepted.
    if (code == CURLE_OK && !account.user.empty() && !probe.loginSent) {
        return failedCheck(fail(MailErrc::Login, "Checking " + name +
                                                     " failed at the login: the server offers "
                                                     "no login (no AUTH in its EHLO reply), so "
                                                     "user \"" +
                                                     account.user + "\" was not logged in."),
                           "login", std::move(probe.replies));
    }
    if (code == CURLE_OK) {
        ChannelCheck check;
        check.summary = "Connected to " + name +
                        (server.implicitTls ? " over TLS"
                         : probe.startTls   ? " with STARTTLS"
                                            : " without TLS") +
                        (account.user.empty() ? ", logged in as no one (no user is set)"
                                              : ", logged in as \"" + account.user + "\"") +
                        " and signed off.";
        check.replies = std::move(probe.replies);
        return check;
    }
    // A TLS failure is named "TLS" instead of the last command seen: with implicit TLS a rejected
    // certificate comes before any server line, when step is still "connection". After STARTTLS
    // that name is kept, as it says more.
    const std::string step = isTlsFailure(code) && probe.step != "STARTTLS" ? "TLS" : probe.step;
    std::string cause = connectionCause(code, server, account);
    // These two codes only say that a reply was unexpected or refused, so the cause is worded by
    // whether a 4xx or 5xx line was seen.
    if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_REMOTE_ACCESS_DENIED) {
        cause = probe.lastRefusal.empty() ? "the server's reply was not understood"
                                          : "the server refused it";
    }
    std::string text = "Checking " + name + " failed at the " + step + ": " + cause + ".";
    // A refusal is preferred to the last line received, because a later reply, such as the one to
    // QUIT, need not explain the failure.
    const std::string shown = probe.lastRefusal.empty()
                                  ? (probe.replies.empty() ? std::string() : probe.replies.back())
                                  : probe.lastRefusal;
    if (!shown.empty()) {
        text += " The server's reply: " + shown + ".";
    }
    if (errorBuffer[0] != '\0') {
        text += std::string(" (") + errorBuffer + ")";
    }
    // Moving the replies in the same call as codeOf is harmless in either evaluation order, since
    // codeOf reads only step and lastRefusal.
    return failedCheck(fail(codeOf(code, probe), text), step, std::move(probe.replies));
}

// Splits at newlines and drops blank lines: "a\n\nb" is cut into pieces of 1, 0 and 1 characters.
// A last line without a newline is kept, and empty output gives no lines.
std::vector<std::string> outputLines(const std::string& output) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        std::string line = protocolLine(output.data() + start, end - start);
        if (!trimSpaces(line).empty()) {
            lines.push_back(std::move(line));
        }
        start = end + 1;
    }
    return lines;
}

// The text starts with a space because callers append it to a finished sentence: the lines "a" and
// "b" give " It printed: a / b".
std::string quoted(const std::vector<std::string>& lines) {
    if (lines.empty()) {
        return " It printed nothing.";
    }
    std::string text = " It printed: ";
    for (size_t i = 0; i < lines.size(); ++i) {
        text += (i == 0 ? "" : " / ") + lines[i];
    }
    return text;
}

// The address the check asks the program about: the configured sender, else
// the login name, which a sendmail program takes as a local address.
std::string senderToVerify(const MailConfig& config) {
    // A configured sender that senderAddress rejects is not reported here; the check falls through
    // to the login name.
    if (!trimSpaces(config.sender).empty()) {
        if (Result<std::string> sender = senderAddress(config.sender)) {
            return sender.value();
        }
    }
    // getpwuid returns null for a user id without an entry and otherwise points to static storage,
    // so the name is copied out at once.
    if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_name != nullptr) {
        return entry->pw_name;
    }
    return "postmaster";
}

// Serves both OL and OE. The tests run from the cheapest to the actual start of the program, and
// the first failure ends the check.
ChannelCheck checkSendmail(const MailConfig& config, const ChannelEnvironment& environment) {
    if (!config.settingsError.empty()) {
        return failedCheck(fail(MailErrc::Settings, config.settingsError), "settings");
    }
    const std::filesystem::path& program = config.sendmail;
    if (program.empty()) {
        return failedCheck(fail(MailErrc::Program,
                                "No sendmail program is set ([MailClient] "
                                "Sendmail in " +
                                    config.settingsFile.string() + " is empty)."),
                           "program");
    }
    std::error_code error;
    // The error_code overload returns false instead of throwing when the path cannot be examined.
    // The file type is tested too, because directories can also pass X_OK.
    if (!std::filesystem::is_regular_file(program, error) || ::access(program.c_str(), X_OK) != 0) {
        return failedCheck(fail(MailErrc::Program, "The sendmail program " + program.string() +
                                                       " does not exist or is not executable."),
                           "program");
    }
    // A program (or a settings file naming it) that another user could have
    // changed is never started, as a run would not start it.
    if (Result<void> trusted =
            settings::checkWorkingFolderTrust(config.settingsFile.parent_path(), program);
        !trusted) {
        return failedCheck(fail(MailErrc::Program, trusted.error().message), "program");
    }
    const std::string sender = senderToVerify(config);
    const std::string named = "The sendmail program " + program.string();
    // With -bv sendmail verifies the address without delivering anything, and "--" keeps a sender
    // that begins with a dash from being read as an option.
    ProcessResult run = environment.processRunner({program.string(), "-bv", "--", sender}, "",
                                                  environment.sendmailLimit);
    std::vector<std::string> lines = outputLines(run.output);
    // Built before lines is moved into a result, as each outcome below quotes it.
    const std::string printed = quoted(lines);
    if (!run.started) {
        return failedCheck(fail(MailErrc::Program, named + " could not be started." + printed),
                           "program", std::move(lines));
    }
    // Tested before the exit status, which means something only after a normal exit. A run that
    // both timed out and was signaled is described as timed out.
    if (run.timedOut || run.signaled) {
        const std::string how = run.timedOut
                                    ? " gave no answer in time and was stopped."
                                    : " was ended by signal " + std::to_string(run.signal) + ".";
        return failedCheck(fail(MailErrc::Program, named + how + printed), "-bv", std::move(lines));
    }
    ChannelCheck check;
    check.replies = std::move(lines);
    if (run.exitStatus == 0) {
        check.summary = named + " runs and verified the sender <" + sender + ">." + printed;
        return check;
    }
    // This counts as a passed check: failure is left unset, because the program did start and
    // answer.
    if (run.exitStatus == 64) {  // EX_USAGE: the program has no -bv
        check.summary =
            named + " runs, but cannot verify addresses (it does not know -bv)." + printed;
        return check;
    }
    return failedCheck(fail(MailErrc::Permanent,
                            named + " could not verify the sender <" + sender + "> (exit status " +
                                std::to_string(run.exitStatus) + ")." + printed),
                       "-bv", std::move(check.replies));
}

}  // namespace

// The codes are compared exactly, so "smtp" or an empty code ends in the UnknownClient failure.
// Settings that yield no SMTP request are reported under "settings" before any connection is
// tried.
ChannelCheck checkMailChannel(const MailConfig& config, const ChannelEnvironment& environment) {
    if (config.clientCode == "SMTP") {
        Result<SmtpRequest> request = smtpRequestFor(config);
        if (!request) {
            return failedCheck(request.error(), "settings");
        }
        return checkSmtp(request.value());
    }
    if (config.clientCode == "OL" || config.clientCode == "OE") {
        return checkSendmail(config, environment);
    }
    return failedCheck(
        fail(MailErrc::UnknownClient,
             "No mail client is chosen: the mail client \"" + config.clientCode + "\" in " +
                 config.settingsFile.string() + " names none of SMTP, OL and OE."),
        "settings");
}

}  // namespace tessaro::mail
