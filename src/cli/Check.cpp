/*
 * Tries the configured mail channel outside a run: it reads the mail settings of the working
 * folder, prints what they say and hands them to mail::checkMailChannel. The settings, the
 * channel's replies and a good verdict go to the output stream, while warnings and failures go to
 * the error stream. The command succeeds only when the channel check passes, so an unset mail
 * client counts as a failure too.
 */
#include <string>

#include "cli/Commands.h"
#include "cli/ShellQuote.h"
#include "common/Text.h"
#include "common/WorkingFolder.h"
#include "mail/Check.h"
#include "settings/Password.h"
#include "settings/Settings.h"

namespace tessaro::cli {
namespace {

namespace fs = std::filesystem;

// A password typed into tso.ini stands there readable by whoever reads the
// file or a copy of it: said with the command that protects it.
void warnOfClearPassword(const fs::path& workingFolder, const std::string& home,
                         std::ostream& err) {
    const std::string stored = settings::read(workingFolder, settings::kPass);
    // An empty password has nothing to protect, and one that settings::isProtected recognises
    // needs no warning.
    if (stored.empty() || settings::isProtected(stored)) {
        return;
    }
    err << "tessaro-cli: warning: the SMTP password stands in clear in "
        << settings::settingsPath(workingFolder).string()
        << " ([SMTP] pass); protect it with: tessaro-cli" << home << " setup --password-stdin\n";
}

std::string channelName(const std::string& code) {
    if (code == "SMTP") {
        return "SMTP";
    }
    if (code == "OL" || code == "OE") {
        return code + " (the sendmail program)";
    }
    // Any other code is shown in quotes just as it was configured, so a mistyped one can be seen.
    return "'" + code + "'";
}

}  // namespace

int checkCommand(const CliOptions& options, std::ostream& out, std::ostream& err) {
    const fs::path workingFolder = resolveWorkingFolder(options.home);
    // Repeated in each suggested command, so that pasting one acts on the same working folder. It
    // carries its own leading space and is empty without --home.
    const std::string home =
        options.home ? " --home " + shellQuoted(options.home->string()) : std::string();
    const mail::MailConfig config = mail::MailConfig::read(workingFolder);
    out << "Settings file: " << config.settingsFile.string() << '\n';
    warnOfClearPassword(workingFolder, home, err);
    if (config.clientCode.empty()) {
        out << "Mail client: none ([MailClient] Mail is empty): runs save each file and mail "
               "nothing\n";
        err << "tessaro-cli: no mail client is set; set one with tessaro-cli" << home
            << " setup --client SMTP|OL|OE\n";
        return kExitValuesFailed;
    }
    out << "Mail client: " << terminalSafe(channelName(config.clientCode), false) << '\n';
    if (config.clientCode == "OL" || config.clientCode == "OE") {
        out << "Program: " << config.sendmail.string() << '\n';
    } else if (config.smtp.ok()) {
        out << "Server: " << terminalSafe(config.smtp->mailServer, false) << '\n';
    }
    // Flushed before the check, so the settings are already visible while the channel is tried.
    out.flush();

    const mail::ChannelCheck check = mail::checkMailChannel(config);
    for (const std::string& reply : check.replies) {
        out << "  " << terminalSafe(reply, false) << '\n';
    }
    if (check.ok()) {
        out << "Works: " << terminalSafe(check.summary, false) << '\n';
        out.flush();
        return kExitOk;
    }
    out.flush();
    err << "tessaro-cli: does not work"
        << (check.step.empty() ? std::string() : " (at " + check.step + ")") << ": "
        << terminalSafe(crToNewline(check.failure->message), true) << '\n';
    // With SMTP only a failure at the settings step earns this hint; with any other code every
    // failure does.
    if (check.step == "settings" || config.clientCode != "SMTP") {
        err << "tessaro-cli: change the settings with tessaro-cli" << home << " setup\n";
    }
    return kExitValuesFailed;
}

}  // namespace tessaro::cli
