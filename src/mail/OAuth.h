#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "common/Secret.h"
#include "settings/Settings.h"

namespace tessaro::mail {

// OAuth 2.0 for SMTP ([SMTP] Auth=xoauth2): the SMTP session logs in with
// SASL XOAUTH2, an access token in place of the password. The token comes
// from a program the user names ([SMTP] TokenCommand, as msmtp's
// passwordeval) or from the provider's token endpoint for the refresh token
// that setup stored ([SMTP] TokenUrl, ClientId, RefreshToken). No token,
// refresh token or client secret is ever put in a message, a log or an
// error text.

// True when [SMTP] Auth asks for XOAUTH2 ("xoauth2" in any letter case).
bool usesOAuth(const settings::SmtpSettings& smtp);

// The client as the provider knows it, and its endpoints.
struct OAuthClient {
    std::string tokenUrl;   // the token endpoint
    std::string deviceUrl;  // the device authorization endpoint (setup only)
    std::string clientId;
    SecretString clientSecret;  // empty when the provider wants none
    std::string scope;          // what setup asks consent for
    std::string caFile;         // a private CA in PEM; empty: the system's store
};

// What a token endpoint or a token command gave.
struct TokenGrant {
    SecretString accessToken;
    // A new refresh token, when the endpoint sent one (it replaces the stored
    // one: some providers give each refresh token once).
    SecretString refreshToken;
    // How long the access token is good for; none when not said.
    std::optional<std::chrono::seconds> expiresIn;
};

// How long the endpoints and the token command may take.
inline constexpr std::chrono::seconds kTokenTimeout{30};

// Posts a form to an endpoint and reads its JSON answer's fields
// (access_token, refresh_token, expires_in, error, ...). An endpoint must be
// https://, or http:// to this computer itself. The error names the URL and
// the endpoint's error and description, never a token.
Result<TokenGrant> refreshAccessToken(const OAuthClient& client, const SecretString& refreshToken);

// Runs the token command without a shell (its words split as a shell would
// split them, quotes and backslashes included; a program without a slash is
// looked up in PATH) and takes the first line of its standard output as the
// access token. Its standard error is shown in the error when it fails; its
// output never is.
Result<TokenGrant> runTokenCommand(const std::string& commandLine,
                                   std::chrono::milliseconds limit = kTokenTimeout);

// The device authorization grant (RFC 8628), which setup runs once to get
// the refresh token: the code the user enters at the address shown.
struct DeviceAuthorization {
    SecretString deviceCode;
    std::string userCode;
    std::string verificationUri;
    std::string verificationUriComplete;  // with the code in it, when given
    std::chrono::seconds interval{5};
    std::chrono::seconds expiresIn{900};
};
Result<DeviceAuthorization> startDeviceAuthorization(const OAuthClient& client);
// Asks the token endpoint every interval (waiting with `sleep`, longer after
// "slow_down") until the user has given consent, refused it, or the code
// expired.
Result<TokenGrant> pollDeviceToken(const OAuthClient& client,
                                   const DeviceAuthorization& authorization,
                                   const std::function<void(std::chrono::seconds)>& sleep);

// Stores the refresh token protected in [SMTP] RefreshToken of the working
// folder's settings file (mode 0600). The error names the file and the
// cause, never the token.
Result<void> storeRefreshToken(const std::filesystem::path& workingFolder,
                               const SecretString& refreshToken);

// The access tokens of one run: fetched when first asked for, kept until
// they expire (a minute early), and renewed on request when the server has
// refused one. A refresh token the endpoint replaces is stored at once.
// Sessions that send side by side share one; its calls are serialized.
class AccessTokens {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // From the [SMTP] values: the token command when set, else the token
    // endpoint with the refresh token. An error (Settings) when neither is
    // set, names the settings file and says what to do.
    static Result<std::shared_ptr<AccessTokens>> from(const settings::SmtpSettings& smtp,
                                                      const std::filesystem::path& workingFolder,
                                                      Clock clock = {});

    // The current token, fetched or renewed first when there is none or it
    // has expired.
    Result<SecretString> current();
    // A new token, whatever the current one's time.
    Result<SecretString> renew();
    // The tokens fetched so far.
    int fetched() const { return m_fetched.load(); }

  private:
    AccessTokens() = default;
    Result<SecretString> fetch();

    std::mutex m_mutex;
    std::string m_command;
    OAuthClient m_client;
    SecretString m_refreshToken;
    std::filesystem::path m_workingFolder;
    Clock m_clock;
    SecretString m_token;
    std::optional<std::chrono::steady_clock::time_point> m_expires;
    std::atomic<int> m_fetched{0};
};

}  // namespace tessaro::mail
