/*
 * Sends mail through dispatchMail with the channel codes OL, OE and SMTP and checks the outcome,
 * the boxes shown and the message that was handed over. A sendmail script records its arguments
 * and input, so a test can read the message or prove that none was sent. When an outbox is set,
 * the message is written there as an .eml file instead, and it must look and fail as the real
 * channel would. The last fixture sends through the local server to compare the Message-ID
 * reported with the one that arrived.
 */
#include <gtest/gtest.h>

#include "MailTestSupport.h"
#include "common/AppInfo.h"
#include "mail/Channel.h"
#include "mail/MailErrc.h"

using namespace tessaro;
using namespace tessaro::testing;

namespace {

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The script writes its arguments, one to a line, to .args and the message from its
        // standard input to .in. programRan() looks for the second file.
        program = folder.script("record", "printf '%s\\n' \"$@\" >\"$0.args\"; cat >\"$0.in\"\n");
        // SMTP is dispatched in this fixture only with an address that is refused or with an
        // outbox, so no test needs an answer from the server named here.
        folder.writeSettings({"[MailClient]", "Mail=OL", "Sendmail=" + program.string(), "[SMTP]",
                              "MailServer=127.0.0.1:1", "user=u", "pass=p",
                              "from=Office <office@example.test>"});
        pdf = folder.writePdf("anna@examplecom.pdf");
    }

    // Without an outbox the message goes to the real channel; a test sets the member first to have
    // it written to a folder.
    DispatchOutcome dispatch(const std::string& code, const SendArgs& sendArgs) {
        MailContext context = contextFor(folder, prompt);
        context.outbox = outbox;
        return dispatchMail(code, sendArgs, context);
    }

    bool programRan() const { return std::filesystem::exists(program.string() + ".in"); }

    MailFolder folder;
    RecordingPrompt prompt;
    std::filesystem::path program;
    std::string pdf;
    std::optional<std::filesystem::path> outbox;
    // The blanks around subject and body are there to show which channel trims them. The file name
    // is that of the PDF written in SetUp.
    SendArgs args{"anna@example.com", "anna@example.com", " Statement ", " Body ",
                  "anna@examplecom.pdf"};
};

// The codes are compared exactly, with letter case and blanks. An unknown one ends quietly: no
// box, no busy call and an empty failure text. An empty failure is therefore no sign of delivery;
// delivered has to be asked.
TEST_F(DispatchTest, OnlyTheExactCodesNameAChannel) {
    for (const char* code : {"", "ol", "oe", "smtp", "Smtp", "OL ", " OE", "MAPI"}) {
        auto outcome = dispatch(code, args);
        EXPECT_FALSE(outcome.channelCalled) << code;
        EXPECT_FALSE(outcome.delivered) << code;
        EXPECT_TRUE(outcome.failure.empty()) << code;
    }
    EXPECT_TRUE(prompt.boxes.empty());
    EXPECT_TRUE(prompt.busyCalls.empty());
    EXPECT_FALSE(programRan());

    // The same arguments with a proper code do go out, so the silence above came from the code
    // alone.
    auto outcome = dispatch("OL", args);
    EXPECT_TRUE(outcome.channelCalled);
    EXPECT_TRUE(outcome.delivered) << outcome.failure;
    EXPECT_TRUE(programRan());
}

TEST_F(DispatchTest, AnAddressWithAControlCharacterShowsTheMailErrorBoxAndSendsNothing) {
    struct Case {
        const char* code;
        std::string address;
        std::string fileName;
        std::string cause;
    };
    // A line break in an address could begin a header of its own, as the Bcc in the first case
    // would. The others show that a trailing line feed and a control character that breaks no line
    // are refused too.
    const std::vector<Case> cases = {
        {"OL", "anna@example.com\r\nBcc: x@evil.test", "anna@examplecom.pdf", "control character"},
        {"OE", "anna@example.com\n", "anna@examplecom.pdf", "control character"},
        {"SMTP", "anna@example.com\x01", "anna@examplecom.pdf", "control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " / " + c.fileName);
        // The prompt collects boxes over the whole test, so it is emptied to count those of this
        // case.
        prompt.boxes.clear();
        SendArgs bad{c.address, c.address, "S", "B", c.fileName};
        auto outcome = dispatch(c.code, bad);
        EXPECT_TRUE(outcome.channelCalled);
        EXPECT_FALSE(outcome.delivered);
        EXPECT_TRUE(outcome.mailErrorShown);
        ASSERT_EQ(prompt.boxes.size(), 1u);
        // Refused before any mail program ran: the box does not name the mail client.
        EXPECT_EQ(prompt.boxes[0].text,
                  "Tessaro Mail Error:\rTessaro will be unable to send an email for this email: " +
                      c.address + "\r" + outcome.failure);
        EXPECT_EQ(prompt.boxes[0].title, appTitle());
        EXPECT_NE(outcome.failure.find(c.cause), std::string::npos) << outcome.failure;
        // The box puts the failure on a line of its own, so the failure must not bring in the line
        // breaks of the address.
        EXPECT_EQ(outcome.failure.find('\n'), std::string::npos);
        EXPECT_EQ(outcome.failure.find('\r'), std::string::npos);
        EXPECT_FALSE(programRan());
    }
}

TEST_F(DispatchTest, TheOutboxTakesThePlaceOfEveryChannel) {
    struct Case {
        const char* code;
        std::string subject;
        std::string body;
        std::string from;
    };
    // The same arguments give three different messages: OL trims the subject and changes the end
    // of the body, OE trims only the subject, and SMTP leaves both alone. The outbox has to keep
    // these differences.
    const std::vector<Case> cases = {
        {"OL", "Statement", "Body \n\n        ", "Office <office@example.test>"},
        {"OE", "Statement", " Body ", "Office <office@example.test>"},
        {"SMTP", " Statement ", " Body ", "Office <office@example.test>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        MailFolder box;
        // Neither folder exists yet; the dispatch has to create both levels.
        outbox = box.path() / "outbox" / "batch";
        auto outcome = dispatch(c.code, args);
        EXPECT_TRUE(outcome.channelCalled);
        EXPECT_TRUE(outcome.delivered) << outcome.failure;
        EXPECT_TRUE(prompt.boxes.empty());
        EXPECT_FALSE(programRan()) << "nothing is sent";
        // The whole folder is listed and not just the expected file, so a leftover temporary file
        // would fail the test. The message takes the name of its attachment with .eml in place of
        // .pdf.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(*outbox)) {
            names.push_back(entry.path().filename().string());
        }
        ASSERT_EQ(names, std::vector<std::string>{"anna@examplecom.eml"});
        ParsedMail mail = parseMail(readFile(*outbox / "anna@examplecom.eml"));
        ASSERT_TRUE(mail.parsed);
        EXPECT_EQ(mail.to, "anna@example.com");
        EXPECT_EQ(mail.from, c.from);
        EXPECT_EQ(mail.subject, c.subject);
        EXPECT_EQ(mail.body, c.body);
        EXPECT_EQ(mail.attachmentName, "anna@examplecom.pdf");
        EXPECT_EQ(mail.attachment, pdf);
    }
}

TEST_F(DispatchTest, TheOutboxRefusesWhatItsChannelWouldRefuseWithTheSameBox) {
    // A reviewed batch must show the failures a real send would.
    struct Refusal {
        const char* name;
        std::string to;
        // Changes the delivery before it is checked. It is empty in the first case, where the
        // address itself is wrong.
        std::function<void(mail::Delivery&)> adjust;
    };
    const std::vector<Refusal> refusals = {
        {"a list for one address", "anna@example.com, bob@example.com", {}},
        {"a bad copy", "anna@example.com",
         [](mail::Delivery& delivery) {
             delivery.cc = {"bob@example.com", "carla@"};
         }},
        {"a bad blind copy", "anna@example.com",
         [](mail::Delivery& delivery) { delivery.bcc = {"Eve <eve@example.com>"}; }},
        {"a bad Reply-To", "anna@example.com",
         [](mail::Delivery& delivery) { delivery.replyTo = "accounts@"; }},
    };
    struct Case {
        const char* code;
        std::string box;  // after the address being processed
    };
    // The boxes are compared by their beginning. For OL that includes a fixed error line; for OE
    // it stops before the description, whose text is not laid down here.
    const std::vector<Case> cases = {
        {"OL", "\rError Description is : MAPIResolveName failed. Result = 14\r"},
        {"OE", "\rError Description is : "},
    };
    for (const Refusal& refusal : refusals) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.code) + ": " + refusal.name);
            const std::string box =
                "Tessaro cannot send email!\rPlease check the email address being processed\r"
                "Email address may be Invalid\rEmail Address being processed is : " +
                refusal.to + c.box;
            std::vector<std::string> shown;
            // The first round goes to the real channel, the second to an outbox in a fresh folder.
            // Both texts are kept and compared in full below, which covers the part after the
            // fixed beginning.
            for (bool reviewed : {false, true}) {
                MailFolder folderOfOutbox;
                outbox.reset();
                if (reviewed) {
                    outbox = folderOfOutbox.path() / "outbox";
                }
                prompt.boxes.clear();
                MailContext context = contextFor(folder, prompt);
                context.outbox = outbox;
                auto outcome =
                    dispatchMail(c.code, SendArgs{refusal.to, refusal.to, "S", "B", args.FileName},
                                 context, "", refusal.adjust);
                EXPECT_FALSE(outcome.delivered);
                EXPECT_EQ(outcome.code, mail::MailErrc::Address);
                ASSERT_EQ(prompt.boxes.size(), 1u);
                EXPECT_EQ(prompt.boxes[0].text.rfind(box, 0), 0u) << prompt.boxes[0].text;
                shown.push_back(prompt.boxes[0].text);
                if (reviewed) {
                    // A refused message must leave no file behind, or the batch would seem to
                    // contain it.
                    EXPECT_FALSE(std::filesystem::exists(*outbox / "anna@examplecom.eml"));
                }
            }
            EXPECT_EQ(shown[0], shown[1]);
            // The round without an outbox would have started the program if the refusal came too
            // late.
            EXPECT_FALSE(programRan());
        }
    }
}

TEST_F(DispatchTest, TheAttachmentIsFoundWhateverTheLetterCaseOfItsFileName) {
    // The run replaces an existing file whose name differs only in letter
    // case, so the channels must find that file under the name they are given.
    std::filesystem::remove(folder.path() / args.FileName);
    pdf = folder.writePdf("Anna@ExampleCom.PDF");
    for (const char* code : {"OL", "OE", "SMTP"}) {
        SCOPED_TRACE(code);
        // Removes the message of the channel before, which would otherwise be read again if this
        // one sent nothing.
        std::filesystem::remove(program.string() + ".in");
        MailFolder box;
        outbox.reset();
        // SMTP starts no program whose input could be read, so its message is taken from an
        // outbox.
        if (std::string(code) == "SMTP") {
            outbox = box.path() / "outbox";
        }
        auto outcome = dispatch(code, args);
        EXPECT_TRUE(outcome.delivered) << outcome.failure;
        EXPECT_TRUE(prompt.boxes.empty());
        ParsedMail mail =
            parseMail(readFile(outbox ? *outbox / "anna@examplecom.eml"
                                      : std::filesystem::path(program.string() + ".in")));
        ASSERT_TRUE(mail.parsed);
        // The recipient sees the name that was asked for, not the spelling found on disk.
        EXPECT_EQ(mail.attachmentName, "anna@examplecom.pdf");
        EXPECT_EQ(mail.attachment, pdf);
    }
}

TEST_F(DispatchTest, AnOutboxThatCannotBeWrittenIsAMailError) {
    MailFolder box;
    writeFile(box.path() / "file", "x");
    // A regular file stands where a folder is needed, so the outbox cannot be created whatever
    // rights the test runs with.
    outbox = box.path() / "file" / "outbox";
    auto outcome = dispatch("SMTP", args);
    EXPECT_FALSE(outcome.delivered);
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_NE(prompt.boxes[0].text.find("outbox"), std::string::npos) << prompt.boxes[0].text;
}

}  // namespace

// The Message-ID a message carries, through every channel to the local
// server and into the outbox.
class MessageIdDispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        loadServerEnv(env);
        // A failed ASSERT inside loadServerEnv leaves only that function. Without this return the
        // setup would go on with ports that were never loaded.
        if (HasFatalFailure()) {
            return;
        }
        std::vector<std::string> lines =
            folder.smtpSettings(env, "127.0.0.1:" + std::to_string(env.plainPort));
        // Puts the line in third place, behind [MailClient] and Mail, where the other settings in
        // these tests have it. This needs at least two lines from smtpSettings. OL and OE then
        // send through msmtp, SMTP by itself.
        lines.insert(lines.begin() + 2, "Sendmail=" + folder.msmtpWrapper(env).string());
        folder.writeSettings(lines);
        folder.writePdf("statement.pdf");
    }

    ServerEnv env;
    MailFolder folder;
    RecordingPrompt prompt;
};

TEST_F(MessageIdDispatchTest, AGivenIdIsTheOneThatArrivesAndAnEmptyOneIsMadeAfreshPerMessage) {
    struct Case {
        const char* code;
        bool outbox;
        std::string madeDomain;  // of the IDs the channel makes
    };
    const Case cases[] = {
        {"SMTP", false, "@example.test"}, {"OL", false, "@example.test"},
        {"OE", false, "@example.test"},   {"SMTP", true, "@example.test"},
        {"OL", true, "@example.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + (c.outbox ? " into the outbox" : ""));
        std::vector<std::string> sent;
        // Three messages for each case: one with an ID of its own, then two without, whose IDs are
        // compared after the loop.
        for (const std::string& given :
             {uniqueAddress("ids.example.test"), std::string(), std::string()}) {
            // A new address for each message, so the server's list for it holds exactly this one.
            const std::string address = uniqueAddress();
            MailFolder box;
            MailContext context = contextFor(folder, prompt);
            if (c.outbox) {
                context.outbox = box.path();
            }
            auto outcome = dispatchMail(
                c.code, SendArgs{address, address, "S", "B", "statement.pdf"}, context, given);
            ASSERT_TRUE(outcome.delivered) << outcome.failure;
            std::string bytes;
            if (c.outbox) {
                bytes = readFile(box.path() / "statement.eml");
            } else {
                auto received = receivedFor(env, "plain", address);
                ASSERT_EQ(received.size(), 1u);
                bytes = received[0].content;
            }
            // Taken from the bytes that arrived or were written, so it is independent of what the
            // channel reports.
            const std::string id = parseMail(bytes).messageId;
            EXPECT_EQ(outcome.messageId, id) << "the channel reports the ID of what it handed over";
            if (given.empty()) {
                // Makes sure there is something before the domain, and keeps the subtraction in
                // the next line from wrapping below zero.
                ASSERT_GT(id.size(), c.madeDomain.size());
                EXPECT_EQ(id.substr(id.size() - c.madeDomain.size()), c.madeDomain) << id;
            } else {
                EXPECT_EQ(id, given);
            }
            sent.push_back(id);
        }
        // Index 0 is the given ID; 1 and 2 are the two that were made.
        EXPECT_NE(sent[1], sent[2]) << "each message without an ID gets one of its own";
    }
    EXPECT_TRUE(prompt.boxes.empty());
}
