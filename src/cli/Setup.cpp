/*
 * Shows or changes the mail settings kept in a working folder. Without any setup option it prints
 * what is stored; otherwise the mail client is taken from the option or the stored file, the
 * options are checked against it, and the result is written. For SMTP the stored values are read
 * first and the options laid over them, so one option can be changed without repeating the rest.
 * OAuth values are added after the main write, and a sign-in may follow, since both work on the
 * settings file just written. The summary printed at the end is read back from disk.
 */
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

#include "cli/Commands.h"
#include "cli/ShellQuote.h"
#include "cli/SignIn.h"
#include "common/Secret.h"
#include "common/Text.h"
#include "common/WorkingFolder.h"
#include "mail/Smtp.h"
#include "settings/Password.h"
#include "settings/Settings.h"

namespace tessaro::cli {
namespace {

namespace fs = std::filesystem;

// The values of --security, stored in [SMTP] security as Mail Setup stores
// its choices: none (a password may go over a plain connection), starttls
// (STARTTLS, required before a password goes to another computer), tls (TLS
// from the start, which the server says with smtps:// or port 465).
constexpr const char* kSecurityModes[] = {settings::kSecurityNone, settings::kSecurityStartTls,
                                          settings::kSecurityTls};

// The match is exact, letter case included, so "tls" is accepted and "TLS" is refused.
bool knownSecurity(const std::string& mode) {
    for (const char* known : kSecurityModes) {
        if (mode == known) {
            return true;
        }
    }
    return false;
}

// The server as the channel must read it with the security: TLS from the
// start is said by smtps:// (host:port given with --security tls becomes
// smtps://host:port); smtps:// or port 465 with another security is refused.
Result<std::string> serverFor(const std::string& server, const std::string& security) {
    // An empty server is passed through unparsed, so the security can be set while no server is
    // stored.
    if (server.empty()) {
        return server;
    }
    Result<mail::SmtpServer> parsed = mail::parseMailServer(server);
    if (!parsed) {
        return parsed.error();
    }
    const bool tls = security == settings::kSecurityTls;
    // An empty security raises no conflict: "mail.example.com:465" passes with none set but is
    // refused with starttls.
    if (parsed->implicitTls && !tls && !security.empty()) {
        return fail("The SMTP server \"" + server +
                    "\" is TLS from the start (smtps:// or port 465): give --security tls, or "
                    "another port.");
    }
    // The text is returned just as it was given when nothing has to be added: either TLS from the
    // start is not asked for, or the server already says it.
    if (!tls || parsed->implicitTls) {
        return server;
    }
    const bool v6 = parsed->host.find(':') != std::string::npos;
    return "smtps://" + (v6 ? "[" + parsed->host + "]" : parsed->host) +
           (parsed->port == 25 ? std::string() : ":" + std::to_string(parsed->port));
}

// The first line of the input, without its line end. On a terminal the
// typing is not shown, and a prompt on the error stream asks for it.
Result<SecretString> readPassword(std::istream& in, std::ostream& err) {
    // Both tests are needed: a caller may pass another stream, which has nothing to do with the
    // terminal, and std::cin itself may be a pipe or a file.
    const bool terminal = &in == &std::cin && isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also drops typing not yet read, so keys pressed before the prompt do not
        // become part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        err << "SMTP password: " << std::flush;
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(in, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // With echo off the Enter key moved no cursor, so the line end is written here.
        err << '\n';
    }
    // Only input that ends before the first character is an error. An empty line counts as an
    // empty password, and text without a final line end is accepted.
    if (!got && line.empty()) {
        return fail(
            "--password-stdin: the standard input gave no password (not even an empty "
            "line)");
    }
    // getline removes the line feed but leaves the carriage return of a CRLF ending: "abc\r\n"
    // arrives as "abc\r" and becomes "abc".
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    return SecretString(std::move(line));
}

// The SMTP values as stored, the password unprotected.
struct StoredSmtp {
    std::string server;
    std::string user;
    std::string from;
    std::string security;
    // Kept as a Result so that a password that cannot be unprotected does not fail the whole read;
    // it matters only to a caller that has no new password to put in its place.
    Result<SecretString> password = SecretString();
};

// Fails when one of the five settings cannot be read. Failure to unprotect the password is left in
// the password field instead, for writeSmtp to judge.
Result<StoredSmtp> readStoredSmtp(const fs::path& workingFolder) {
    StoredSmtp stored;
    // Each key is paired with the address of the field it fills, so another plain text setting
    // needs just one more pair here.
    for (auto [key, value] :
         {std::pair{&settings::kMailServer, &stored.server},
          std::pair{&settings::kUser, &stored.user}, std::pair{&settings::kFrom, &stored.from},
          std::pair{&settings::kSecurity, &stored.security}}) {
        Result<std::string> read = settings::readChecked(workingFolder, *key);
        if (!read) {
            return read.error();
        }
        *value = std::move(*read);
    }
    Result<std::string> pass = settings::readChecked(workingFolder, settings::kPass);
    if (!pass) {
        return pass.error();
    }
    // The key where tso.ini says it is kept, as every other reader takes it.
    const settings::KeyStore store =
        equalsIgnoreCase(trimSpaces(settings::read(workingFolder, settings::kKeyStore)), "file")
            ? settings::KeyStore::File
            : settings::KeyStore::Desktop;
    stored.password = settings::unprotectPassword(
        *pass, "Give it again with tessaro-cli setup --password-stdin.", store);
    return stored;
}

// Serves two purposes: setupCommand uses it to tell a change from a mere display, and optionsFit
// to refuse these options for OL and OE. That is why --client and --sendmail are not counted.
bool smtpValuesGiven(const CliOptions& options) {
    return options.server || options.security || options.user || options.from ||
           options.passwordStdin || oauthValuesGiven(options);
}

// Reads everything from the folder anew, so after a write it shows what was stored and not what
// was asked for. Of the password it tells only whether there is one and in which form.
void describeStored(const fs::path& workingFolder, std::ostream& out) {
    const settings::MailSetupValues values = settings::loadMailSetup(workingFolder);
    out << "Settings file: " << settings::settingsPath(workingFolder).string() << '\n';
    const std::string code = settings::readIni(workingFolder);
    out << "  mail client: " << (code.empty() ? "(none: files are saved, nothing is mailed)" : code)
        << '\n';
    if (code == "SMTP") {
        const std::string pass = settings::read(workingFolder, settings::kPass);
        const std::string security = settings::read(workingFolder, settings::kSecurity);
        out << "  server:      " << terminalSafe(values.mailServer, false) << '\n'
            << "  security:    "
            << (security.empty() ? "(not set: STARTTLS, required before the password goes to "
                                   "another computer)"
                                 : terminalSafe(security, false))
            << '\n'
            << "  user:        " << terminalSafe(values.user, false) << '\n'
            << "  from:        " << terminalSafe(values.from, false) << '\n'
            << "  login:       " << loginDescription(workingFolder) << '\n'
            << "  password:    "
            << (pass.empty()                  ? "none"
                : settings::isProtected(pass) ? "stored protected"
                                              : "stored in clear (protect it with tessaro-cli "
                                                "setup --password-stdin)")
            << '\n';
    } else if (code == "OL" || code == "OE") {
        out << "  sendmail:    " << terminalSafe(values.sendmail, false) << '\n';
    }
}

// Whether the options fit the mail client `code` and each other; when not,
// says why.
bool optionsFit(const CliOptions& options, const std::string& code, const fs::path& workingFolder,
                std::ostream& err) {
    // The code may come from the settings file as well as from --client. An empty one, as in a
    // folder with no client set, is refused here too.
    if (code != "SMTP" && code != "OL" && code != "OE") {
        err << "tessaro-cli: [MailClient] Mail in "
            << settings::settingsPath(workingFolder).string() << " is '"
            << terminalSafe(code, false)
            << "', which names no mail client; give --client SMTP, OL or OE\n";
        return false;
    }
    if (code != "SMTP" && smtpValuesGiven(options)) {
        err << "tessaro-cli: --server, --security, --user, --from, --password-stdin and the "
               "OAuth options are settings of the SMTP client; add --client SMTP\n";
        return false;
    }
    if (code == "SMTP" && options.sendmail) {
        err << "tessaro-cli: --sendmail names the program of the OL and OE clients, not of "
               "SMTP\n";
        return false;
    }
    // Reached only with SMTP when --security is given, because the check above has turned it away
    // for the other clients.
    if (options.security && !knownSecurity(*options.security)) {
        err << "tessaro-cli: option '--security' takes none, starttls or tls, not '"
            << terminalSafe(*options.security, false) << "'\n";
        return false;
    }

    if (Result<void> auth = checkAuthOption(options); !auth) {
        err << "tessaro-cli: " << auth.error().message << '\n';
        return false;
    }
    return true;
}

// Writes the SMTP settings the options give over the stored ones, `written`
// as settings::writeIni says; the exit status when it stops before that.
std::optional<int> writeSmtp(const CliOptions& options, std::istream& in, std::ostream& err,
                             const fs::path& workingFolder, Result<bool>& written) {
    // Done before the password is asked for, so unreadable settings stop the command before
    // anything is typed.
    Result<StoredSmtp> stored = readStoredSmtp(workingFolder);
    if (!stored) {
        err << "tessaro-cli: " << stored.error().message << " Nothing was saved.\n";
        return kExitEndedEarly;
    }
    SecretString password;
    // A new password makes the state of the stored one irrelevant, so this branch also gets past a
    // stored password that can no longer be unprotected.
    if (options.passwordStdin) {
        Result<SecretString> typed = readPassword(in, err);
        if (!typed) {
            err << "tessaro-cli: " << typed.error().message << "; nothing was saved\n";
            return kExitUsage;
        }
        password = std::move(*typed);
    } else if (!stored->password) {
        // Writing the others would store an empty password over it.
        err << "tessaro-cli: " << stored->password.error().message << " Nothing was saved.\n";
        return kExitEndedEarly;
    } else {
        password = std::move(*stored->password);
    }
    std::string server = options.server.value_or(stored->server);
    if (options.server || options.security) {
        Result<std::string> fitting =
            serverFor(server, options.security.value_or(stored->security));
        if (!fitting) {
            err << "tessaro-cli: " << fitting.error().message << " Nothing was saved.\n";
            return kExitUsage;
        }
        server = *fitting;
    }
    // The security is handed over as the optional itself, so an option not given stays distinct
    // from one that was given.
    written = settings::writeIni(workingFolder, server, options.user.value_or(stored->user),
                                 password, options.from.value_or(stored->from), "SMTP",
                                 std::nullopt, options.security);
    // Must follow writeIni: writeOAuthSettings loads the file, changes its own keys and saves it,
    // so it builds on what was just written.
    if (written.ok() && oauthValuesGiven(options)) {
        if (Result<void> oauth = writeOAuthSettings(workingFolder, options); !oauth) {
            written = oauth.error();
        }
    }
    // No exit status means that writing was attempted; the caller finds its outcome in `written`.
    return std::nullopt;
}

}  // namespace

int setupCommand(const CliOptions& options, std::istream& in, std::ostream& out,
                 std::ostream& err) {
    const fs::path workingFolder = resolveWorkingFolder(options.home);
    const bool anyGiven = options.client || options.sendmail || smtpValuesGiven(options);
    if (!anyGiven) {
        describeStored(workingFolder, out);
        out << "Change them with the options of setup (tessaro-cli --help).\n";
        return kExitOk;
    }
    // Without --client the stored client applies, so setup --server HOST is enough once SMTP is
    // stored.
    const std::string code = options.client ? *options.client : settings::readIni(workingFolder);
    if (!optionsFit(options, code, workingFolder, err)) {
        return kExitUsage;
    }

    // Three outcomes are told apart below: an error, false for a refused client code, and true for
    // success.
    Result<bool> written = false;
    if (code == "SMTP") {
        if (std::optional<int> stopped = writeSmtp(options, in, err, workingFolder, written)) {
            return *stopped;
        }
    } else {
        if (options.sendmail) {
            // A program named in the options is checked before the write, so an unusable one
            // leaves the file as it was.
            if (Result<void> usable = settings::checkSendmailProgram(*options.sendmail); !usable) {
                err << "tessaro-cli: " << usable.error().message << " Nothing was saved.\n";
                return kExitEndedEarly;
            }
        }
        written = settings::writeIni(workingFolder, "", "", "", "", code, options.sendmail);
    }
    if (!written.ok() || !*written) {
        err << "Error Setting up mail configuration. Please contact your system Administrator.\n"
            << (written.ok() ? "The mail client code '" + code + "' was refused."
                             : written.error().message)
            << '\n';
        return kExitEndedEarly;
    }
    out << "Mail settings are configured! The next run will use these new settings.\n";
    // The sign-in takes its endpoints from the settings file, so it can only run after the write.
    // When it fails, the settings stay saved although the exit status reports the failure.
    if (code == "SMTP" && signInWanted(workingFolder, options)) {
        if (Result<void> signedIn = signIn(workingFolder, out); !signedIn) {
            err << "tessaro-cli: the sign-in failed: " << signedIn.error().message << '\n';
            return kExitEndedEarly;
        }
    }
    describeStored(workingFolder, out);
    // A stored program that is unusable gives only a warning: the settings are already written and
    // the option was not used in this call.
    if (code != "SMTP" && !options.sendmail) {
        const std::string program = settings::read(workingFolder, settings::kSendmail);
        if (Result<void> usable = settings::checkSendmailProgram(program); !usable) {
            err << "tessaro-cli: warning: " << usable.error().message
                << " Give the program with --sendmail PROGRAM.\n";
        }
    }
    // The folder is repeated in the hint, quoted for the shell, so that the check looks at the
    // settings just written.
    out << "Try them with: tessaro-cli"
        << (options.home ? " --home " + shellQuoted(options.home->string()) : std::string())
        << " check\n";
    out.flush();
    return kExitOk;
}

}  // namespace tessaro::cli
