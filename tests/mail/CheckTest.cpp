/*
 * Runs the mail channel check against local test servers and small sendmail scripts and examines
 * the report it returns. Each test writes a settings file, reads it back as a MailConfig and
 * passes that to checkMailChannel. A check that works has an empty step and a summary of what was
 * reached; one that fails has a code, the step it stopped at and a message that doubles as the
 * summary. The ports, the user and the CA file come from the server environment loaded before each
 * test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "MailTestSupport.h"
#include "common/FileIo.h"
#include "mail/Check.h"
#include "mail/MailErrc.h"

using namespace tessaro;
using namespace tessaro::testing;

namespace {

// Every reply ends with a line break, so a search for "\n235 " finds a reply that begins with that
// code and not the same digits inside a text. It cannot match the first reply, which is why the
// greeting is tested by position.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

class CheckTest : public ::testing::Test {
  protected:
    void SetUp() override { loadServerEnv(env); }

    // Writes the settings anew on each call, so one test can go through many configurations in the
    // same folder.
    mail::ChannelCheck checkWith(const std::vector<std::string>& lines) {
        folder.writeSettings(lines);
        return mail::checkMailChannel(mail::MailConfig::read(folder.path()));
    }
    std::string at(int port) const { return "127.0.0.1:" + std::to_string(port); }

    // Nothing of the check shows the password.
    void expectNoPassword(const mail::ChannelCheck& check, const std::string& password) {
        EXPECT_EQ(check.summary.find(password), std::string::npos) << check.summary;
        EXPECT_EQ(joined(check.replies).find(password), std::string::npos);
        // A working check has no failure to look into.
        if (check.failure) {
            EXPECT_EQ(check.failure->message.find(password), std::string::npos);
        }
    }

    ServerEnv env;
    MailFolder folder;
};

TEST_F(CheckTest, AWorkingServerIsConnectedLoggedIntoAndLeft) {
    struct Case {
        const char* name;
        std::string server;
        std::vector<std::string> extra;
        const char* how;
    };
    // The two TLS cases pass the private CA's file. The same STARTTLS server without it is a
    // failure case in the next test, where its certificate is not trusted.
    const Case cases[] = {
        {"plain", at(env.plainPort), {}, "without TLS"},
        {"STARTTLS with the private CA",
         "localhost:" + std::to_string(env.starttlsPort),
         {"cafile=" + env.caFile},
         "with STARTTLS"},
        {"implicit TLS",
         "smtps://localhost:" + std::to_string(env.tlsPort),
         {"cafile=" + env.caFile},
         "over TLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto check = checkWith(folder.smtpSettings(env, c.server, c.extra));
        ASSERT_TRUE(check.ok()) << check.summary;
        EXPECT_TRUE(check.step.empty());
        EXPECT_NE(check.summary.find(c.how), std::string::npos) << check.summary;
        EXPECT_NE(check.summary.find("logged in as \"" + env.user + "\""), std::string::npos)
            << check.summary;
        const std::string replies = joined(check.replies);
        // rfind with position 0 matches only at the very start of the text.
        EXPECT_EQ(replies.rfind("220 ", 0), 0u) << replies;  // the greeting comes first
        EXPECT_NE(replies.find("\n235 "), std::string::npos) << replies;  // the login's reply
        EXPECT_NE(replies.find("\n221 "), std::string::npos) << replies;  // the reply to QUIT
        expectNoPassword(check, env.password);
    }
}

// Each failure names the server, the step and the server's own reply, with
// the code a front end tells apart; none shows the password.
TEST_F(CheckTest, AFailureNamesTheServerTheStepAndTheReply) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        mail::MailErrc code;
        const char* step;
        std::string words;
    };
    // A password of its own, so the report can be searched for the one that was really sent in
    // that case.
    const std::string wrong = "wrong-Pw-9";
    const std::string plain = at(env.plainPort);
    // The cases go through the stages of a session: settings, connection, greeting, HELO, TLS and
    // login. A connection code does not mean that the port was closed: a 554 greeting and a
    // refused EHLO name carry it too, and only the step tells them apart. The first case writes
    // its lines out because it needs the wrong password.
    const Case cases[] = {
        {"a wrong password",
         {"[MailClient]", "Mail=SMTP", "[SMTP]", "MailServer=" + plain, "user=" + env.user,
          "pass=" + wrong, "from=office@example.test"},
         mail::MailErrc::Login,
         "login",
         "535"},
        {"a closed port", folder.smtpSettings(env, at(env.closedPort)), mail::MailErrc::Connect,
         "connection", "connection was refused"},
        {"an untrusted certificate",
         folder.smtpSettings(env, "localhost:" + std::to_string(env.starttlsPort)),
         mail::MailErrc::Tls, "STARTTLS", "certificate is not trusted"},
        {"a CA file that is not there",
         folder.smtpSettings(env, plain, {"cafile=" + (folder.path() / "none.pem").string()}),
         mail::MailErrc::Tls, "TLS", "none.pem"},
        {"a 554 greeting", folder.smtpSettings(env, at(env.greet554Port)), mail::MailErrc::Connect,
         "greeting", "554 5.7.1 No SMTP service here"},
        {"an EHLO name the server refuses",
         folder.smtpSettings(env, at(env.heloCheckPort), {"Helo=officepc"}),
         mail::MailErrc::Connect, "HELO", "504 5.5.2 <officepc>"},
        {"no server",
         {"[MailClient]", "Mail=SMTP", "[SMTP]", "MailServer=", "from=office@example.test"},
         mail::MailErrc::NoServer,
         "settings",
         "MailServer"},
        {"no mail client",
         {"[MailClient]", "Mail="},
         mail::MailErrc::UnknownClient,
         "settings",
         "tso.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto check = checkWith(c.lines);
        ASSERT_FALSE(check.ok()) << check.summary;
        EXPECT_EQ(check.failure->code, c.code) << check.failure->message;
        EXPECT_EQ(check.step, c.step) << check.failure->message;
        EXPECT_NE(check.failure->message.find(c.words), std::string::npos)
            << check.failure->message;
        EXPECT_EQ(check.summary, check.failure->message);
        // With wrong settings there is no server to name yet, so the prefix is expected only for
        // the later steps. The std::string makes this a comparison of text and not of two
        // pointers.
        if (c.step != std::string("settings")) {
            EXPECT_EQ(check.failure->message.rfind("Checking the SMTP server ", 0), 0u)
                << check.failure->message;
        }
        expectNoPassword(check, env.password);
        // Searched for in each case, though only the first one uses it.
        expectNoPassword(check, wrong);
    }
}

TEST_F(CheckTest, TheCheckGivesTheEhloNameTheChannelGives) {
    // The server counts connections by the EHLO name. A name used by no other test makes the count
    // of 1 belong to this check alone, and shows that the configured name was the one given.
    const std::string name = uniqueClient() + ".example.test";
    auto check = checkWith(folder.smtpSettings(env, at(env.heloCheckPort), {"Helo=" + name}));
    ASSERT_TRUE(check.ok()) << check.summary;
    EXPECT_EQ(statsFor(env, "helocheck", name).connections, 1);
}

TEST_F(CheckTest, TheSendmailProgramIsAskedToVerifyTheSender) {
    // The script writes its arguments to a file beside itself and prints the third one, which is
    // the address, after -bv and --. The arguments prove that the display name "Office" was
    // stripped, and the -- keeps an address from being read as an option.
    const auto recorder = folder.script(
        "sendmail-verify", "echo \"$*\" >\"$0.args\"; echo \"$3... deliverable: mailer local\"\n");
    auto check = checkWith({"[MailClient]", "Mail=OL", "Sendmail=" + recorder.string(), "[SMTP]",
                            "from=Office <office@example.test>"});
    ASSERT_TRUE(check.ok()) << check.summary;
    EXPECT_EQ(readFile(recorder.string() + ".args"), "-bv -- office@example.test\n");
    ASSERT_EQ(check.replies.size(), 1u);
    EXPECT_EQ(check.replies[0], "office@example.test... deliverable: mailer local");
    EXPECT_NE(check.summary.find(check.replies[0]), std::string::npos) << check.summary;

    // msmtp runs but knows no -bv: it works, and the summary says what it printed.
    auto msmtp =
        checkWith({"[MailClient]", "Mail=OE", "Sendmail=" + folder.msmtpWrapper(env).string()});
    ASSERT_TRUE(msmtp.ok()) << msmtp.summary;
    EXPECT_NE(msmtp.summary.find("cannot verify addresses"), std::string::npos) << msmtp.summary;
    EXPECT_NE(msmtp.summary.find("bv"), std::string::npos) << msmtp.summary;
}

TEST_F(CheckTest, ASendmailProgramThatIsMissingOrRefusesIsNamed) {
    // The refusal goes to standard error, and the test expects its words in the failure message:
    // what a program prints there must be collected as well.
    const auto refuser = folder.script("sendmail-refuse",
                                       "echo 'office@example.test... User unknown' >&2; exit 67\n");
    const std::string missing = (folder.path() / "no-such-sendmail").string();
    struct Case {
        const char* name;
        std::string program;
        mail::MailErrc code;
        const char* step;
        const char* words;
    };
    // The third script would leave a .ran file beside itself if it were started. It is created
    // while this table is built, so its mode can only be changed afterwards, before the loop runs
    // the checks.
    const Case cases[] = {
        {"missing", missing, mail::MailErrc::Program, "program", "does not exist"},
        {"refuses the sender", refuser.string(), mail::MailErrc::Permanent, "-bv", "User unknown"},
        {"others can change it", folder.script("sendmail-shared", "touch \"$0.ran\"\n").string(),
         mail::MailErrc::Program, "program", "Fix it with: chmod o-w "},
    };
    ::chmod((folder.path() / "sendmail-shared").c_str(), 0777);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto check = checkWith({"[MailClient]", "Mail=OL", "Sendmail=" + c.program, "[SMTP]",
                                "from=office@example.test"});
        ASSERT_FALSE(check.ok());
        EXPECT_EQ(check.failure->code, c.code) << check.failure->message;
        EXPECT_EQ(check.step, c.step);
        // The message names the full path of the program, so the user knows which setting or file
        // to correct.
        EXPECT_NE(check.failure->message.find(c.program), std::string::npos)
            << check.failure->message;
        EXPECT_NE(check.failure->message.find(c.words), std::string::npos)
            << check.failure->message;
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "sendmail-shared.ran"))
        << "a program others can change is never started";
}

}  // namespace
