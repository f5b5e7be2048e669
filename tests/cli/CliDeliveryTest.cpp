/*
 * Runs tessaro-cli as a separate process against a mail server on the local host and judges it by
 * exit status, output, the files it leaves and the messages the server took. The fixture gives
 * each test a fresh home folder, a one-page-per-recipient PDF and a sendmail script that can kill
 * the program in mid-run. Runs leave records under the home folder's "runs", and later commands in
 * the same test read them, so the order of the calls is part of what is tested. Recipient
 * addresses are unique, which lets a test count its own messages on the server.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "CliProcess.h"
#include "burst/Csv.h"
#include "burst/Source.h"
#include "mail/MailTestSupport.h"
#include "support/Encrypted.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::testing {
namespace {

namespace fs = std::filesystem;

using Finished = CliResult;

// The search goes on one character after each hit, so matches may overlap. In report lines
// neighbouring fields share a comma: ",sent," is found twice in ",sent,sent,", where a jump past
// the whole match would find it once.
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
        // The file holds a password, and msmtp refuses such a file when others may read it, hence
        // the mode 0600 set after writing.
        writeFile(config, "account default\nhost 127.0.0.1\nport " +
                              std::to_string(m_env.plainPort) + "\nauth plain\nuser " + m_env.user +
                              "\npassword " + m_env.password +
                              "\ntls off\nfrom office@example.test\n");
        ::chmod(config.c_str(), 0600);
        const fs::path counter = m_root / "count";
        m_sendmail = m_root / "sendmail";
        // A failed msmtp ends the script before the counter moves, so the number counts messages
        // the server accepted. With KILL_AT at 2 the first message stores 1 and the second stores
        // 2, then kills the parent before the script returns, so the program cannot learn that the
        // message went out. An unset KILL_AT compares as empty text and matches no count.
        writeFile(m_sendmail, "#!/bin/sh\n/usr/bin/msmtp -C '" + config.string() +
                                  "' \"$@\" || exit $?\n" + "n=$(cat '" + counter.string() +
                                  "' 2>/dev/null || echo 0)\n" + "n=$((n + 1))\necho $n >'" +
                                  counter.string() + "'\n" +
                                  "if [ \"$n\" = \"$KILL_AT\" ]; then kill -9 $PPID; fi\n");
        ::chmod(m_sendmail.c_str(), 0700);
        // Tests that need other settings write this file again as a whole, so each of them has to
        // repeat the [MailClient] part.
        writeFile(m_home / "tso.ini",
                  "[MailClient]\nMail=OE\nSendmail=" + m_sendmail.string() + "\n");
        // The counts expected in the tests, such as "3 never tried", rest on these five values and
        // on their order in the document.
        for (int i = 0; i < 5; ++i) {
            m_values.push_back(uniqueAddress());
        }
        writeDocument(m_input, m_values);
    }
    // The variable is set in the test process itself, so leaving it would make the script kill a
    // run of the next test.
    void TearDown() override { ::unsetenv("KILL_AT"); }

    // The home folder goes in front of the command, so callers start their arguments with the
    // command name.
    Finished run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", m_home.string()});
        return runTessaroCli(args, m_work);
    }
    // The number covers the whole test so far, not the last run: a recipient mailed by two runs
    // gives 2.
    size_t received(const std::string& address) const {
        return receivedFor(m_env, "plain", address).size();
    }
    // The sendmail program kills tessaro-cli right after the server took the
    // n-th message from now on (0: never).
    void killAt(int n) {
        // Deleting the counter restarts the count, which is why n means messages from this call on
        // and not from the start of the test. The variable reaches the script by inheritance
        // through tessaro-cli, so it must be set before the run starts.
        fs::remove(m_root / "count");
        if (n > 0) {
            ::setenv("KILL_AT", std::to_string(n).c_str(), 1);
        } else {
            ::unsetenv("KILL_AT");
        }
    }
    // The routing values on the pages of the PDF a message carried.
    std::vector<std::string> valuesMailed(const Received& message) const {
        // The same file is overwritten at each call. An attachment that cannot be opened as a PDF
        // gives an empty list, which then fails the caller's comparison.
        const fs::path file = m_root / "mailed.pdf";
        writeFile(file, parseMail(message.content).attachment);
        auto document = burst::SourceDocument::open(file);
        return document ? burst::routingValues(**document) : std::vector<std::string>{};
    }
    // Folder iteration has no promised order, so the names are sorted; the tests then use n as the
    // n-th run of the test, counted from zero. Resends make a folder as well and must be counted.
    // A number past the end gives an empty string.
    std::string runNamed(size_t n) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_home / "runs")) {
            if (entry.is_directory()) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return n < names.size() ? names[n] : std::string();
    }
    // Each value gets a page of its own, so a value listed twice makes one recipient with two
    // pages.
    void writeDocument(const fs::path& path, const std::vector<std::string>& values) const {
        std::vector<PageSpec> pages;
        for (const std::string& value : values) {
            pages.push_back(PageSpec{{"Statement for " + value, "xroute: " + value}});
        }
        writePdf(path, pages);
    }
    // The last line comes back with its newline. Starting the search at size - 2 skips that final
    // newline and finds the one before. For text of a single line nothing is found, npos + 1 wraps
    // to 0 and the whole text is returned.
    static std::string tail(const Finished& finished) {
        const std::string& err = finished.err;
        return err.substr(err.rfind('\n', err.size() - 2) + 1);
    }

    ServerEnv m_env;
    // Members are initialised in the order of their declaration, and the paths below are built
    // from this one, so it has to stay above them.
    TempDir m_root;
    fs::path m_home = m_root / "home";
    fs::path m_work = m_root / "work";
    fs::path m_input = m_root / "work" / "statements.pdf";
    fs::path m_sendmail;
    std::vector<std::string> m_values;
};

// Killed right after the server took the second message, the run leaves that
// one in doubt: a plain run asks first, with true counts; a resume sends every
// value never tried and leaves the one in doubt alone, until it is asked to
// send it again, with the same Message-ID, so the recipient's mail program
// can drop the second copy.
TEST_F(CliDelivery, AKilledRunResumedSendsNothingTwiceAndTheOneInDoubtOnlyWhenAsked) {
    // The second message belongs to m_values[1]: the server has it, but the run dies before it can
    // note the outcome.
    killAt(2);
    const Finished killed = run({"process", m_input.string(), "--subject", "Statement"});
    killAt(0);
    // 128 + 9 is the usual way to report a process ended by signal 9, SIGKILL.
    EXPECT_EQ(killed.status, 128 + 9) << killed.err;
    EXPECT_EQ(received(m_values[1]), 1u);
    EXPECT_EQ(received(m_values[2]), 0u);

    // The same command without --resume stops with status 2. Of the five values the first is sent,
    // the second in doubt and the last three untried.
    const Finished refused = run({"process", m_input.string(), "--subject", "Statement"});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("1 sent, 0 failed, 3 never tried, 1 in doubt."), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("  in doubt: " + m_values[1]), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Give --resume"), std::string::npos);
    EXPECT_EQ(received(m_values[2]), 0u);

    const Finished resumed =
        run({"process", m_input.string(), "--subject", "Statement", "--resume"});
    // Status 1 although nothing failed, because one recipient is still in doubt.
    EXPECT_EQ(resumed.status, 1) << resumed.err;
    EXPECT_EQ(tail(resumed), "3 sent, 1 sent before, 1 in doubt\n");
    // One copy each, including the one in doubt, whose single copy dates from the killed run.
    for (size_t i = 0; i < m_values.size(); ++i) {
        EXPECT_EQ(received(m_values[i]), 1u) << m_values[i];
    }

    const Finished again = run(
        {"process", m_input.string(), "--subject", "Statement", "--resume", "--resend-in-doubt"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(tail(again), "1 sent, 4 sent before\n");
    const auto copies = receivedFor(m_env, "plain", m_values[1]);
    ASSERT_EQ(copies.size(), 2u);
    // Two missing identifiers would also compare equal, so the first is checked for content before
    // the two are compared.
    EXPECT_FALSE(parseMail(copies[0].content).messageId.empty());
    EXPECT_EQ(parseMail(copies[0].content).messageId, parseMail(copies[1].content).messageId);
    for (size_t i = 0; i < m_values.size(); ++i) {
        if (i != 1) {
            EXPECT_EQ(received(m_values[i]), 1u) << m_values[i];
        }
    }

    // The latest run's record, from the ledger: the four carried over and
    // the one sent, each with the digest of its attachment where it has one.
    const Finished report = run({"report"});
    EXPECT_EQ(report.status, 0) << report.err;
    // rfind with position 0 can match just at the start, so a result of 0 means that the report
    // begins with exactly this header line.
    EXPECT_EQ(
        report.out.rfind(
            "value,file,pages,channel,outcome,attempts,reply,message_id,time,sha256,addresses\n",
            0),
        0u)
        << report.out;
    EXPECT_EQ(count(report.out, ",sent before,"), 4u) << report.out;
    EXPECT_EQ(count(report.out, ",OE,sent,"), 1u) << report.out;
}

// Each message's subject and attachment are named from its recipient's pages;
// a recipient whose field is missing is not mailed, and the summary says why.
TEST_F(CliDelivery, EachMessageIsFilledFromItsPagesAndOneWithoutItsFieldIsNotMailed) {
    // Text between slashes is a pattern, and its group gives the field's value: "Invoice No: 1001"
    // yields 1001. The same field then names the file and fills the subject.
    writeFile(m_home / "tso.ini", "[MailClient]\nMail=OE\nSendmail=" + m_sendmail.string() +
                                      "\n[Fields]\nInvoice=/Invoice No: (\\S+)/\n"
                                      "[Output]\nFileName=Invoice {Invoice}\n");
    // The second page has a routing value but no invoice number, so that recipient alone cannot be
    // filled.
    writePdf(m_input, {PageSpec{{"Invoice No: 1001", "xroute: " + m_values[0]}},
                       PageSpec{{"No number on this one", "xroute: " + m_values[1]}},
                       PageSpec{{"Invoice No: 1003", "xroute: " + m_values[2]}}});
    const Finished finished =
        run({"process", m_input.string(), "--subject", "Invoice {Invoice} for {value}"});
    EXPECT_EQ(finished.status, 1) << finished.err;
    // The missing field counts as a failure of its own recipient and does not hold up the third
    // one, who comes after it.
    EXPECT_EQ(tail(finished), "2 sent, 1 failed\n");
    EXPECT_NE(
        finished.err.find("  " + m_values[1] + ": the field Invoice was not found on its pages\n"),
        std::string::npos)
        << finished.err;
    EXPECT_EQ(received(m_values[1]), 0u);
    for (const auto& [value, invoice] : std::vector<std::pair<std::string, std::string>>{
             {m_values[0], "1001"}, {m_values[2], "1003"}}) {
        const std::vector<Received> messages = receivedFor(m_env, "plain", value);
        ASSERT_EQ(messages.size(), 1u) << value;
        const ParsedMail mail = parseMail(messages[0].content);
        EXPECT_EQ(mail.subject, "Invoice " + invoice + " for " + value);
        // The attachment carries the same name as the copy saved in the home folder, since both
        // come from the FileName setting.
        EXPECT_EQ(mail.attachmentName, "Invoice " + invoice + ".pdf");
        EXPECT_TRUE(fs::exists(m_home / ("Invoice " + invoice + ".pdf")));
    }
}

// A document tagged with customer numbers: each goes to its row of
// recipients.csv, with the row's copies and [Message] Bcc on the envelope
// only, its name in the subject, and its PDF opened by the row's password.
TEST_F(CliDelivery, ACustomerNumberGoesToItsRowWithCopiesAndItsOwnPassword) {
    const std::string anna = m_values[0];
    const std::string copy = m_values[1];
    const std::string archive = m_values[2];
    // The key column is matched with the value after the tag, so "xroute: 10042" leads to this row
    // although 10042 is no address. The row also supplies {name} for the subject.
    writeFile(m_home / "recipients.csv", "key,email,cc,name,password\r\n10042," + anna + "," +
                                             copy + ",Anna Berg,pw-anna-42\r\n");
    writeFile(m_home / "tso.ini", "[MailClient]\nMail=OE\nSendmail=" + m_sendmail.string() +
                                      "\n[Message]\nBcc=" + archive + "\n");
    writePdf(m_input, {PageSpec{{"Payslip March", "xroute: 10042"}}});
    const Finished finished = run({"process", m_input.string(), "--subject", "Payslip for {name}"});
    ASSERT_EQ(finished.status, 0) << finished.err;

    const std::vector<Received> messages = receivedFor(m_env, "plain", anna);
    ASSERT_EQ(messages.size(), 1u);
    // The envelope lists the recipient first, then the row's copy, then the Bcc from the settings.
    EXPECT_EQ(messages[0].rcptTo, (std::vector<std::string>{anna, copy, archive}));
    const ParsedMail mail = parseMail(messages[0].content);
    EXPECT_EQ(mail.subject, "Payslip for Anna Berg");
    // The leading newline restricts the search to the start of a line, where a header would stand.
    // A Bcc header would show the archive address to the other recipients.
    EXPECT_EQ(messages[0].content.find("\nBcc:"), std::string::npos);
    const fs::path attached = m_root / "attached.pdf";
    writeFile(attached, mail.attachment);
    // First without a password, then with it: the second check alone would also pass for a file
    // that opens for anybody.
    EXPECT_FALSE(inspectEncryption(attached, "").opened);
    EXPECT_TRUE(inspectEncryption(attached, "pw-anna-42").opened);
    EXPECT_NE(textOpenedWith(attached, "pw-anna-42").value_or("").find("Payslip March"),
              std::string::npos);

    // The password is nowhere the run writes.
    EXPECT_EQ(finished.err.find("pw-anna-42"), std::string::npos);
    const Finished report = run({"report"});
    EXPECT_EQ(report.out.find("pw-anna-42"), std::string::npos);
    // The record keeps the full set of addresses, blind copies included, while the password stays
    // out of it.
    EXPECT_NE(report.out.find(anna + "; cc: " + copy + "; bcc: " + archive), std::string::npos)
        << report.out;
}

// The preview shows what each recipient would be sent, and sends nothing; a
// test send goes to the test address alone and counts for no recipient.
TEST_F(CliDelivery, APreviewShowsEachMessageAndATestSendCountsForNoOne) {
    const std::string tester = uniqueAddress();
    writeFile(m_home / "recipients.csv",
              "key,email,cc,name\r\n10042," + m_values[0] + "," + m_values[1] + ",Anna Berg\r\n");
    // This field is given as a plain label without slashes, and the word after the label on the
    // page becomes its value.
    writeFile(m_home / "tso.ini", "[MailClient]\nMail=OE\nSendmail=" + m_sendmail.string() +
                                      "\n[Fields]\nInvoice=Invoice No:\n"
                                      "[Output]\nFileName=Invoice {Invoice}\n");
    writePdf(m_input, {PageSpec{{"Invoice No: 1001", "xroute: 10042"}},
                       PageSpec{{"Nothing here", "xroute: " + m_values[2]}}});
    // A recipient that could not be filled leaves the preview's status at 0; the output says so in
    // place of an error.
    const Finished preview =
        run({"preview", m_input.string(), "--subject", "Invoice {Invoice} for {name|you}"});
    ASSERT_EQ(preview.status, 0) << preview.err;
    EXPECT_NE(preview.out.find("Recipient: 10042\nTo: " + m_values[0] + "\nCc: " + m_values[1] +
                               "\nSubject: Invoice 1001 for Anna Berg\n"
                               "File: Invoice 1001.pdf (1 page)\nField Invoice: 1001\n"),
              std::string::npos)
        << preview.out;
    EXPECT_NE(preview.out.find("Field Invoice: (not found)\nNot mailed: the field Invoice was not "
                               "found on its pages\n"),
              std::string::npos)
        << preview.out;
    // A preview leaves neither the saved PDF nor a run record, so a later run has nothing to ask
    // about.
    EXPECT_FALSE(fs::exists(m_home / "Invoice 1001.pdf"));
    EXPECT_FALSE(fs::exists(m_home / "runs"));

    const Finished test =
        run({"process", m_input.string(), "--subject", "Invoice {Invoice}", "--test-to", tester});
    ASSERT_EQ(test.status, 0) << test.err;
    const std::vector<Received> tried = receivedFor(m_env, "plain", tester);
    ASSERT_EQ(tried.size(), 1u);
    // The row's copy address is absent from the envelope: the test address replaces the copies
    // too, not just the main recipient.
    EXPECT_EQ(tried[0].rcptTo, std::vector<std::string>{tester});
    EXPECT_EQ(parseMail(tried[0].content).subject, "Invoice 1001");
    EXPECT_EQ(received(m_values[0]), 0u);
    EXPECT_EQ(received(m_values[1]), 0u);
    // Nothing of the document was sent to its recipients: no question.
    writePdf(m_input, {PageSpec{{"Invoice No: 1001", "xroute: 10042"}}});
    // A first test send of this changed document, followed by a real run. Had the test send
    // counted as a delivery, the real run would stop with status 2 and ask.
    EXPECT_EQ(
        run({"process", m_input.string(), "--subject", "Invoice {Invoice}", "--test-to", tester})
            .status,
        0);
    const Finished real = run({"process", m_input.string(), "--subject", "Invoice {Invoice}"});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(received(m_values[0]), 1u);
}

// A resend of recipients from recipients.csv goes to their addresses: the
// kept file to those the run recorded, one never tried to its row's.
TEST_F(CliDelivery, AResendOfTableRecipientsGoesToTheirAddresses) {
    // The second row has an empty cc field, so one recipient has a copy and the other has none.
    writeFile(m_home / "recipients.csv", "key,email,cc\r\nK1," + m_values[0] + "," + m_values[1] +
                                             "\r\nK2," + m_values[2] + ",\r\n");
    // The program named here does not exist, so the run records its recipients and mails none of
    // them. The settings are put right before the resend.
    writeFile(m_home / "tso.ini",
              "[MailClient]\nMail=OE\nSendmail=" + (m_root / "missing").string() + "\n");
    writePdf(m_input, {PageSpec{{"One", "xroute: K1"}}, PageSpec{{"Two", "xroute: K2"}}});
    EXPECT_EQ(run({"process", m_input.string(), "--subject", "Statement"}).status, 1);
    writeFile(m_home / "tso.ini", "[MailClient]\nMail=OE\nSendmail=" + m_sendmail.string() + "\n");
    const Finished resent = run({"resend", runNamed(0)});
    EXPECT_EQ(resent.status, 0) << resent.err;
    EXPECT_EQ(tail(resent), "2 sent\n");
    EXPECT_EQ(received(m_values[0]), 1u);
    EXPECT_EQ(received(m_values[2]), 1u);
    const std::vector<Received> first = receivedFor(m_env, "plain", m_values[0]);
    ASSERT_EQ(first.size(), 1u);
    // The copy address is still on the envelope, so a resend restores the full set of addresses
    // and not just the main one.
    EXPECT_EQ(first[0].rcptTo, (std::vector<std::string>{m_values[0], m_values[1]}));
}

// Each resume counts what every earlier run delivered, not the latest one's.
TEST_F(CliDelivery, AChainOfResumesSendsEachRecipientOnce) {
    // The kill comes after the very first message, which leaves m_values[0] in doubt and the other
    // four untried.
    killAt(1);
    EXPECT_EQ(run({"process", m_input.string(), "--subject", "Statement"}).status, 128 + 9);
    // The count starts again: the resumed run gets m_values[1] through and dies on m_values[2], so
    // that one is in doubt as well.
    killAt(2);
    const Finished second =
        run({"process", m_input.string(), "--subject", "Statement", "--resume"});
    EXPECT_EQ(second.status, 128 + 9) << second.err;
    killAt(0);
    const Finished third = run({"process", m_input.string(), "--subject", "Statement", "--resume"});
    EXPECT_EQ(third.status, 1) << third.err;
    // The last two values are sent now. The one sent before comes from the second run and the two
    // in doubt come from one run each, so the counts are right just if both earlier records are
    // read.
    EXPECT_EQ(tail(third), "2 sent, 1 sent before, 2 in doubt\n");
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 1u) << value;
    }
}

// A resend of a killed run sends the recipients it never tried, built from
// its document, and a later plain run sends nobody a second copy.
TEST_F(CliDelivery, AResendOfAKilledRunSendsTheNeverTriedAndAPlainRunThenAsks) {
    killAt(2);
    EXPECT_EQ(run({"process", m_input.string(), "--subject", "Statement"}).status, 128 + 9);
    killAt(0);
    // The killed run is named by its folder, the sole one so far. Its untried recipients are
    // m_values[2] to m_values[4].
    const Finished resent = run({"resend", runNamed(0)});
    EXPECT_EQ(resent.status, 1) << resent.err;
    EXPECT_EQ(tail(resent), "3 sent, 1 sent before, 1 in doubt\n");
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 1u) << value;
    }
    // These three had no mail from the killed run, so their attachments were made during the
    // resend. Each must hold its own recipient's page and no other.
    for (size_t i = 2; i < m_values.size(); ++i) {
        const auto messages = receivedFor(m_env, "plain", m_values[i]);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(valuesMailed(messages[0]), std::vector<std::string>{m_values[i]});
    }

    const Finished plain = run({"process", m_input.string(), "--subject", "Statement"});
    EXPECT_EQ(plain.status, 2) << plain.err;
    // The counts join both runs: one sent by the killed run and three by the resend make four, and
    // m_values[1] stays in doubt.
    EXPECT_NE(plain.err.find("4 sent, 0 failed, 0 never tried, 1 in doubt."), std::string::npos)
        << plain.err;
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 1u) << value;
    }
}

// Two documents whose values give the same file name: the resend of the
// first run mails the file that run kept, not the one the second run saved
// under that name since; a kept file changed since is refused by name.
TEST_F(CliDelivery, AResendMailsTheFileItsRunKeptNotWhatNowBearsItsName) {
    const std::string base = uniqueAddress();
    const std::string first = "j.s" + base;   // j.s<local>@... and
    const std::string second = "js." + base;  // js.<local>@... share a file name
    const fs::path doc1 = m_work / "payslip-1.pdf";
    const fs::path doc2 = m_work / "payslip-2.pdf";
    writeDocument(doc1, {first});
    // The second document has two pages for its recipient, so its saved PDF differs from the first
    // one's in content as well as in value.
    writeDocument(doc2, {second, second});

    writeFile(m_home / "tso.ini",
              "[MailClient]\nMail=OE\nSendmail=" + (m_root / "missing").string() + "\n");
    // This run fails to mail but still keeps its file, which is what the resend below has to use.
    EXPECT_EQ(run({"process", doc1.string(), "--subject", "Payslip"}).status, 1);
    writeFile(m_home / "tso.ini", "[MailClient]\nMail=OE\nSendmail=" + m_sendmail.string() + "\n");
    const std::string firstRun = runNamed(0);
    // The second document is mailed now and its file is saved under the shared name, before the
    // first run is resent.
    ASSERT_EQ(run({"process", doc2.string(), "--subject", "Other"}).status, 0);
    ASSERT_EQ(received(second), 1u);

    const Finished resent = run({"resend", firstRun});
    EXPECT_EQ(resent.status, 0) << resent.err;
    const auto messages = receivedFor(m_env, "plain", first);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(valuesMailed(messages[0]), std::vector<std::string>{first});
    // The subject too comes from the resent run and not from the later one, which used "Other".
    EXPECT_EQ(parseMail(messages[0].content).subject, "Payslip");

    // Its kept file altered: refused, and named.
    writeFile(m_home / "tso.ini",
              "[MailClient]\nMail=OE\nSendmail=" + (m_root / "missing").string() + "\n");
    // Another value makes this a different document, so the mail already sent for the first
    // version raises no question. The run goes ahead and fails on the missing program with status
    // 1.
    writeDocument(doc1, {first, "x" + base});
    EXPECT_EQ(run({"process", doc1.string(), "--subject", "Payslip"}).status, 1);
    writeFile(m_home / "tso.ini", "[MailClient]\nMail=OE\nSendmail=" + m_sendmail.string() + "\n");
    // Index 3 because three runs precede it: the failed one, the one for the second document and
    // the resend.
    const std::string failedRun = runNamed(3);
    fs::path kept;
    for (const auto& entry : fs::directory_iterator(m_home / "runs" / failedRun / "files")) {
        kept = entry.path();
    }
    // Without a kept file the path would be empty and the write below would alter nothing, so the
    // test stops here.
    ASSERT_FALSE(kept.empty());
    writeFile(kept, "altered");
    const Finished refused = run({"resend", failedRun});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find(kept.string() + " that run " + failedRun), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("has changed since it was mailed"), std::string::npos);
    // Still the one copy from the earlier resend: the refused file was not mailed.
    EXPECT_EQ(receivedFor(m_env, "plain", first).size(), 1u);
}

// Two values that differ only in letter case: a resume gives the one not
// sent its own name, so the sent one's saved file keeps its own pages.
TEST_F(CliDelivery, AResumeKeepsTheFileNamesOfValuesThatDifferInCase) {
    const std::string base = uniqueAddress();
    const std::string upper = "A" + base;
    const std::string lower = "a" + base;
    const std::string other = uniqueAddress();
    // The order matters: with the kill after two messages the upper-case value is sent, the one
    // between them is in doubt and the lower-case value is untried, so the resume has to name a
    // file for it.
    writeDocument(m_input, {upper, other, lower});
    killAt(2);
    EXPECT_EQ(run({"process", m_input.string(), "--subject", "Statement"}).status, 128 + 9);
    killAt(0);
    const Finished resumed =
        run({"process", m_input.string(), "--subject", "Statement", "--resume"});
    EXPECT_EQ(resumed.status, 1) << resumed.err;
    EXPECT_EQ(tail(resumed), "1 sent, 1 sent before, 1 in doubt\n");
    const std::string stem = base.substr(0, base.find('.')) + base.substr(base.find('.') + 1);
    auto valuesIn = [](const fs::path& file) {
        auto document = burst::SourceDocument::open(file);
        return document ? burst::routingValues(**document) : std::vector<std::string>{};
    };
    EXPECT_EQ(valuesIn(m_home / ("A" + stem + ".pdf")), std::vector<std::string>{upper});
    // The suffix is there although "A" and "a" differ, since on a file system that ignores case
    // both names would be the same file.
    EXPECT_EQ(valuesIn(m_home / ("a" + stem + " (2).pdf")), std::vector<std::string>{lower});
    const auto messages = receivedFor(m_env, "plain", lower);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(valuesMailed(messages[0]), std::vector<std::string>{lower});
}

// Reviewed and then sent: the messages are "written to the outbox" until the
// send, which counts for the document, so a later run asks first.
TEST_F(CliDelivery, AReviewedSendCountsAsSentForItsDocument) {
    const fs::path outbox = m_root / "outbox";
    const Finished reviewed =
        run({"process", m_input.string(), "--subject", "Statement", "--outbox", outbox.string()});
    ASSERT_EQ(reviewed.status, 0) << reviewed.err;
    EXPECT_EQ(tail(reviewed), "5 written to the outbox\n");
    // The report reads the latest run, so this has to come before the send, which adds a record of
    // its own.
    EXPECT_EQ(count(run({"report"}).out, ",written to the outbox,"), 5u);
    ASSERT_EQ(run({"send", outbox.string()}).status, 0);

    // The outbox was sent by a separate command, yet its five deliveries are counted for the PDF
    // the messages were made from.
    const Finished again = run({"process", m_input.string(), "--subject", "Statement"});
    EXPECT_EQ(again.status, 2) << again.err;
    EXPECT_NE(again.err.find("5 sent, 0 failed, 0 never tried, 0 in doubt."), std::string::npos)
        << again.err;
    const Finished rest = run({"process", m_input.string(), "--subject", "Statement", "--resume"});
    EXPECT_EQ(tail(rest), "5 sent before\n");
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 1u) << value;
    }

    const Finished history = run({"history", m_input.string()});
    EXPECT_EQ(history.status, 0) << history.err;
    // Writing the outbox and sending it are two entries in the history of the document, each
    // listed once.
    EXPECT_EQ(count(history.out, ",review,"), 1u) << history.out;
    EXPECT_EQ(count(history.out, ",send reviewed,"), 1u) << history.out;
    EXPECT_EQ(count(history.out, ",sent,sent before,"), 5u) << history.out;
}

// A working folder or a sendmail program that another user could change is
// never obeyed: the run, and the send of a reviewed outbox, start no program
// and mail nothing, and say what to fix.
TEST_F(CliDelivery, NothingIsRunOrSentFromAFolderOrProgramOthersCanChange) {
    // The outbox is filled while the permissions are still in order, because the third case needs
    // reviewed messages to send.
    const fs::path outbox = m_root / "outbox";
    ASSERT_EQ(
        run({"process", m_input.string(), "--subject", "S", "--outbox", outbox.string()}).status,
        0);
    struct Case {
        const char* name;
        fs::path path;
        mode_t mode;
        std::vector<std::string> args;
        std::string fix;
    };
    // Each case opens one path to other users, runs a command that depends on it and expects the
    // advice to name that path. The advice for the program takes the write right from others
    // alone, the one for the folder and the settings from the group as well.
    const std::vector<Case> cases = {
        {"a sendmail program anyone can write",
         m_sendmail,
         0777,
         {"process", m_input.string(), "--subject", "S"},
         "chmod o-w " + m_sendmail.string()},
        {"a working folder anyone can write",
         m_home,
         0777,
         {"process", m_input.string(), "--subject", "S"},
         "chmod go-w " + m_home.string()},
        {"a settings file others can write, for the reviewed send",
         m_home / "tso.ini",
         0666,
         {"send", outbox.string()},
         "chmod go-w " + (m_home / "tso.ini").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The word struct is needed because a function named stat exists too. The present mode is
        // kept here so that it can be put back after the run; the mask 07777 then drops the file
        // type bits and leaves the permissions.
        struct stat before {};
        ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
        ::chmod(c.path.c_str(), c.mode);
        // The wrong mode is in place for this one command. It is put back before the checks, so
        // each case differs from a proper setup by a single path.
        const Finished refused = run(c.args);
        ::chmod(c.path.c_str(), before.st_mode & 07777);
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_NE(refused.err.find(c.path.string() + ": it belongs to user "), std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("Fix it with: " + c.fix), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(m_root / "count")) << "the sendmail program never ran";
        for (const std::string& value : m_values) {
            EXPECT_EQ(received(value), 0u) << value;
        }
    }
}

// A record written before the ledger, its last line torn by a full disk: it
// is read once into the ledger without the torn line, and counts.
TEST_F(CliDelivery, ARecordOfTheFormerFormatIsReadAndItsTornLineLeftOut) {
    const fs::path old = m_home / "runs" / "20260101-090000";
    fs::create_directories(old);
    // The record is tied to the document by the digest of its content, so this must be the digest
    // of the very file that the later run processes.
    Result<std::string> sha256 = burst::hashFile(m_input);
    ASSERT_TRUE(sha256.ok());
    writeFile(old / "run.csv", "key,value\r\ndocument," + m_input.string() + "\r\nsha256," +
                                   *sha256 +
                                   "\r\nmode,automatic\r\nchannel,OE\r\nsubject,Old\r\n"
                                   "body,b\r\n");
    // The first value has two rows, "sending" and then "sent", and the later one decides. The row
    // of the second value breaks off inside an open quote, without an end of line.
    writeFile(old / "report.csv",
              "value,file,pages,channel,outcome,attempts,reply,message_id,time\r\n" + m_values[0] +
                  ",/x/a.pdf,1,OE,sending,0,,,2026-01-01T09:00:00Z\r\n" + m_values[0] +
                  ",/x/a.pdf,1,OE,sent,1,ok,id0@x,2026-01-01T09:00:01Z\r\n" + m_values[1] +
                  ",/x/b.pdf,1,OE,failed,1,\"refused\r\nfor");
    const Finished report = run({"report", "20260101-090000"});
    EXPECT_EQ(report.status, 0) << report.err;
    // Two line ends are the header and one row: the two rows of the first value became one and the
    // torn row gave none.
    EXPECT_EQ(count(report.out, "\n"), 2u) << report.out;
    EXPECT_NE(report.out.find(m_values[0] + ","), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("a.pdf,1,OE,sent,1,ok,id0@x,2026-01-01T09:00:01Z,"),
              std::string::npos)
        << report.out;

    const Finished again = run({"process", m_input.string(), "--subject", "Statement"});
    EXPECT_EQ(again.status, 2) << again.err;
    // The torn row said "failed", but it does not count as a failure: its value is among the four
    // never tried.
    EXPECT_NE(again.err.find("1 sent, 0 failed, 4 never tried, 0 in doubt."), std::string::npos)
        << again.err;
}

TEST_F(CliDelivery, AllSendsEveryoneAgainAndResendSendsTheUnsentOfARun) {
    // A sendmail program that is not there stops the mailing of the first run.
    writeFile(m_home / "tso.ini",
              "[MailClient]\nMail=OE\nSendmail=" + (m_root / "missing").string() + "\n");
    const Finished failed = run({"process", m_input.string(), "--subject", "Statement"});
    EXPECT_EQ(failed.status, 1) << failed.err;
    // One message for the whole run and not one per recipient: the mailing stops at the first
    // failure, so one value is failed and four are not sent.
    EXPECT_EQ(count(failed.err, "Tessaro cannot send email!"), 1u) << failed.err;
    EXPECT_NE(failed.err.find("1 failed, 4 not sent\n"), std::string::npos) << failed.err;

    writeFile(m_home / "tso.ini", "[MailClient]\nMail=OE\nSendmail=" + m_sendmail.string() + "\n");
    const std::string runId = runNamed(0);
    // The resend covers the failed value as well as the four that were never reached, which makes
    // five.
    const Finished resent = run({"resend", runId});
    EXPECT_EQ(resent.status, 0) << resent.err;
    EXPECT_NE(resent.err.find("5 sent\n"), std::string::npos) << resent.err;
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 1u) << value;
    }

    // With --all the run neither asks nor skips, so each recipient gets a second copy.
    const Finished all = run({"process", m_input.string(), "--subject", "Statement", "--all"});
    EXPECT_EQ(all.status, 0) << all.err;
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 2u) << value;
    }
    EXPECT_EQ(run({"resend", "no-such-run"}).status, 2);
}

// --strict sends nothing while a page would go to nobody; without it the
// same document is mailed and the page is listed after the counts, in the
// history and in the report.
TEST_F(CliDelivery, StrictSendsNothingWhileAPageGoesToNobodyAndTheRecordKeepsThePage) {
    std::vector<PageSpec> pages;
    for (const std::string& value : m_values) {
        pages.push_back(PageSpec{{"Statement for " + value, "xroute: " + value}});
    }
    // Both inserts take a new begin(), since an insert may move the vector's storage. The added
    // pages land at indexes 2 and 3, which the messages, counting from one, call pages 3-4.
    pages.insert(pages.begin() + 2, PageSpec{{"Terms and conditions"}});
    pages.insert(pages.begin() + 3, PageSpec{{"More terms"}});
    writePdf(m_input, pages);
    const std::string untagged = "pages 3-4 carry no routing tag and went to nobody\n";

    const std::vector<std::string> texts = {"--subject", "Statement", "--body", "Attached."};
    // --strict stands at index 2 so that it can be taken out again below without touching the
    // other arguments.
    std::vector<std::string> args = {"process", m_input.string(), "--strict"};
    args.insert(args.end(), texts.begin(), texts.end());
    const Finished strict = run(args);
    EXPECT_EQ(strict.status, 2) << strict.err;
    EXPECT_EQ(strict.err,
              "tessaro-cli: --strict: nothing was sent, for the pages below\n" + untagged);
    EXPECT_EQ(strict.out, "");
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 0u) << value;
    }
    for (const auto& entry : fs::directory_iterator(m_home)) {
        // The two sides are equal when an entry is a PDF exactly if it is header.pdf, so a saved
        // attachment would fail the check.
        EXPECT_EQ(entry.path().extension() == ".pdf", entry.path().filename() == "header.pdf")
            << entry.path();
    }
    // No record was written either, so the second run below starts without a question about this
    // document.
    EXPECT_FALSE(fs::exists(m_home / "runs"));

    args.erase(args.begin() + 2);
    const Finished sent = run(args);
    EXPECT_EQ(sent.status, 0) << sent.err;
    // From the counts on, the output must be exactly these lines, with the pages last. If "5 sent"
    // were missing, substr would throw and the test would fail.
    EXPECT_EQ(sent.err.substr(sent.err.find("5 sent")), "5 sent\n" + untagged);
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 1u) << value;
    }
    const Finished history = run({"history", m_input.string()});
    EXPECT_EQ(history.status, 0) << history.err;
    EXPECT_NE(history.out.find(",5 sent; pages 3-4 carry no routing tag and went to nobody\n"),
              std::string::npos)
        << history.out;
    const Finished report = run({"report"});
    EXPECT_EQ(report.status, 0) << report.err;
    // The page list goes to the error output together with the run's name, apart from the table on
    // the standard output.
    EXPECT_EQ(report.err, "tessaro-cli: run " + runNamed(0) + ": 5 sent; " + untagged);
}

// A template with an HTML part beside it: each message carries both, and a
// body given on the command line goes alone.
TEST_F(CliDelivery, ATemplatesHtmlPartGoesWithItsBody) {
    fs::create_directories(m_home / "Templates");
    // The first line gives the subject and the rest is the body. No --subject is passed below, so
    // the template is what supplies the text.
    writeFile(m_home / "Templates" / "Default.txt", "SUBJECT:Statement\r\nDear customer\r\n");
    writeFile(m_home / "Templates" / "Default.html", "<p>Dear <b>customer</b></p>\n");
    writeDocument(m_input, {m_values[0]});
    ASSERT_EQ(run({"process", m_input.string()}).status, 0);
    auto messages = receivedFor(m_env, "plain", m_values[0]);
    ASSERT_EQ(messages.size(), 1u);
    const ParsedMail both = parseMail(messages[0].content);
    EXPECT_EQ(both.body, "Dear customer\n");
    EXPECT_EQ(both.html, "<p>Dear <b>customer</b></p>\n");
    EXPECT_EQ(both.attachmentType, "application/pdf");

    // A second document with another recipient keeps this run apart from the first one, so no
    // question about earlier sends can arise.
    const fs::path other = m_work / "other.pdf";
    writeDocument(other, {m_values[1]});
    ASSERT_EQ(run({"process", other.string(), "--body", "Typed here"}).status, 0);
    messages = receivedFor(m_env, "plain", m_values[1]);
    ASSERT_EQ(messages.size(), 1u);
    const ParsedMail plain = parseMail(messages[0].content);
    EXPECT_EQ(plain.body, "Typed here");
    // The HTML file is still in the folder, but it belongs to the template's text and would
    // contradict a body typed on the command line.
    EXPECT_TRUE(plain.html.empty());
}

TEST_F(CliDelivery, AnEmptyMailClientCodeIsSaidOnce) {
    // The code is present but empty. The PDFs are then saved and not mailed, which counts as
    // success, and the notice comes once although there are five recipients.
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
    // Added after the review, so it lies among the five real messages when the outbox is sent.
    writeFile(outbox / "broken.eml", "no message here");

    const Finished sent = run({"send", outbox.string()});
    EXPECT_EQ(sent.status, 1) << sent.err;
    // The broken file costs its own place in the count and status 1, but the five messages are
    // still sent.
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
    // Just the five sent messages are moved; the broken file stays in the outbox itself, where it
    // can be removed below.
    EXPECT_EQ(moved, m_values.size());
    const Finished report = run({"report"});
    EXPECT_EQ(count(report.out, ",OE,sent,"), 5u) << report.out;

    // With the broken file gone the outbox has no message left. The second send looks past sent/,
    // mails nothing again and ends with status 0.
    fs::remove(outbox / "broken.eml");
    const Finished again = run({"send", outbox.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("no reviewed message is waiting in " + outbox.string()),
              std::string::npos)
        << again.err;
    for (const std::string& value : m_values) {
        EXPECT_EQ(received(value), 1u) << value;
    }
    // A folder that does not exist is refused with status 2, while a missing argument is a usage
    // error and gives 64, the conventional exit code for one.
    EXPECT_EQ(run({"send", (m_root / "no-such-outbox").string()}).status, 2);
    EXPECT_EQ(run({"send"}).status, 64);
}

}  // namespace
}  // namespace tessaro::testing
