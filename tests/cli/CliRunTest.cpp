/*
 * Runs the real tessaro-cli on small generated PDFs and on sample files from the test data folder,
 * and checks exit status, both output streams and the files left behind. The CliRun fixture builds
 * a fresh home, work folder and input for each test, and its run method puts --home in front of
 * the arguments. Results are read back through pageContents for saved PDFs and namesIn for
 * folders. The statuses told apart are 0 for success, 1 for a run where something failed or
 * matched nothing, 2 for a run that ended early and 64 for bad usage.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "CliProcess.h"
#include "burst/FolderLock.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::testing {
namespace {

namespace fs = std::filesystem;

// The decoded content stream of every page, so a test can tell which input
// page ended up where.
std::vector<std::string> pageContents(const fs::path& pdf) {
    QPDF doc;
    // processFile throws on a missing or damaged file, so a PDF that was not saved fails the test
    // here and not in a later page check.
    doc.processFile(pdf.string().c_str());
    std::vector<std::string> pages;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(doc).getAllPages()) {
        std::string text;
        // A page may hold several content streams; they are decoded and joined in order with
        // nothing between them, so a text searched for should lie within one stream.
        for (QPDFObjectHandle& stream : page.getPageContents()) {
            std::shared_ptr<Buffer> data = stream.getStreamData(qpdf_dl_generalized);
            text.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        }
        pages.push_back(text);
    }
    return pages;
}

// A folder that cannot be opened gives an empty set and no exception, so a check for no messages
// also holds when the outbox was never created. The extension is compared with its dot and its
// case, and the set makes the result independent of directory order.
std::set<std::string> namesIn(const fs::path& folder, const std::string& extension) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() == extension) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The tests that need more settings append a section to this text, so it has to end with a line
// break.
constexpr const char* kSmtpIni = "[MailClient]\r\nMail=SMTP\r\n";

// A working folder with a one-page cover, a settings file and templates, an
// input document for three recipients, an untagged page and a print page,
// and an outbox folder.
class CliRun : public ::testing::Test {
  protected:
    // The page order is part of the tests: Anna has pages 1 and 2, Ben page 3, page 4 has no tag,
    // page 5 is for print and Chloe has page 6. The untagged page must directly follow Ben's for
    // the FollowOnPages test, and the summary test names page 4.
    void SetUp() override {
        writeHome();
        fs::create_directories(m_work);
        writePdf(m_input,
                 {PageSpec{{"Statement one for Anna", "xroute: anna@example.org"}},
                  PageSpec{{"Statement two for Anna", "xroute: anna@example.org"}},
                  PageSpec{{"Statement for Ben", "xroute: ben@example.org"}},
                  PageSpec{{"Notes page without a tag"}}, PageSpec{{"Paper copy", "xroute: print"}},
                  PageSpec{{"Statement for Chloe", "xroute: chloe.d@example.org"}}});
    }

    // The working folder as a test starts it; also puts back what a case took away.
    void writeHome() {
        // Safe to call repeatedly: existing folders are kept and the files are written again. PDFs
        // saved by a run are not removed, so a test that calls this between runs must not count on
        // a home without them.
        fs::create_directories(m_home / "Templates");
        writeCover(m_home / "header.pdf", 1);
        writeFile(m_home / "tso.ini", kSmtpIni);
        // Nothing in the default set-up needs this table; only a case that writes one leaves it,
        // and remove does nothing when the file is absent.
        fs::remove(m_home / "recipients.csv");
        writeFile(m_home / "Templates" / "Default.txt",
                  "SUBJECT:Your statement\r\nDear customer,\r\nplease find it attached.\r\n");
        writeFile(m_home / "Templates" / "Reminder.txt", "Subject:Payment reminder\r\nHello\r\n");
    }

    // The --home option has to come before the command word. The child runs in m_work, which is
    // why the log file is looked for there and not in the home folder.
    CliResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", m_home.string()});
        return runTessaroCli(args, m_work);
    }

    // Members are initialised in the order declared, so m_root must stay first: the paths below
    // are built from it.
    TempDir m_root;
    fs::path m_home = m_root / "home";
    fs::path m_work = m_root / "work";
    fs::path m_outbox = m_root / "outbox";
    fs::path m_input = m_root / "work" / "statements.pdf";
};

TEST_F(CliRun, ValuesAndListPrintOneALineInOrderOfFirstAppearance) {
    // Six pages give four lines: Anna's two pages share one value and page 4 has none. The list
    // command below also drops print, which is a routing value but no address.
    CliResult values = run({"values", m_input.string()});
    EXPECT_EQ(values.status, 0) << values.err;
    EXPECT_EQ(values.out, "anna@example.org\nben@example.org\nprint\nchloe.d@example.org\n");

    CliResult list = run({"list", m_input.string()});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "anna@example.org\nben@example.org\nchloe.d@example.org\n");
}

TEST_F(CliRun, ProcessWritesEachRecipientsPdfAndMessageToTheOutbox) {
    CliResult result = run({"process", m_input.string(), "--outbox", m_outbox.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    // Not a terminal: no progress captions, and this run shows no box; it
    // ends with where its record is, the summary line and the page that
    // went to nobody.
    EXPECT_EQ(result.err.rfind("tessaro-cli: delivery record " + (m_home / "runs").string(), 0), 0u)
        << result.err;
    // The record line ends in a file name that is not checked, so the comparison starts after the
    // first line break. From there the text must match exactly, which also rules out stray
    // progress output.
    EXPECT_EQ(result.err.substr(result.err.find('\n') + 1),
              "3 written to the outbox, 1 print document\n"
              "page 4 carries no routing tag and went to nobody\n");

    EXPECT_EQ(namesIn(m_outbox, ".eml"),
              (std::set<std::string>{"anna@exampleorg.eml", "ben@exampleorg.eml",
                                     "chloed@example.org.eml"}));
    // Without --header the one-page cover goes: each file holds its own pages only.
    std::vector<std::string> anna = pageContents(m_home / "anna@exampleorg.pdf");
    // ASSERT and not EXPECT, because the lines below index into the vector and would read past its
    // end if pages were missing.
    ASSERT_EQ(anna.size(), 2u);
    EXPECT_TRUE(contains(anna[0], "Statement one for Anna"));
    EXPECT_TRUE(contains(anna[1], "Statement two for Anna"));
    std::vector<std::string> print = pageContents(m_home / "print.pdf");
    ASSERT_EQ(print.size(), 1u);
    EXPECT_TRUE(contains(print[0], "Paper copy"));
    std::vector<std::string> chloe = pageContents(m_home / "chloed@example.org.pdf");
    ASSERT_EQ(chloe.size(), 1u);
    EXPECT_TRUE(contains(chloe[0], "Statement for Chloe"));

    // The saved files, one a line; the default template's subject went out.
    EXPECT_TRUE(contains(result.out, "anna@exampleorg.pdf\n"));
    EXPECT_TRUE(contains(result.out, "print.pdf\n"));
    // Three recipients and the print document make four lines, so nothing but the saved files may
    // go to standard output.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 4);
    EXPECT_TRUE(contains(readFile(m_outbox / "ben@exampleorg.eml"), "Your statement"));
    // The log lands in the current folder.
    EXPECT_TRUE(fs::exists(m_work / "xrouteerrlog.txt"));
}

TEST_F(CliRun, BurstsTheRealProducersFilesIntoTheOutbox) {
    struct Case {
        std::string file;
        std::string values;
        std::set<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"groff-statements.pdf",
         "anna.berg@example.org\nbob.smith@example.com\nmaria-lopez@example.net\n",
         {"annaberg@example.org.eml", "bobsmith@example.com.eml", "maria-lopez@examplenet.eml"}},
        {"cairo-statements.pdf",
         "anna.berg@example.org\nbob.smith@example.com\nmaria-lopez@example.net\n",
         {"annaberg@example.org.eml", "bobsmith@example.com.eml", "maria-lopez@examplenet.eml"}},
        {"ghostscript-invoices.pdf",
         "Carl.Jung@Example.org\ndora.lind@example.com\nerik@example.se\n",
         {"CarlJung@Example.org.eml", "doralind@example.com.eml", "erik@examplese.eml"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path input = fs::path(TESSARO_TEST_DATA_DIR) / c.file;
        // Two of the files hold the same recipients, so each needs its own outbox; in a shared
        // one, messages from an earlier case could hide missing ones.
        fs::path outbox = m_root / ("outbox-" + c.file);
        CliResult values = run({"values", input.string()});
        EXPECT_EQ(values.status, 0) << values.err;
        EXPECT_EQ(values.out, c.values);
        CliResult result = run({"process", input.string(), "--outbox", outbox.string()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(namesIn(outbox, ".eml"), c.messages);
    }
}

TEST_F(CliRun, OptionsReplaceTheTemplateTexts) {
    // The file on disk is Reminder.txt, so the lower-case name here checks that a template is
    // found regardless of case. Its subject line is also spelled Subject:, where Default.txt has
    // SUBJECT:.
    CliResult chosen = run({"process", m_input.string(), "--template", "reminder.txt", "--only",
                            "ben@example.org", "--outbox", m_outbox.string()});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_TRUE(contains(readFile(m_outbox / "ben@exampleorg.eml"), "Payment reminder"));

    // This writes to the same outbox and the same message name as the run before, so the checks
    // below also need the old message to be replaced.
    CliResult overridden =
        run({"process", m_input.string(), "--template", "Reminder.txt", "--subject", "Override",
             "--only", "ben@example.org", "--outbox", m_outbox.string()});
    ASSERT_EQ(overridden.status, 0) << overridden.err;
    std::string message = readFile(m_outbox / "ben@exampleorg.eml");
    EXPECT_TRUE(contains(message, "Override"));
    EXPECT_FALSE(contains(message, "Payment reminder"));
}

TEST_F(CliRun, OnlyProcessesTheOneAddressAndHeaderKeepsTheCover) {
    CliResult result = run({"process", m_input.string(), "--only", "anna@example.org", "--header",
                            "--outbox", m_outbox.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(namesIn(m_outbox, ".eml"), std::set<std::string>{"anna@exampleorg.eml"});
    EXPECT_EQ(namesIn(m_home, ".pdf"),
              (std::set<std::string>{"header.pdf", "anna@exampleorg.pdf"}));
    std::vector<std::string> anna = pageContents(m_home / "anna@exampleorg.pdf");
    // The one cover page comes first, followed by Anna's two pages.
    ASSERT_EQ(anna.size(), 3u);
    EXPECT_TRUE(contains(anna[0], "Cover page 1"));
}

TEST_F(CliRun, ARunThatFindsNoPageForItsValueSaysSo) {
    // The only difference from the tagged value is the capital A. An address asked for by name but
    // found on no page is a failure with status 1, while print without print pages, below, is a
    // normal result with status 0.
    CliResult manual = run(
        {"process", m_input.string(), "--only", "Anna@example.org", "--outbox", m_outbox.string()});
    EXPECT_EQ(manual.status, 1) << manual.err;  // values match case-sensitively
    EXPECT_TRUE(contains(manual.err, "carries the routing value 'Anna@example.org'"));
    EXPECT_EQ(namesIn(m_outbox, ".eml").size(), 0u);

    fs::path noPrint = m_work / "noprint.pdf";
    writePdf(noPrint, onePerPage({"xroute: ben@example.org"}));
    CliResult print = run({"print", noPrint.string()});
    EXPECT_EQ(print.status, 0) << print.err;
    EXPECT_TRUE(contains(print.err, "is tagged print; print.pdf was not written"));
    EXPECT_FALSE(fs::exists(m_home / "print.pdf"));
}

TEST_F(CliRun, PrintGathersThePrintPagesAndMailsNothing) {
    CliResult result = run({"print", m_input.string(), "--header"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(namesIn(m_home, ".pdf"), (std::set<std::string>{"header.pdf", "print.pdf"}));
    std::vector<std::string> print = pageContents(m_home / "print.pdf");
    // The cover is page 0 and the single print page is page 1, so --header works for print as it
    // does for process.
    ASSERT_EQ(print.size(), 2u);
    EXPECT_TRUE(contains(print[1], "Paper copy"));
}

TEST_F(CliRun, AFailedSaveIsExitStatusOneAndThatValueIsNotMailed) {
    // A non-empty folder in the way of Ben's file: the save cannot replace it.
    fs::create_directories(m_home / "ben@exampleorg.pdf" / "keep");
    CliResult result = run({"process", m_input.string(), "--outbox", m_outbox.string()});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "ben@exampleorg.pdf")) << result.err;
    // One failed save does not stop the run: Anna and Chloe still get their messages, and only
    // Ben's is held back.
    EXPECT_EQ(namesIn(m_outbox, ".eml"),
              (std::set<std::string>{"anna@exampleorg.eml", "chloed@example.org.eml"}));
}

TEST_F(CliRun, AFailingSendmailProgramIsExitStatusOneWithTheBoxOnStandardError) {
    fs::path sendmail = m_root / "failing-sendmail";
    writeFile(sendmail, "#!/bin/sh\necho 'relay refused' >&2\nexit 75\n");
    // The file is written as plain data, so it needs the execute permission before it can be
    // started as a program.
    fs::permissions(sendmail, fs::perms::owner_all);
    writeFile(m_home / "tso.ini",
              "[MailClient]\r\nMail=OL\r\nSendmail=" + sendmail.string() + "\r\n");
    // No --outbox here: with one, messages become files in that folder, and this test needs the
    // program named in tso.ini to be used.
    CliResult result = run({"process", m_input.string(), "--only", "anna@example.org"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(contains(result.err, "anna@example.org")) << result.err;
    EXPECT_TRUE(contains(result.err, "\n"));
    EXPECT_FALSE(contains(result.err, "\r")) << "a CR reached the terminal";
    // The recipient's PDF stays saved.
    EXPECT_TRUE(fs::exists(m_home / "anna@exampleorg.pdf"));
}

TEST_F(CliRun, AnEndedRunIsExitStatusTwoWithTheRunsMessage) {
    fs::path untagged = m_work / "untagged.pdf";
    writePdf(untagged, onePerPage({"no tag here", "nor here"}));
    fs::path notPdf = m_work / "notes.pdf";
    writeFile(notPdf, "just some text\n");
    std::optional<burst::FolderLock> held;

    // One early end: prepare changes the folders just before the run, args is the command without
    // --home, and every entry of errParts must appear somewhere in the error stream. Parts are
    // used where the full text holds a path or more wording than the case is about.
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::vector<std::string> args;
        std::vector<std::string> errParts;
    };
    // Byte offsets count from 0: in "Dea\0r" the NUL is at 3, in "Dear J\xfcrgen" the bad byte is
    // at 6, and in "Invoice \xc3(" it is at 8, because \xc3 opens a two-byte character that '('
    // cannot complete. The NUL text is built with an explicit length of 5, since a plain literal
    // would end at the NUL. "Stat\xff" "ement" is split because the e would otherwise be read as
    // another hex digit of the escape.
    const std::vector<Case> cases = {
        {"missing cover",
         [&] { fs::remove(m_home / "header.pdf"); },
         {"process", m_input.string()},
         {"Please ensure that you have HEADER.pdf in "}},
        {"no tags",
         [] {},
         {"process", untagged.string()},
         {"Cannot Process ", "\nFile contains no valid xroute tags."}},
        {"not a PDF", [] {}, {"process", notPdf.string()}, {"notes.pdf"}},
        {"not a PDF for values", [] {}, {"values", notPdf.string()}, {"notes.pdf"}},
        {"no such file", [] {}, {"list", (m_work / "gone.pdf").string()}, {"gone.pdf"}},
        {"no subject without templates",
         [&] { fs::remove_all(m_home / "Templates"); },
         {"process", m_input.string(), "--body", "b"},
         {"Missing Directory/File Error:\nYou are missing either a Templates directory or a "
          "Default.txt File.\nPlease check your Tessaro Directory.\n",
          "Please Enter a Subject Heading before Processing"}},
        {"manual run without an address",
         [] {},
         {"process", m_input.string(), "--only", ""},
         {"Please Select an email address or type an email"}},
        {"missing template",
         [] {},
         {"process", m_input.string(), "--template", "Nope.txt"},
         {"Nope.txt"}},
        {"unknown placeholder",
         [] {},
         {"process", m_input.string(), "--subject", "Invoice {Invoce}"},
         {"The subject holds the placeholder {Invoce}, which is neither a built-in one"}},
        {"duplicate keys in the recipient table",
         [&] {
             writeFile(m_home / "recipients.csv",
                       "key,email\r\nC1,a@example.org\r\nC1,b@example.org\r\n");
         },
         {"process", m_input.string()},
         {"recipients.csv holds the key \"C1\" twice: on line 2 and on line 3."}},
        {"missing body file",
         [] {},
         {"process", m_input.string(), "--body-file", (m_work / "gone.txt").string()},
         {"gone.txt"}},
        // Text that is no UTF-8 is refused by name and place, never mailed
        // with U+FFFD in place of what was written.
        {"a NUL byte in the body file",
         [&] { writeFile(m_work / "nul.txt", std::string("Dea\0r", 5)); },
         {"process", m_input.string(), "--body-file", (m_work / "nul.txt").string()},
         {"The body file " + (m_work / "nul.txt").string() +
          " holds a NUL byte at byte offset 3."}},
        {"invalid UTF-8 in the body file",
         [&] { writeFile(m_work / "latin1.txt", "Dear J\xfcrgen"); },
         {"process", m_input.string(), "--body-file", (m_work / "latin1.txt").string()},
         {"The body file " + (m_work / "latin1.txt").string() +
          " holds invalid UTF-8 at byte offset 6."}},
        {"invalid UTF-8 in the subject",
         [] {},
         {"process", m_input.string(), "--subject", "Invoice \xc3("},
         {"The subject holds invalid UTF-8 at byte offset 8.\nNo file was saved"}},
        {"invalid UTF-8 in a preview's subject",
         [] {},
         {"preview", m_input.string(), "--subject", "Stat\xff" "ement"},
         {"The subject holds invalid UTF-8 at byte offset 4."}},
        {"a NUL byte in a preview's body file",
         [&] { writeFile(m_work / "nul.txt", std::string("Dea\0r", 5)); },
         {"preview", m_input.string(), "--body-file", (m_work / "nul.txt").string()},
         {"holds a NUL byte at byte offset 3."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come right before the run, since writeHome at the end of each pass undoes the
        // changes made to the home folder.
        c.prepare();
        CliResult result = run(c.args);
        EXPECT_EQ(result.status, 2) << result.err;
        for (const std::string& part : c.errParts) {
            EXPECT_TRUE(contains(result.err, part)) << result.err;
        }
        // Anna's pages come first in the input, so her missing PDF shows that the run ended before
        // saving began. No case may save that file, as writeHome would not remove it for the next
        // one.
        EXPECT_EQ(namesIn(m_home, ".pdf").count("anna@exampleorg.pdf"), 0u);
        held.reset();
        // Brings back the cover and the templates and removes the recipient table, so the cases do
        // not depend on each other's order.
        writeHome();
    }
}

// The command line reads [Burst] FollowOnPages as the window does: Previous
// sends the notes page with Ben's statement before it, and a value it does
// not know stops process and print before anything is written.
TEST_F(CliRun, FollowOnPagesSendsAnUntaggedPageWithThePageBeforeItOrStopsTheRun) {
    writeFile(m_home / "tso.ini", std::string(kSmtpIni) + "[Burst]\r\nFollowOnPages=Previous\r\n");
    CliResult follow = run({"process", m_input.string(), "--outbox", m_outbox.string()});
    ASSERT_EQ(follow.status, 0) << follow.err;
    // With Previous no page is left over, so the line about a page that went to nobody must be
    // gone.
    EXPECT_FALSE(contains(follow.err, "routing tag")) << follow.err;
    std::vector<std::string> ben = pageContents(m_home / "ben@exampleorg.pdf");
    // Page 3 is Ben's own and page 4, the notes page, follows it into his file.
    ASSERT_EQ(ben.size(), 2u);
    EXPECT_TRUE(contains(ben[0], "Statement for Ben"));
    EXPECT_TRUE(contains(ben[1], "Notes page without a tag"));

    // The first run created the outbox and the log. Both have to go, or the checks below that they
    // do not exist would fail because of that run and not the refused ones.
    fs::remove_all(m_outbox);
    fs::remove(m_work / "xrouteerrlog.txt");
    writeFile(m_home / "tso.ini", std::string(kSmtpIni) + "[Burst]\r\nFollowOnPages=Sometimes\r\n");
    for (const char* command : {"process", "print"}) {
        SCOPED_TRACE(command);
        // The comparison goes through std::string because == on two char pointers compares
        // addresses and not text. Only process is given an outbox.
        CliResult refused = command == std::string("process")
                                ? run({command, m_input.string(), "--outbox", m_outbox.string()})
                                : run({command, m_input.string()});
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_TRUE(contains(refused.err, "[Burst] FollowOnPages=Sometimes")) << refused.err;
        EXPECT_TRUE(contains(refused.err, (m_home / "tso.ini").string())) << refused.err;
        EXPECT_FALSE(fs::exists(m_work / "xrouteerrlog.txt"));
        EXPECT_FALSE(fs::exists(m_outbox));
    }
}

// Near-misses are warned about after the summary; --strict turns them into
// an early end with nothing written.
TEST_F(CliRun, NearMissesAreWarnedAboutAndStrictSendsNothingForThem) {
    // Replaces the fixture's input. Page 1 has a tag whose value keeps the full stop, and page 2
    // has a tag that the bracket in front makes unreadable, so it counts as untagged.
    writePdf(m_input, {PageSpec{{"Statement for Anna", "xroute: anna@example.org."}},
                       PageSpec{{"Statement for Ben", "(xroute: ben@example.org)"}}});
    const std::string warnings =
        "page 2 carries no routing tag and went to nobody\n"
        "warning: page 1: the routing value \"anna@example.org.\" ends in punctuation\n"
        "warning: page 2: \"xroute:\" is joined to other text (as in \"(xroute:\" or "
        "\"xroute:name@example.org\"), so it is not read as a routing tag\n";
    // The strict run goes first: the normal run saves a PDF and a message, after which the checks
    // for an empty outbox and a home with only header.pdf could not hold.
    CliResult strict =
        run({"process", m_input.string(), "--outbox", m_outbox.string(), "--strict"});
    EXPECT_EQ(strict.status, 2) << strict.err;
    EXPECT_EQ(strict.err,
              "tessaro-cli: --strict: nothing was sent, for the pages below\n" + warnings);
    EXPECT_TRUE(namesIn(m_outbox, ".eml").empty());
    EXPECT_EQ(namesIn(m_home, ".pdf"), std::set<std::string>{"header.pdf"});

    // Without --strict the value with the full stop is still used as it stands, which accounts for
    // the one message written, and warnings alone leave the status at 0.
    CliResult warned = run({"process", m_input.string(), "--outbox", m_outbox.string()});
    EXPECT_EQ(warned.status, 0) << warned.err;
    // Skips the delivery record line, whose path changes from run to run. If the summary is
    // missing, find gives npos and substr throws, which fails the test.
    EXPECT_EQ(warned.err.substr(warned.err.find("1 written")),
              "1 written to the outbox\n" + warnings);
}

TEST_F(CliRun, BadUsageIsExitStatus64AndHelpAndVersionAreZero) {
    // Each entry is a different mistake: no input file, an unknown option, two options that
    // exclude each other, an option the command does not take, and an unknown command.
    const std::vector<std::vector<std::string>> bad = {
        {"process"},
        {"process", m_input.string(), "--frobnicate"},
        {"process", m_input.string(), "--body", "b", "--body-file", "f"},
        {"values", m_input.string(), "--outbox", "o"},
        {"explode", m_input.string()},
    };
    for (const std::vector<std::string>& args : bad) {
        SCOPED_TRACE(::testing::PrintToString(args));
        CliResult result = run(args);
        EXPECT_EQ(result.status, 64);
        EXPECT_TRUE(contains(result.err, "Try 'tessaro-cli --help'")) << result.err;
        // Usage errors go to the error stream only, so a script reading the output never takes
        // them for values.
        EXPECT_EQ(result.out, "");
    }
    // Called directly and not through run, so that --help and --version are shown to work without
    // a --home.
    CliResult help = runTessaroCli({"--help"}, m_work);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "tessaro-cli [--home DIR] process FILE.pdf"));
    CliResult version = runTessaroCli({"--version"}, m_work);
    EXPECT_EQ(version.status, 0);
    // Compared as a whole, so a change of either version text has to be made here too.
    EXPECT_EQ(version.out, "tessaro-cli 2.1.0\nTessaro Version 2.1 For Linux\n");
}

}  // namespace
}  // namespace tessaro::testing
