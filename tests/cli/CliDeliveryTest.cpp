#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "CliProcess.h"
#include "mail/MailTestSupport.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::testing {
namespace {

namespace fs = std::filesystem;

using Finished = CliResult;

size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// A working folder whose "OE" channel's sendmail program is msmtp against the
// local server, wrapped in a script that can kill tessaro-cli (its parent)
// right after the server took a given message.
class CliDelivery : public ::testing::Test {
  protected:
    void SetUp() override {
        loadServerEnv(m_env);
        fs::create_directories(m_home);
        fs::create_directories(m_work);
        writeCover(m_home / "header.pdf", 1);
        const fs::path config = m_root / "msmtprc";
        writeFile(config, "account default\nhost 127.0.0.1\nport " +
                              std::to_string(m_env.plainPort) + "\nauth plain\nuser " + m_env.user +
                              "\npassword " + m_env.password +
                              "\ntls off\nfrom office@example.test\n");
        ::chmod(config.c_str(), 0600);
        const fs::path counter = m_root / "count";
        m_sendmail = m_root / "sendmail";
        writeFile(m_sendmail, "#!/bin/sh\n/usr/bin/msmtp -C '" + config.string() +
                                  "' \"$@\" || exit $?\n" + "n=$(cat '" + counter.string() +
                                  "' 2>/dev/null || echo 0)\n" + "n=$((n + 1))\necho $n >'" +
                                  counter.string() + "'\n" +
                                  "if [ \"$n\" = \"$KILL_AT\" ]; then kill -9 $PPID; fi\n");
        ::chmod(m_sendmail.c_str(), 0700);
        writeFile(m_home / "tso.ini",
                  "[MailClient]\nMail=OE\nSendmail=" + m_sendmail.string() + "\n");
        for (int i = 0; i < 5; ++i) {
            m_values.push_back(uniqueAddress());
        }
        std::vector<PageSpec> pages;
        for (const std::string& value : m_values) {
            pages.push_back(PageSpec{{"Statement for " + value, "xroute: " + value}});
        }
        writePdf(m_input, pages);
    }

    Finished run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", m_home.string()});
        return runTessaroCli(args, m_work);
    }
    size_t received(const std::string& address) const {
        return receivedFor(m_env, "plain", address).size();
    }

    ServerEnv m_env;
    TempDir m_root;
    fs::path m_home = m_root / "home";
    fs::path m_work = m_root / "work";
    fs::path m_input = m_root / "work" / "statements.pdf";
    fs::path m_sendmail;
    std::vector<std::string> m_values;
};

// Killed right after the server took the second message, the run leaves that
// one recorded as "sending": a resume sends it again (the one duplicate) and
// every value it never reached, and nothing else.
TEST_F(CliDelivery, AKilledRunResumedSendsOnlyTheOneInFlightTwice) {
    ::setenv("KILL_AT", "2", 1);
    const Finished killed = run({"process", m_input.string(), "--subject", "Statement"});
    ::unsetenv("KILL_AT");
    EXPECT_EQ(killed.status, 128 + 9) << killed.err;
    EXPECT_EQ(received(m_values[0]), 1u);
    EXPECT_EQ(received(m_values[1]), 1u);
    EXPECT_EQ(received(m_values[2]), 0u);

    const Finished refused = run({"process", m_input.string(), "--subject", "Statement"});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("was stopped before it ended and left 1 recipient(s) not sent"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("Give --resume"), std::string::npos);
    EXPECT_EQ(received(m_values[2]), 0u);

    const Finished resumed =
        run({"process", m_input.string(), "--subject", "Statement", "--resume"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.err.substr(resumed.err.rfind('\n', resumed.err.size() - 2) + 1),
              "4 sent, 1 sent before\n");
    const std::map<std::string, size_t> expected = {
        {m_values[0], 1}, {m_values[1], 2}, {m_values[2], 1}, {m_values[3], 1}, {m_values[4], 1}};
    for (const auto& [value, copies] : expected) {
        EXPECT_EQ(received(value), copies) << value;
    }

    // The latest run's record: the carried-over value and the four sent.
    const Finished report = run({"report"});
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(
        report.out.rfind("value,file,pages,channel,outcome,attempts,reply,message_id,time\n", 0),
        0u)
        << report.out;
    EXPECT_EQ(count(report.out, ",sent before,"), 1u);
    EXPECT_EQ(count(report.out, ",OE,sent,"), 4u);
    EXPECT_EQ(count(report.out, ",OE,sending,"), 4u);
}

TEST_F(CliDelivery, AllSendsEveryoneAgainAndResendSendsTheUnsentOfARun) {
    // A sendmail program that is not there stops the mailing of the first run.
    writeFile(m_home / "tso.ini",
              "[MailClient]\nMail=OE\nSendmail=" + (m_root / "missing").string() + "\n");
    const Finished failed = run({"process", m_input.string(), "--subject", "Statement"});
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(count(failed.err, "Tessaro cannot send email!"), 1u) << failed.err;
    EXPECT_NE(failed.err.find("1 failed, 4 not sent\n"), std::string::npos) << failed.err;

    writeFile(m_home / "tso.ini", "[MailClient]\nMail=OE\nSendmail=" + m_sendmail.string() + "\n");
    const std::string runId = fs::directory_iterator(m_home / "runs")->path().filename().string();
    const Finished resent = run({"resend", runId});
    EXPECT_EQ(resent.status, 0) << resent.err;
    EXPECT_NE(resent.err.find("5 sent\n"), std::string::npos) << resent.err;
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 1u) << value;
    }

    const Finished all = run({"process", m_input.string(), "--subject", "Statement", "--all"});
    EXPECT_EQ(all.status, 0) << all.err;
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 2u) << value;
    }
    EXPECT_EQ(run({"resend", "no-such-run"}).status, 2);
}

TEST_F(CliDelivery, AnEmptyMailClientCodeIsSaidOnce) {
    writeFile(m_home / "tso.ini", "[MailClient]\nMail=\n");
    const Finished saved = run({"process", m_input.string(), "--subject", "Statement"});
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(count(saved.err, "no mail client is set"), 1u) << saved.err;
    EXPECT_NE(saved.err.find("5 saved, not mailed\n"), std::string::npos) << saved.err;
}

// Reviewed, then sent: the outbox goes through msmtp once, each message
// into sent/, and a file that is not a message keeps the status at 1.
TEST_F(CliDelivery, SendMailsTheReviewedOutboxOnceAndSaysWhatItDid) {
    const fs::path outbox = m_root / "outbox";
    const Finished reviewed =
        run({"process", m_input.string(), "--subject", "Statement", "--outbox", outbox.string()});
    ASSERT_EQ(reviewed.status, 0) << reviewed.err;
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 0u) << value;
    }
    writeFile(outbox / "broken.eml", "no message here");

    const Finished sent = run({"send", outbox.string()});
    EXPECT_EQ(sent.status, 1) << sent.err;
    EXPECT_NE(sent.err.find("5 sent, 1 failed\n"), std::string::npos) << sent.err;
    EXPECT_NE(sent.err.find("  broken.eml: The reviewed message"), std::string::npos) << sent.err;
    EXPECT_NE(sent.err.find("tessaro-cli: delivery record " + (m_home / "runs").string()),
              std::string::npos)
        << sent.err;
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 1u) << value;
        const auto messages = receivedFor(m_env, "plain", value);
        EXPECT_NE(messages[0].content.find("Subject: Statement"), std::string::npos);
    }
    size_t moved = 0;
    for (const auto& entry : fs::directory_iterator(outbox / "sent")) {
        moved += entry.path().extension() == ".eml" ? 1 : 0;
    }
    EXPECT_EQ(moved, m_values.size());
    const Finished report = run({"report"});
    EXPECT_EQ(count(report.out, ",OE,sent,"), 5u) << report.out;

    fs::remove(outbox / "broken.eml");
    const Finished again = run({"send", outbox.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("no reviewed message is waiting in " + outbox.string()),
              std::string::npos)
        << again.err;
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 1u) << value;
    }
    EXPECT_EQ(run({"send", (m_root / "no-such-outbox").string()}).status, 2);
    EXPECT_EQ(run({"send"}).status, 64);
}

}  // namespace
}  // namespace tessaro::testing
