/*
 * Checks that a run's report, its ledger rows and the mail that arrived agree, by driving whole
 * runs against a local SMTP server, small shell scripts and outbox folders. Most tests write pages
 * that carry addresses, process them through a session, then read the ledger back from disk and
 * ask the server what it holds for each address. Later tests resume, resend or send a reviewed
 * outbox, so they depend on the working folder keeping its ledger from one run to the next, and
 * the order of their steps matters. The first test stands apart and covers the CSV text of the run
 * record.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "BurstFixture.h"
#include "burst/Csv.h"
#include "burst/FileStem.h"
#include "burst/Ledger.h"
#include "mail/MailTestSupport.h"

namespace tessaro::burst::testing {
namespace {

using tessaro::testing::receivedFor;
using tessaro::testing::ServerEnv;
using tessaro::testing::uniqueAddress;

TEST(RunRecordCsv, FieldsSurviveCommasQuotesAndLineBreaks) {
    // The rows hold what a careless writer would break: a comma, quote marks, a CR LF and a lone
    // line feed inside a field, and a row of nothing but empty fields, which must come back as
    // three fields.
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
    // The round trip alone would also pass if every field were quoted. This pins the text itself:
    // only the field with the comma gets quotes, and the line ends in CR LF.
    EXPECT_EQ(csvLine({"a,b", "x"}), "\"a,b\",x\r\n");
    // The quote opened here is not closed, so the line break belongs to the field and the text
    // ends inside it. That has to be an error, not a row with a guessed end.
    EXPECT_FALSE(parseCsv("\"not closed\r\n").ok());
}

// Runs against the local SMTP server; every test's addresses are its own.
class DeliveryTest : public BurstTest {
  public:
    // The ports, the user and the password in m_env are read by useSmtp() and received(), so they
    // are loaded before the body of each test.
    void SetUp() override { tessaro::testing::loadServerEnv(m_env); }

    // An empty sender is of use too: the first message then fails and the mailing stops, which
    // gives the resend tests a run that saved its files and mailed nothing.
    void useSmtp(const std::string& from = "office@example.test") {
        useSmtpWith(from, m_env.password);
    }
    void useSmtpWith(const std::string& from, const std::string& password) {
        // The extra text opens the [SMTP] section itself, because setMailClient() puts it straight
        // after the Mail line of [MailClient].
        setMailClient("SMTP", "[SMTP]\r\nMailServer=127.0.0.1:" + std::to_string(m_env.plainPort) +
                                  "\r\nuser=" + m_env.user + "\r\npass=" + password +
                                  "\r\nfrom=" + from + "\r\nRetries=0\r\n");
    }
    // The server name says whose mail is counted and has to go with the port the run used: "plain"
    // with plainPort, "delay" with delayPort, "toomuch" with tooMuchPort.
    size_t received(const std::string& address, const std::string& server = "plain") const {
        return receivedFor(m_env, server, address).size();
    }
    // A run's row and its recipients' rows, as the ledger holds them.
    struct Recorded {
        LedgerRun run;
        std::vector<LedgerEntry> entries;
        // Returns a reference into entries, so the Recorded must outlive its use. A missing row
        // fails the test and gives a blank static row, which lets the checks that follow run
        // without a null case.
        const LedgerEntry& of(const std::string& value) const {
            for (const LedgerEntry& entry : entries) {
                if (entry.value == value) {
                    return entry;
                }
            }
            ADD_FAILURE() << "no row for " << value;
            static const LedgerEntry none;
            return none;
        }
    };
    Recorded record(const RunReport& report) const {
        // Opened anew from the working folder instead of being asked of the session, so the checks
        // see what the run stored on disk.
        Result<Ledger> ledger = Ledger::open(work());
        EXPECT_TRUE(ledger.ok()) << (ledger ? "" : ledger.error().message);
        Recorded recorded;
        if (ledger) {
            // The name of the record folder is the run's key in the ledger. When no run is found,
            // the failure is noted and a blank record returned, so a later check on the number of
            // rows fails as well.
            std::optional<LedgerRun> run = ledger->run(report.recordFolder.filename().string());
            EXPECT_TRUE(run.has_value()) << report.recordFolder;
            if (run) {
                recorded.run = *run;
                recorded.entries = ledger->entries(run->id);
            }
        }
        return recorded;
    }
    // A resend of the run ends before it sends anything, with one box that
    // says why.
    void expectResendRefused(const std::filesystem::path& run, const std::string& cause) const {
        RecordingHost host;
        const RunReport resent =
            resendRun(run, mail::MailConfig::read(work()), host, options().environment);
        EXPECT_EQ(resent.earlyEnd, EarlyEnd::LogFailed);
        // Guards the index in the next line. An ASSERT in a helper returns from the helper only:
        // the test that called it goes on.
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_NE(host.boxes[0].text.find(cause), std::string::npos) << host.boxes[0].text;
    }
    // Writes each row as value, space, state, so that one comparison of lists covers the number of
    // rows, their order and their states.
    static std::vector<std::string> outcomes(const std::vector<LedgerEntry>& entries) {
        std::vector<std::string> result;
        for (const LedgerEntry& entry : entries) {
            result.push_back(entry.value + " " + entry.state);
        }
        return result;
    }

    ServerEnv m_env;
};

// Each recipient's row ends with its outcome, the file the run kept and
// mailed, and its digest.
TEST_F(DeliveryTest, TheLedgerHoldsEachRecipientsOutcomeAndTheFileItWasSent) {
    useSmtp();
    const std::string anna = uniqueAddress();
    const std::string bob = uniqueAddress();
    // The first recipient has two pages that do not follow each other, the first and the fourth.
    // They are gathered into one file, so her row says 2 pages, and the rows come in the order in
    // which the values first appear: anna, print, bob.
    writeInput({taggedPage(anna, "A1"), taggedPage("print", "P1"), taggedPage(bob, "B1"),
                taggedPage(anna, "A2")});
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    // The text after << is evaluated only when the check fails, that is, when there is a box;
    // boxes[0] is therefore not read from an empty list.
    ASSERT_TRUE(host.boxes.empty()) << host.boxes[0].text;
    const RunReport& report = session->lastRun().report;
    EXPECT_EQ(report.recordFolder.parent_path(), work() / "runs");
    const Recorded run = record(report);
    // In the middle entry the first "print" is the value and "print document" is the state.
    EXPECT_EQ(outcomes(run.entries),
              (std::vector<std::string>{anna + " sent", "print print document", bob + " sent"}));
    const LedgerEntry& sent = run.of(anna);
    EXPECT_EQ(sent.pages, 2);
    EXPECT_EQ(sent.channel, "SMTP");
    EXPECT_EQ(sent.attempts, 1);
    EXPECT_EQ(sent.addresses, anna);
    EXPECT_EQ(sent.fileName, fileStemOf(anna) + ".pdf");
    // The recipient's file exists twice: under its name in the working folder and as the copy the
    // run keeps in its own files folder. The row names the kept copy, and both must have the
    // recorded digest.
    EXPECT_EQ(sent.attachment, (report.recordFolder / "files" / sent.fileName).string());
    EXPECT_EQ(sent.attachmentSha256, *hashFile(work() / sent.fileName));
    EXPECT_EQ(sent.attachmentSha256, *hashFile(sent.attachment));
    EXPECT_EQ(sent.documentSha256, *hashFile(input()));
    // An exact time can be expected because options() gives the run a clock that stands still.
    EXPECT_EQ(sent.updated, "2027-01-15T08:00:00Z");
    // Checked first, since two empty ids would also be equal in the next comparison.
    EXPECT_FALSE(sent.messageId.empty());
    EXPECT_EQ(sent.messageId, report.values[0].mail.messageId);
    EXPECT_FALSE(sent.reply.empty());
    EXPECT_TRUE(run.run.finished);
    EXPECT_EQ(run.run.kind, "process");
    EXPECT_EQ(run.run.summary, "2 sent, 1 print document");
    EXPECT_EQ(run.run.subject, "Your statement");
    EXPECT_EQ(run.run.sha256, *hashFile(input()));
    const std::string csv = tessaro::testing::readFile(report.recordFolder / "report.csv");
    // rfind() with position 0 looks at the start of the text only, so a result of 0 means that the
    // file begins with this header line.
    EXPECT_EQ(
        csv.rfind(
            "value,file,pages,channel,outcome,attempts,reply,message_id,time,sha256,addresses\r\n",
            0),
        0u)
        << csv;
    // The digest and the addresses are the last two columns. The match therefore runs from the
    // comma before the digest to the CR LF that ends the row.
    EXPECT_NE(csv.find("," + sent.attachmentSha256 + "," + sent.addresses + "\r\n"),
              std::string::npos)
        << csv;
    EXPECT_EQ(received(anna), 1u);
    EXPECT_EQ(received(bob), 1u);
}

// Every file a run writes holds someone's personal data: no other user of
// the machine may read it.
TEST_F(DeliveryTest, TheFilesARunWritesAreTheUsersAlone) {
    // No server is named: the session gets an outbox, so the message ends as an .eml file there
    // and no connection is needed.
    setMailClient("SMTP");
    const std::string anna = uniqueAddress();
    writeInput({taggedPage(anna, "A1"), taggedPage("print", "P1")});
    // The run makes the outbox, below a folder it makes too.
    std::filesystem::remove_all(freshOutbox());
    const std::filesystem::path outbox = m_root / "outbox" / "today";
    auto session = openSession(outbox);
    RecordingHost host;
    session->process(host);
    const RunReport& report = session->lastRun().report;
    ASSERT_EQ(report.values.size(), 2u);
    // The mask drops the file type and keeps the permission bits: 0600 is read and write for the
    // owner alone, and 0700 adds the search right that a folder needs. If stat fails, the zeroed
    // status gives mode 0, which matches neither.
    auto mode = [](const std::filesystem::path& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_mode & 0777;
    };
    // One file of each kind is looked at: the saved PDFs, the message, the report, the kept copy,
    // the ledger and the error log. A new kind of output needs a line here to be covered.
    for (const std::filesystem::path& file :
         {work() / (fileStemOf(anna) + ".pdf"), work() / "print.pdf",
          outbox / (fileStemOf(anna) + ".eml"), report.recordFolder / "report.csv",
          report.recordFolder / "files" / (fileStemOf(anna) + ".pdf"),
          work() / "runs" / "ledger.sqlite", logs() / "xrouteerrlog.txt"}) {
        EXPECT_EQ(mode(file), 0600u) << file;
    }
    for (const std::filesystem::path& folder :
         {work() / "runs", report.recordFolder, report.recordFolder / "files", outbox,
          outbox.parent_path()}) {
        EXPECT_EQ(mode(folder), 0700u) << folder;
    }
}

// The outbox composes and writes several messages at once beside the loop
// that keeps the rows: each row still names its own message, in the
// values' order, and a Stop leaves no message without its row.
TEST_F(DeliveryTest, AnOutboxWrittenSideBySideKeepsEachMessageWithItsRow) {
    setMailClient("SMTP");
    std::vector<std::string> values;
    std::vector<PageSpec> pages;
    for (int i = 0; i < 24; ++i) {
        values.push_back(uniqueAddress());
        pages.push_back(taggedPage(values.back(), "page of value " + std::to_string(i)));
    }
    writeInput(pages);
    // The first pass runs to its end; the second asks to stop when the tenth value has started.
    // Each pass gets an emptied outbox, so the files counted below are its own.
    for (const int stopAfter : {0, 10}) {
        SCOPED_TRACE("stop after " + std::to_string(stopAfter));
        const std::filesystem::path outbox = freshOutbox();
        auto session = openSession(outbox);
        RecordingHost host;
        host.stopAfter = stopAfter;
        session->process(host);
        const RunReport& report = session->lastRun().report;
        // A stopped run still reports every value and keeps a row for it, so both passes expect
        // all 24, and the loop may use one index for values, report and rows.
        ASSERT_EQ(report.values.size(), values.size());
        const Recorded recorded = record(report);
        ASSERT_EQ(recorded.entries.size(), values.size());
        size_t written = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            const LedgerEntry& entry = recorded.entries[i];
            EXPECT_EQ(entry.value, values[i]);
            EXPECT_EQ(report.values[i].value, values[i]);
            const std::filesystem::path eml = outbox / (fileStemOf(values[i]) + ".eml");
            // Only the stopped pass may have a row in another state, and then no message file may
            // exist for it: a file without a matching row could be sent later without the ledger
            // knowing of it.
            if (entry.state != state::kWritten) {
                EXPECT_GT(stopAfter, 0) << entry.value << " " << entry.state;
                EXPECT_FALSE(std::filesystem::exists(eml)) << eml;
                continue;
            }
            ++written;
            const std::string message = tessaro::testing::readFile(eml);
            // The id stored in the row must stand in the message of the same value. If rows and
            // messages were paired by the order in which they finished, this is where a mix-up
            // would show.
            EXPECT_NE(message.find("Message-Id: <" + entry.messageId + ">"), std::string::npos)
                << entry.messageId;
            EXPECT_NE(message.find(fileStemOf(values[i]) + ".pdf"), std::string::npos);
            EXPECT_NE(message.find(values[i]), std::string::npos);
        }
        // Counts whatever lies in the folder, so a leftover temporary file or a message that
        // belongs to no row makes the numbers differ. The checks by value above cannot see such a
        // file.
        size_t files = 0;
        for ([[maybe_unused]] const auto& file : std::filesystem::directory_iterator(outbox)) {
            ++files;
        }
        EXPECT_EQ(files, written);
        if (stopAfter == 0) {
            EXPECT_EQ(written, values.size());
        } else {
            // The stop is due when the tenth value starts. The nine before it must be written; how
            // many more get through is left open, as long as it is not all 24.
            EXPECT_GE(written, 9u);
            EXPECT_LT(written, values.size());
        }
    }
}

// The run says what it does: reading, each send, a wait the server asked
// for, and its end. Stop pressed during the wait ends it at once: the
// waiting recipient is stopped, not failed, and sent by a later run.
TEST_F(DeliveryTest, TheRunSaysWhatItDoesAndStopEndsAWaitAtOnce) {
    // Differs from useSmtp() in its port and in RateWindow=600, which is the length of the wait
    // that the activity text below gives as 600 s.
    auto smtpAt = [&](int port) {
        setMailClient("SMTP", "[SMTP]\r\nMailServer=127.0.0.1:" + std::to_string(port) +
                                  "\r\nuser=" + m_env.user + "\r\npass=" + m_env.password +
                                  "\r\nfrom=office@example.test\r\nRetries=0\r\n"
                                  "RateWindow=600\r\n");
    };
    const std::vector<std::string> values = {uniqueAddress(), uniqueAddress(), uniqueAddress()};
    writeInput(
        {taggedPage(values[0], "1"), taggedPage(values[1], "2"), taggedPage(values[2], "3")});
    smtpAt(m_env.plainPort);
    {
        // The block ends the first session, and with it its hold on the document, before
        // writeInput() writes new pages to the same path.
        auto session = openSession();
        RecordingHost host;
        session->process(host);
        // The whole list is compared, so an announcement that is missing, repeated or out of order
        // fails the test.
        EXPECT_EQ(host.activities, (std::vector<std::string>{
                                       kFindingRecipients, kMakingFiles, "Sending 1 of 3",
                                       "Sending 2 of 3", "Sending 3 of 3", "Finished: 3 sent"}));
    }

    // The server takes three messages in two seconds; the fourth waits ten
    // minutes unless Stop cuts the wait.
    std::vector<std::string> more;
    std::vector<tessaro::testing::PageSpec> pages;
    for (int i = 0; i < 5; ++i) {
        more.push_back(uniqueAddress());
        pages.push_back(taggedPage(more.back(), std::to_string(i + 1)));
    }
    writeInput(pages);
    smtpAt(m_env.tooMuchPort);
    auto session = openSession();
    RecordingHost host;
    host.stopAtActivity = "Waiting ";
    // A wait that ran its full 600 s would break the limit of five minutes, while a slow machine
    // still has a wide margin. The steady clock is used because it does not jump when the system
    // time is set.
    const auto started = std::chrono::steady_clock::now();
    session->process(host);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5))
        << "the wait of 600 s was cut short";
    const RunReport& report = session->lastRun().report;
    EXPECT_EQ(report.end, RunEnd::Stopped);
    // Three messages passed before the server slowed the run down. The fourth, which was waiting,
    // and the fifth, which was not reached, both count as stopped: 3 + 2 = 5.
    EXPECT_EQ(summaryLine(report), "3 sent, 2 stopped");
    EXPECT_TRUE(host.boxes.empty()) << host.boxes[0].text;
    ASSERT_GE(host.activities.size(), 2u);
    EXPECT_EQ(host.activities[host.activities.size() - 3],
              "Waiting 600 s: the server asked us to slow down (450 4.7.1 Error: too much mail "
              "from 127.0.0.1)");
    EXPECT_EQ(host.activities.back(), "Stopped: 3 sent, 2 not sent");
    const std::vector<LedgerEntry> lines = record(report).entries;
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].state, "stopped");
    EXPECT_EQ(received(more[3]), 0u);
}

// A server that refuses the session, or that gives three recipients in a
// row the same refusal, stops the mailing: the rest is saved and recorded as
// not sent, with the cause; the box quotes the server or the program. Three
// refused addresses in a row are three recipients' own failures: the
// mailing goes on to the next ones.
TEST_F(DeliveryTest, ARefusedSessionOrTheSameRefusalThreeTimesStopsTheMailing) {
    // The script stands for a mail program that cannot deliver: it writes its reason to the error
    // stream and ends with a code other than zero. The box must quote that reason, so the expected
    // words below are taken from this text.
    const std::filesystem::path program = work() / "sendmail-down";
    tessaro::testing::writeFile(program,
                                "#!/bin/sh\necho \"sendmail: cannot connect to relay.example.test: "
                                "Connection refused\" >&2\nexit 75\n");
    ::chmod(program.c_str(), 0700);
    // A configuration of its own makes msmtp send through the local server, whatever the machine's
    // user has set up. It holds a password, so it is readable by its owner alone.
    const std::filesystem::path msmtprc = work() / "msmtprc";
    tessaro::testing::writeFile(
        msmtprc, "account default\nhost 127.0.0.1\nport " + std::to_string(m_env.plainPort) +
                     "\nauth plain\nuser " + m_env.user + "\npassword " + m_env.password +
                     "\ntls off\nfrom office@example.test\n");
    ::chmod(msmtprc.c_str(), 0600);
    const std::filesystem::path msmtp = work() / "sendmail-msmtp";
    tessaro::testing::writeFile(
        msmtp, "#!/bin/sh\nexec /usr/bin/msmtp -C '" + msmtprc.string() + "' \"$@\"\n");
    ::chmod(msmtp.c_str(), 0700);
    auto smtpAt = [&](int port) {
        setMailClient("SMTP", "[SMTP]\r\nMailServer=127.0.0.1:" + std::to_string(port) +
                                  "\r\nuser=" + m_env.user + "\r\npass=" + m_env.password +
                                  "\r\nfrom=office@example.test\r\nRetries=0\r\n");
    };
    struct Case {
        std::string name;
        // A function and not a settings text, because each case writes the same settings file: it
        // has to run just before its own case, not while the table is built.
        std::function<void()> arrange;
        size_t boxes;
        std::string summary;
        std::optional<mail::MailErrc> stoppedBy;  // none: the mailing goes on
        std::vector<std::string> lastBoxHas;
        size_t refusedFirst = 0;  // values at the refused domain before the others
    };
    // Each case has five values. A session refused at the greeting ends the mailing at the first:
    // 1 failed, 4 not sent. The same refusal met again and again ends it at the third: 3 failed, 2
    // not sent. Three refused addresses end nothing: 3 failed and the last 2 sent.
    const std::vector<Case> cases = {
        {"554 at the greeting",
         [&] { smtpAt(m_env.greet554Port); },
         1,
         "1 failed, 4 not sent",
         mail::MailErrc::SessionRefused,
         {"554 5.7.1 No SMTP service here", "at its greeting"}},
        {"every message refused for now",
         [&] { smtpAt(m_env.refusingPort); },
         2,
         "3 failed, 2 not sent",
         mail::MailErrc::RepeatedRefusal,
         {"The same refusal met 3 recipients in a row", "451 4.3.0"}},
        {"a sendmail program that cannot deliver",
         [&] { setMailClient("OL", "Sendmail=" + program.string() + "\r\n"); },
         2,
         "3 failed, 2 not sent",
         mail::MailErrc::RepeatedRefusal,
         {"The same refusal met 3 recipients in a row", program.string(),
          "cannot connect to relay.example.test"}},
        {"msmtp refusing three addresses in a row",
         [&] { setMailClient("OL", "Sendmail=" + msmtp.string() + "\r\n"); },
         3,
         "2 sent, 3 failed",
         std::nullopt,
         {"550 5.1.1"},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        std::vector<std::string> values;
        std::vector<tessaro::testing::PageSpec> pages;
        for (size_t i = 0; i < 5; ++i) {
            // With refusedFirst at 3, values 0 to 2 are at the refused domain and values 3 and 4
            // at example.org. With 0, all five are at example.org.
            values.push_back(i < c.refusedFirst ? uniqueAddress(m_env.refusedDomain)
                                                : uniqueAddress("example.org"));
            pages.push_back(taggedPage(values.back(), std::to_string(i + 1)));
        }
        writeInput(pages);
        auto session = openSession();
        RecordingHost host;
        session->process(host);
        const RunReport& report = session->lastRun().report;
        EXPECT_EQ(summaryLine(report), c.summary);
        EXPECT_EQ(report.savedFiles().size(), 5u);
        const bool stops = c.stoppedBy.has_value();
        if (stops) {
            // The last value was not tried in these cases, yet its outcome carries the code of the
            // failure that stopped the mailing.
            EXPECT_EQ(report.values.back().mail.error.code, *c.stoppedBy);
        }
        ASSERT_EQ(host.boxes.size(), c.boxes);
        const std::string& last = host.boxes.back().text;
        // Comparing two bools checks both directions: the sentence must be there when the mailing
        // stops and must be absent when it goes on.
        EXPECT_EQ(last.find("No more email is sent in this run") != std::string::npos, stops)
            << last;
        for (const std::string& words : c.lastBoxHas) {
            EXPECT_NE(last.find(words), std::string::npos) << words << " in " << last;
        }
        // Quoting the cause is not enough: a box that also holds one of these two phrases fails in
        // every case.
        EXPECT_EQ(last.find("not understood"), std::string::npos) << last;
        EXPECT_EQ(last.find("Email address may be Invalid"), std::string::npos) << last;
        const std::vector<LedgerEntry> lines = record(report).entries;
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines.back().state, stops ? "not sent" : "sent");
        if (!stops) {
            // Reaching the last recipient after three refusals is the proof that the mailing went
            // on; the count comes from the server, not from the run's own report.
            EXPECT_EQ(received(values.back()), 1u);
        }
    }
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
        {"unknown way to log in",
         [&] {
             // The server and the sender are valid here, and only the value of Auth is unknown, so
             // the expected code is that of a settings error and not of a login.
             setMailClient("SMTP",
                           "[SMTP]\r\nMailServer=127.0.0.1:" + std::to_string(m_env.plainPort) +
                               "\r\nAuth=kerberos\r\nfrom=office@example.test\r\n");
         },
         mail::MailErrc::Settings, "Tessaro Mail Error:"},
        {"sendmail program missing",
         [&] { setMailClient("OL", "Sendmail=" + (work() / "no-such-program").string() + "\r\n"); },
         mail::MailErrc::Program, "Tessaro cannot send email!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // New addresses for each case, so the counts of 0 at the end cannot be disturbed by
        // another case.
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
        // The value that failed and the two that were not tried carry the same code, so the cause
        // can be read at any of them.
        for (const ValueOutcome& value : report.values) {
            EXPECT_EQ(value.mail.error.code, c.code) << value.value;
        }
        const std::vector<LedgerEntry> lines = record(report).entries;
        EXPECT_EQ(outcomes(lines),
                  (std::vector<std::string>{values[0] + " failed", values[1] + " not sent",
                                            values[2] + " not sent"}));
        // The last row had no attempt of its own and no reply from a server; it holds the message
        // of the first value's error instead.
        EXPECT_EQ(lines[2].reply, report.values[0].mail.error.message);
        for (const std::string& value : values) {
            EXPECT_EQ(received(value), 0u);
        }
    }
}

// [SMTP] Auth=xoauth2: each message's login takes the run's access token, and
// one the server stops taking mid-run is renewed at the token endpoint.
TEST_F(DeliveryTest, AnOAuthRunRenewsItsTokenMidRunAndSendsEveryone) {
    // The id is unique to this run, so the figures fetched for it at the end count no other test's
    // logins.
    const std::string client = "uses2-" + tessaro::testing::uniqueClient();
    // MaxPerConnection=1 gives each message a connection and so a login of its own. If one login
    // served all four messages, the run would not meet the refused token halfway.
    setMailClient("SMTP",
                  "[SMTP]\r\nMailServer=127.0.0.1:" + std::to_string(m_env.oauthPort) +
                      "\r\nuser=" + m_env.user +
                      "\r\nfrom=office@example.test\r\nAuth=xoauth2\r\nTokenUrl=" + m_env.oauthUrl +
                      "/token\r\nClientId=" + client + "\r\nRefreshToken=rt-" + client +
                      "-1\r\nMaxPerConnection=1\r\nRetries=0\r\n");
    const std::vector<std::string> values = {uniqueAddress(), uniqueAddress(), uniqueAddress(),
                                             uniqueAddress()};
    std::vector<PageSpec> pages;
    for (const std::string& value : values) {
        pages.push_back(taggedPage(value, "page"));
    }
    writeInput(pages);
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    ASSERT_TRUE(host.boxes.empty()) << host.boxes[0].text;
    EXPECT_EQ(summaryLine(session->lastRun().report), "4 sent");
    for (const std::string& value : values) {
        EXPECT_EQ(receivedFor(m_env, "oauth", value).size(), 1u) << value;
    }
    std::map<std::string, int> figures = tessaro::testing::oauthFigures(m_env, client);
    // The settings give a refresh token but no access token, so one refresh is needed at the
    // start, and the refused login brings the second. All four messages arrived, so that refusal
    // cost no recipient the mail.
    EXPECT_EQ(figures["refreshes"], 2);
    EXPECT_EQ(figures["refused"], 1);
}

// [SMTP] Sessions=4: four connections send side by side, and each recipient
// is still sent once, recorded once, in the values' order.
TEST_F(DeliveryTest, SessionsSendSideBySideAndEachRecipientOnce) {
    // The greeting name is unique, so statsFor() can pick this run's connections out of all that
    // reached the same server.
    const std::string helo = "sessions." + tessaro::testing::uniqueClient() + ".test";
    setMailClient("SMTP", "[SMTP]\r\nMailServer=127.0.0.1:" + std::to_string(m_env.delayPort) +
                              "\r\nuser=" + m_env.user + "\r\npass=" + m_env.password +
                              "\r\nfrom=office@example.test\r\nHelo=" + helo +
                              "\r\nSessions=4\r\nRetries=0\r\n");
    std::vector<std::string> values;
    std::vector<PageSpec> pages;
    for (int i = 0; i < 12; ++i) {
        values.push_back(uniqueAddress());
        pages.push_back(taggedPage(values.back(), "page " + std::to_string(i)));
    }
    pages.push_back(taggedPage("print", "to print"));
    writeInput(pages);
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    ASSERT_TRUE(host.boxes.empty()) << host.boxes[0].text;
    const RunReport& report = session->lastRun().report;
    EXPECT_EQ(summaryLine(report), "12 sent, 1 print document");
    const Recorded run = record(report);
    // Twelve recipients and the print document make 13 rows. The print page comes last, so the
    // first 12 rows line up with values and the loop can compare them by index.
    ASSERT_EQ(run.entries.size(), 13u);
    std::set<std::string> messageIds;
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(run.entries[i].value, values[i]);
        EXPECT_EQ(run.entries[i].state, "sent") << values[i];
        EXPECT_EQ(report.values[i].value, values[i]);
        EXPECT_EQ(received(values[i], "delay"), 1u) << values[i];
        messageIds.insert(run.entries[i].messageId);
    }
    // A set holds equal ids once, so a size of 12 shows that no two rows share a message id, even
    // though four sessions filled them at the same time.
    EXPECT_EQ(messageIds.size(), values.size());
    const tessaro::testing::ServerStats stats = tessaro::testing::statsFor(m_env, "delay", helo);
    // The server's own count: the print document is not mailed, so 12 and not 13.
    EXPECT_EQ(stats.messages, 12);
    // Exactly four. Fewer would mean that the sessions did not all take part, more that
    // connections were not kept for the next message.
    EXPECT_EQ(stats.connections, 4);
}

// A refused login on every session stops the mailing with one box.
TEST_F(DeliveryTest, SessionsSideBySideStopAtARefusedLoginWithOneBox) {
    setMailClient("SMTP", "[SMTP]\r\nMailServer=127.0.0.1:" + std::to_string(m_env.delayPort) +
                              "\r\nuser=" + m_env.user +
                              "\r\npass=wrong-password\r\nfrom=office@example.test"
                              "\r\nSessions=3\r\nRetries=0\r\n");
    std::vector<std::string> values;
    std::vector<PageSpec> pages;
    // Six values for three sessions, so that some values are still waiting when the login is
    // refused.
    for (int i = 0; i < 6; ++i) {
        values.push_back(uniqueAddress());
        pages.push_back(taggedPage(values.back(), "page"));
    }
    writeInput(pages);
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_NE(host.boxes[0].text.find("No more email is sent in this run"), std::string::npos);
    const Recorded run = record(session->lastRun().report);
    ASSERT_EQ(run.entries.size(), values.size());
    // The ends of the list are fixed: the first value was tried and the last was not. In between,
    // either state is right, because the number of sessions that had started before the mailing
    // stopped can vary.
    EXPECT_EQ(run.entries[0].state, "failed");
    for (const LedgerEntry& entry : run.entries) {
        EXPECT_TRUE(entry.state == "failed" || entry.state == "not sent") << entry.state;
        EXPECT_EQ(received(entry.value, "delay"), 0u);
    }
    EXPECT_EQ(run.entries.back().state, "not sent");
}

// Side by side, a "slow down" to one session holds them all, and the run
// says so while they wait, then goes back to saying what it sends.
TEST_F(DeliveryTest, SessionsSideBySideShowTheServersWaitAndSendEachOnce) {
    const std::string helo = "waits." + tessaro::testing::uniqueClient() + ".test";
    // The server takes three messages in two seconds from one client.
    setMailClient("SMTP", "[SMTP]\r\nMailServer=127.0.0.1:" + std::to_string(m_env.tooMuchPort) +
                              "\r\nuser=" + m_env.user + "\r\npass=" + m_env.password +
                              "\r\nfrom=office@example.test\r\nHelo=" + helo +
                              "\r\nSessions=2\r\nRetries=0\r\nRateWindow=3\r\n");
    std::vector<std::string> values;
    std::vector<PageSpec> pages;
    for (int i = 0; i < 5; ++i) {
        values.push_back(uniqueAddress());
        pages.push_back(taggedPage(values.back(), "page " + std::to_string(i)));
    }
    writeInput(pages);
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    ASSERT_TRUE(host.boxes.empty()) << host.boxes[0].text;
    EXPECT_EQ(summaryLine(session->lastRun().report), "5 sent");
    // The 3 s in this text is the RateWindow=3 set above; the part in brackets is the server's
    // reply, word for word.
    const auto waited = std::find(host.activities.begin(), host.activities.end(),
                                  "Waiting 3 s: the server asked us to slow down (450 4.7.1 "
                                  "Error: too much mail from 127.0.0.1)");
    ASSERT_NE(waited, host.activities.end()) << "the wait is shown";
    // The search begins at the wait and not at the start of the list, so the sends announced
    // before the wait do not count.
    EXPECT_TRUE(std::any_of(waited, host.activities.end(), [](const std::string& text) {
        return text.rfind("Sending ", 0) == 0;
    })) << "and then the sending again";
    EXPECT_EQ(host.activities.back(), "Finished: 5 sent");
    // The ledger must not show the delay: a message put off by the server and sent later is simply
    // "sent", in its place, and arrives once.
    const Recorded run = record(session->lastRun().report);
    ASSERT_EQ(run.entries.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(run.entries[i].value, values[i]);
        EXPECT_EQ(run.entries[i].state, "sent") << values[i];
        EXPECT_EQ(received(values[i], "toomuch"), 1u) << values[i];
    }
}

// Processes one document four times: stopped, then asked and cancelled, then resumed, then asked
// again with nothing left. Each run finds the earlier ones through the ledger in the working
// folder, so the expected counts build on each other and the steps cannot change places.
TEST_F(DeliveryTest, ARunThatLeftRecipientsUnsentAsksAndResumeSendsOnlyThose) {
    useSmtp();
    const std::vector<std::string> values = {uniqueAddress(), uniqueAddress(), uniqueAddress()};
    writeInput(
        {taggedPage(values[0], "1"), taggedPage(values[1], "2"), taggedPage(values[2], "3")});
    auto session = openSession();
    RecordingHost stopped;
    // The stop is due when the first value starts. That value is still finished, so one is sent
    // and two are stopped.
    stopped.stopAfter = 1;
    session->process(stopped);
    EXPECT_EQ(summaryLine(session->lastRun().report), "1 sent, 2 stopped");

    // Without an answer the run changes nothing.
    RecordingHost unanswered;
    session->process(unanswered);
    // Cancel is the answer a new host gives, so the run asks its one question and ends before it
    // sends.
    EXPECT_EQ(session->lastRun().report.earlyEnd, EarlyEnd::NotResumed);
    ASSERT_EQ(unanswered.resumeQuestions.size(), 1u);
    // The counts split the three values: 1 sent and 2 never tried, with none failed or in doubt. A
    // value that a Stop left over counts as never tried, not as failed.
    EXPECT_EQ(unanswered.resumeQuestions[0].sent, 1);
    EXPECT_EQ(unanswered.resumeQuestions[0].neverTried, 2);
    EXPECT_EQ(unanswered.resumeQuestions[0].failed, 0);
    EXPECT_EQ(unanswered.resumeQuestions[0].inDoubt, 0);
    EXPECT_TRUE(unanswered.boxes.empty());
    EXPECT_EQ(received(values[1]), 0u);

    RecordingHost resumed;
    resumed.resumeAnswer = ResumeAnswer::Resume;
    session->process(resumed);
    // The value sent by the first run keeps its place in the report: 2 sent now and 1 sent before
    // make the three values of the document.
    EXPECT_EQ(summaryLine(session->lastRun().report), "2 sent, 1 sent before");
    for (const std::string& value : values) {
        EXPECT_EQ(received(value), 1u) << value;
    }
    // Everything was sent: the next run still asks, and sends the rest,
    // which is no one.
    RecordingHost after;
    after.resumeAnswer = ResumeAnswer::Resume;
    session->process(after);
    ASSERT_EQ(after.resumeQuestions.size(), 1u);
    EXPECT_EQ(after.resumeQuestions[0].sent, 3);
    EXPECT_EQ(summaryLine(session->lastRun().report), "3 sent before");
    for (const std::string& value : values) {
        EXPECT_EQ(received(value), 1u) << value;
    }
}

// More values settled before the first one to send than the builders build
// ahead: the resume still sends the rest (the builders' window counts the
// settled values as taken).
TEST_F(DeliveryTest, AResumeAfterManySentValuesSendsTheRest) {
    useSmtp();
    std::vector<std::string> values;
    std::vector<PageSpec> pages;
    for (int v = 0; v < 9; ++v) {
        values.push_back(uniqueAddress());
        pages.push_back(taggedPage(values.back(), std::to_string(v)));
    }
    writeInput(pages);
    auto session = openSession();
    RecordingHost stopped;
    // A stop at the seventh of nine values puts seven settled ones in front of the first that the
    // resume has to send, at index 7. With fewer of them the case of the builders' window would
    // not come up.
    stopped.stopAfter = 7;
    session->process(stopped);
    EXPECT_EQ(summaryLine(session->lastRun().report), "7 sent, 2 stopped");
    RecordingHost resumed;
    resumed.resumeAnswer = ResumeAnswer::Resume;
    session->process(resumed);
    // If the settled values took up the window and were not counted as taken, the resume could not
    // get to the last two.
    EXPECT_EQ(summaryLine(session->lastRun().report), "2 sent, 7 sent before");
    for (const std::string& value : values) {
        EXPECT_EQ(received(value), 1u) << value;
    }
}

TEST_F(DeliveryTest, ResendSendsTheSavedFilesOfTheUnsentValuesWithTheRunsTexts) {
    // Without a sender the first run saves both files and mails neither, which leaves the resend
    // two values to send.
    useSmtp("");
    const std::vector<std::string> values = {uniqueAddress(), uniqueAddress()};
    writeInput({taggedPage(values[0], "1"), taggedPage(values[1], "2")});
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    // The folder is all that the resend gets to know of this run; neither the session nor the
    // document is handed to it.
    const std::filesystem::path failedRun = session->lastRun().report.recordFolder;

    useSmtp();
    RecordingHost resendHost;
    const RunReport resent =
        resendRun(failedRun, mail::MailConfig::read(work()), resendHost, options().environment);
    EXPECT_TRUE(resendHost.boxes.empty()) << resendHost.boxes[0].text;
    EXPECT_EQ(summaryLine(resent), "2 sent");
    for (const std::string& value : values) {
        const auto messages = receivedFor(m_env, "plain", value);
        // Guards messages[0] in the next line and shows at the same time that the failed run had
        // delivered nothing.
        ASSERT_EQ(messages.size(), 1u) << value;
        EXPECT_NE(messages[0].content.find("Subject: Your statement"), std::string::npos);
    }
    EXPECT_EQ(record(resent).run.kind, "resend");

    // A second resend of the same run finds its values sent by the first.
    const RunReport twice = resendRun(resent.recordFolder, mail::MailConfig::read(work()),
                                      resendHost, options().environment);
    // This time the record of the resend is the one sent again. Both its values were delivered, so
    // both are reported as sent before, and the server's count stays at 1.
    EXPECT_EQ(summaryLine(twice), "2 sent before");
    EXPECT_EQ(received(values[0]), 1u);
}

// Stopped runs resumed again and again: whatever a run in the chain
// delivered is never sent again, and a stopped resend keeps what it owes.
TEST_F(DeliveryTest, ARecipientSentOnceIsNeverSentAgainAlongAChainOfResumedRuns) {
    useSmtp();
    const std::vector<std::string> values = {uniqueAddress(), uniqueAddress(), uniqueAddress(),
                                             uniqueAddress()};
    writeInput({taggedPage(values[0], "1"), taggedPage(values[1], "2"), taggedPage(values[2], "3"),
                taggedPage(values[3], "4")});
    auto session = openSession();
    RecordingHost first;
    // Of the four values the first two are sent and the last two are left over for the runs that
    // follow.
    first.stopAfter = 2;
    session->process(first);
    ASSERT_EQ(summaryLine(session->lastRun().report), "2 sent, 2 stopped");

    // A resume stopped at once, before any value of its own was reached.
    RecordingHost second;
    second.stopAfter = 1;
    second.resumeAnswer = ResumeAnswer::Resume;
    session->process(second);
    RecordingHost third;
    third.resumeAnswer = ResumeAnswer::Resume;
    session->process(third);
    // The third run finds two values delivered and two open. So the second run sent none, and its
    // record did not hide what the first one had delivered.
    EXPECT_EQ(summaryLine(session->lastRun().report), "2 sent, 2 sent before");
    for (const std::string& value : values) {
        EXPECT_EQ(received(value), 1u) << value;
    }

    // A resend stopped after its first value leaves the rest in its record,
    // so the next resend of it still delivers them.
    useSmtp("");
    // Other page texts make this another document, so its run starts without a resume question,
    // which the new host would answer with Cancel. The same three addresses are now owed a second
    // message.
    writeInput(
        {taggedPage(values[0], "5"), taggedPage(values[1], "6"), taggedPage(values[2], "7")});
    auto failing = openSession();
    RecordingHost failed;
    failing->process(failed);
    useSmtp();
    RecordingHost stopping;
    // The first file goes out and two are left, so the resend after it reports 2 sent and 1 sent
    // before.
    stopping.stopAfter = 1;
    const RunReport stopped =
        resendRun(failing->lastRun().report.recordFolder, mail::MailConfig::read(work()), stopping,
                  options().environment);
    EXPECT_EQ(stopped.end, RunEnd::Stopped);
    RecordingHost finishing;
    const RunReport rest = resendRun(stopped.recordFolder, mail::MailConfig::read(work()),
                                     finishing, options().environment);
    EXPECT_EQ(summaryLine(rest), "2 sent, 1 sent before");
    // Two messages each: one from the four-page document and one from the three-page one. The
    // fourth address is not in the second document, so the loop ends before it.
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(received(values[k]), 2u) << values[k];
    }
}

// An outbox run only wrote files: there is nothing of it to resend, and
// nothing it "sent" may count as delivered later.
TEST_F(DeliveryTest, AnOutboxRunCannotBeResent) {
    // Valid mail settings, so that the refusal below cannot be put down to a missing sender or
    // server.
    useSmtp();
    const std::string value = uniqueAddress();
    writeInput({taggedPage(value, "1")});
    // With an outbox given, the run writes its message there; the count of 0 at the end confirms
    // that none reached the server.
    auto session = openSession(freshOutbox());
    RecordingHost host;
    session->process(host);
    expectResendRefused(session->lastRun().report.recordFolder, "nothing to send again");
    EXPECT_EQ(received(value), 0u);
}

// A resend mails kept files with its run's texts as they were typed, so a
// run whose texts were filled for each recipient is refused, not sent with
// its placeholders showing.
TEST_F(DeliveryTest, ARunWhoseTextsWereFilledForEachRecipientIsNotResent) {
    // Without a sender the run fails, so one unsent value remains that a resend would otherwise
    // take up.
    useSmtp("");
    const std::string value = uniqueAddress();
    writeInput({taggedPage(value, "1")});
    auto session = openSession();
    RecordingHost host;
    // Only the subject has a placeholder and the body is left plain: one filled text is enough for
    // the refusal.
    host.subjectText = "Statement for {value}";
    session->process(host);
    EXPECT_EQ(summaryLine(session->lastRun().report), "1 failed");

    // The sender is set again before the resend, so the refusal must come from the texts and not
    // from the settings that made the first run fail.
    useSmtp();
    expectResendRefused(session->lastRun().report.recordFolder,
                        "filled its subject or body for each recipient");
    EXPECT_EQ(received(value), 0u);
}

// "a.b@x" and "ab@x" share a file name: both are saved and mailed, each
// with its own pages.
TEST_F(DeliveryTest, BothValuesWhoseFileNamesCollideAreDelivered) {
    useSmtp();
    // A domain without a dot, so only the local part's dot is dropped.
    const std::string plain = uniqueAddress("localdomain");
    // If plain is x@localdomain, the two values are d.x@localdomain and dx@localdomain. Dropping
    // the dot gives both the stem dx@localdomain, and that is the collision.
    const std::string dotted = "d." + plain;
    const std::string undotted = "d" + plain;
    writeInput({taggedPage(dotted, "Dotted 1"), taggedPage(undotted, "Undotted 1")});
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    EXPECT_TRUE(host.boxes.empty()) << host.boxes[0].text;
    const std::string stem = fileStemOf(dotted);
    // The value that comes first in the document keeps the plain name and the second gets " (2)".
    // In the sorted list the numbered file stands first, because a space sorts before a dot.
    EXPECT_EQ(outputs(), (std::vector<std::string>{stem + " (2).pdf", stem + ".pdf"}));
    // The page texts show that the right pages are under each name; the file names alone would
    // also pass if the two contents were swapped.
    EXPECT_EQ(pageTexts(work() / (stem + ".pdf")),
              std::vector<std::string>{"xroute: " + dotted + " Dotted 1"});
    EXPECT_EQ(pageTexts(work() / (stem + " (2).pdf")),
              std::vector<std::string>{"xroute: " + undotted + " Undotted 1"});
    const auto first = receivedFor(m_env, "plain", dotted);
    const auto second = receivedFor(m_env, "plain", undotted);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // The second recipient's message names the numbered file, so the mail follows the name that
    // was really saved.
    EXPECT_NE(second[0].content.find(" (2).pdf"), std::string::npos);
}

TEST_F(DeliveryTest, StaleTemporariesGoWhenTheNextRunTakesTheLock) {
    writeInput({taggedPage("anna@example.org", "A1")});
    // A pid above the kernel's limit names no process.
    const std::vector<std::string> stale = {".anna@exampleorg.pdf.tmp-99999999-3",
                                            ".tso.ini.tmp-99999999-0"};
    // The first name has the form of the stale ones but holds this test's own process id, and that
    // process is alive. The other two lack the ending made of "tmp", a process id and a number, so
    // they are not the run's to delete.
    const std::vector<std::string> kept = {".tso.ini.tmp-" + std::to_string(::getpid()) + "-0",
                                           ".hidden", ".notes.txt.Ab12Cd"};
    for (const std::string& name : stale) {
        tessaro::testing::writeFile(work() / name, "partial");
    }
    for (const std::string& name : kept) {
        tessaro::testing::writeFile(work() / name, "mine");
    }
    // The files are put in place before the run, because it is the run taking the lock that clears
    // them away.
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

// The outbox of a review run, sent afterwards as it was written.
class ReviewedSendTest : public DeliveryTest {
  public:
    // Writes the values' messages into a fresh outbox through a review run.
    std::filesystem::path review(const std::vector<std::string>& values) {
        std::vector<PageSpec> pages;
        for (const std::string& value : values) {
            pages.push_back(taggedPage(value, "for " + value));
        }
        writeInput(pages);
        const std::filesystem::path outbox = freshOutbox();
        // The session ends with this function. What a later send() works from is the outbox folder
        // on disk and the ledger in the working folder.
        auto session = openSession(outbox);
        RecordingHost host;
        session->process(host);
        EXPECT_TRUE(host.boxes.empty()) << host.boxes[0].text;
        return outbox;
    }
    RunReport send(const std::filesystem::path& outbox, RecordingHost& host) {
        // The settings are read at each call, so a test can write the outbox under one setup and
        // send it under another.
        return sendReviewed(outbox, mail::MailConfig::read(work()), host, options().environment);
    }
    static std::string emlOf(const std::string& value) { return fileStemOf(value) + ".eml"; }
};

// Sends the same outbox four times: three messages of which one is refused, then the refused one
// alone, then a sent one put back, then nothing. Each step starts from the files the step before
// left behind.
TEST_F(ReviewedSendTest, EachReviewedMessageArrivesOnceAndMovesToSentARefusedOneStays) {
    useSmtp();
    const std::string anna = uniqueAddress();
    const std::string bob = uniqueAddress();
    const std::string refused = uniqueAddress(m_env.refusedDomain);
    const std::filesystem::path outbox = review({anna, refused, bob});
    const std::filesystem::path sent = outbox / kSentFolder;
    // Read before the send, which moves the file into the sent folder.
    const std::string annaWritten = tessaro::testing::readFile(outbox / emlOf(anna));

    RecordingHost host;
    const RunReport report = send(outbox, host);
    EXPECT_EQ(summaryLine(report), "2 sent, 1 failed");
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_NE(host.boxes[0].text.find(refused), std::string::npos) << host.boxes[0].text;
    EXPECT_EQ(received(anna), 1u);
    EXPECT_EQ(received(bob), 1u);
    EXPECT_EQ(received(refused), 0u);
    // The message goes as it was reviewed, Message-ID and all.
    const tessaro::testing::ParsedMail reviewed = tessaro::testing::parseMail(annaWritten);
    const tessaro::testing::ParsedMail arrived =
        tessaro::testing::parseMail(receivedFor(m_env, "plain", anna)[0].content);
    EXPECT_EQ(arrived.messageId, reviewed.messageId);
    EXPECT_EQ(arrived.attachment, reviewed.attachment);
    // The sender of the envelope, which is apart from the From line in the message, is the address
    // from the settings.
    EXPECT_EQ(receivedFor(m_env, "plain", anna)[0].mailFrom, "office@example.test");

    EXPECT_TRUE(std::filesystem::exists(sent / emlOf(anna)));
    EXPECT_TRUE(std::filesystem::exists(sent / emlOf(bob)));
    EXPECT_FALSE(std::filesystem::exists(outbox / emlOf(anna)));
    EXPECT_TRUE(std::filesystem::exists(outbox / emlOf(refused)));
    const ValueOutcome& failed = outcomeOf(report, refused);
    // A permanent refusal concerns this one recipient and not the channel, so the other two
    // messages were still sent.
    EXPECT_EQ(failed.mail.error.code, mail::MailErrc::Permanent);
    // The outcome's file is where the message lies after the send: still in the outbox for the
    // refused one, in the sent folder for a delivered one.
    EXPECT_EQ(failed.file, outbox / emlOf(refused));
    EXPECT_EQ(outcomeOf(report, anna).file, sent / emlOf(anna));

    const Recorded run = record(report);
    EXPECT_EQ(run.run.kind, "send reviewed");
    EXPECT_EQ(run.run.channel, "SMTP");
    EXPECT_TRUE(run.run.finished);
    EXPECT_EQ(run.of(anna).state, "sent");
    EXPECT_EQ(run.of(anna).messageId, reviewed.messageId);
    EXPECT_EQ(run.of(anna).attachment, (sent / emlOf(anna)).string());
    // It counts for the document it was reviewed from.
    EXPECT_EQ(run.of(anna).documentSha256, *hashFile(input()));
    EXPECT_EQ(run.of(refused).state, "failed");
    // In SMTP a reply code that begins with 5 is a permanent refusal, which agrees with the error
    // code in the report.
    EXPECT_EQ(run.of(refused).reply.substr(0, 1), "5") << run.of(refused).reply;

    // A second send finds only the refused one, which fails again.
    RecordingHost again;
    EXPECT_EQ(summaryLine(send(outbox, again)), "1 failed");
    EXPECT_EQ(received(anna), 1u);
    EXPECT_EQ(received(bob), 1u);

    // A sent message back in the outbox (its move lost) is recognised by its
    // Message-ID: it joins the sent ones under a new name and is not sent again.
    std::filesystem::copy_file(sent / emlOf(anna), outbox / emlOf(anna));
    // Taken out so that the next send meets only the returned copy, and its summary has a single
    // entry.
    std::filesystem::remove(outbox / emlOf(refused));
    RecordingHost third;
    const RunReport recovered = send(outbox, third);
    EXPECT_EQ(summaryLine(recovered), "1 sent before");
    EXPECT_TRUE(third.boxes.empty()) << third.boxes[0].text;
    EXPECT_EQ(received(anna), 1u);
    EXPECT_TRUE(std::filesystem::exists(sent / (fileStemOf(anna) + " (2).eml")));
    // The first copy is still there: the returned file took a new name and did not overwrite it.
    EXPECT_TRUE(std::filesystem::exists(sent / emlOf(anna)));

    // Nothing left: nothing to do, and no record for it.
    RecordingHost empty;
    const RunReport nothing = send(outbox, empty);
    EXPECT_TRUE(nothing.values.empty());
    EXPECT_TRUE(nothing.recordFolder.empty());
    EXPECT_FALSE(nothing.endedEarly());
}

// Puts handwritten files into the outbox, each with a different fault in its addresses or its
// form. Each must fail by itself, with its own cause, and leave the others to be looked at.
TEST_F(ReviewedSendTest, AFileThatIsNotOneMessageToValidAddressesIsNeverSent) {
    useSmtp();
    const std::filesystem::path outbox = freshOutbox();
    const std::string a = uniqueAddress();
    const std::string b = uniqueAddress();
    // The second argument is one whole header line with its line end, placed between To and
    // Subject; left empty, the message has no copies.
    auto message = [](const std::string& to, const std::string& copies = "") {
        return "From: office@example.test\nTo: " + to + "\n" + copies +
               "Subject: Hello\nMIME-Version: 1.0\nContent-Type: text/plain\n\nHello\n";
    };
    struct Case {
        std::string file;
        std::string content;
        std::string cause;
    };
    // The numbers at the start of the file names fix their order, so that report.values[i] below
    // belongs to cases[i].
    const std::vector<Case> cases = {
        {"1-bad-copy.eml", message(a, "Cc: " + b + ", @@@\n"), "Its Cc header lists 2 entries"},
        {"2-none.eml", "From: office@example.test\nSubject: Hi\n\nHello\n",
         "Its To header holds no address"},
        {"3-group.eml", message("Staff: " + a + ";"), "names a group"},
        {"4-bad.eml", message("\"x\" <not an address>"), "Its To header"},
        {"5-empty.eml", "", "not a composed e-mail message"},
        {"6-blind-group.eml", message(a, "Bcc: Staff: " + b + ";\n"),
         "Its Bcc header names a group"},
    };
    for (const Case& c : cases) {
        tessaro::testing::writeFile(outbox / c.file, c.content);
    }
    // A valid message in a file that is not an .eml. It must be neither reported nor sent nor
    // moved, so the report still has six values and this file stays where it is.
    tessaro::testing::writeFile(outbox / "notes.txt", message(a));

    RecordingHost host;
    const RunReport report = send(outbox, host);
    ASSERT_EQ(report.values.size(), cases.size());
    EXPECT_EQ(host.boxes.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].file);
        const ValueOutcome& value = report.values[i];
        EXPECT_EQ(value.mail.state, MailState::Failed);
        EXPECT_NE(value.mail.error.message.find(cases[i].cause), std::string::npos)
            << value.mail.error.message;
        // If one of these failures counted as run-level, a single bad file would keep the files
        // after it from being sent.
        EXPECT_FALSE(mail::isRunLevel(value.mail.error.code));
        EXPECT_TRUE(std::filesystem::exists(outbox / cases[i].file));
    }
    // The first address stands in a valid To header in two of the files. One bad copy header holds
    // back the whole message; it does not go to the good addresses alone.
    EXPECT_EQ(received(a), 0u);
    EXPECT_EQ(received(b), 0u);
    EXPECT_TRUE(std::filesystem::exists(outbox / "notes.txt"));
    // is_empty() throws for a path that does not exist, so this also expects the send to have made
    // the folder, although nothing was moved into it.
    EXPECT_TRUE(std::filesystem::is_empty(outbox / kSentFolder));
}

// A reviewed file may go to several addresses with copies: each gets it
// once, the blind copy unseen, and the ledger records them all.
TEST_F(ReviewedSendTest, AMessageWithCopiesGoesToEachAddressOnceWithoutItsBccLine) {
    useSmtp();
    const std::filesystem::path outbox = freshOutbox();
    const std::string anna = uniqueAddress();
    const std::string bob = uniqueAddress();
    const std::string carla = uniqueAddress();
    // No other address in the message has this domain, so one search for it in the arrived text
    // finds any trace of the blind copy.
    const std::string eve = uniqueAddress("hidden.example.test");
    const std::string file = "From: office@example.test\nTo: Anna <" + anna + ">, " + bob +
                             "\nCc: " + carla + "\nBcc: " + eve +
                             "\nSubject: Statement\nMessage-Id: <copies." + anna +
                             ">\nMIME-Version: 1.0\nContent-Type: text/plain\n\nHello\n";
    tessaro::testing::writeFile(outbox / "statement.eml", file);

    RecordingHost host;
    const RunReport report = send(outbox, host);
    EXPECT_EQ(summaryLine(report), "1 sent");
    EXPECT_TRUE(host.boxes.empty()) << host.boxes[0].text;
    ASSERT_EQ(report.values.size(), 1u);
    // A handwritten message is known by its first To address, without the display name in front of
    // it.
    EXPECT_EQ(report.values[0].value, anna);
    for (const std::string& address : {anna, bob, carla, eve}) {
        EXPECT_EQ(received(address), 1u) << address;
    }
    const auto arrived = receivedFor(m_env, "plain", eve);
    ASSERT_EQ(arrived.size(), 1u);
    // One message went out for all four: the envelope lists them in the order To, Cc, Bcc. The
    // blind copy is in the envelope, which the readers do not see, and not in the text.
    EXPECT_EQ(arrived[0].rcptTo, (std::vector<std::string>{anna, bob, carla, eve}));
    EXPECT_EQ(arrived[0].content.find("hidden.example.test"), std::string::npos);
    EXPECT_EQ(tessaro::testing::readFile(outbox / kSentFolder / "statement.eml"), file)
        << "the file keeps its Bcc line";

    const Recorded run = record(report);
    // Addresses of one header are joined by a comma and the headers by a semicolon, with "cc:" and
    // "bcc:" in front of the copies. Display names and angle brackets are left out.
    EXPECT_EQ(run.of(anna).addresses, anna + ", " + bob + "; cc: " + carla + "; bcc: " + eve);
    // The file writes the id in angle brackets and the ledger stores it without them.
    EXPECT_EQ(run.of(anna).messageId, "copies." + anna);
}

// A failure of the channel stops the mailing, and so does Stop between two
// messages: what was not sent stays in the outbox for the next send.
TEST_F(ReviewedSendTest, ARunLevelFailureOrAStopLeavesTheRestInTheOutbox) {
    useSmtp();
    const std::vector<std::string> values = {uniqueAddress(), uniqueAddress(), uniqueAddress()};
    const std::filesystem::path outbox = review(values);

    // Changed only after the review, which needs no login; the messages in the outbox stay as they
    // were written.
    useSmtpWith("office@example.test", "wrong-password");
    RecordingHost refusedLogin;
    const RunReport failed = send(outbox, refusedLogin);
    EXPECT_EQ(summaryLine(failed), "1 failed, 2 not sent");
    ASSERT_EQ(refusedLogin.boxes.size(), 1u);
    EXPECT_NE(refusedLogin.boxes[0].text.find("No more email is sent in this run"),
              std::string::npos);
    for (const ValueOutcome& value : failed.values) {
        EXPECT_EQ(value.mail.error.code, mail::MailErrc::Login);
    }
    // The two messages that were not tried have rows as well, so the ledger accounts for all three
    // files.
    EXPECT_EQ(record(failed).entries.size(), 3u);
    EXPECT_TRUE(std::filesystem::is_empty(outbox / kSentFolder));

    useSmtp();
    RecordingHost stopping;
    // The stop is due when the first message starts; that message is still sent and moved, and the
    // other two stay.
    stopping.stopAfter = 1;
    const RunReport stopped = send(outbox, stopping);
    EXPECT_EQ(stopped.end, RunEnd::Stopped);
    EXPECT_EQ(summaryLine(stopped), "1 sent, 2 stopped");
    int arrived = 0;
    for (const std::string& value : values) {
        arrived += static_cast<int>(received(value));
    }
    // Which of the three was sent is left open, because the outbox need not be worked through in
    // the order of values. Only the total is checked.
    EXPECT_EQ(arrived, 1);

    RecordingHost rest;
    // The message already sent lies in the sent folder and is not looked at again, so the summary
    // has no "sent before" part.
    EXPECT_EQ(summaryLine(send(outbox, rest)), "2 sent");
    for (const std::string& value : values) {
        EXPECT_EQ(received(value), 1u) << value;
    }
}

}  // namespace
}  // namespace tessaro::burst::testing
