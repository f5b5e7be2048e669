/*
 * Handles the OAuth side of setup: checking and storing its options, obtaining a refresh token,
 * and describing the login in use. The settings file links the steps, as the options are written
 * there first and both the sign-in and the description read them back. A token command takes
 * precedence over the token endpoint, so no sign-in is started when one is stored.
 */
#include "cli/SignIn.h"

#include <chrono>
#include <thread>

#include "common/Text.h"
#include "mail/OAuth.h"
#include "settings/Ini.h"
#include "settings/Settings.h"

namespace tessaro::cli {

namespace fs = std::filesystem;

bool oauthValuesGiven(const CliOptions& options) {
    return options.auth || options.tokenCommand || options.tokenUrl || options.deviceUrl ||
           options.clientId || options.scope;
}

// A missing --auth passes, as it leaves the stored choice alone.
Result<void> checkAuthOption(const CliOptions& options) {
    if (!options.auth || equalsIgnoreCase(*options.auth, "xoauth2") ||
        equalsIgnoreCase(*options.auth, "password")) {
        return {};
    }
    return fail(Errc::Invalid, "option '--auth' takes xoauth2 or password, not '" +
                                   terminalSafe(*options.auth, false) + "'");
}

Result<void> writeOAuthSettings(const fs::path& workingFolder, const CliOptions& options) {
    const fs::path path = settings::settingsPath(workingFolder);
    Result<settings::IniFile> ini = settings::IniFile::load(path);
    if (!ini) {
        return ini.error();
    }
    const std::pair<const settings::Key*, const std::optional<std::string>*> given[] = {
        {&settings::kTokenCommand, &options.tokenCommand},
        {&settings::kTokenUrl, &options.tokenUrl},
        {&settings::kDeviceUrl, &options.deviceUrl},
        {&settings::kClientId, &options.clientId},
        {&settings::kScope, &options.scope},
    };
    // Password login is stored as an empty value, whichever letter case was typed; xoauth2 is
    // stored in lower case.
    if (options.auth) {
        ini->set(settings::kAuth.section, settings::kAuth.key,
                 equalsIgnoreCase(*options.auth, "xoauth2") ? "xoauth2" : "");
    }
    for (const auto& [key, value] : given) {
        // Tests whether the option was given, not whether it has text, so --scope "" overwrites a
        // stored scope with an empty one.
        if (*value) {
            // An ini value ends with its line, so the rest of such a value would be read as a line
            // of its own.
            if (value->value().find_first_of("\r\n") != std::string::npos) {
                return fail(Errc::Invalid, std::string("The value of [SMTP] ") + key->key +
                                               " holds a line break, which " + path.string() +
                                               " cannot store. Nothing was saved.");
            }
            ini->set(key->section, key->key, **value);
        }
    }
    // The file holds the password or the refresh token: it stays private.
    return ini->save(path, true);
}

bool signInWanted(const fs::path& workingFolder, const CliOptions& options) {
    // --auth and --token-command do not count here: setup --auth xoauth2 alone stores the choice
    // without starting a sign-in, even if the endpoints are already stored.
    if (!options.tokenUrl && !options.deviceUrl && !options.clientId && !options.scope) {
        return false;
    }
    Result<settings::SmtpSettings> smtp = settings::readSmtpSettings(workingFolder);
    // Judged by the settings as stored, so values from earlier calls count too. Settings that
    // cannot be read mean no sign-in.
    return smtp && mail::usesOAuth(*smtp) && trimSpaces(smtp->tokenCommand).empty();
}

Result<void> signIn(const fs::path& workingFolder, std::ostream& out) {
    Result<settings::SmtpSettings> smtp = settings::readSmtpSettings(workingFolder);
    if (!smtp) {
        return smtp.error();
    }
    const std::string file = settings::settingsPath(workingFolder).string();
    // These three are required and checked before the first request goes out. The client secret
    // and the scope may be empty.
    for (const auto& [key, value] : {std::pair{&settings::kTokenUrl, &smtp->tokenUrl},
                                     std::pair{&settings::kDeviceUrl, &smtp->deviceUrl},
                                     std::pair{&settings::kClientId, &smtp->clientId}}) {
        if (trimSpaces(*value).empty()) {
            return fail(Errc::Invalid, std::string("The sign-in needs [SMTP] ") + key->key +
                                           " in " + file + ": give --token-url, --device-url " +
                                           "and --client-id.");
        }
    }
    mail::OAuthClient client;
    client.tokenUrl = trimSpaces(smtp->tokenUrl);
    client.deviceUrl = trimSpaces(smtp->deviceUrl);
    client.clientId = trimSpaces(smtp->clientId);
    client.clientSecret = SecretString(std::string_view(smtp->clientSecret));
    client.scope = trimSpaces(smtp->scope);
    client.caFile = smtp->caFile;
    Result<mail::DeviceAuthorization> started = mail::startDeviceAuthorization(client);
    if (!started) {
        return started.error();
    }
    // The address and the code come from the server's answer, so they pass through terminalSafe
    // before they are shown.
    out << "To sign in, open " << terminalSafe(started->verificationUri, false)
        << " and enter the code " << terminalSafe(started->userCode, false) << ".\n";
    if (!started->verificationUriComplete.empty()) {
        out << "(or open " << terminalSafe(started->verificationUriComplete, false) << ")\n";
    }
    // std::endl flushes, so the user sees where to enter the code before the polling below blocks.
    out << "Waiting for the sign-in ..." << std::endl;
    // The polling decides how long to wait between requests; the function passed in only does the
    // sleeping.
    Result<mail::TokenGrant> grant = mail::pollDeviceToken(
        client, *started, [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); });
    if (!grant) {
        return grant.error();
    }
    // Without a refresh token there is nothing to store for later runs, so a grant without one
    // counts as a failure.
    if (grant->refreshToken.empty()) {
        return fail(Errc::Invalid, "The OAuth endpoint " + client.tokenUrl +
                                       " gave no refresh token; ask for offline access in "
                                       "--scope (offline_access for Microsoft).");
    }
    if (Result<void> stored = mail::storeRefreshToken(workingFolder, grant->refreshToken);
        !stored) {
        return stored;
    }
    out << "Signed in. The refresh token is stored protected in " << file << ".\n";
    return {};
}

std::string loginDescription(const fs::path& workingFolder) {
    Result<settings::SmtpSettings> smtp = settings::readSmtpSettings(workingFolder);
    if (!smtp || !mail::usesOAuth(*smtp)) {
        return "user name and password";
    }
    // The same precedence as in signInWanted: a token command hides the endpoint, even when both
    // are stored.
    if (!trimSpaces(smtp->tokenCommand).empty()) {
        return "XOAUTH2, each token from the program " + terminalSafe(smtp->tokenCommand, false);
    }
    const std::string endpoint = trimSpaces(smtp->tokenUrl).empty()
                                     ? std::string("(no token endpoint)")
                                     : terminalSafe(smtp->tokenUrl, false);
    // "Signed in" means only that a refresh token is stored; the endpoint is not asked whether it
    // still accepts it.
    return "XOAUTH2, tokens from " + endpoint +
           (smtp->refreshToken.empty() ? " (not signed in)" : " (signed in)");
}

}  // namespace tessaro::cli
