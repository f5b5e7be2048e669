/*
 * Checks the "OL" and "OE" mail channels, which hand a composed message to a sendmail-style
 * program, and the process runner they stand on. Small shell scripts in a temporary folder play
 * the program; they record their arguments and input beside themselves, so a test can compare what
 * was sent with what was asked for. The fixture writes the settings, builds a context from its
 * limit and runner, and calls dispatchMail; the outcome and the boxes caught by the prompt are
 * then compared. Settings, limit and runner must therefore be set before a dispatch. The msmtp
 * tests go further and read the message back from a test server, searching by an address made for
 * that one test.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "MailTestSupport.h"
#include "common/AppInfo.h"
#include "mail/Channel.h"
#include "mail/MailErrc.h"
#include "mail/MapiSession.h"
#include "mail/Message.h"
#include "mail/Process.h"

using namespace tessaro;
using namespace tessaro::testing;
using namespace std::chrono_literals;

namespace {

// Lines in a box are separated by a bare \r. The address follows exactly as the caller passed it,
// outer spaces included, so tests append the untrimmed value.
const std::string kCannotSendPrefix =
    "Tessaro cannot send email!\rPlease check the email address being processed\r"
    "Email address may be Invalid\rEmail Address being processed is : ";
// The box of a failure that is not the address's: it does not blame the address.
const std::string kCannotSendNotTheAddress =
    "Tessaro cannot send email!\rEmail Address being processed is : ";

TEST(ProcessTest, ReportsExitStatusOutputAndInput) {
    MailFolder folder;
    // $0 is the script's own path, so the input lands in "echoer.in" next to it. The arguments go
    // to stderr, which shows that the runner's output includes that stream.
    auto program = folder.script("echoer", "cat >\"$0.in\"; echo \"args:$*\" >&2; exit 3\n");
    auto result = mail::runProcess({program.string(), "-i", "--", "a b"}, "the input\n", 5s);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, "args:-i -- a b\n");
    EXPECT_EQ(readFile(program.string() + ".in"), "the input\n");
    EXPECT_TRUE(result.readAllInput);
    // Nine characters and the newline make 10 bytes.
    EXPECT_EQ(result.inputRead, 10u);
}

// How much of its input a program took before it ended, whatever its exit
// status: a small input that fits the pipe, a large one, and none.
TEST(ProcessTest, TellsWhetherTheProgramReadItsWholeInput) {
    MailFolder folder;
    struct Case {
        const char* name;
        const char* script;
        size_t inputSize;
        bool readAll;
        size_t read;
    };
    // A small input can sit in the pipe's buffer with nobody reading it, so the bytes written do
    // not tell what the program took: of 1000 written, dd takes 10. The 4 MiB input is larger than
    // a default pipe buffer, so there the writer meets a program that has gone. With no input
    // there is nothing left unread, and readAll is true at 0 bytes.
    const Case cases[] = {
        {"reads ten bytes of a small input", "dd bs=10 count=1 of=/dev/null 2>/dev/null\n", 1000,
         false, 10},
        {"reads nothing of a large input", "exit 0\n", 4 << 20, false, 0},
        {"reads all", "cat >/dev/null\n", 4 << 20, true, 4 << 20},
        {"no input", "exit 0\n", 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto program = folder.script("reader", c.script);
        auto result = mail::runProcess({program.string()}, std::string(c.inputSize, 'x'), 5s);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.readAllInput, c.readAll);
        // Exact counts are compared for the full reads, the empty input and the 10-byte read. The
        // large input that is not read gets only an upper bound; its 0 in the table is not
        // compared.
        if (c.readAll || c.read == 10) {
            EXPECT_EQ(result.inputRead, c.read);
        } else {
            EXPECT_LT(result.inputRead, c.inputSize);
        }
    }
}

TEST(ProcessTest, StopsAProgramThatDoesNotAnswerWithinTheLimit) {
    MailFolder folder;
    // The background sleep inherits the shell's output and can outlive the shell. A runner that
    // ended only the shell and then waited for the output to close would hang for 30 seconds,
    // which the 5-second bound catches.
    auto program = folder.script("hang", "sleep 30 & sleep 30\n");
    auto start = std::chrono::steady_clock::now();
    // Nothing reads this 1 MiB, so the limit has to hold while input is still waiting to be
    // written, not just while waiting for the exit.
    auto result = mail::runProcess({program.string()}, std::string(1 << 20, 'x'), 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
}

TEST(ProcessTest, SurvivesAProgramThatIgnoresItsInputOrCrashes) {
    MailFolder folder;
    auto quitter = folder.script("quit", "exit 0\n");
    // Writing to a pipe whose reader has ended raises SIGPIPE, which by default would end the test
    // process itself. Coming back with exit status 0 shows that the runner copes with it.
    auto result = mail::runProcess({quitter.string()}, std::string(4 << 20, 'x'), 5s);
    EXPECT_EQ(result.exitStatus, 0);

    // The shell sends the signal to itself ($$), so the program started by the runner is the one
    // that dies, and the result must carry a signal instead of an exit status.
    auto crasher = folder.script("crash", "kill -SEGV $$\n");
    result = mail::runProcess({crasher.string()}, "x", 5s);
    EXPECT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, SIGSEGV);

    // A program that cannot be started is reported through started, with the system's reason in
    // output, where callers otherwise find the program's own words.
    result = mail::runProcess({(folder.path() / "missing").string()}, "x", 5s);
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.output.find("No such file"), std::string::npos) << result.output;
}

// The "OL" and "OE" channels over a sendmail program.
class SendmailChannelTest : public ::testing::Test {
  protected:
    // Replaces the whole settings file. Mail=OL stays even for tests of "OE", because the channel
    // under test is the code passed to dispatch.
    void useSendmail(const std::filesystem::path& program) {
        folder.writeSettings({"[MailClient]", "Mail=OL", "Sendmail=" + program.string()});
    }
    // A program that records its arguments and input, then succeeds.
    std::filesystem::path recorder() {
        // printf puts each argument on a line of its own, so a test sees where one ends and the
        // next begins. Both files are overwritten on each run, and cat reads the input to its end,
        // so the run counts as a full read.
        return folder.script("record", "printf '%s\\n' \"$@\" >\"$0.args\"; cat >\"$0.in\"\n");
    }

    // Creates the attachment if it is not there yet, so most tests need not care about it. A test
    // of a missing attachment cannot come through here and calls dispatchMail itself. The adjust
    // callback can change the delivery, for example to add copies, before it is sent.
    DispatchOutcome dispatch(const std::string& code, const SendArgs& args,
                             const std::function<void(mail::Delivery&)>& adjust = {}) {
        if (!std::filesystem::exists(folder.path() / args.FileName)) {
            folder.writePdf(args.FileName);
        }
        return dispatchMail(code, args, context(), "", adjust);
    }

    // Built anew for each dispatch, so a test may change limit or runner at any point before the
    // call. An empty runner leaves the one contextFor chose.
    MailContext context() {
        MailContext context = contextFor(folder, prompt);
        context.environment.sendmailLimit = limit;
        if (runner) {
            context.environment.processRunner = runner;
        }
        return context;
    }

    // The first two values are both the address, so the same arguments serve either channel; "OE"
    // makes no use of the second.
    static SendArgs argsFor(const std::string& address) {
        return {address, address, "Statement", "Body text", "statement.pdf"};
    }

    MailFolder folder;
    RecordingPrompt prompt;
    // One minute, far longer than these scripts need, so only a test that lowers it runs into the
    // limit.
    std::chrono::milliseconds limit{60000};
    mail::ProcessRunner runner;
};

// The leading hyphen makes the address look like an option; it must still arrive as a recipient,
// which the "--" before it ensures. No -f is passed, since the settings name no sender.
TEST_F(SendmailChannelTest, SimpleMapiSendsTrimmedValuesAndTheNoteTextTail) {
    auto program = recorder();
    useSendmail(program);
    // The file's name on disk really has the outer spaces. Were the path trimmed like the
    // attachment's name, the file would not be found.
    const std::string pdf = folder.writePdf(" statement.pdf ");
    SendArgs args{"  -anna@example.com ", "  -anna@example.com ", "  Statement  ",
                  "  Dear customer  ", " statement.pdf "};
    auto outcome = dispatch("OL", args);
    EXPECT_TRUE(outcome.delivered) << outcome.failure;
    EXPECT_TRUE(prompt.boxes.empty());
    EXPECT_EQ(prompt.busyCalls, (std::vector<bool>{true, false}));
    EXPECT_EQ(readFile(program.string() + ".args"), "-i\n--\n-anna@example.com\n");
    ParsedMail mail = parseMail(readFile(program.string() + ".in"));
    ASSERT_TRUE(mail.parsed);
    EXPECT_EQ(mail.to, "-anna@example.com");
    EXPECT_EQ(mail.subject, "Statement");
    // The body is trimmed at both ends and then gets a fixed tail: one space, two line breaks and
    // eight spaces. The single space after "customer" belongs to that tail, not to the two spaces
    // passed in.
    EXPECT_EQ(mail.body, "Dear customer \n\n        ");
    EXPECT_EQ(mail.attachmentName, "statement.pdf") << "the name is trimmed, the path is not";
    EXPECT_EQ(mail.attachment, pdf);
}

TEST_F(SendmailChannelTest, MapiControlsSendTheBodyAsPassed) {
    auto program = recorder();
    useSendmail(program);
    // "ignored" is not a valid address, so delivery succeeds only if the channel takes the first
    // value and leaves the second alone. Address and subject are still trimmed; the body is not.
    SendArgs args{" anna@example.com ", "ignored", "  Statement  ", "  Dear customer  ",
                  "statement.pdf"};
    auto outcome = dispatch("OE", args);
    EXPECT_TRUE(outcome.delivered) << outcome.failure;
    EXPECT_TRUE(prompt.boxes.empty());
    EXPECT_EQ(std::count(prompt.busyCalls.begin(), prompt.busyCalls.end(), true), 0)
        << "this channel never sets the wait cursor";
    ParsedMail mail = parseMail(readFile(program.string() + ".in"));
    EXPECT_EQ(mail.to, "anna@example.com");
    EXPECT_EQ(mail.subject, "Statement");
    EXPECT_EQ(mail.body, "  Dear customer  ");
}

// [SMTP] from is the sender for the sendmail channels too: the envelope's
// (-f) and the From header, and the domain of the Message-ID made.
TEST_F(SendmailChannelTest, TheConfiguredSenderGoesAsEnvelopeAndFromHeader) {
    auto program = recorder();
    for (const char* code : {"OL", "OE"}) {
        SCOPED_TRACE(code);
        folder.writeSettings({"[MailClient]", std::string("Mail=") + code,
                              "Sendmail=" + program.string(), "[SMTP]",
                              "from=Office <office@example.test>"});
        auto outcome = dispatch(code, argsFor("anna@example.com"));
        ASSERT_TRUE(outcome.delivered) << outcome.failure;
        EXPECT_EQ(readFile(program.string() + ".args"),
                  "-i\n-f\noffice@example.test\n--\nanna@example.com\n");
        ParsedMail mail = parseMail(readFile(program.string() + ".in"));
        EXPECT_EQ(mail.from, "Office <office@example.test>");
        EXPECT_NE(mail.messageId.find("@example.test"), std::string::npos) << mail.messageId;
    }
    // Through msmtp to the test server: the envelope sender is the one set,
    // not msmtp's own.
    ServerEnv env;
    loadServerEnv(env);
    folder.writeSettings({"[MailClient]", "Mail=OL",
                          "Sendmail=" + folder.msmtpWrapper(env).string(), "[SMTP]",
                          "from=Billing <billing@example.test>"});
    const std::string address = uniqueAddress();
    auto outcome = dispatch("OL", argsFor(address));
    ASSERT_TRUE(outcome.delivered) << outcome.failure;
    auto received = receivedFor(env, "plain", address);
    // Stops the test here if nothing arrived, because the checks below index the first message.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].mailFrom, "billing@example.test");
    EXPECT_EQ(parseMail(received[0].content).from, "Billing <billing@example.test>");
}

// The number in the box tells which step failed: 3 for the sign-on, 14 for resolving the address,
// 11 for the attachment and 2 for the program's run. Only the two address cases use the wording
// that blames the address.
TEST_F(SendmailChannelTest, SimpleMapiFailureBoxesCarryTheResultCodes) {
    struct Case {
        const char* name;
        std::string sendmail;  // script body, or empty for a missing program
        std::string address;
        std::string fileName;
        std::string errorStart;  // the box's last line starts with this
        std::string detail;      // and holds this further on
        bool addressBlamed = false;
    };
    // An exit status of 0 is not enough for success: the last program exits 0 after taking 10
    // bytes, and the message must still count as not sent. In the "empty address" case three
    // spaces trim down to nothing.
    const std::vector<Case> cases = {
        {"missing program", "", "anna@example.com", "statement.pdf",
         "Error logging into messaging software. (3)\rThe sendmail program ", ""},
        {"unresolvable", "exit 0\n", " not-an-address ", "statement.pdf",
         "MAPIResolveName failed. Result = 14\rThe e-mail address \"not-an-address\"", "", true},
        {"empty address", "exit 0\n", "   ", "statement.pdf",
         "MAPIResolveName failed. Result = 14\rThe e-mail address is empty.", "", true},
        {"missing attachment", "exit 0\n", "anna@example.com", "gone.pdf",
         "Error sending message. (11)\rThe attachment ", ""},
        {"program fails", "cat >/dev/null; echo 'sendmail: fatal: no route to host' >&2; exit 75\n",
         "anna@example.com", "statement.pdf", "Error sending message. (2)\rThe sendmail program ",
         "exit status 75):\rsendmail: fatal: no route to host"},
        {"program stops reading", "dd bs=10 count=1 of=/dev/null 2>/dev/null; exit 0\n",
         "anna@example.com", "statement.pdf", "Error sending message. (2)\rThe sendmail program ",
         "ended without reading the whole message (it took 10 of "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The prompt is shared by all cases, so without clearing it the count of one box would
        // fail from the second case on.
        prompt.boxes.clear();
        prompt.busyCalls.clear();
        std::filesystem::path program = folder.path() / "no-such-sendmail";
        if (!c.sendmail.empty()) {
            program = folder.script("sendmail", c.sendmail);
        }
        useSendmail(program);
        // The normal attachment exists in every case, so "gone.pdf" is the only one that can be
        // missing.
        folder.writePdf("statement.pdf");
        SendArgs args{c.address, c.address, "S", "B", c.fileName};
        // Goes round the fixture's dispatch, which would create "gone.pdf" and so hide the missing
        // attachment.
        MailContext context = contextFor(folder, prompt);
        auto outcome = dispatchMail("OL", args, context);
        EXPECT_TRUE(outcome.channelCalled);
        EXPECT_FALSE(outcome.delivered);
        EXPECT_FALSE(outcome.mailErrorShown);
        ASSERT_EQ(prompt.boxes.size(), 1u) << "no Tessaro Mail Error box after the channel's own";
        const std::string& text = prompt.boxes[0].text;
        // The address stands here with its spaces, as in " not-an-address ", while the description
        // after it quotes the trimmed form.
        const std::string prefix =
            (c.addressBlamed ? kCannotSendPrefix : kCannotSendNotTheAddress) + c.address +
            "\rError Description is : ";
        EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
        EXPECT_EQ(text.substr(prefix.size(), c.errorStart.size()), c.errorStart) << text;
        // An empty detail is found at position 0, so cases without one pass this check.
        EXPECT_NE(text.find(c.detail), std::string::npos) << text;
        EXPECT_EQ(prompt.boxes[0].title, appTitle());
        // The outcome's failure is the whole text after the prefix, so a caller gets the same
        // words as the user.
        EXPECT_EQ(outcome.failure, text.substr(prefix.size()));
        // The wait cursor must be switched off again on failure too, or it would stay after the
        // box.
        ASSERT_FALSE(prompt.busyCalls.empty());
        EXPECT_TRUE(prompt.busyCalls.front());
        EXPECT_FALSE(prompt.busyCalls.back());
    }
}

TEST_F(SendmailChannelTest, SettingsInUtf16AreReadAndUnreadableOnesAreNamed) {
    const std::string program = recorder().string();
    // The two bytes are the UTF-16 little-endian byte order mark. Adding a zero byte after each
    // character is a correct encoding only for ASCII, so the program's path must be plain ASCII
    // too.
    std::string utf16le = "\xFF\xFE";
    for (char c : "[MailClient]\r\nSendmail=" + program + "\r\n") {
        utf16le += std::string{c, '\0'};
    }
    writeFile(folder.path() / "tso.ini", utf16le);
    auto outcome = dispatch("OL", argsFor("anna@example.com"));
    EXPECT_TRUE(outcome.delivered) << outcome.failure;

    // The same text without its mark cannot be read: the box names the
    // settings file, not the default sendmail program it would fall back to.
    writeFile(folder.path() / "tso.ini", utf16le.substr(2));
    outcome = dispatch("OL", argsFor("anna@example.com"));
    EXPECT_FALSE(outcome.delivered);
    // The first dispatch succeeded and showed no box, so the single box here belongs to the
    // second.
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_NE(prompt.boxes[0].text.find("Error logging into messaging software. (3)\rThe settings "
                                        "file " +
                                        (folder.path() / "tso.ini").string() + " cannot be read"),
              std::string::npos)
        << prompt.boxes[0].text;
    EXPECT_EQ(prompt.boxes[0].text.find("/usr/sbin/sendmail"), std::string::npos);
}

TEST_F(SendmailChannelTest, AProgramThatDoesNotAnswerIsStoppedAtTheLimit) {
    // The script would sleep for 30 seconds, so returning in under 10 shows that it was stopped
    // and not waited for. The box names the limit in force, here 300 milliseconds.
    useSendmail(folder.script("sendmail", "sleep 30\n"));
    limit = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto outcome = dispatch("OL", argsFor("anna@example.com"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(outcome.delivered);
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_NE(prompt.boxes[0].text.find("Error sending message. (2)\rThe sendmail program "),
              std::string::npos);
    EXPECT_NE(prompt.boxes[0].text.find("gave no answer within 300 milliseconds"),
              std::string::npos)
        << prompt.boxes[0].text;
}

TEST_F(SendmailChannelTest, AProgramThatCrashesIsAFailureWithItsOutput) {
    // The recorder never runs here, as the runner below takes its place, but a real executable is
    // still needed: the sign-on fails for a program that does not exist.
    useSendmail(recorder());
    std::vector<std::string> seenArgv;
    // Stands in for the process and keeps the argument list, whose first entry is the program's
    // own path.
    runner = [&](const std::vector<std::string>& argv, const std::string&,
                 std::chrono::milliseconds) {
        seenArgv = argv;
        mail::ProcessResult result;
        result.started = true;
        result.signaled = true;
        result.signal = SIGSEGV;
        result.output = "queue file damaged\n";
        return result;
    };
    auto outcome = dispatch("OE", argsFor("anna@example.com"));
    EXPECT_FALSE(outcome.delivered);
    EXPECT_EQ(seenArgv, (std::vector<std::string>{(folder.path() / "record").string(), "-i", "--",
                                                  "anna@example.com"}));
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_NE(prompt.boxes[0].text.find("was ended by signal 11"), std::string::npos)
        << prompt.boxes[0].text;
    // The program's output follows the signal's text after a colon and \r, so the user sees what
    // it said before it ended.
    EXPECT_NE(prompt.boxes[0].text.find(":\rqueue file damaged"), std::string::npos)
        << prompt.boxes[0].text;
}

// A program's refusal of the address concerns that recipient alone; any
// other failure (a rate limit at RCPT, a relay that cannot be reached) may
// meet every later recipient too.
TEST_F(SendmailChannelTest, ARefusedAddressIsToldFromOtherFailuresOfTheProgram) {
    struct Case {
        std::string name;
        int exitStatus;
        std::string output;
        bool recipientRefused;
    };
    const std::string notAccepted =
        "msmtp: recipient address anna@example.com not accepted by the server\n";
    // Neither the exit status nor msmtp's sentence decides alone. Status 75 counts as a refusal
    // with 4.1.1 but not with 4.7.1, and "not accepted by the server" appears in refusals and in
    // the rate limit alike. In enhanced codes the middle number gives the subject: 1 is
    // addressing, 7 is security or policy. Without such a code, the 550 reply or exit status 67
    // still marks the recipient as refused.
    const std::vector<Case> cases = {
        {"msmtp, unknown mailbox", 65,
         notAccepted + "msmtp: server message: 550 5.1.1 Mailbox unavailable\n", true},
        {"mailbox full for now", 75, "451-4.1.1 try later\n", true},
        {"msmtp, no enhanced code", 65, notAccepted + "msmtp: server message: 550 No\n", true},
        {"EX_NOUSER", 67, "", true},
        {"msmtp, rate limit at RCPT", 75,
         notAccepted + "msmtp: server message: 450 4.7.1 Error: too much mail\n", false},
        {"relay down", 75, "sendmail: cannot connect to relay.example.test\n", false},
        {"exit 1 with no words", 1, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drives the session directly, without a channel, because recipientRefused is asked of the
        // session. The program must exist for logon to succeed, though the runner below answers
        // for it.
        mail::SendmailTransport transport;
        transport.program = recorder();
        transport.runner = [&c](const std::vector<std::string>&, const std::string&,
                                std::chrono::milliseconds) {
            mail::ProcessResult result;
            result.started = true;
            result.exitStatus = c.exitStatus;
            result.output = c.output;
            return result;
        };
        mail::MapiSession session(transport);
        ASSERT_EQ(session.logon(), mail::kMapiSuccess) << session.description();
        // Each case returns the same general failure, so recipientRefused is what tells them
        // apart.
        EXPECT_EQ(session.sendComposed({"anna@example.com"}, "Subject: x\r\n\r\nhi\r\n"),
                  mail::kMapiFailure);
        EXPECT_EQ(session.recipientRefused(), c.recipientRefused) << session.description();
    }
}

// After the failed sign-on this channel still tries to sign off, and that second error brings up
// the Tessaro Mail Error box. "OL" shows one box for the same missing program, and its text
// carries a result code that is absent here.
TEST_F(SendmailChannelTest, MapiControlsShowTwoBoxesAfterAFailedSignOn) {
    useSendmail(folder.path() / "no-such-sendmail");
    const std::string address = " anna@example.com ";
    auto outcome = dispatch("OE", argsFor(address));
    EXPECT_FALSE(outcome.delivered);
    EXPECT_TRUE(outcome.mailErrorShown);
    ASSERT_EQ(prompt.boxes.size(), 2u);
    EXPECT_EQ(prompt.boxes[0].text, kCannotSendNotTheAddress + address +
                                        "\rError Description is : The sendmail program " +
                                        (folder.path() / "no-such-sendmail").string() +
                                        " does not exist or is not executable.");
    EXPECT_EQ(prompt.boxes[1].text,
              "Tessaro Mail Error:\rPlease check if your Mail Client is running\r\rTessaro will "
              "be unable to send an email for this email: " +
                  address +
                  "\rInvalid session: the mail session was never opened, so it cannot be signed "
                  "off.");
    EXPECT_EQ(prompt.boxes[1].title, appTitle());
}

// The sign-on succeeds here, so there is no sign-off error and no second box.
TEST_F(SendmailChannelTest, MapiControlsShowOneBoxForAnUnresolvableAddress) {
    useSendmail(recorder());
    auto outcome = dispatch("OE", argsFor("anna@"));
    EXPECT_FALSE(outcome.delivered);
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].text,
              kCannotSendPrefix +
                  "anna@\rError Description is : The e-mail address \"anna@\" is not of the form "
                  "local@domain.");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "record.in")) << "nothing was sent";
}

TEST_F(SendmailChannelTest, EveryAddressIsAnArgumentOfItsOwnAndNoBccHeaderGoes) {
    auto program = recorder();
    useSendmail(program);
    for (const char* code : {"OL", "OE"}) {
        SCOPED_TRACE(code);
        // Removes the first channel's recorded input, so the second cannot pass on a file left
        // over from it.
        std::filesystem::remove(program.string() + ".in");
        auto outcome = dispatch(code, argsFor("anna@example.com"), [](mail::Delivery& delivery) {
            delivery.to.push_back(" bob@example.com");
            // Anna is now in both To and Cc. She must appear once among the program's arguments,
            // yet stay in both headers.
            delivery.cc = {"carla@example.com", "anna@example.com"};
            delivery.bcc = {"-oi.eve@hidden.example.test"};  // no option after "--"
            delivery.replyTo = "accounts@example.test";
        });
        EXPECT_TRUE(outcome.delivered) << outcome.failure;
        EXPECT_EQ(readFile(program.string() + ".args"),
                  "-i\n--\nanna@example.com\nbob@example.com\ncarla@example.com\n"
                  "-oi.eve@hidden.example.test\n");
        const std::string input = readFile(program.string() + ".in");
        // Searches the whole input, so the blind copy's address may not show up in any header or
        // in the body.
        EXPECT_EQ(input.find("hidden.example.test"), std::string::npos) << input;
        ParsedMail mail = parseMail(input);
        EXPECT_EQ(mail.to, "anna@example.com, bob@example.com");
        EXPECT_EQ(mail.cc, "carla@example.com, anna@example.com");
        EXPECT_EQ(mail.replyTo, "accounts@example.test");
    }
    // The text after << is evaluated only if the check fails, so boxes[0] is not touched while the
    // list is empty.
    EXPECT_TRUE(prompt.boxes.empty()) << prompt.boxes[0].text;
}

// One bad address anywhere fails the whole message before the program starts. The table holds line
// breaks that would add a header, two addresses in one value, and a display name in Reply-To,
// where only a bare address is accepted.
TEST_F(SendmailChannelTest, ABadCopyOrReplyToFailsTheMessageAndTheProgramNeverRuns) {
    auto program = recorder();
    useSendmail(program);
    struct Case {
        const char* field;
        std::string address;
        std::string named;
    };
    const Case cases[] = {
        {"cc", "carla@", "\"carla@\" is not of the form local@domain"},
        {"cc", "carla@example.com\r\nBcc: thief@evil.test",
         "The Cc address \"carla@example.com\\r"},
        {"bcc", "eve@example.com, thief@evil.test", "\"eve@example.com, thief@evil.test\""},
        {"replyTo", "accounts@example.test\nBcc: thief@evil.test", "The Reply-To address"},
        {"replyTo", "Accounts <accounts@example.test>", "The Reply-To address"},
    };
    for (const char* code : {"OL", "OE"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(code) + " " + c.field + ": " + c.address);
            prompt.boxes.clear();
            auto outcome =
                dispatch(code, argsFor("anna@example.com"), [&](mail::Delivery& delivery) {
                    const std::string field = c.field;
                    if (field == "cc") {
                        // A good address comes first, so the check has to go through the whole
                        // list and not stop at the first entry.
                        delivery.cc = {"ok@example.com", c.address};
                    } else if (field == "bcc") {
                        delivery.bcc = {c.address};
                    } else {
                        delivery.replyTo = c.address;
                    }
                });
            EXPECT_FALSE(outcome.delivered);
            EXPECT_EQ(outcome.code, mail::MailErrc::Address) << outcome.failure;
            EXPECT_NE(outcome.failure.find(c.named), std::string::npos) << outcome.failure;
            EXPECT_EQ(outcome.failure.find('\n'), std::string::npos);
            EXPECT_EQ(prompt.boxes.size(), 1u);
            // The recorder writes this file whenever it runs, so its absence holds for all
            // combinations so far and needs no clean-up between them.
            EXPECT_FALSE(std::filesystem::exists(program.string() + ".in")) << "nothing was sent";
        }
    }
}

// A message written for review with a blind copy: the program gets every
// address and the message as it stands without its Bcc line.
TEST_F(SendmailChannelTest, AReviewedMessageGoesToItsBlindCopyWithoutItsBccLine) {
    auto program = recorder();
    useSendmail(program);
    MailFolder box;
    MailContext writing = context();
    // With an outbox set, the message is written there as a file named after the attachment,
    // statement.eml, instead of going to the program.
    writing.outbox = box.path();
    folder.writePdf("statement.pdf");
    auto written =
        dispatchMail("OE", argsFor("anna@example.com"), writing, "", [](mail::Delivery& delivery) {
            delivery.cc = {"carla@example.com"};
            delivery.bcc = {"eve@hidden.example.test"};
        });
    ASSERT_TRUE(written.delivered) << written.failure;
    const std::string file = readFile(box.path() / "statement.eml");
    // The written file keeps the Bcc line, since that is where readComposed can find the blind
    // recipient again.
    EXPECT_EQ(parseMail(file).bcc, "eve@hidden.example.test");

    auto reviewed = mail::readComposed(file);
    ASSERT_TRUE(reviewed.ok()) << reviewed.error().message;
    // Uses a fresh context without an outbox, so this channel really runs the program.
    auto channel = channelFor("OE", context());
    const mail::SendResult sent = channel->deliver(reviewed->recipients, file);
    ASSERT_TRUE(sent.ok()) << sent.failure->message;
    EXPECT_EQ(readFile(program.string() + ".args"),
              "-i\n--\nanna@example.com\ncarla@example.com\neve@hidden.example.test\n");
    std::string expected = file;
    const std::string bccLine = "Bcc: eve@hidden.example.test\n";
    // Must stop the test if the line is absent: erase with the position npos would throw.
    ASSERT_NE(expected.find(bccLine), std::string::npos) << file;
    expected.erase(expected.find(bccLine), bccLine.size());
    // Compares every byte, so sending may drop the Bcc line but not rebuild or reformat what was
    // reviewed.
    EXPECT_EQ(readFile(program.string() + ".in"), expected);

    // A recipient with a line break never reaches the program.
    std::filesystem::remove(program.string() + ".in");
    // The first recipient is valid, but the list is refused as a whole, so Anna gets nothing
    // either.
    const mail::SendResult refused =
        channel->deliver({"anna@example.com", "eve@example.com\nthief@evil.test"}, file);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure->code, mail::MailErrc::Address);
    EXPECT_FALSE(std::filesystem::exists(program.string() + ".in"));
}

// The same channels with msmtp as the sendmail program, against the local server.
class MsmtpTest : public SendmailChannelTest {
  protected:
    void SetUp() override {
        loadServerEnv(env);
        // A fatal failure inside a helper returns only from that helper, so it has to be checked
        // here before env is used. After a fatal failure in SetUp, GoogleTest skips the test body.
        if (HasFatalFailure()) {
            return;
        }
        useSendmail(folder.msmtpWrapper(env));
    }
    ServerEnv env;
};

TEST_F(MsmtpTest, BothChannelsDeliverThroughMsmtp) {
    const std::string pdf = folder.writePdf("statement.pdf");
    for (const char* code : {"OL", "OE"}) {
        const std::string address = uniqueAddress();
        SendArgs args{address, address, "Relevé für Müller", "Grüße\nZeile zwei", "statement.pdf"};
        auto outcome = dispatch(code, args);
        EXPECT_TRUE(outcome.delivered) << code << ": " << outcome.failure;
        auto received = receivedFor(env, "plain", address);
        ASSERT_EQ(received.size(), 1u) << code;
        EXPECT_EQ(received[0].rcptTo, std::vector<std::string>{address});
        ParsedMail mail = parseMail(received[0].content);
        EXPECT_EQ(mail.subject, "Relevé für Müller");
        // rfind with position 0 tests for a prefix. An exact comparison would fail for "OL", which
        // adds its tail to the body.
        EXPECT_EQ(mail.body.rfind("Grüße\nZeile zwei", 0), 0u) << mail.body;
        EXPECT_EQ(mail.attachment, pdf);
    }
    EXPECT_TRUE(prompt.boxes.empty());
}

// The blind copy uses a domain of its own, so one search of the received content shows whether it
// leaked.
TEST_F(MsmtpTest, CopiesArriveThroughMsmtpAndARefusedOneStopsThemAll) {
    const std::string anna = uniqueAddress();
    const std::string carla = uniqueAddress();
    const std::string eve = uniqueAddress("hidden.example.test");
    auto outcome = dispatch("OE", argsFor(anna), [&](mail::Delivery& delivery) {
        delivery.cc = {carla};
        delivery.bcc = {eve};
    });
    EXPECT_TRUE(outcome.delivered) << outcome.failure;
    auto received = receivedFor(env, "plain", eve);
    ASSERT_EQ(received.size(), 1u);
    // One message carries all three recipients in its envelope, in the order To, Cc, Bcc.
    EXPECT_EQ(received[0].rcptTo, (std::vector<std::string>{anna, carla, eve}));
    EXPECT_EQ(received[0].content.find("hidden.example.test"), std::string::npos);
    EXPECT_EQ(parseMail(received[0].content).cc, carla);

    const std::string bob = uniqueAddress();
    const std::string refused = uniqueAddress(env.refusedDomain);
    outcome = dispatch("OL", argsFor(bob), [&](mail::Delivery& delivery) {
        // Only one of the three recipients is refused, yet neither Bob nor Eve may get the
        // message. Eve's count stays at 1 from the delivery above.
        delivery.bcc = {refused, eve};
    });
    EXPECT_FALSE(outcome.delivered);
    EXPECT_NE(outcome.failure.find(refused), std::string::npos) << outcome.failure;
    EXPECT_TRUE(receivedFor(env, "plain", bob).empty());
    EXPECT_EQ(receivedFor(env, "plain", eve).size(), 1u) << "only the first message";
}

TEST_F(MsmtpTest, ARefusedAddressShowsMsmtpsOwnWordsAndTheNextOneIsSent) {
    const std::string refusedAddress = uniqueAddress(env.refusedDomain);
    auto outcome = dispatch("OL", argsFor(refusedAddress));
    EXPECT_FALSE(outcome.delivered);
    ASSERT_EQ(prompt.boxes.size(), 1u);
    const std::string& text = prompt.boxes[0].text;
    EXPECT_NE(text.find("Error sending message. (2)"), std::string::npos) << text;
    // 550 is the server's reply code, which reaches the box through msmtp's output.
    EXPECT_NE(text.find("550"), std::string::npos) << text;
    EXPECT_EQ(text.find(env.password), std::string::npos) << "the box must not hold the password";

    // A refusal must leave nothing behind that blocks the next dispatch with the same settings.
    const std::string next = uniqueAddress();
    EXPECT_TRUE(dispatch("OL", argsFor(next)).delivered);
    EXPECT_EQ(receivedFor(env, "plain", next).size(), 1u);
}

}  // namespace
