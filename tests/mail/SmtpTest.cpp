#include <gtest/gtest.h>

#include <chrono>

#include "MailTestSupport.h"
#include "common/AppInfo.h"
#include "mail/Channel.h"
#include "mail/Smtp.h"

using namespace tessaro;
using namespace tessaro::testing;

namespace {

TEST(MailServerTest, ParsesHostPortAndUrls) {
    struct Case {
        const char* text;
        const char* host;
        int port;
        bool implicitTls;
        const char* url;
    };
    const Case cases[] = {
        {"smtp.example.org", "smtp.example.org", 25, false, "smtp://smtp.example.org:25"},
        {"smtp.example.org:587", "smtp.example.org", 587, false, "smtp://smtp.example.org:587"},
        {"smtp.example.org:465", "smtp.example.org", 465, true, "smtps://smtp.example.org:465"},
        {"smtps://mail.example.org", "mail.example.org", 465, true, "smtps://mail.example.org:465"},
        {"smtps://mail.example.org:2465", "mail.example.org", 2465, true,
         "smtps://mail.example.org:2465"},
        {"SMTP://10.0.0.1:2525/", "10.0.0.1", 2525, false, "smtp://10.0.0.1:2525"},
        {"[::1]:2525", "::1", 2525, false, "smtp://[::1]:2525"},
        {"::1", "::1", 25, false, "smtp://[::1]:25"},
        {"  127.0.0.1  ", "127.0.0.1", 25, false, "smtp://127.0.0.1:25"},
    };
    for (const Case& c : cases) {
        auto server = mail::parseMailServer(c.text);
        ASSERT_TRUE(server.ok()) << c.text;
        EXPECT_EQ(server->host, c.host) << c.text;
        EXPECT_EQ(server->port, c.port) << c.text;
        EXPECT_EQ(server->implicitTls, c.implicitTls) << c.text;
        EXPECT_EQ(server->url, c.url) << c.text;
    }
    for (const char* bad : {"", "   ", "host:0", "host:70000", "host:x", "http://host",
                            "smtp://user@host", "host\r\nname", "smtp.example.org 25", "[::1"}) {
        EXPECT_FALSE(mail::parseMailServer(bad).ok()) << bad;
    }
}

TEST(MailServerTest, PasswordTravelsInClearOnlyToThisComputerOrWhenAllowed) {
    struct Case {
        const char* host;
        const char* security;
        bool inClear;
    };
    const Case cases[] = {
        {"smtp.example.org", "", false},
        {"10.0.0.1", "", false},
        {"192.168.1.10", "", false},
        {"2001:db8::1", "", false},
        {"127.0.0.1.example.org", "", false},
        {"localhost.example.org", "", false},
        {"localhost", "", true},
        {"LOCALHOST", "", true},
        {"127.0.0.1", "", true},
        {"127.1.2.3", "", true},
        {"::1", "", true},
        {"::ffff:127.0.0.1", "", true},
        {"smtp.example.org", "none", true},
        {"10.0.0.1", "None", true},
        {"smtp.example.org", "tls", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mail::passwordMayTravelInClear(c.host, c.security), c.inClear)
            << c.host << " security=" << c.security;
        EXPECT_EQ(mail::tlsRequiredForLogin(c.host, "pw", c.security), !c.inClear) << c.host;
        EXPECT_FALSE(mail::tlsRequiredForLogin(c.host, "", c.security))
            << "no password, nothing to protect: " << c.host;
    }
}

// Sends through the SMTP channel of the dispatch to a local server.
class SmtpChannelTest : public ::testing::Test {
  protected:
    void SetUp() override { loadServerEnv(env); }

    DispatchOutcome send(const std::string& address, const std::string& subject = "Statement",
                         const std::string& body = "Please find your statement attached.",
                         const std::string& fileName = "statement.pdf") {
        if (!std::filesystem::exists(folder.path() / fileName)) {
            folder.writePdf(fileName);
        }
        SendArgs args{address, address, subject, body, fileName};
        MailContext context = contextFor(folder, prompt);
        return dispatchMail("SMTP", args, context);
    }

    void useServer(const std::string& server, const std::vector<std::string>& extra = {}) {
        folder.writeSettings(folder.smtpSettings(env, server, extra));
    }

    std::string plain() const { return "127.0.0.1:" + std::to_string(env.plainPort); }

    void expectOneMailErrorBox(const std::string& address) {
        ASSERT_EQ(prompt.boxes.size(), 1u);
        EXPECT_NE(prompt.boxes[0].text.rfind("Tessaro Mail Error:", 0), std::string::npos);
        const std::string prefix =
            "Tessaro Mail Error:\rPlease check if your Mail Client is running\r\rTessaro will be "
            "unable to send an email for this email: " +
            address + "\r";
        EXPECT_EQ(prompt.boxes[0].text.substr(0, prefix.size()), prefix);
        EXPECT_EQ(prompt.boxes[0].title, appTitle());
        EXPECT_FALSE(prompt.boxes[0].text.find(env.password) != std::string::npos)
            << "the box must not show the password";
    }

    std::string lastBox() const { return prompt.boxes.empty() ? "" : prompt.boxes.back().text; }

    ServerEnv env;
    MailFolder folder;
    RecordingPrompt prompt;
};

TEST_F(SmtpChannelTest, DeliversOneMessageWithSubjectBodyAndPdf) {
    useServer(plain());
    const std::string address = uniqueAddress();
    const std::string pdf = folder.writePdf("statement.pdf");
    auto outcome =
        send("  " + address + " ", "  Statement 12/2025 ", "  Dear customer,\n  see attached.  ");
    EXPECT_TRUE(outcome.channelCalled);
    EXPECT_TRUE(outcome.delivered) << outcome.failure;
    EXPECT_TRUE(prompt.boxes.empty()) << lastBox();

    auto received = receivedFor(env, "plain", address);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].rcptTo, std::vector<std::string>{address});
    EXPECT_EQ(received[0].mailFrom, "office@example.test");
    EXPECT_TRUE(received[0].authenticated);
    ParsedMail mail = parseMail(received[0].content);
    ASSERT_TRUE(mail.parsed);
    EXPECT_EQ(mail.to, address);
    EXPECT_EQ(mail.from, "Office <office@example.test>");
    EXPECT_EQ(mail.subject, "  Statement 12/2025 ") << "the SMTP channel keeps the blanks";
    EXPECT_EQ(mail.body, "  Dear customer,\n  see attached.  ");
    EXPECT_EQ(mail.attachmentName, "statement.pdf");
    EXPECT_EQ(mail.attachment, pdf);
}

TEST_F(SmtpChannelTest, NonAsciiSubjectAndBodyArriveIntact) {
    useServer(plain());
    const std::string address = uniqueAddress();
    auto outcome =
        send(address, "Kontoauszug für Müller – 12/2025", "Grüße, Ørsted & Cie.\n€ 12,50");
    ASSERT_TRUE(outcome.delivered) << outcome.failure;
    auto received = receivedFor(env, "plain", address);
    ASSERT_EQ(received.size(), 1u);
    ParsedMail mail = parseMail(received[0].content);
    EXPECT_EQ(mail.subject, "Kontoauszug für Müller – 12/2025");
    EXPECT_EQ(mail.body, "Grüße, Ørsted & Cie.\n€ 12,50");
}

TEST_F(SmtpChannelTest, StartTlsWithThePrivateCaAndImplicitTlsBothDeliver) {
    for (const std::string& server : {"127.0.0.1:" + std::to_string(env.starttlsPort),
                                      "smtps://localhost:" + std::to_string(env.tlsPort)}) {
        useServer(server, {"cafile=" + env.caFile});
        const std::string address = uniqueAddress();
        auto outcome = send(address);
        EXPECT_TRUE(outcome.delivered) << server << ": " << outcome.failure;
        const char* spool = server.rfind("smtps", 0) == 0 ? "tls" : "starttls";
        EXPECT_EQ(receivedFor(env, spool, address).size(), 1u) << server;
    }
}

TEST_F(SmtpChannelTest, AnUntrustedCertificateIsRefused) {
    useServer("127.0.0.1:" + std::to_string(env.starttlsPort));
    const std::string address = uniqueAddress();
    auto outcome = send(address);
    EXPECT_FALSE(outcome.delivered);
    expectOneMailErrorBox(address);
    EXPECT_NE(lastBox().find("certificate is not trusted"), std::string::npos) << lastBox();
    EXPECT_TRUE(receivedFor(env, "starttls", address).empty());
}

TEST_F(SmtpChannelTest, ARefusedLoginShowsTheServersReply) {
    folder.writeSettings({"[SMTP]", "MailServer=" + plain(), "user=" + env.user,
                          "pass=wrong-password", "from=office@example.test"});
    const std::string address = uniqueAddress();
    auto outcome = send(address);
    EXPECT_FALSE(outcome.delivered);
    expectOneMailErrorBox(address);
    EXPECT_NE(lastBox().find("refused the login"), std::string::npos) << lastBox();
    EXPECT_NE(lastBox().find("535"), std::string::npos) << lastBox();
    EXPECT_EQ(lastBox().find("wrong-password"), std::string::npos);
    EXPECT_EQ(outcome.failure, lastBox().substr(lastBox().rfind('\r') + 1));
}

TEST_F(SmtpChannelTest, AClosedPortFailsAtOnce) {
    useServer("127.0.0.1:" + std::to_string(env.closedPort));
    const std::string address = uniqueAddress();
    auto start = std::chrono::steady_clock::now();
    auto outcome = send(address);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(outcome.delivered);
    expectOneMailErrorBox(address);
    EXPECT_NE(lastBox().find("connection was refused"), std::string::npos) << lastBox();
}

// A server that never greets, and one that stops answering after the data:
// each send fails after the ten-second limit, not sooner and not much later.
TEST_F(SmtpChannelTest, AServerThatStopsAnsweringFailsAfterTenSeconds) {
    struct Case {
        const char* name;
        int port;
        const char* cause;
    };
    const Case cases[] = {
        {"never answers", env.silentPort, "did not answer within 10 seconds"},
        {"stops after the data", env.stallPort, "did not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useServer("127.0.0.1:" + std::to_string(c.port));
        prompt.boxes.clear();
        const std::string address = uniqueAddress();
        auto start = std::chrono::steady_clock::now();
        auto outcome = send(address);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::seconds(9));
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_FALSE(outcome.delivered);
        expectOneMailErrorBox(address);
        EXPECT_NE(lastBox().find(c.cause), std::string::npos) << lastBox();
    }
}

TEST_F(SmtpChannelTest, AnEmptyMailServerOrSenderIsOneClearFailure) {
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"no server",
         {"[SMTP]", "MailServer=", "user=u", "pass=secret-value", "from=a@b.test"},
         "No SMTP server is set"},
        // The server would take a message without a From header.
        {"no sender",
         {"[SMTP]", "MailServer=" + plain(), "user=" + env.user, "pass=" + env.password, "from="},
         "No sender address is set: [SMTP] from in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompt.boxes.clear();
        folder.writeSettings(c.settings);
        const std::string address = uniqueAddress();
        auto outcome = send(address);
        EXPECT_TRUE(outcome.channelCalled);
        EXPECT_FALSE(outcome.delivered);
        expectOneMailErrorBox(address);
        EXPECT_NE(lastBox().find(c.cause), std::string::npos) << lastBox();
        EXPECT_EQ(lastBox().find("secret-value"), std::string::npos);
        EXPECT_TRUE(receivedFor(env, "plain", address).empty());
    }
}

TEST_F(SmtpChannelTest, WhenTlsIsRequiredAServerWithoutStartTlsGetsNoPassword) {
    // What the channel asks for a host that is not loopback (see
    // tlsRequiredForLogin), tried on the local plain server only.
    mail::SmtpRequest request;
    request.server = mail::parseMailServer(plain()).value();
    request.user = env.user;
    request.password = env.password;
    request.requireTls = true;
    request.envelopeFrom = "office@example.test";
    request.recipient = uniqueAddress();
    request.message = "Subject: x\n\nbody\n";
    auto sent = mail::sendSmtp(request);
    ASSERT_FALSE(sent.ok());
    EXPECT_NE(sent.error().message.find("no STARTTLS"), std::string::npos) << sent.error().message;
    EXPECT_TRUE(receivedFor(env, "plain", request.recipient).empty());
}

TEST_F(SmtpChannelTest, InjectionThroughAddressSubjectOrFileNameReachesNoEnvelopeOrHeader) {
    useServer(plain());
    const std::string victim = uniqueAddress();
    const std::string thief = uniqueAddress("evil.test");

    // An address with a line break: refused before anything is sent.
    const std::string injected = victim + "\r\nRCPT TO:<" + thief + ">";
    auto refused = send(injected);
    EXPECT_FALSE(refused.delivered);
    expectOneMailErrorBox(injected);
    EXPECT_NE(lastBox().find("control character"), std::string::npos);
    EXPECT_TRUE(receivedFor(env, "plain", victim).empty());
    EXPECT_TRUE(receivedFor(env, "plain", thief).empty());

    // A list of addresses is not one recipient either.
    prompt.boxes.clear();
    EXPECT_FALSE(send(victim + "," + thief).delivered);
    EXPECT_EQ(prompt.boxes.size(), 1u);
    EXPECT_TRUE(receivedFor(env, "plain", thief).empty());

    // Subject and file name with line breaks: sent, encoded, no extra header.
    prompt.boxes.clear();
    folder.writePdf("x\nBcc: evil.pdf");
    auto sent = send(victim, "Statement\r\nBcc: " + thief, "body", "x\nBcc: evil.pdf");
    ASSERT_TRUE(sent.delivered) << sent.failure;
    auto received = receivedFor(env, "plain", victim);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].rcptTo, std::vector<std::string>{victim});
    EXPECT_TRUE(receivedFor(env, "plain", thief).empty());
    ParsedMail mail = parseMail(received[0].content);
    for (const std::string& name : mail.headerNames) {
        EXPECT_NE(name, "Bcc");
    }
    EXPECT_EQ(mail.subject, "Statement\r\nBcc: " + thief);
    EXPECT_EQ(mail.attachmentName, "x_Bcc: evil.pdf");
}

TEST_F(SmtpChannelTest, AFailedRecipientLeavesTheNextOneSendable) {
    useServer(plain());
    const std::string refusedAddress = uniqueAddress(env.refusedDomain);
    const std::string next = uniqueAddress();
    const std::string pdf = folder.writePdf("statement.pdf");
    auto first = send(refusedAddress);
    EXPECT_FALSE(first.delivered);
    expectOneMailErrorBox(refusedAddress);
    EXPECT_NE(lastBox().find("550"), std::string::npos) << lastBox();
    EXPECT_EQ(readFile(folder.path() / "statement.pdf"), pdf) << "the PDF stays saved";

    auto second = send(next);
    EXPECT_TRUE(second.delivered) << second.failure;
    EXPECT_EQ(receivedFor(env, "plain", next).size(), 1u);
}

TEST_F(SmtpChannelTest, SettingsAreReadAfreshForEveryMessage) {
    useServer("127.0.0.1:" + std::to_string(env.closedPort));
    EXPECT_FALSE(send(uniqueAddress()).delivered);
    useServer(plain());
    const std::string address = uniqueAddress();
    EXPECT_TRUE(send(address).delivered);
    EXPECT_EQ(receivedFor(env, "plain", address).size(), 1u);
}

}  // namespace
