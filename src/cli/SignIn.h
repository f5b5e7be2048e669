#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "cli/Options.h"
#include "common/Result.h"

namespace tessaro::cli {

// Whether setup was given any of the OAuth options.
bool oauthValuesGiven(const CliOptions& options);

// Checks --auth: "xoauth2" or "password" (in any letter case); the error is
// the usage message.
Result<void> checkAuthOption(const CliOptions& options);

// Writes the OAuth options given into [SMTP]: Auth (empty for "password"),
// TokenCommand, TokenUrl, DeviceUrl, ClientId, Scope. The file keeps its
// private mode.
Result<void> writeOAuthSettings(const std::filesystem::path& workingFolder,
                                const CliOptions& options);

// Whether setup signs in now: the settings ask for XOAUTH2 through the token
// endpoint (no token command) and the options named the endpoint or client.
bool signInWanted(const std::filesystem::path& workingFolder, const CliOptions& options);

// The device flow with the stored endpoints and client: prints where to
// enter which code, waits for the consent, and stores the refresh token
// protected. The error names what failed, never a token.
Result<void> signIn(const std::filesystem::path& workingFolder, std::ostream& out);

// How the stored settings log in, for setup's summary: "password",
// "XOAUTH2, tokens from the program ...", "XOAUTH2, tokens from URL (signed
// in)" or "(not signed in: ...)".
std::string loginDescription(const std::filesystem::path& workingFolder);

}  // namespace tessaro::cli
