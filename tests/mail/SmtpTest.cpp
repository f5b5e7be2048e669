/*
 * Runs the mail code against local test servers, whose ports come from the ServerEnv loaded in
 * each fixture's SetUp. One fixture goes through dispatchMail, with settings written to a
 * temporary folder and a prompt that records the boxes it is asked to show. The other drives an
 * SmtpSession directly, with a policy and often a clock that records waits instead of sleeping.
 * Both then ask the servers what arrived, by server name and recipient address, and session tests
 * also read counts kept for their client name. Fresh addresses and client names keep those counts
 * apart from other tests, so they must be chosen before the send they are to identify.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "MailTestSupport.h"
#include "common/AppInfo.h"
#include "mail/Channel.h"
#include "mail/MailErrc.h"
#include "mail/Message.h"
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
    // The IPv6 rows pin down how colons are read. In "[::1]:2525" the brackets set the host apart
    // from the port; the bare "::1" is a host as a whole and gets port 25. The host is stored
    // without brackets in both, and the url puts them back. A scheme in capitals, a closing slash
    // and outer blanks make no difference.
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
        // An assertion that ends the test, because the lines below reach into the result with ->,
        // which needs a parsed server.
        ASSERT_TRUE(server.ok()) << c.text;
        EXPECT_EQ(server->host, c.host) << c.text;
        EXPECT_EQ(server->port, c.port) << c.text;
        EXPECT_EQ(server->implicitTls, c.implicitTls) << c.text;
        EXPECT_EQ(server->url, c.url) << c.text;
    }
    // Each of these must fail rather than be mended: ports outside 1 to 65535 or not a number, a
    // scheme that is not SMTP, a user name in the URL, a blank or line break inside the text, and
    // a bracket that is never closed. Text that is empty or blank is an error here too, not a
    // default server.
    for (const char* bad : {"", "   ", "host:0", "host:70000", "host:x", "http://host",
                            "smtp://user@host", "host\r\nname", "smtp.example.org 25", "[::1"}) {
        EXPECT_FALSE(mail::parseMailServer(bad).ok()) << bad;
    }
}

// Checks two functions against one table so that they can't drift apart. With a password,
// tlsRequiredForLogin must be the exact opposite of passwordMayTravelInClear; with an empty
// password it must be false for every row, whatever the host.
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

    // Sends one message the way the program does, from settings on disk to the SMTP channel. The
    // settings have to be written first, with useServer or writeSettings. A context is built for
    // each call, so two sends in one test share the folder and the recorded boxes but not the
    // context.
    DispatchOutcome send(const std::string& address, const std::string& subject = "Statement",
                         const std::string& body = "Please find your statement attached.",
                         const std::string& fileName = "statement.pdf") {
        // Writes the PDF only when it is missing. Tests that called writePdf themselves keep its
        // bytes and compare them with the attachment or the file afterwards, so the file must not
        // be replaced here.
        if (!std::filesystem::exists(folder.path() / fileName)) {
            folder.writePdf(fileName);
        }
        SendArgs args{address, address, subject, body, fileName};
        MailContext context = contextFor(folder, prompt);
        return dispatchMail("SMTP", args, context);
    }

    // A message to the address, with what adjust adds (copies, Reply-To, HTML).
    DispatchOutcome sendWith(const std::string& address,
                             const std::function<void(mail::Delivery&)>& adjust) {
        if (!std::filesystem::exists(folder.path() / "statement.pdf")) {
            folder.writePdf("statement.pdf");
        }
        SendArgs args{address, address, "Statement", "Please find your statement attached.",
                      "statement.pdf"};
        // The Delivery handed to adjust already holds the address in its To list. A test that
        // pushes onto delivery.to adds a second recipient; one that assigned to it would drop the
        // first.
        return dispatchMail("SMTP", args, contextFor(folder, prompt), "", adjust);
    }

    // Writes the settings the next send will use. The extra lines let a test add to the [SMTP]
    // settings, such as "Retries=0" to get a single try or a cafile for the private CA.
    void useServer(const std::string& server, const std::vector<std::string>& extra = {}) {
        folder.writeSettings(folder.smtpSettings(env, server, extra));
    }

    std::string plain() const { return "127.0.0.1:" + std::to_string(env.plainPort); }

    // Checks the parts that each failure box shares: the fixed opening, the address exactly as the
    // caller gave it, the title, and no password. Lines in the box are separated by a carriage
    // return alone. The assertion on the count ends this helper but not the test that called it,
    // so callers still run their own checks on lastBox afterwards.
    void expectOneMailErrorBox(const std::string& address) {
        ASSERT_EQ(prompt.boxes.size(), 1u);
        EXPECT_NE(prompt.boxes[0].text.rfind("Tessaro Mail Error:", 0), std::string::npos);
        const std::string prefix =
            "Tessaro Mail Error:\rTessaro will be unable to send an email for this email: " +
            address + "\r";
        EXPECT_EQ(prompt.boxes[0].text.substr(0, prefix.size()), prefix);
        EXPECT_EQ(prompt.boxes[0].title, appTitle());
        EXPECT_FALSE(prompt.boxes[0].text.find(env.password) != std::string::npos)
            << "the box must not show the password";
    }

    // Gives an empty string when no box was shown, so that it can be used in checks and failure
    // messages without first testing whether boxes is empty.
    std::string lastBox() const { return prompt.boxes.empty() ? "" : prompt.boxes.back().text; }

    ServerEnv env;
    MailFolder folder;
    RecordingPrompt prompt;
};

// Follows one message through to the server with blanks in every text. Those around the address
// are dropped before it reaches the envelope and the To header, while the subject and body must
// keep theirs to the last blank.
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
    // Exactly one copy, which also guards the received[0] below. The address is new for this test,
    // so nothing left by another send can be counted here.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].rcptTo, std::vector<std::string>{address});
    // The envelope carries the bare address, while the From header checked further down also has
    // the display name. A sender passed on with its name would not be valid in MAIL FROM.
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

// The text includes an en dash and a euro sign, which ISO-8859-1 lacks, so an encoding that only
// copes with umlauts would fail. The comparison is made after parseMail has decoded the message,
// not on the raw header.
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

// Subjects a reader would decode into something else if they went into the
// header as they stand.
TEST_F(SmtpChannelTest, ASubjectThatLooksEncodedArrivesAsTyped) {
    useServer(plain());
    // Text of the form =?charset?encoding?text?= is an encoded word to a mail reader. The subjects
    // are one such word alone, one in the middle of plain text, and one followed by the start of
    // another. Each must itself be encoded, or the reader would show the decoded text instead of
    // what was typed.
    for (const std::string subject :
         {"=?UTF-8?B?SGVsbG8=?=", "Invoice =?utf-8?q?caf=C3=A9?= 12", "=?ISO-8859-1?Q?a?= =?"}) {
        SCOPED_TRACE(subject);
        const std::string address = uniqueAddress();
        auto outcome = send(address, subject);
        ASSERT_TRUE(outcome.delivered) << outcome.failure;
        auto received = receivedFor(env, "plain", address);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(parseMail(received[0].content).subject, subject);
    }
}

TEST_F(SmtpChannelTest, StartTlsWithThePrivateCaAndImplicitTlsBothDeliver) {
    // Covers both ways into TLS: an upgrade after a plain start, and TLS from the first byte. Both
    // need the cafile line, since the servers' certificates come from a private CA; the next test
    // leaves it out and is refused.
    for (const std::string& server : {"127.0.0.1:" + std::to_string(env.starttlsPort),
                                      "smtps://localhost:" + std::to_string(env.tlsPort)}) {
        useServer(server, {"cafile=" + env.caFile});
        const std::string address = uniqueAddress();
        auto outcome = send(address);
        EXPECT_TRUE(outcome.delivered) << server << ": " << outcome.failure;
        // The spool has to match the server used in this round, as receivedFor looks messages up
        // by server name. The smtps scheme at the start of the text tells the two apart.
        const char* spool = server.rfind("smtps", 0) == 0 ? "tls" : "starttls";
        EXPECT_EQ(receivedFor(env, spool, address).size(), 1u) << server;
    }
}

// The same STARTTLS server that delivers above, but without the cafile line. The failure must come
// before the message is handed over, which is why the spool is checked as well as the box.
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
    // Written line by line rather than through useServer, so that the password can be a wrong one.
    // Its text is distinctive, which lets the check below search the box for it.
    folder.writeSettings({"[SMTP]", "MailServer=" + plain(), "user=" + env.user,
                          "pass=wrong-password", "from=office@example.test"});
    const std::string address = uniqueAddress();
    auto outcome = send(address);
    EXPECT_FALSE(outcome.delivered);
    expectOneMailErrorBox(address);
    EXPECT_NE(lastBox().find("refused the login"), std::string::npos) << lastBox();
    EXPECT_NE(lastBox().find("535"), std::string::npos) << lastBox();
    EXPECT_EQ(lastBox().find("wrong-password"), std::string::npos);
    // The cause is the last line of the box. With "...\rcause" rfind finds the final carriage
    // return and the text after it must equal outcome.failure, so the caller and the user are
    // given the same words.
    EXPECT_EQ(outcome.failure, lastBox().substr(lastBox().rfind('\r') + 1));
}

TEST_F(SmtpChannelTest, AClosedPortFailsAtOnce) {
    // One try: the session's retries have tests of their own.
    useServer("127.0.0.1:" + std::to_string(env.closedPort), {"Retries=0"});
    const std::string address = uniqueAddress();
    auto start = std::chrono::steady_clock::now();
    auto outcome = send(address);
    // Five seconds is half the ten-second answer limit, so a refusal that was treated as a silent
    // server would fail here. It is also the default wait before a first retry, which is why the
    // settings ask for none.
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
        // One try, so the time is that of one timeout.
        useServer("127.0.0.1:" + std::to_string(c.port), {"Retries=0"});
        // Each round needs an empty list, because expectOneMailErrorBox demands exactly one box
        // and the fixture keeps them for the whole test.
        prompt.boxes.clear();
        const std::string address = uniqueAddress();
        auto start = std::chrono::steady_clock::now();
        auto outcome = send(address);
        auto took = std::chrono::steady_clock::now() - start;
        // The limit is ten seconds. A lower bound of nine catches a send that gives up early, and
        // an upper bound of twenty catches a second full timeout, since two in a row would take 20
        // seconds.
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
    // In both rows the rest of the settings is filled in, so that only the empty value can be the
    // cause. The second one points at a working server on purpose: the message must be stopped by
    // the missing sender, not by a failed connection.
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
        // The failure has to come out of the channel itself. If the dispatch had skipped the
        // channel, delivered would be false as well, and this line tells the two apart.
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
    // Set by hand because the server is on loopback, for which tlsRequiredForLogin gives false.
    // Going through the channel would therefore log in without TLS and never reach the case under
    // test.
    request.requireTls = true;
    request.envelopeFrom = "office@example.test";
    request.recipients = {uniqueAddress()};
    request.message = "Subject: x\n\nbody\n";
    auto sent = mail::sendSmtp(request);
    ASSERT_FALSE(sent.ok());
    EXPECT_NE(sent.error().message.find("no STARTTLS"), std::string::npos) << sent.error().message;
    EXPECT_TRUE(receivedFor(env, "plain", request.recipients[0]).empty());
}

// Line breaks are handled in two ways. In an address they make the send fail, as the address
// becomes part of an SMTP command. In a subject or file name they are carried as data, so the
// message goes but gains neither a recipient nor a header. The second address has its own domain
// and is looked up after each try to show that it got nothing.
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
    // A comma would turn one field into two recipients, so the whole value is refused with one
    // box. More recipients have to be added as entries of their own in the Delivery, as the tests
    // with copies do.
    EXPECT_FALSE(send(victim + "," + thief).delivered);
    EXPECT_EQ(prompt.boxes.size(), 1u);
    EXPECT_TRUE(receivedFor(env, "plain", thief).empty());

    // Subject and file name with line breaks: sent, encoded, no extra header.
    prompt.boxes.clear();
    folder.writePdf("x\nBcc: evil.pdf");
    auto sent = send(victim, "Statement\r\nBcc: " + thief, "body", "x\nBcc: evil.pdf");
    ASSERT_TRUE(sent.delivered) << sent.failure;
    auto received = receivedFor(env, "plain", victim);
    // The two refused tries above used this address too. A count of one therefore also shows that
    // neither of them left a message behind.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].rcptTo, std::vector<std::string>{victim});
    EXPECT_TRUE(receivedFor(env, "plain", thief).empty());
    ParsedMail mail = parseMail(received[0].content);
    for (const std::string& name : mail.headerNames) {
        EXPECT_NE(name, "Bcc");
    }
    // The subject comes back with its line break, since it was encoded and not cut. The file name
    // is changed instead: "x\nBcc: evil.pdf" arrives as "x_Bcc: evil.pdf", with the line break
    // replaced by an underscore.
    EXPECT_EQ(mail.subject, "Statement\r\nBcc: " + thief);
    EXPECT_EQ(mail.attachmentName, "x_Bcc: evil.pdf");
}

// One refusal must not spoil what follows: the PDF on disk keeps its bytes, and the next send,
// which attaches that same file, goes through.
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

TEST_F(SmtpChannelTest, EveryToCcAndBccAddressIsInTheEnvelopeOnceAndNoBccHeaderArrives) {
    useServer(plain());
    const std::string anna = uniqueAddress();
    const std::string bob = uniqueAddress();
    const std::string carla = uniqueAddress();
    const std::string eve = uniqueAddress("hidden.example.test");
    // The envelope is made of To, then Cc, then Bcc, with blanks trimmed and repeats dropped. Here
    // that is anna, bob, carla, anna, eve, and the second anna falls out, which leaves the four
    // addresses in the order checked below.
    auto outcome = sendWith(anna, [&](mail::Delivery& delivery) {
        delivery.to.push_back(" " + bob + " ");
        delivery.cc = {carla, anna};  // anna twice: one RCPT, one copy
        delivery.bcc = {eve};
        delivery.replyTo = "accounts@example.test";
        delivery.html = "<p>Please find your statement attached.</p>";
    });
    ASSERT_TRUE(outcome.delivered) << outcome.failure;
    // Looked up through the blind copy, since that is the recipient no header names. Finding all
    // four addresses in this one message's rcptTo shows that it went out in a single transaction.
    auto received = receivedFor(env, "plain", eve);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].rcptTo, (std::vector<std::string>{anna, bob, carla, eve}));
    for (const std::string& address : {anna, bob, carla}) {
        EXPECT_EQ(receivedFor(env, "plain", address).size(), 1u) << address;
    }
    // The blind copy has a domain that nobody else uses, so a search for the domain alone finds a
    // trace of it in any header, not just in a Bcc line.
    EXPECT_EQ(received[0].content.find("hidden.example.test"), std::string::npos)
        << "the blind copy shows nowhere in the message";
    ParsedMail mail = parseMail(received[0].content);
    ASSERT_TRUE(mail.parsed);
    EXPECT_EQ(mail.to, anna + ", " + bob);
    // Repeats are removed from the envelope only. The Cc header still lists anna as the caller
    // gave it, although she is also in To.
    EXPECT_EQ(mail.cc, carla + ", " + anna);
    EXPECT_EQ(mail.replyTo, "accounts@example.test");
    EXPECT_EQ(mail.bcc, "");
    // The two forms of the text sit together in the alternative part, plain text first, because
    // readers show the last form they can handle. The PDF stays outside it, as it belongs to
    // either form.
    EXPECT_EQ(mail.structure,
              "multipart/mixed[multipart/alternative[text/plain,text/html],application/pdf]");
    EXPECT_EQ(mail.body, "Please find your statement attached.");
    EXPECT_EQ(mail.html, "<p>Please find your statement attached.</p>");
}

// A message goes to all of its recipients or to none. The refused address is a Cc between two good
// ones, so anna in To and eve in Bcc would both have been accepted. The box is headed with the
// main recipient, while the failure names the refused copy and counts all three: To, Cc and Bcc.
TEST_F(SmtpChannelTest, ACopyTheServerRefusesFailsTheWholeMessageNamingIt) {
    useServer(plain());
    const std::string anna = uniqueAddress();
    const std::string refused = uniqueAddress(env.refusedDomain);
    const std::string eve = uniqueAddress();
    auto outcome = sendWith(anna, [&](mail::Delivery& delivery) {
        delivery.cc = {refused};
        delivery.bcc = {eve};
    });
    EXPECT_FALSE(outcome.delivered);
    EXPECT_EQ(outcome.code, mail::MailErrc::Permanent);
    expectOneMailErrorBox(anna);
    EXPECT_NE(outcome.failure.find("refused the recipient <" + refused + ">"), std::string::npos)
        << outcome.failure;
    EXPECT_NE(outcome.failure.find("none of its 3 recipients"), std::string::npos);
    EXPECT_NE(outcome.failure.find("550 5.1.1"), std::string::npos) << outcome.failure;
    EXPECT_TRUE(receivedFor(env, "plain", anna).empty());
    EXPECT_TRUE(receivedFor(env, "plain", eve).empty());
}

// Checked before the session starts: against a closed port any try would
// fail to connect instead.
TEST_F(SmtpChannelTest, ABadOrInjectedCopyOrReplyToIsRefusedBeforeAnyConnection) {
    useServer("127.0.0.1:" + std::to_string(env.closedPort));
    const std::string thief = uniqueAddress("evil.test");
    struct Case {
        const char* field;
        std::string address;
        std::string cause;
    };
    // Control characters appear in the failure text as visible escapes, so the expected cause
    // holds a backslash and a letter where the address has a real line break. That keeps the
    // failure on one line, which is checked at the end of each round.
    const Case cases[] = {
        {"cc", "a@example.test\r\nBcc: " + thief, "The Cc address \"a@example.test\\r\\nBcc: "},
        {"replyTo", "a@example.test\r\nBcc: " + thief, "The Reply-To address"},
        {"bcc", thief + "\nRCPT TO:<" + thief + ">", "The Bcc address"},
        {"cc", "carla@", "The Cc address \"carla@\" is not of the form local@domain."},
        {"bcc", "Eve <eve@example.test>", "The Bcc address"},
        {"replyTo", "a@example.test," + thief, "holds a list separator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + ": " + c.address);
        prompt.boxes.clear();
        auto outcome = sendWith(uniqueAddress(), [&](mail::Delivery& delivery) {
            const std::string field = c.field;
            (field == "cc" ? delivery.cc : delivery.bcc).push_back(c.address);
            // The push above sends every address that is not meant for Cc to the Bcc list, a
            // Reply-To one included. It has to be taken out again, or the message could be refused
            // for its Bcc and the Reply-To check would never be reached.
            if (field == "replyTo") {
                delivery.bcc.clear();
                delivery.replyTo = c.address;
            }
        });
        EXPECT_FALSE(outcome.delivered);
        // With a closed port as the server, a message that got as far as connecting would carry
        // the Connect code. The Address code is therefore the proof that the check came first.
        EXPECT_EQ(outcome.code, mail::MailErrc::Address) << outcome.failure;
        EXPECT_TRUE(outcome.mailErrorShown);
        EXPECT_NE(outcome.failure.find(c.cause), std::string::npos) << outcome.failure;
        EXPECT_EQ(outcome.failure.find_first_of("\r\n"), std::string::npos);
    }
}

// Written for review with its blind copy, then sent as it stands.
TEST_F(SmtpChannelTest, AReviewedMessageKeepsItsBccInTheFileAndGoesWithoutIt) {
    useServer(plain());
    const std::string anna = uniqueAddress();
    const std::string carla = uniqueAddress();
    const std::string eve = uniqueAddress("hidden.example.test");
    MailFolder box;
    folder.writePdf("statement.pdf");
    MailContext context = contextFor(folder, prompt);
    // With an outbox set, dispatchMail writes the message there as a file and reports it
    // delivered, though nothing goes to the server. The outbox is a separate folder from the one
    // with the settings and the PDF.
    context.outbox = box.path();
    auto written = dispatchMail("SMTP", SendArgs{anna, anna, "Statement", "Body", "statement.pdf"},
                                context, "", [&](mail::Delivery& delivery) {
                                    delivery.cc = {carla};
                                    delivery.bcc = {eve};
                                });
    ASSERT_TRUE(written.delivered) << written.failure;
    const std::string file = readFile(box.path() / "statement.eml");
    const ParsedMail draft = parseMail(file);
    EXPECT_EQ(draft.to, anna);
    EXPECT_EQ(draft.cc, carla);
    EXPECT_EQ(draft.bcc, eve);
    EXPECT_TRUE(receivedFor(env, "plain", eve).empty()) << "nothing is sent by a review";

    auto reviewed = mail::readComposed(file);
    ASSERT_TRUE(reviewed.ok()) << reviewed.error().message;
    EXPECT_EQ(reviewed->recipient, anna);
    // The envelope is rebuilt from the file's To, Cc and Bcc headers, in that order. This is why
    // the file has to keep its Bcc line: it is the only place where the blind copy is written down
    // between the two steps.
    EXPECT_EQ(reviewed->recipients, (std::vector<std::string>{anna, carla, eve}));
    // Has to come before channelFor, which builds the channel from this context; the next step is
    // meant to send rather than write another file.
    context.outbox.reset();
    auto channel = channelFor("SMTP", context);
    const mail::SendResult sent = channel->deliver(reviewed->recipients, file);
    ASSERT_TRUE(sent.ok()) << sent.failure->message;
    // The id given when the file was written is kept on sending, so the file and the delivered
    // message can be matched later.
    EXPECT_EQ(sent.messageId, draft.messageId);

    auto received = receivedFor(env, "plain", eve);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].rcptTo, (std::vector<std::string>{anna, carla, eve}));
    // The message as it was reviewed, but for its Bcc line.
    std::string expected = file;
    const std::string bccLine = "\nBcc: " + eve + "\n";
    ASSERT_NE(expected.find(bccLine), std::string::npos) << file;
    // The search text begins and ends with a line break, and the erase stops one character short
    // to keep the second. In "A\nBcc: e\nB" it removes "\nBcc: e" and leaves "A\nB"; taking all of
    // it would join the neighbouring headers into one line.
    expected.erase(expected.find(bccLine), bccLine.size() - 1);
    // SMTP carries lines ending in CR LF while the file uses LF, so the line ends are made alike
    // before the two are compared as whole texts.
    EXPECT_EQ(lfLineEnds(received[0].content), expected);
}

// Changes the settings between two sends of the same fixture. The second must reach the new
// server, which would fail if the first one's settings had been kept.
TEST_F(SmtpChannelTest, SettingsAreReadAfreshForEveryMessage) {
    useServer("127.0.0.1:" + std::to_string(env.closedPort));
    EXPECT_FALSE(send(uniqueAddress()).delivered);
    useServer(plain());
    const std::string address = uniqueAddress();
    EXPECT_TRUE(send(address).delivered);
    EXPECT_EQ(receivedFor(env, "plain", address).size(), 1u);
}

// A session against the relay-like servers. Each test names its client in
// the EHLO (the URL's path), so the servers count its connections apart from
// those of tests running beside it.
class SmtpSessionTest : public ::testing::Test {
  protected:
    void SetUp() override { loadServerEnv(env); }

    // The client name is read when this is called. A test that picks a new name must do so before
    // it builds the session, or the servers will count under the old one.
    mail::SmtpServer relay(int port) const {
        mail::SmtpServer server =
            mail::parseMailServer("127.0.0.1:" + std::to_string(port)).value();
        server.url += "/" + client;
        return server;
    }
    // An empty argument stands for the server's right password, so only a test of refused logins
    // needs to pass one.
    mail::SmtpAccount account(const std::string& password = "") const {
        return {env.user,
                SecretString(std::string_view(password.empty() ? env.password : password)), "",
                false};
    }
    // A policy whose waits are short enough for a test.
    static mail::SmtpPolicy quick(int retries = 3) {
        mail::SmtpPolicy policy;
        policy.retries = retries;
        policy.retryWait = std::chrono::milliseconds(20);
        return policy;
    }
    // A clock whose sleep records the wait and returns at once. Its time
    // moves only by those waits, so what the session works out from it does
    // not depend on how long the machine took to send.
    mail::SmtpClock recordingClock() {
        mail::SmtpClock clock;
        // Shared by both functions, which the session holds as separate objects: now must see what
        // sleep has added. A wait of 1000 ms moves the time by exactly that and costs the test
        // nothing.
        auto elapsed = std::make_shared<std::chrono::milliseconds>(0);
        const auto start = std::chrono::steady_clock::now();
        clock.now = [start, elapsed] { return start + *elapsed; };
        // Writes into the fixture's waits, so a session with this clock must not outlive the
        // fixture. A test that uses the clock more than once finds all the waits in the one list
        // unless it clears it.
        clock.sleep = [this, elapsed](std::chrono::milliseconds wait) {
            waits.push_back(wait);
            *elapsed += wait;
        };
        return clock;
    }
    mail::SmtpEnvelope envelopeFor(const std::string& recipient) {
        // The counter and the client name together make the Message-ID unique. The counter runs on
        // when a test changes the client, so the latest id can be worked out from messages alone.
        const std::string id = "id-" + std::to_string(++messages) + "." + client + "@example.test";
        return {"office@example.test",
                {recipient},
                "From: office@example.test\nTo: " + recipient +
                    "\nSubject: Statement\nMessage-ID: <" + id + ">\n\nYour statement.\n"};
    }
    // Sends count messages to fresh addresses; returns the addresses.
    std::vector<std::string> sendMany(mail::SmtpSession& session, int count) {
        std::vector<std::string> sent;
        for (int i = 0; i < count; ++i) {
            sent.push_back(uniqueAddress());
            auto delivered = session.send(envelopeFor(sent.back()));
            // Not a fatal assertion, because GoogleTest allows those only in functions that return
            // void. The loop goes on after a failure, and the test below before reading attempts
            // keeps it from reaching into a failed result. totalAttempts thus counts the tries of
            // delivered messages only.
            EXPECT_TRUE(delivered.ok()) << sent.back() << ": " << delivered.error().message;
            if (delivered) {
                totalAttempts += delivered->attempts;
            }
        }
        return sent;
    }
    // A count of exactly one catches a lost message and one that a retry delivered twice. The
    // server name must belong to the port the session was given.
    void expectEachReceivedOnce(const std::string& server, const std::vector<std::string>& sent) {
        for (const std::string& address : sent) {
            EXPECT_EQ(receivedFor(env, server, address).size(), 1u) << address;
        }
    }

    ServerEnv env;
    std::string client = uniqueClient();
    // Filled by recordingClock, or by a test's own sleep. Each entry is one call to sleep, so its
    // size tells how often the session waited.
    std::vector<std::chrono::milliseconds> waits;
    int messages = 0;
    int totalAttempts = 0;
};

TEST_F(SmtpSessionTest, ManyMessagesShareConnectionsAndTheLogin) {
    struct Case {
        int maxPerConnection;
        int count;
        int connections;
    };
    // The connections are the count divided by the limit, rounded up: 12 messages at 5 each take 5
    // + 5 + 2, so three connections. With a limit of 100 one is enough, and with a limit of 1 each
    // of the three messages opens its own.
    for (const Case& c : {Case{100, 12, 1}, Case{5, 12, 3}, Case{1, 3, 3}}) {
        SCOPED_TRACE("at most " + std::to_string(c.maxPerConnection) + " per connection");
        // A new name for each round keeps the server's totals apart; with the old one the second
        // round would also count the first round's connection and messages.
        client = uniqueClient();
        mail::SmtpPolicy policy = quick();
        policy.maxPerConnection = c.maxPerConnection;
        mail::SmtpSession session(relay(env.delayPort), account(), policy);
        auto sent = sendMany(session, c.count);
        expectEachReceivedOnce("delay", sent);
        EXPECT_EQ(session.connectionsOpened(), c.connections);
        ServerStats stats = statsFor(env, "delay", client);
        EXPECT_EQ(stats.connections, c.connections);
        EXPECT_EQ(stats.messages, c.count);
        EXPECT_EQ(stats.refusals, 0);
        EXPECT_EQ(session.lastSend().attempts, 1);
        EXPECT_EQ(session.lastSend().reply.substr(0, 3), "250") << session.lastSend().reply;
        EXPECT_EQ(session.lastSend().messageId,
                  "id-" + std::to_string(messages) + "." + client + "@example.test");
        if (c.maxPerConnection == 100) {
            // MAIL, RCPT, DATA, the end of the data: four replies a message,
            // plus the greeting, EHLO and the two of AUTH for the connection.
            EXPECT_LE(stats.replies, 4 * c.count + 4) << stats.replies;
        }
    }
}

// A server that offers PIPELINING gets each envelope (MAIL, every RCPT,
// DATA) in one write: two round trips a message. A refused recipient still
// fails the whole message before its data, also when the server took DATA
// for the others; an unknown sender is refused and RSET keeps the session.
TEST_F(SmtpSessionTest, APipeliningServerGetsEachEnvelopeInOneWrite) {
    // No retries, so each refusal further down shows up as the result of its first try, and the
    // counts are those of single attempts.
    mail::SmtpSession session(relay(env.pipeliningPort), account(), quick(0));
    auto sent = sendMany(session, 5);
    expectEachReceivedOnce("pipelining", sent);
    ServerStats stats = statsFor(env, "pipelining", client);
    EXPECT_EQ(stats.messages, 5);
    EXPECT_EQ(stats.pipelined, 5);
    EXPECT_EQ(stats.connections, 1);
    // Greeting, EHLO and the two of AUTH, then MAIL, RCPT, DATA and the end
    // of the data a message: the count of replies does not change, only the
    // round trips do.
    EXPECT_EQ(stats.replies, 4 + 4 * 5);

    const std::string good = uniqueAddress();
    const std::string refused = uniqueAddress(env.refusedDomain);
    mail::SmtpEnvelope both = envelopeFor(good);
    both.recipients.push_back(refused);
    Result<mail::SmtpDelivery> failed = session.send(both);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find("550 5.1.1"), std::string::npos)
        << failed.error().message;
    EXPECT_NE(failed.error().message.find(refused), std::string::npos) << failed.error().message;
    EXPECT_TRUE(session.lastSend().recipientRefused);
    EXPECT_EQ(receivedFor(env, "pipelining", good).size(), 0u) << "nothing of it went";

    // One refused recipient alone: the server refuses DATA too, and RSET
    // keeps the connection for the next message.
    EXPECT_FALSE(session.send(envelopeFor(uniqueAddress(env.refusedDomain))).ok());
    EXPECT_TRUE(session.lastSend().recipientRefused);
    const std::string after = uniqueAddress();
    auto delivered = session.send(envelopeFor(after));
    ASSERT_TRUE(delivered.ok()) << delivered.error().message;
    EXPECT_EQ(receivedFor(env, "pipelining", after).size(), 1u);
    // The first connection served the five; the second opened after the
    // message whose DATA the server had taken, which only closing ends.
    EXPECT_EQ(statsFor(env, "pipelining", client).connections, 2);
    // The first connection carried the five messages and the mixed one, and was then closed. The
    // second carried the message with just the refused recipient and, after RSET, the last good
    // one. A third would mean that RSET had not been enough.
    EXPECT_EQ(session.connectionsOpened(), 2);
}

TEST_F(SmtpSessionTest, EveryTemporarilyRefusedRecipientIsDeliveredExactlyOnce) {
    mail::SmtpSession session(relay(env.flakyPort), account(), quick());
    auto sent = sendMany(session, 9);
    expectEachReceivedOnce("flaky", sent);
    // Every third message data is refused: 13 tries deliver 9 messages, all
    // on the one connection and login (RSET after each refusal).
    ServerStats stats = statsFor(env, "flaky", client);
    // Counting tries, the 3rd, 6th, 9th and 12th are refused, and the try after each of them
    // succeeds. So 13 tries minus 4 refusals make 9 messages, and no message needs more than one
    // of its three retries.
    EXPECT_EQ(stats.messages, 9);
    EXPECT_EQ(stats.refusals, 4);
    EXPECT_EQ(totalAttempts, 13);
    EXPECT_EQ(stats.connections, 1);
    EXPECT_EQ(stats.logins, 1);
    EXPECT_EQ(session.connectionsOpened(), 1);
}

// The wait doubles after each refusal. Three retries make four attempts and three waits, as there
// is nothing to wait for after the last one. The final error still carries the server's own reply.
TEST_F(SmtpSessionTest, ATemporaryRefusalIsRetriedWithGrowingWaitsThenFails) {
    mail::SmtpPolicy policy = quick(3);
    policy.retryWait = std::chrono::milliseconds(1000);  // recorded, not waited
    mail::SmtpSession session(relay(env.refusingPort), account(), policy, recordingClock());
    const std::string address = uniqueAddress();
    auto sent = session.send(envelopeFor(address));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().code, mail::MailErrc::Temporary);
    EXPECT_NE(sent.error().message.find("451 4.3.0"), std::string::npos) << sent.error().message;
    EXPECT_EQ(sent.error().message.find(env.password), std::string::npos);
    EXPECT_EQ(session.lastSend().attempts, 4);
    ASSERT_EQ(waits.size(), 3u);
    for (size_t i = 0; i < waits.size(); ++i) {
        // Shifting gives 1000, 2000 and 4000 ms. A wait may be up to a quarter longer, so the
        // ranges are 1000 to 1250, 2000 to 2500 and 4000 to 5000; they do not overlap, so the
        // growth is proved as well.
        const auto base = std::chrono::milliseconds(1000 << i);
        EXPECT_GE(waits[i], base) << i;
        EXPECT_LE(waits[i], base * 5 / 4) << i;
    }
    EXPECT_EQ(statsFor(env, "refusing", client).refusals, 4);
    EXPECT_TRUE(receivedFor(env, "refusing", address).empty());
}

TEST_F(SmtpSessionTest, ARefusedLoginIsTriedOnceInTheSession) {
    mail::SmtpSession session(relay(env.utf8Port), account("wrong-password"), quick());
    auto first = session.send(envelopeFor(uniqueAddress()));
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().code, mail::MailErrc::Login);
    EXPECT_NE(first.error().message.find("535"), std::string::npos) << first.error().message;
    EXPECT_EQ(first.error().message.find("wrong-password"), std::string::npos);
    EXPECT_EQ(session.lastSend().attempts, 1);

    auto second = session.send(envelopeFor(uniqueAddress()));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, mail::MailErrc::Login);
    EXPECT_EQ(second.error().message, first.error().message);
    // Zero attempts: the session remembers the refused login and returns the same error without
    // connecting again. The server's count of one connection confirms it from the other side.
    EXPECT_EQ(session.lastSend().attempts, 0);
    EXPECT_EQ(statsFor(env, "utf8", client).connections, 1);
    EXPECT_EQ(session.connectionsOpened(), 1);
}

TEST_F(SmtpSessionTest, APermanentRefusalIsNotRetriedAndTheNextMessageGoes) {
    mail::SmtpSession session(relay(env.utf8Port), account(), quick());
    auto refused = session.send(envelopeFor(uniqueAddress(env.refusedDomain)));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, mail::MailErrc::Permanent);
    EXPECT_NE(refused.error().message.find("550 5.1.1"), std::string::npos)
        << refused.error().message;
    // Three retries were allowed, yet a 5xx reply ends the message after one attempt. The refusal
    // belongs to that message only, so the same session must still deliver the next one.
    EXPECT_EQ(session.lastSend().attempts, 1);
    EXPECT_EQ(statsFor(env, "utf8", client).refusals, 1);

    auto sent = sendMany(session, 1);
    expectEachReceivedOnce("utf8", sent);
}

TEST_F(SmtpSessionTest, AServerThatDropsTheConnectionGetsEveryMessageOnANewOne) {
    mail::SmtpSession session(relay(env.dropPort), account(), quick());
    auto sent = sendMany(session, 7);
    expectEachReceivedOnce("drop", sent);
    EXPECT_EQ(statsFor(env, "drop", client).messages, 7);
    // Seven messages on four connections: the session opens a new one when the server has dropped
    // the old, but still reuses it in between. One connection per message would make seven.
    EXPECT_EQ(statsFor(env, "drop", client).connections, 4);
}

TEST_F(SmtpSessionTest, ARateLimitSlowsTheSessionDownInsteadOfFailing) {
    mail::SmtpPolicy policy = quick();
    policy.retryWait = std::chrono::milliseconds(50);
    // Slightly longer than the server's own window, so that it has surely passed when the session
    // tries again. The session sleeps for real here, because the server measures its limit in real
    // time and recorded waits would not move it on.
    policy.rateWindow = std::chrono::milliseconds(1100);  // the server's window is 1 s
    mail::SmtpSession session(relay(env.ratePort), account(), policy);
    auto sent = sendMany(session, 10);
    expectEachReceivedOnce("rate", sent);
    ServerStats stats = statsFor(env, "rate", client);
    EXPECT_EQ(stats.messages, 10);
    EXPECT_GT(stats.refusals, 0) << "the server's limit was met";
    // Each refusal costs exactly one more try, and since all ten messages were delivered, their
    // attempts add up to the ten plus the refusals.
    EXPECT_EQ(totalAttempts, 10 + stats.refusals);
}

TEST_F(SmtpSessionTest, ARateSpacesTheSends) {
    mail::SmtpPolicy policy = quick();
    policy.ratePerMinute = 60;  // one send a second; the waits are recorded, not waited
    mail::SmtpSession session(relay(env.utf8Port), account(), policy, recordingClock());
    sendMany(session, 3);
    // The first send goes at once, so three sends make two waits. At 60 a minute the spacing is
    // 60000 / 60 = 1000 ms, the upper bound below.
    ASSERT_EQ(waits.size(), 2u);
    for (auto wait : waits) {
        EXPECT_GT(wait, std::chrono::milliseconds(500));
        EXPECT_LE(wait, std::chrono::milliseconds(1000));
    }
}

// Run-level and after-the-data failures: each has its own code and is tried
// as often as it may be.
TEST_F(SmtpSessionTest, FailuresThatMustNotOrNeedNotBeRetried) {
    struct Case {
        const char* name;
        int port;
        mail::MailErrc code;
        int attempts;
        const char* cause;
    };
    // With two retries a refused connection is tried three times, since nothing was sent and a
    // later try may get through. A certificate that is not trusted will not change between tries.
    // Silence after the data is different again: the server may already have the message, and
    // another try could deliver it twice.
    const Case cases[] = {
        {"no connection", env.closedPort, mail::MailErrc::Connect, 3, "connection was refused"},
        {"untrusted certificate", env.starttlsPort, mail::MailErrc::Tls, 1,
         "certificate is not trusted"},
        {"no answer after the data", env.stallPort, mail::MailErrc::MayHaveBeenDelivered, 1,
         "may have been delivered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mail::SmtpAccount tls = account();
        // Required for the certificate row alone. The other two fail before or without TLS, and
        // demanding it there would change the cause being tested.
        tls.requireTls = c.port == env.starttlsPort;
        mail::SmtpSession session(relay(c.port), tls, quick(2), recordingClock());
        auto sent = session.send(envelopeFor(uniqueAddress()));
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().code, c.code) << sent.error().message;
        EXPECT_EQ(session.lastSend().attempts, c.attempts);
        EXPECT_NE(sent.error().message.find(c.cause), std::string::npos) << sent.error().message;
    }
}

// The hold check runs once the server has taken the envelope and before any
// data: while it runs nothing has arrived, and when it fails nothing does;
// also where the envelope went in one write and DATA was already answered.
TEST_F(SmtpSessionTest, TheHoldCheckComesAfterTheEnvelopeAndAFailureSendsNoData) {
    for (const auto& [name, port] :
         {std::pair<std::string, int>{"delay", env.delayPort},
          std::pair<std::string, int>{"pipelining", env.pipeliningPort}}) {
        SCOPED_TRACE(name);
        waits.clear();
        mail::SmtpSession session(relay(port), account(), quick(), recordingClock());
        std::string address;
        // Steers the check from outside: while it is empty the check passes, and once it is set
        // the check returns that error. The session keeps one callback for all three messages, so
        // the test changes this value and not the callback.
        std::optional<Error> refuse;
        std::vector<int> repliesAtCheck;
        std::vector<size_t> receivedAtCheck;
        // The name is copied into the lambda under a new name because C++17 does not let a lambda
        // capture a structured binding. The rest is captured by reference, so address must be set
        // before each send for the check to look up the right message.
        session.holdDataUntil([&, server = name]() -> Result<void> {
            repliesAtCheck.push_back(statsFor(env, server, client).replies);
            receivedAtCheck.push_back(receivedFor(env, server, address).size());
            if (refuse) {
                return *refuse;
            }
            return {};
        });

        address = uniqueAddress();
        ASSERT_TRUE(session.send(envelopeFor(address)).ok());
        EXPECT_EQ(receivedFor(env, name, address).size(), 1u);
        // The greeting, EHLO, the login, MAIL and RCPT were answered.
        ASSERT_EQ(repliesAtCheck.size(), 1u);
        // One reply each for the greeting, EHLO, MAIL and RCPT and two for the login make six. It
        // is a lower bound because the pipelining server may have answered DATA by then too.
        EXPECT_GE(repliesAtCheck[0], 6);
        EXPECT_EQ(receivedAtCheck[0], 0u);

        address = uniqueAddress();
        refuse =
            fail(Errc::Unwritable, "Could not flush the file /w/a.pdf to the disk: I/O error.");
        auto held = session.send(envelopeFor(address));
        ASSERT_FALSE(held.ok());
        // The error given by the check reaches the caller under the mail code Write, with its text
        // kept so that the file is still named. It is not retried, as the attempts and the empty
        // waits below show.
        EXPECT_EQ(held.error().code, mail::MailErrc::Write);
        EXPECT_NE(held.error().message.find("/w/a.pdf"), std::string::npos) << held.error().message;
        EXPECT_EQ(session.lastSend().attempts, 1);
        EXPECT_TRUE(waits.empty()) << "no retry";
        EXPECT_TRUE(receivedFor(env, name, address).empty());

        refuse.reset();
        address = uniqueAddress();
        ASSERT_TRUE(session.send(envelopeFor(address)).ok());
        EXPECT_EQ(receivedFor(env, name, address).size(), 1u);
        // The check ran for all three messages, but only two were delivered, so the one it held
        // back got as far as the envelope and no further.
        EXPECT_EQ(repliesAtCheck.size(), 3u);
        EXPECT_EQ(statsFor(env, name, client).messages, 2);
        // RSET keeps the connection; after a DATA the server answered, only
        // closing it withdraws the message.
        EXPECT_EQ(session.connectionsOpened(), name == "delay" ? 1 : 2);
    }
}

TEST_F(SmtpSessionTest, ANonAsciiAddressNeedsAServerThatOffersSmtpUtf8) {
    struct Case {
        const char* name;
        std::string local;
        std::string domain;
    };
    // The domain literal is split in two because a hex escape takes in every hex digit that
    // follows. Unsplit, the c of "cher" would be read as part of \xBC and the value would no
    // longer fit in a char.
    const Case cases[] = {
        {"local part", "j\xC3\xB6rg-", "example.test"},
        {"domain", "r-",
         "b\xC3\xBC"
         "cher.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The non-ASCII prefix is put in front of an address that is already unique, so the result
        // is unique too and can be looked up on either server.
        const std::string address = c.local + uniqueAddress(c.domain);
        mail::SmtpSession offers(relay(env.utf8Port), account(), quick());
        auto sent = offers.send(envelopeFor(address));
        ASSERT_TRUE(sent.ok()) << sent.error().message;
        if (c.domain == "example.test") {
            auto received = receivedFor(env, "utf8", address);
            ASSERT_EQ(received.size(), 1u);
            EXPECT_TRUE(received[0].smtpUtf8);
        }

        mail::SmtpSession lacks(relay(env.plainPort), account(), quick());
        auto refused = lacks.send(envelopeFor(address));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, mail::MailErrc::Address);
        EXPECT_NE(refused.error().message.find("SMTPUTF8"), std::string::npos)
            << refused.error().message;
        // One attempt and not zero, because the session must connect and read the EHLO reply to
        // learn what the server offers. What is missing there will not appear on a retry, so it
        // stops after that one.
        EXPECT_EQ(lacks.lastSend().attempts, 1);
        EXPECT_TRUE(receivedFor(env, "plain", address).empty());
    }
}

// Postfix's message-rate reply is a wait of RateWindow, not a failure: the
// same message goes again, and the waits count against no retry (there are
// none here, so any other refusal would fail at once).
TEST_F(SmtpSessionTest, TooMuchMailIsAWaitThatCountsAgainstNoRetry) {
    mail::SmtpPolicy policy = quick(0);
    policy.rateWindow = std::chrono::milliseconds(2100);  // the server's window is 2 s
    mail::SmtpClock clock;
    // Records the wait and also sleeps through it. The server's window runs in real time, so a
    // clock that returned at once would meet the same refusal again and again.
    clock.sleep = [this](std::chrono::milliseconds wait) {
        waits.push_back(wait);
        std::this_thread::sleep_for(wait);
    };
    mail::SmtpSession session(relay(env.tooMuchPort), account(), policy, clock);
    std::vector<std::string> told;
    session.watch({[&told](std::chrono::milliseconds wait, const std::string& why) {
                       // A call with a wait of zero says that the wait is over and brings no
                       // reason. Without this filter told would hold more entries than there were
                       // refusals.
                       if (wait.count() > 0) {
                           told.push_back(why);
                       }
                   },
                   {}});
    auto sent = sendMany(session, 5);
    expectEachReceivedOnce("toomuch", sent);
    ServerStats stats = statsFor(env, "toomuch", client);
    EXPECT_EQ(stats.messages, 5);
    ASSERT_GT(stats.refusals, 0) << "the server's limit was met";
    EXPECT_EQ(totalAttempts, 5 + stats.refusals);
    ASSERT_EQ(told.size(), static_cast<size_t>(stats.refusals));
    EXPECT_EQ(told[0],
              "the server asked us to slow down (450 4.7.1 Error: too much mail from 127.0.0.1)");
    // One wait per refusal, each exactly RateWindow long. Unlike the waits between retries, these
    // neither double nor get an extra share on top.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(told.size(), policy.rateWindow));
}

// A server that refuses the session itself fails at once with its own reply,
// as a failure of the channel, never as a reply "not understood".
TEST_F(SmtpSessionTest, ARefusedGreetingOrEhloNameFailsTheSession) {
    struct Case {
        const char* name;
        int port;
        std::string helo;
        const char* reply;
        const char* cause;
    };
    // The servers refuse at different points: one in place of its greeting, the other when it sees
    // an EHLO name without a dot, which the plain client name is. The second cause names the
    // setting that would have to change.
    const Case cases[] = {
        {"554 at the greeting", env.greet554Port, client, "554 5.7.1", "at its greeting"},
        {"an EHLO name without a dot", env.heloCheckPort, client, "504 5.5.2", "[SMTP] Helo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mail::SmtpSession session(relay(c.port), account(), quick(3), recordingClock());
        auto sent = session.send(envelopeFor(uniqueAddress()));
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().code, mail::MailErrc::SessionRefused) << sent.error().message;
        // A run-level code means the failure would meet every further message too, and not just
        // this one. Contrast the stop test below, whose code is not run-level.
        EXPECT_TRUE(mail::isRunLevel(sent.error().code));
        // Three retries are allowed and none is used: a server that turns the session away is not
        // asked again.
        EXPECT_EQ(session.lastSend().attempts, 1);
        EXPECT_NE(sent.error().message.find(c.reply), std::string::npos) << sent.error().message;
        EXPECT_NE(sent.error().message.find(c.cause), std::string::npos) << sent.error().message;
        EXPECT_EQ(sent.error().message.find("not understood"), std::string::npos);
    }
    // A fully qualified name passes the same check.
    client = uniqueClient() + ".example.test";
    mail::SmtpSession named(relay(env.heloCheckPort), account(), quick());
    expectEachReceivedOnce("helocheck", sendMany(named, 1));
}

TEST_F(SmtpSessionTest, StopEndsARetryWaitAtOnce) {
    mail::SmtpPolicy policy = quick(3);
    policy.retryWait = std::chrono::milliseconds(60000);
    mail::SmtpSession session(relay(env.refusingPort), account(), policy, recordingClock());
    std::vector<std::string> told;
    // Stop is pressed during the first slice of the first wait.
    session.watch({[&told](std::chrono::milliseconds wait, const std::string& why) {
                       told.push_back(std::to_string(wait.count()) + ": " + why);
                   },
                   [this] { return !waits.empty(); }});
    auto sent = session.send(envelopeFor(uniqueAddress()));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().code, mail::MailErrc::Stopped) << sent.error().message;
    EXPECT_FALSE(mail::isRunLevel(sent.error().code));
    EXPECT_EQ(session.lastSend().attempts, 1);
    EXPECT_EQ(waits.size(), 1u) << "one slice of the wait, then the stop";
    // One call when the wait begins and one when it ends. The first names the coming try, the
    // second of four, as three retries follow the first try. The second has a wait of zero and no
    // reason, which tells a display to clear its message.
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[0].find("the server refused the message for now (451 4.3.0"), std::string::npos)
        << told[0];
    EXPECT_NE(told[0].find("(try 2 of 4)"), std::string::npos) << told[0];
    EXPECT_EQ(told[1], "0: ") << "the wait is over";
}

TEST(SmtpHeloTest, TheEhloNameIsAHostNameInTheUrl) {
    auto server = mail::parseMailServer("mail.example.test:587").value();
    auto named = mail::withHelo(server, "office.example.test");
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(named->url, "smtp://mail.example.test:587/office.example.test");
    EXPECT_TRUE(mail::withHelo(server, "[192.0.2.1]").ok());
    // The name becomes the path of the URL, where a slash or question mark would change what the
    // URL means. It is also sent in the EHLO line, where a blank would split it and a line break
    // would start a second command. An address in brackets is a valid name and passes above.
    for (const char* bad : {"", "two words", "a/b", "x?y", "name\r\nMAIL FROM:<a@b>"}) {
        auto refused = mail::withHelo(server, bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_NE(refused.error().message.find("[SMTP] Helo"), std::string::npos);
    }
    // Without a fully qualified host name the sender's domain stands in.
    const std::string chosen = mail::defaultHelo("office@example.test");
    // Checks for the dot alone, because the name depends on the host name of the machine that runs
    // the test.
    EXPECT_NE(chosen.find('.'), std::string::npos) << chosen;
}

TEST(SmtpPolicyTest, SettingsBecomeAPolicyWithinBounds) {
    struct Case {
        std::vector<std::string> lines;
        int maxPerConnection;
        int retries;
        std::chrono::milliseconds retryWait;
        double rate;
    };
    // The rows show the order of treatment. Blanks and a part after a semicolon are dropped. What
    // then is no number of the right kind gives the default, so "2.5" is no count of retries,
    // though 0.5 is a valid rate. A number out of range is moved to the nearest bound: 999999
    // becomes 10000, and a RetryWait of 86400 becomes 600 seconds.
    const std::vector<Case> cases = {
        {{}, 100, 3, std::chrono::seconds(5), 0},
        {{"MaxPerConnection=20", "Retries=  5 ", "RetryWait=2", "Rate=30   ; per minute"},
         20,
         5,
         std::chrono::seconds(2),
         30},
        {{"MaxPerConnection=abc", "Retries=2.5", "RetryWait=", "Rate=fast"},
         100,
         3,
         std::chrono::seconds(5),
         0},
        {{"MaxPerConnection=0", "Retries=-1", "RetryWait=0", "Rate=-4"},
         1,
         0,
         std::chrono::seconds(1),
         0},
        {{"MaxPerConnection=999999", "Retries=99", "RetryWait=86400", "Rate=0.5"},
         10000,
         10,
         std::chrono::seconds(600),
         0.5},
    };
    for (const Case& c : cases) {
        // A folder for each row, so that no row reads settings left by the one before. That
        // matters most for the first, which adds no lines and must see nothing but defaults.
        MailFolder folder;
        std::vector<std::string> lines = {"[SMTP]", "MailServer=127.0.0.1"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        folder.writeSettings(lines);
        auto settings = settings::readSmtpSettings(folder.path());
        ASSERT_TRUE(settings.ok());
        mail::SmtpPolicy policy = mail::smtpPolicyFrom(*settings);
        const std::string trace = c.lines.empty() ? "defaults" : c.lines[0];
        EXPECT_EQ(policy.maxPerConnection, c.maxPerConnection) << trace;
        EXPECT_EQ(policy.retries, c.retries) << trace;
        EXPECT_EQ(policy.retryWait, c.retryWait) << trace;
        EXPECT_EQ(policy.ratePerMinute, c.rate) << trace;
        // The same in every row, since none of these settings touches the rate window; tests that
        // need a shorter one set it on the policy directly.
        EXPECT_EQ(policy.rateWindow, std::chrono::seconds(60)) << trace;
    }
}

}  // namespace
