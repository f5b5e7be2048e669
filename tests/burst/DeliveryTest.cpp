#include <unistd.h>

#include <gtest/gtest.h>

#include "BurstFixture.h"
#include "burst/FileStem.h"
#include "burst/RunRecord.h"
#include "mail/MailTestSupport.h"

namespace tessaro::burst::testing {
namespace {

using tessaro::testing::receivedFor;
using tessaro::testing::ServerEnv;
using tessaro::testing::uniqueAddress;

TEST(RunRecordCsv, FieldsSurviveCommasQuotesAndLineBreaks) {
    const std::vector<std::vector<std::string>> rows = {
        {"plain", "", "two words"},
        {"a,b", "say \"hi\"", "250 OK\r\nqueued as 12"},
        {"\"", ",", "\n"},
        {"", "", ""},
    };
    std::string text;
    for (const auto& row : rows) {
        text += csvLine(row);
    }
    Result<std::vector<std::vector<std::string>>> parsed = parseCsv(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, rows);
    EXPECT_EQ(csvLine({"a,b", "x"}), "\"a,b\",x\r\n");
    EXPECT_FALSE(parseCsv("\"not closed\r\n").ok());
}

// Runs against the local SMTP server; every test's addresses are its own.
class DeliveryTest : public BurstTest {
  public:
    void SetUp() override { tessaro::testing::loadServerEnv(m_env); }

    void useSmtp(const std::string& from = "office@example.test") {
        useSmtpWith(from, m_env.password);
    }
    void useSmtpWith(const std::string& from, const std::string& password) {
        setMailClient("SMTP", "[SMTP]\r\nMailServer=127.0.0.1:" + std::to_string(m_env.plainPort) +
                                  "\r\nuser=" + m_env.user + "\r\npass=" + password +
                                  "\r\nfrom=" + from + "\r\nRetries=0\r\n");
    }
    size_t received(const std::string& address) const {
        return receivedFor(m_env, "plain", address).size();
    }
    PastRun record(const RunReport& report) const {
        Result<PastRun> run = readRun(report.recordFolder);
        EXPECT_TRUE(run.ok()) << (run ? "" : run.error().message);
        return run ? *run : PastRun{};
    }
    static std::vector<std::string> outcomes(const std::vector<RecordLine>& lines) {
        std::vector<std::string> result;
        for (const RecordLine& line : lines) {
            result.push_back(line.value + " " + line.outcome);
        }
        return result;
    }

    ServerEnv m_env;
};

TEST_F(DeliveryTest, TheRecordSaysSendingBeforeEachSendAndTheOutcomeAfter) {
    useSmtp();
    const std::string anna = uniqueAddress();
    const std::string bob = uniqueAddress();
    writeInput({taggedPage(anna, "A1"), taggedPage("print", "P1"), taggedPage(bob, "B1"),
                taggedPage(anna, "A2")});
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    ASSERT_TRUE(host.boxes.empty()) << host.boxes[0].text;
    const PastRun run = record(session->lastRun().report);
    EXPECT_EQ(run.folder.parent_path(), work() / "runs");
    EXPECT_EQ(outcomes(run.lines),
              (std::vector<std::string>{anna + " sending", anna + " sent", "print print document",
                                        bob + " sending", bob + " sent"}));
    const RecordLine& sent = run.lines[1];
    EXPECT_EQ(sent.pages, 2);
    EXPECT_EQ(sent.channel, "SMTP");
    EXPECT_EQ(sent.attempts, 1);
    EXPECT_EQ(sent.file, (work() / fileStemOf(anna)).string() + ".pdf");
    EXPECT_EQ(sent.time, "2027-01-15T08:00:00Z");
    EXPECT_FALSE(sent.messageId.empty());
    EXPECT_FALSE(sent.reply.empty());
    EXPECT_TRUE(run.info.finished);
    EXPECT_EQ(run.info.summary, "2 sent, 1 print document");
    EXPECT_EQ(run.info.subject, "Your statement");
    EXPECT_EQ(run.info.sha256, *hashFile(input()));
    EXPECT_EQ(received(anna), 1u);
    EXPECT_EQ(received(bob), 1u);
}

// A failure that concerns the channel stops the mailing after one box; the
// later values are still saved and recorded as not sent, with the cause.
TEST_F(DeliveryTest, ARunLevelFailureShowsOneBoxAndTheRestAreSavedAndMarked) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        mail::MailErrc code;
        std::string boxStart;
    };
    const std::vector<Case> cases = {
        {"no sender", [&] { useSmtp(""); }, mail::MailErrc::NoSender, "Tessaro Mail Error:"},
        {"login refused", [&] { useSmtpWith("office@example.test", "wrong-password"); },
         mail::MailErrc::Login, "Tessaro Mail Error:"},
        {"sendmail program missing",
         [&] { setMailClient("OL", "Sendmail=" + (work() / "no-such-program").string() + "\r\n"); },
         mail::MailErrc::Program, "Tessaro cannot send email!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const std::vector<std::string> values = {uniqueAddress(), uniqueAddress(), uniqueAddress()};
        writeInput(
            {taggedPage(values[0], "1"), taggedPage(values[1], "2"), taggedPage(values[2], "3")});
        auto session = openSession();
        RecordingHost host;
        session->process(host);
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].text.rfind(c.boxStart, 0), 0u) << host.boxes[0].text;
        EXPECT_NE(host.boxes[0].text.find("No more email is sent in this run"), std::string::npos);
        const RunReport& report = session->lastRun().report;
        EXPECT_EQ(report.savedFiles().size(), 3u);
        EXPECT_EQ(summaryLine(report), "1 failed, 2 not sent");
        for (const ValueOutcome& value : report.values) {
            EXPECT_EQ(value.mail.error.code, c.code) << value.value;
        }
        const std::vector<RecordLine> lines = record(report).finalLines();
        EXPECT_EQ(outcomes(lines),
                  (std::vector<std::string>{values[0] + " failed", values[1] + " not sent",
                                            values[2] + " not sent"}));
        EXPECT_EQ(lines[2].reply, report.values[0].mail.error.message);
        for (const std::string& value : values) {
            EXPECT_EQ(received(value), 0u);
        }
    }
}

TEST_F(DeliveryTest, ARunThatLeftRecipientsUnsentAsksAndResumeSendsOnlyThose) {
    useSmtp();
    const std::vector<std::string> values = {uniqueAddress(), uniqueAddress(), uniqueAddress()};
    writeInput(
        {taggedPage(values[0], "1"), taggedPage(values[1], "2"), taggedPage(values[2], "3")});
    auto session = openSession();
    RecordingHost stopped;
    stopped.stopAfter = 1;
    session->process(stopped);
    EXPECT_EQ(summaryLine(session->lastRun().report), "1 sent, 2 stopped");

    // Without an answer the run changes nothing.
    RecordingHost unanswered;
    session->process(unanswered);
    EXPECT_EQ(session->lastRun().report.earlyEnd, EarlyEnd::NotResumed);
    ASSERT_EQ(unanswered.resumeQuestions.size(), 1u);
    EXPECT_EQ(unanswered.resumeQuestions[0].delivered, 1);
    EXPECT_EQ(unanswered.resumeQuestions[0].undelivered, 2);
    EXPECT_TRUE(unanswered.boxes.empty());
    EXPECT_EQ(received(values[1]), 0u);

    RecordingHost resumed;
    resumed.resumeAnswer = ResumeAnswer::Resume;
    session->process(resumed);
    EXPECT_EQ(summaryLine(session->lastRun().report), "2 sent, 1 sent before");
    for (const std::string& value : values) {
        EXPECT_EQ(received(value), 1u) << value;
    }
    // Everything was sent: the next run asks nothing.
    RecordingHost after;
    after.resumeAnswer = ResumeAnswer::Cancel;
    session->process(after);
    EXPECT_TRUE(after.resumeQuestions.empty());
    EXPECT_EQ(summaryLine(session->lastRun().report), "3 sent");
}

TEST_F(DeliveryTest, ResendSendsTheSavedFilesOfTheUnsentValuesWithTheRunsTexts) {
    useSmtp("");
    const std::vector<std::string> values = {uniqueAddress(), uniqueAddress()};
    writeInput({taggedPage(values[0], "1"), taggedPage(values[1], "2")});
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    const std::filesystem::path failedRun = session->lastRun().report.recordFolder;

    useSmtp();
    RecordingHost resendHost;
    const RunReport resent =
        resendRun(failedRun, mail::MailConfig::read(work()), resendHost, options().environment);
    EXPECT_TRUE(resendHost.boxes.empty()) << resendHost.boxes[0].text;
    EXPECT_EQ(summaryLine(resent), "2 sent");
    for (const std::string& value : values) {
        const auto messages = receivedFor(m_env, "plain", value);
        ASSERT_EQ(messages.size(), 1u) << value;
        EXPECT_NE(messages[0].content.find("Subject: Your statement"), std::string::npos);
    }
    const PastRun again = record(resent);
    EXPECT_EQ(again.info.mode, "resend");
    EXPECT_EQ(again.info.takesOver, failedRun.filename().string());

    // A second resend of the same run finds its values sent by the first.
    const RunReport twice = resendRun(resent.recordFolder, mail::MailConfig::read(work()),
                                      resendHost, options().environment);
    EXPECT_EQ(summaryLine(twice), "2 sent before");
    EXPECT_EQ(received(values[0]), 1u);
}

// "a.b@x" and "ab@x" share a file name: both are saved and mailed, each
// with its own pages.
TEST_F(DeliveryTest, BothValuesWhoseFileNamesCollideAreDelivered) {
    useSmtp();
    // A domain without a dot, so only the local part's dot is dropped.
    const std::string plain = uniqueAddress("localdomain");
    const std::string dotted = "d." + plain;
    const std::string undotted = "d" + plain;
    writeInput({taggedPage(dotted, "Dotted 1"), taggedPage(undotted, "Undotted 1")});
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    EXPECT_TRUE(host.boxes.empty()) << host.boxes[0].text;
    const std::string stem = fileStemOf(dotted);
    EXPECT_EQ(outputs(), (std::vector<std::string>{stem + " (2).pdf", stem + ".pdf"}));
    EXPECT_EQ(pageTexts(work() / (stem + ".pdf")),
              std::vector<std::string>{"xroute: " + dotted + " Dotted 1"});
    EXPECT_EQ(pageTexts(work() / (stem + " (2).pdf")),
              std::vector<std::string>{"xroute: " + undotted + " Undotted 1"});
    const auto first = receivedFor(m_env, "plain", dotted);
    const auto second = receivedFor(m_env, "plain", undotted);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].content.find(" (2).pdf"), std::string::npos);
}

TEST_F(DeliveryTest, StaleTemporariesGoWhenTheNextRunTakesTheLock) {
    writeInput({taggedPage("anna@example.org", "A1")});
    // A pid above the kernel's limit names no process.
    const std::vector<std::string> stale = {".anna@exampleorg.pdf.tmp-99999999-3",
                                            ".tso.ini.tmp-99999999-0"};
    const std::vector<std::string> kept = {".tso.ini.tmp-" + std::to_string(::getpid()) + "-0",
                                           ".hidden", ".notes.txt.Ab12Cd"};
    for (const std::string& name : stale) {
        tessaro::testing::writeFile(work() / name, "partial");
    }
    for (const std::string& name : kept) {
        tessaro::testing::writeFile(work() / name, "mine");
    }
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    for (const std::string& name : stale) {
        EXPECT_FALSE(std::filesystem::exists(work() / name)) << name;
    }
    for (const std::string& name : kept) {
        EXPECT_TRUE(std::filesystem::exists(work() / name)) << name;
    }
}

}  // namespace
}  // namespace tessaro::burst::testing
