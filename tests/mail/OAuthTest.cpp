/*
 * Checks how access tokens for an XOAUTH2 login are obtained, kept, renewed and used. A token
 * comes either from a command, played here by small shell scripts, or from an OAuth endpoint whose
 * address the fixture reads from the server environment. Settings and the protected refresh token
 * go through a tso.ini in a temporary folder, from which AccessTokens is built and then handed to
 * an SmtpSession. The endpoint keeps counts for each client, so the tests can compare what the
 * program reports with what the server saw.
 */
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <chrono>

#include "MailTestSupport.h"
#include "mail/Check.h"
#include "mail/MailErrc.h"
#include "mail/OAuth.h"
#include "mail/Smtp.h"
#include "settings/Settings.h"
#include "support/TempDir.h"

using namespace tessaro;
using namespace tessaro::testing;

namespace {

// An executable shell script in the folder; returns its path.
std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::filesystem::path path = dir / name;
    // The "#!" line lets the system start the file as a program of its own, which the tests need
    // because runTokenCommand starts no shell. The file must also be executable, hence the chmod.
    writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0700);
    return path;
}

TEST(TokenCommandTest, TakesTheFirstLineOfOutputAndNamesEveryFailure) {
    TempDir dir;
    // The doubled backslashes reach the script as \n, which its printf turns into line breaks. The
    // token is the first line only, without its break, and what goes to the error output is not
    // part of it.
    const auto good = script(dir, "good", "printf 'static-ok\\nsecond line\\n'\necho noise >&2\n");
    // Prints a token only if its first argument is exactly "a b", which proves that a quoted blank
    // does not split a word. The second argument is echoed to show whether $HOME was expanded on
    // the way.
    const auto spaced = script(dir, "with space", "[ \"$1\" = 'a b' ] && echo tok-$2\n");
    auto token = mail::runTokenCommand(good.string());
    ASSERT_TRUE(token.ok()) << token.error().message;
    EXPECT_EQ(token->accessToken.str(), "static-ok");
    // No shell: the words are split as a shell would, quotes and all, and
    // nothing else of a shell's happens.
    token = mail::runTokenCommand("'" + spaced.string() + "' \"a b\" $HOME");
    ASSERT_TRUE(token.ok()) << token.error().message;
    EXPECT_EQ(token->accessToken.str(), "tok-$HOME");

    struct Case {
        const char* name;
        std::string command;
        const char* cause;
    };
    // The first script writes to both outputs before it fails. Its error output is quoted in the
    // message as the cause, but its standard output could be a token and must stay out.
    const Case cases[] = {
        {"exit status", script(dir, "refuses", "echo leaked-token\necho no account >&2\nexit 3\n"),
         "ended with exit status 3. It said: no account"},
        {"nothing printed", script(dir, "silent", "exit 0\n"), "printed no token"},
        {"missing program", (dir / "missing").string(), "cannot be started"},
        {"unclosed quote", "'" + good.string(), "cannot be split into words"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = mail::runTokenCommand(c.command);
        ASSERT_FALSE(failed.ok());
        EXPECT_NE(failed.error().message.find(c.cause), std::string::npos)
            << failed.error().message;
        // The message names the setting, so the user knows which entry to correct.
        EXPECT_NE(failed.error().message.find("[SMTP] TokenCommand"), std::string::npos);
        EXPECT_EQ(failed.error().message.find("leaked-token"), std::string::npos)
            << "the output is never shown";
    }
    // The second argument limits the wait: 200 milliseconds against a script that sleeps for 30
    // seconds, so the time limit ends the call and not the script.
    auto late = mail::runTokenCommand(script(dir, "slow", "sleep 30\n").string(),
                                      std::chrono::milliseconds(200));
    ASSERT_FALSE(late.ok());
    EXPECT_NE(late.error().message.find("gave no token"), std::string::npos)
        << late.error().message;
}

class OAuthEndpointTest : public ::testing::Test {
  protected:
    // The refresh token is protected with a key of the test's own, never the
    // user's.
    void SetUp() override {
        // Comes first because client() builds its URLs from env. The key path has to be set before
        // a test stores a refresh token, since storing and reading must use the same key.
        loadServerEnv(env);
        ::setenv("TESSARO_KEY_FILE", (folder / "key").c_str(), 1);
    }
    // The variable belongs to the whole process; left set, it would lead later tests to the key
    // path of this folder.
    void TearDown() override { ::unsetenv("TESSARO_KEY_FILE"); }
    mail::OAuthClient client(const std::string& words) const {
        mail::OAuthClient made;
        made.tokenUrl = env.oauthUrl + "/token";
        made.deviceUrl = env.oauthUrl + "/device";
        // The words choose how the endpoint behaves, such as "deny" or "rotate". The unique ending
        // gives each test its own counts and tokens, even on a server that has been used before.
        made.clientId = words + "-" + uniqueClient();
        made.scope = "https://mail.example.test/smtp";
        return made;
    }
    // A working folder whose tso.ini asks for XOAUTH2 with the client.
    settings::SmtpSettings setUpFolder(const mail::OAuthClient& c, const std::string& refresh) {
        // The order matters: the ini is written first, the refresh token is stored next, and the
        // settings are read last so that they hold both.
        writeFile(folder / "tso.ini", "[MailClient]\nMail=SMTP\n[SMTP]\nAuth=xoauth2\nTokenUrl=" +
                                          c.tokenUrl + "\nClientId=" + c.clientId + "\n");
        EXPECT_TRUE(mail::storeRefreshToken(folder.path(), SecretString(refresh)).ok());
        auto smtp = settings::readSmtpSettings(folder.path());
        EXPECT_TRUE(smtp.ok()) << smtp.error().message;
        // A failed read has already been recorded by the EXPECT above; the method still has to
        // return a value, so the caller goes on with default settings.
        return smtp ? std::move(smtp.value()) : settings::SmtpSettings{};
    }

    ServerEnv env;
    TempDir folder;
};

TEST_F(OAuthEndpointTest, TheDeviceFlowWaitsForConsentAndGivesTheRefreshToken) {
    const mail::OAuthClient c = client("device");
    auto started = mail::startDeviceAuthorization(c);
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(started->userCode, "TSRO-2468");
    EXPECT_EQ(started->verificationUri, env.oauthUrl + "/verify");
    std::vector<std::chrono::seconds> waits;
    // The callback takes the place of sleeping: it notes the wait and returns at once, so the test
    // checks the timing without spending it.
    auto grant = mail::pollDeviceToken(c, *started,
                                       [&](std::chrono::seconds wait) { waits.push_back(wait); });
    ASSERT_TRUE(grant.ok()) << grant.error().message;
    EXPECT_EQ(grant->refreshToken.str(), "rt-" + c.clientId + "-1");
    EXPECT_EQ(grant->accessToken.str(), "at-" + c.clientId + "-1");
    // Pending, then "slow_down" (five seconds more), then consent.
    const std::vector<std::chrono::seconds> expected{
        std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(6)};
    // The interval starts at 1 second and is waited before the first question too. It stays at 1
    // after "pending" and becomes 1 + 5 = 6 after "slow_down".
    EXPECT_EQ(waits, expected);

    // This client's user declines. The flow has to end with an error instead of asking on.
    const mail::OAuthClient refusing = client("deny");
    auto denied = mail::pollDeviceToken(refusing, *mail::startDeviceAuthorization(refusing),
                                        [](std::chrono::seconds) {});
    ASSERT_FALSE(denied.ok());
    EXPECT_NE(denied.error().message.find("refused"), std::string::npos) << denied.error().message;
}

TEST_F(OAuthEndpointTest, ARefreshGivesATokenAndARefusalNamesTheEndpointNotTheToken) {
    const mail::OAuthClient c = client("refresh");
    auto grant = mail::refreshAccessToken(c, SecretString("rt-" + c.clientId + "-1"));
    ASSERT_TRUE(grant.ok()) << grant.error().message;
    EXPECT_EQ(grant->accessToken.str(), "at-" + c.clientId + "-1");
    ASSERT_TRUE(grant->expiresIn.has_value());
    EXPECT_EQ(*grant->expiresIn, std::chrono::seconds(3600));

    auto refused = mail::refreshAccessToken(c, SecretString("rt-wrong-secret"));
    ASSERT_FALSE(refused.ok());
    // The failure names the endpoint and its error code, which the user can act on, while the
    // refresh token that was sent must not appear.
    EXPECT_NE(refused.error().message.find(c.tokenUrl), std::string::npos);
    EXPECT_NE(refused.error().message.find("invalid_grant"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(refused.error().message.find("rt-wrong-secret"), std::string::npos);

    // The copy differs from the working client in its URL alone, so the refusal is due to the
    // plain http address.
    mail::OAuthClient plain = c;
    plain.tokenUrl = "http://login.example.test/token";
    auto insecure = mail::refreshAccessToken(plain, SecretString("rt-x"));
    ASSERT_FALSE(insecure.ok());
    EXPECT_NE(insecure.error().message.find("https://"), std::string::npos)
        << insecure.error().message;
}

TEST_F(OAuthEndpointTest, TokensAreKeptUntilTheyExpireAndAReplacedRefreshTokenIsStored) {
    const mail::OAuthClient c = client("rotate");
    const settings::SmtpSettings smtp = setUpFolder(c, "rt-" + c.clientId + "-1");
    EXPECT_EQ(readFile(folder / "tso.ini").find("rt-"), std::string::npos) << "stored protected";
    auto now = std::chrono::steady_clock::now();
    // The clock is passed as a function that reads now by reference, so adding to now below moves
    // time forward for the token store.
    auto tokens = mail::AccessTokens::from(smtp, folder.path(), [&] { return now; });
    ASSERT_TRUE(tokens.ok()) << tokens.error().message;

    auto first = (*tokens)->current();
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->str(), "at-" + c.clientId + "-1");
    now += std::chrono::minutes(50);
    // After 50 minutes the kept token is returned again; 10 minutes later, a full hour after it
    // was fetched, a new one is fetched. A test with the real clock could not show this.
    EXPECT_EQ((*tokens)->current()->str(), first->str()) << "still good";
    now += std::chrono::minutes(10);
    EXPECT_EQ((*tokens)->current()->str(), "at-" + c.clientId + "-2") << "renewed before it ends";
    EXPECT_EQ((*tokens)->fetched(), 2);
    // Two fetches: refresh token 1 gave access token 1 and refresh token 2, which in turn gave
    // access token 2 and refresh token 3. That is why the file must hold number 3 below.
    EXPECT_EQ(oauthFigures(env, c.clientId)["refreshes"], 2);

    // The endpoint spent each refresh token it replaced; the stored one is
    // the latest, so the next run signs in without the user.
    auto reread = settings::readSmtpSettings(folder.path());
    ASSERT_TRUE(reread.ok()) << reread.error().message;
    EXPECT_EQ(reread->refreshToken.str(), "rt-" + c.clientId + "-3");
    EXPECT_TRUE(mail::AccessTokens::from(*reread, folder.path()).value()->current().ok());
}

// A provider's refresh token may be longer than the 2047 characters a
// setting keeps; it is stored and read back whole, and the file is private.
TEST_F(OAuthEndpointTest, ALongRefreshTokenIsStoredProtectedAndReadWhole) {
    writeFile(folder / "tso.ini", "[SMTP]\nAuth=xoauth2\n");
    // 3 + 3000 + 4 = 3007 characters. The distinct ending shows a cut at the end, and the long run
    // of one letter is easy to find in the file if it were stored in the clear.
    const std::string token = "rt-" + std::string(3000, 'x') + "-end";
    ASSERT_TRUE(mail::storeRefreshToken(folder.path(), SecretString(token)).ok());
    EXPECT_EQ(readFile(folder / "tso.ini").find("xxxx"), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat((folder / "tso.ini").c_str(), &status), 0);
    // The mask leaves the permission bits alone; 0600 lets the owner read and write and gives
    // nobody else access.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    auto smtp = settings::readSmtpSettings(folder.path());
    ASSERT_TRUE(smtp.ok()) << smtp.error().message;
    EXPECT_EQ(smtp->refreshToken.str(), token);
}

TEST_F(OAuthEndpointTest, MissingOrUnknownSettingsAreOneClearFailure) {
    writeFile(folder / "tso.ini", "[SMTP]\nAuth=xoauth2\nClientId=x\n");
    auto smtp = settings::readSmtpSettings(folder.path());
    ASSERT_TRUE(smtp.ok());
    // With neither a command nor a token URL there is no source for a token, and the message
    // points to TokenCommand. Once a URL is given, the refresh token is the next thing missing.
    // The change is made in memory, not in the file.
    auto none = mail::AccessTokens::from(*smtp, folder.path());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, mail::MailErrc::Settings);
    EXPECT_NE(none.error().message.find("[SMTP] TokenCommand"), std::string::npos)
        << none.error().message;

    smtp->tokenUrl = env.oauthUrl + "/token";
    auto noRefresh = mail::AccessTokens::from(*smtp, folder.path());
    ASSERT_FALSE(noRefresh.ok());
    EXPECT_NE(noRefresh.error().message.find("[SMTP] RefreshToken"), std::string::npos)
        << noRefresh.error().message;
}

// The session logs in with a token; one the server refuses later in the run
// is renewed once and the message goes.
TEST_F(OAuthEndpointTest, ASessionRenewsATokenTheServerRefusesMidRun) {
    const mail::OAuthClient c = client("uses2");
    const settings::SmtpSettings smtp = setUpFolder(c, "rt-" + c.clientId + "-1");
    auto tokens = mail::AccessTokens::from(smtp, folder.path());
    ASSERT_TRUE(tokens.ok()) << tokens.error().message;
    auto server = mail::parseMailServer("127.0.0.1:" + std::to_string(env.oauthPort));
    ASSERT_TRUE(server.ok());
    const std::string ehlo = uniqueClient();
    server->url += "/" + ehlo;
    mail::SmtpPolicy policy;
    policy.maxPerConnection = 1;  // a login for every message
    // Without ordinary retries, a message that goes through after a refused login proves that the
    // token was renewed.
    policy.retries = 0;
    // The account holds a user but an empty password; the login takes its secret from the tokens
    // set by logInWith before the first send.
    mail::SmtpSession session(*server, mail::SmtpAccount{env.user, SecretString(), "", false},
                              policy);
    session.logInWith(*tokens);
    std::vector<std::string> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(uniqueAddress());
        auto delivered = session.send(
            {"office@example.test", {sent.back()}, "Subject: Statement\n\nYour statement.\n"});
        ASSERT_TRUE(delivered.ok()) << i << ": " << delivered.error().message;
    }
    for (const std::string& address : sent) {
        // Exactly one copy each: trying again after a refused login must not deliver a message
        // twice.
        EXPECT_EQ(receivedFor(env, "oauth", address).size(), 1u) << address;
    }
    // Each token is good for two logins: the third and the fifth were
    // refused, renewed and tried again.
    std::map<std::string, int> figures = oauthFigures(env, c.clientId);
    // Token 1 serves the first two messages, is refused at the third, and token 2 serves the third
    // and fourth. It is refused at the fifth, which goes with token 3. That makes 3 fetches, 5
    // logins that worked and 2 that were refused.
    EXPECT_EQ(figures["refreshes"], 3);
    EXPECT_EQ(figures["logins"], 5);
    EXPECT_EQ(figures["refused"], 2);
    EXPECT_EQ((*tokens)->fetched(), 3);
}

TEST_F(OAuthEndpointTest, AFreshTokenTheServerRefusesIsALoginFailureTriedOnce) {
    TempDir dir;
    settings::SmtpSettings smtp;
    smtp.auth = "xoauth2";
    const std::string wrong = "wrong-" + uniqueClient();
    // Only a command is set here, so the token comes from the script, and the endpoint's counts
    // are kept under the token itself instead of a client id.
    smtp.tokenCommand = script(dir, "wrong", "echo " + wrong + "\n").string();
    auto tokens = mail::AccessTokens::from(smtp, folder.path());
    ASSERT_TRUE(tokens.ok());
    auto server = mail::parseMailServer("127.0.0.1:" + std::to_string(env.oauthPort));
    ASSERT_TRUE(server.ok());
    mail::SmtpSession session(*server, mail::SmtpAccount{env.user, SecretString(), "", false});
    session.logInWith(*tokens);
    auto refused = session.send({"office@example.test", {uniqueAddress()}, "Subject: x\n\nx\n"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, mail::MailErrc::Login) << refused.error().message;
    // The counterpart of the renewal above: a kept token may have run out, but one fetched for
    // this very try would be no better the second time. So there is one fetch, one refused login
    // and a login failure.
    EXPECT_EQ((*tokens)->fetched(), 1) << "a token fetched for the try is not renewed";
    EXPECT_EQ(oauthFigures(env, wrong)["refused"], 1);
    EXPECT_EQ(refused.error().message.find(wrong), std::string::npos);
}

// tessaro-cli check logs in as a run would: with the token.
TEST_F(OAuthEndpointTest, TheChannelCheckLogsInWithTheToken) {
    TempDir dir;
    // The first token is spelled out as a std::string because both elements of the braced list
    // must have the same type for the loop to compile.
    for (const std::string& token : {std::string("static-ok"), "wrong-" + uniqueClient()}) {
        SCOPED_TRACE(token);
        // Writes the settings and the script anew in each round, and the configuration is read
        // from the folder afterwards, so the rounds differ in the token alone.
        writeFile(folder / "tso.ini",
                  "[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=127.0.0.1:" +
                      std::to_string(env.oauthPort) + "\nuser=" + env.user +
                      "\nfrom=office@example.test\nAuth=xoauth2\nTokenCommand=" +
                      script(dir, "token", "echo " + token + "\n").string() + "\n");
        const mail::ChannelCheck check =
            mail::checkMailChannel(mail::MailConfig::read(folder.path()));
        if (token == "static-ok") {
            ASSERT_TRUE(check.ok()) << check.summary;
        } else {
            ASSERT_FALSE(check.ok());
            // The check must report the refused token as a login failure, not as a server out of
            // reach, and its summary must not show the token.
            EXPECT_EQ(check.failure->code, mail::MailErrc::Login) << check.summary;
            EXPECT_EQ(check.summary.find(token), std::string::npos) << check.summary;
        }
    }
}

}  // namespace
