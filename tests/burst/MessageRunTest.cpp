/*
 * Drives whole runs whose subject, body and file name hold placeholders, and compares what each
 * run leaves behind: the report, the saved files, the mails in the outbox and the ledger rows. A
 * test first writes the settings and the input pages, then gives the RecordingHost its subject and
 * body, and only then calls review, which opens a session on them and returns the report. That
 * report is the key to the rest: its record folder names the run whose ledger rows are read back.
 * Two tests loop over several setups in one work folder, so they remove what an earlier pass left
 * before running again.
 */
#include <gtest/gtest.h>

#include <map>

#include "BurstFixture.h"
#include "burst/Ledger.h"
#include "mail/MailTestSupport.h"

namespace tessaro::burst::testing {
namespace {

using tessaro::testing::ParsedMail;
using tessaro::testing::parseMail;
using tessaro::testing::readFile;
using tessaro::testing::writeFile;

// Review runs through the SMTP channel's composer: each message is written
// to the outbox as it would be sent.
class MessageRunTest : public BurstTest {
  protected:
    // The session lives only for this call, so the report is returned by value. Settings and input
    // must be in place beforehand, since the session is opened here.
    RunReport review(RecordingHost& host) {
        auto session = openSession(freshOutbox());
        session->process(host);
        return session->lastRun().report;
    }
    // A mail's file name is that of its attachment with .eml for .pdf: "Invoice A-100.pdf" goes
    // out in "Invoice A-100.eml".
    ParsedMail mailed(const std::string& fileName) const {
        return parseMail(readFile(m_root / "outbox" / fileName));
    }
    // Finds the run by the name of the report's record folder and keys its entries by routing
    // value as written on the page. Two entries with one value would leave only the later. When
    // the ledger or the run is not found, the failure is noted and the map comes back empty.
    std::map<std::string, LedgerEntry> ledgerRows(const RunReport& report) const {
        Result<Ledger> ledger = Ledger::open(work());
        EXPECT_TRUE(ledger);
        std::map<std::string, LedgerEntry> rows;
        // EXPECT carries on after a failure, and ASSERT cannot be used in a function that returns
        // a value, so the result is tested again before it is used.
        if (ledger) {
            std::optional<LedgerRun> run = ledger->run(report.recordFolder.filename().string());
            EXPECT_TRUE(run);
            for (const LedgerEntry& entry :
                 run ? ledger->entries(run->id) : std::vector<LedgerEntry>{}) {
                rows[entry.value] = entry;
            }
        }
        return rows;
    }
};

TEST_F(MessageRunTest, EachRecipientsSubjectBodyAndFileNameAreFilledFromItsPages) {
    // The two fields show both ways to find a value. A plain label takes the text after it, so
    // "Invoice No: A-100" gives A-100; a pattern between slashes takes its group, so "Total:
    // 12.00" gives 12.00.
    setMailClient("SMTP",
                  "[Fields]\r\nInvoice=Invoice No:\r\nTotal=/Total: (\\S+)/\r\n"
                  "[Output]\r\nFileName=Invoice {Invoice}\r\n");
    // Anna's number stands on her first page and her total on the second, so her fields must be
    // gathered over all her pages. Bob and Carol have no total.
    writeInput({PageSpec{{"xroute: anna@example.org", "Invoice No: A-100"}},
                PageSpec{{"xroute: anna@example.org", "Total: 12.00"}},
                PageSpec{{"xroute: bob@example.org", "Invoice No: B-200"}},
                // Carol's invoice has Anna's number: her file is numbered.
                PageSpec{{"xroute: carol@example.org", "Invoice No: A-100"}}});
    RecordingHost host;
    // {pages} counts the recipient's own pages, not the document's: 2 for Anna, 1 for Bob and for
    // Carol.
    host.subjectText = "Invoice {Invoice} ({pages} pages)";
    // The text after the bar stands in for a field that was not found, so a missing Total does not
    // stop the mail. Doubled braces give a literal brace: {{ref}} arrives as {ref} and is not
    // looked up as a placeholder.
    host.bodyText = "Dear {value},\r\ntotal {Total|to follow}. {{ref}}";
    const RunReport report = review(host);
    // The streamed text is evaluated only when the check fails, so boxes[0] is not touched while
    // the list is empty.
    EXPECT_TRUE(host.boxes.empty()) << host.boxes[0].text;
    EXPECT_EQ(summaryLine(report), "3 written to the outbox");
    // The names are compared in byte order, where the space in "A-100 (2)" comes before the dot in
    // "A-100.pdf".
    EXPECT_EQ(outputs(), (std::vector<std::string>{"Invoice A-100 (2).pdf", "Invoice A-100.pdf",
                                                   "Invoice B-200.pdf"}));
    EXPECT_EQ(pageTexts(work() / "Invoice A-100.pdf"),
              (std::vector<std::string>{"xroute: anna@example.org Invoice No: A-100",
                                        "xroute: anna@example.org Total: 12.00"}));

    struct Expected {
        const char* outboxFile;
        const char* attachment;
        const char* to;
        const char* subject;
        const char* body;
    };
    // The body was set with CR LF but is expected with a bare LF, the form it has in the parsed
    // mail. Carol's subject keeps the plain number A-100: the "(2)" belongs to her file name, not
    // to the field.
    const std::vector<Expected> expected = {
        {"Invoice A-100.eml", "Invoice A-100.pdf", "anna@example.org", "Invoice A-100 (2 pages)",
         "Dear anna@example.org,\ntotal 12.00. {ref}"},
        {"Invoice B-200.eml", "Invoice B-200.pdf", "bob@example.org", "Invoice B-200 (1 pages)",
         "Dear bob@example.org,\ntotal to follow. {ref}"},
        {"Invoice A-100 (2).eml", "Invoice A-100 (2).pdf", "carol@example.org",
         "Invoice A-100 (1 pages)", "Dear carol@example.org,\ntotal to follow. {ref}"},
    };
    for (const Expected& e : expected) {
        const ParsedMail mail = mailed(e.outboxFile);
        ASSERT_TRUE(mail.parsed) << e.outboxFile;
        EXPECT_EQ(mail.to, e.to);
        EXPECT_EQ(mail.subject, e.subject);
        EXPECT_NE(mail.body.find(e.body), std::string::npos) << mail.body;
        EXPECT_EQ(mail.attachmentName, e.attachment);
    }
    // A missing row would be made blank by operator[], so the comparison fails instead of reading
    // a row that is not there.
    EXPECT_EQ(ledgerRows(report)["carol@example.org"].fileName, "Invoice A-100 (2).pdf");
}

// Bob's page lacks the field that the subject needs, so he fails in both passes while Anna is
// still mailed. The passes differ in whether the file name needs the field as well, which decides
// if his file can be saved.
TEST_F(MessageRunTest, ARecipientWhoseFieldIsMissingIsNotMailedAndTheCauseStaysOnRecord) {
    writeInput({taggedPage("anna@example.org", "Invoice No: A-100"),
                taggedPage("bob@example.org", "no number here")});
    const std::string cause = "the field Invoice was not found on its pages";
    for (const bool nameUsesIt : {false, true}) {
        SCOPED_TRACE(nameUsesIt ? "the file name uses the field" : "the file name does not");
        setMailClient("SMTP", std::string("[Fields]\r\nInvoice=Invoice No:\r\n") +
                                  (nameUsesIt ? "[Output]\r\nFileName={value} {Invoice}\r\n" : ""));
        // The first pass leaves this file and the second expects it to be absent, so a leftover
        // would fail the second. The name is the address with its dot dropped.
        std::filesystem::remove(work() / "bob@exampleorg.pdf");
        RecordingHost host;
        host.subjectText = "Invoice {Invoice}";
        const RunReport report = review(host);
        // No box for it: the summary and the record say it.
        EXPECT_TRUE(host.boxes.empty()) << host.boxes[0].text;
        EXPECT_EQ(summaryLine(report), "1 written to the outbox, 1 failed");
        EXPECT_EQ(unsentDetails(report), std::vector<std::string>{"bob@example.org: " + cause});
        // The outcomes follow the order in which the values first appear, so index 1 is Bob. The
        // size is asserted first because he is read by index below.
        ASSERT_EQ(report.values.size(), 2u);
        EXPECT_EQ(report.values[1].mail.state, MailState::Failed);
        EXPECT_EQ(outboxFiles().size(), 1u);
        // This has to be a copy: the map returned by ledgerRows is a temporary that is gone after
        // this statement.
        const LedgerEntry bob = ledgerRows(report)["bob@example.org"];
        EXPECT_EQ(bob.state, state::kFailed);
        EXPECT_EQ(bob.reply, cause);
        // Its file is kept where its name could be made without the field.
        EXPECT_EQ(report.values[1].saved(), !nameUsesIt);
        EXPECT_EQ(std::filesystem::exists(work() / "bob@exampleorg.pdf"), !nameUsesIt);
    }
}

// Three kinds of value meet one table. "c1001" finds the row C1001, so keys match without regard
// to case; Carol's address is in no row but is mailed as it stands; C9999 is neither an address
// nor a key and fails alone.
TEST_F(MessageRunTest, ATableKeyIsMailedToItsRowAndAValueThatIsNoRecipientIsNot) {
    setMailClient("SMTP");
    writeFile(
        work() / "recipients.csv",
        "name,key,email\r\nAnna Berg,C1001,anna@example.org\r\nBob,C1002,bob@example.org\r\n");
    writeInput({taggedPage("c1001", "Statement 1"), taggedPage("carol@example.org", "Statement 2"),
                taggedPage("C9999", "Statement 3")});
    RecordingHost host;
    // Only a table row supplies {name}. Carol has no row, so her subject takes the text after the
    // bar.
    host.subjectText = "Statement for {name|our customer}";
    const RunReport report = review(host);
    EXPECT_TRUE(host.boxes.empty()) << host.boxes[0].text;
    EXPECT_EQ(summaryLine(report), "2 written to the outbox, 1 failed");
    EXPECT_EQ(unsentDetails(report),
              std::vector<std::string>{"C9999: it is neither an e-mail address nor a key of " +
                                       (work() / "recipients.csv").string()});
    // The files are named after the value on the page, not after the address found for it:
    // "c1001.eml" goes to Anna.
    EXPECT_EQ(outboxFiles(), (std::vector<std::string>{"c1001.eml", "carol@exampleorg.eml"}));
    const ParsedMail anna = mailed("c1001.eml");
    EXPECT_EQ(anna.to, "anna@example.org");
    EXPECT_EQ(anna.subject, "Statement for Anna Berg");
    EXPECT_EQ(mailed("carol@exampleorg.eml").subject, "Statement for our customer");
    EXPECT_EQ(ledgerRows(report)["c1001"].addresses, "anna@example.org");
}

// Each case has one mistake that can be found before any page goes out. The run must then end with
// a single box and leave the work folder as it was.
TEST_F(MessageRunTest, AnUnknownPlaceholderOrABadSetupEndsTheRunBeforeItStarts) {
    struct Case {
        const char* name;
        std::string settings;
        std::string table;
        std::string subject;
        std::string box;  // how the box begins
    };
    const std::string ini = (work() / "tso.ini").string();
    const std::vector<Case> cases = {
        {"unknown in the subject", "", "", "Invoice {Invoce}",
         "The subject holds the placeholder {Invoce}, which is neither a built-in one ({value}, "
         "{address}, {name}, {pages}, {date}, {document}) nor a field of [Fields] in " +
             ini + ".\rNo file was saved and no email was sent."},
        {"unknown in the file name", "[Output]\r\nFileName={Customer}\r\n", "", "Statement",
         "The file name ([Output] FileName in " + ini + ") holds the placeholder {Customer}"},
        {"a pattern without a group", "[Fields]\r\nInvoice=/No \\d+/\r\n", "", "Statement",
         "[Fields] in " + ini + ": the pattern of the field Invoice has no group"},
        {"duplicate keys", "", "key,email\r\nC1,a@example.org\r\nc1,b@example.org\r\n", "Statement",
         "The recipient table " + (work() / "recipients.csv").string() +
             " holds the key \"c1\" twice: on line 2 and on line 3."},
    };
    writeInput({taggedPage("anna@example.org", "Invoice No: 1")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setMailClient("SMTP", c.settings);
        // Each case starts without a table and gets one only if it brings its own; removing a file
        // that is not there is no error here.
        std::filesystem::remove(work() / "recipients.csv");
        if (!c.table.empty()) {
            writeFile(work() / "recipients.csv", c.table);
        }
        RecordingHost host;
        host.subjectText = c.subject;
        const RunReport report = review(host);
        EXPECT_EQ(report.earlyEnd, EarlyEnd::MessageRefused);
        ASSERT_EQ(host.boxes.size(), 1u);
        // A search that may match only at position 0 makes this a prefix test, so a case may give
        // just the start of the box.
        EXPECT_EQ(host.boxes[0].text.rfind(c.box, 0), 0u) << host.boxes[0].text;
        // Nothing was begun: no file, no log, no record.
        std::vector<std::string> untouched;
        if (!c.table.empty()) {
            // outputs() lists the table too, so the case that wrote one must expect to find it.
            untouched.push_back("recipients.csv");
        }
        EXPECT_EQ(outputs(), untouched);
        EXPECT_TRUE(logLines().empty());
        EXPECT_FALSE(std::filesystem::exists(work() / "runs"));
    }

    // A print run makes no messages: the table does not stop it.
    RecordingHost printHost;
    // The settings and the table with the duplicate key are still there from the last case; only
    // the input changes.
    writeInput({taggedPage("print", "Paper copy")});
    auto session = openSession();
    session->print(printHost);
    EXPECT_FALSE(session->lastRun().endedEarly);
    EXPECT_TRUE(std::filesystem::exists(work() / "print.pdf"));
}

}  // namespace
}  // namespace tessaro::burst::testing
