/*
 * Drives whole runs over small generated PDFs and compares everything a run leaves behind: the
 * boxes, captions and questions shown, the log lines, the files in the working folder, the outbox
 * and the run's report. A test arranges the mail settings, cover and input first, then opens a
 * session, since opening already reads the document, and then calls process or print with a
 * RecordingHost that supplies the user's choices and records what it is told. Expected values
 * follow the order in which they first appear in the document, and file names follow from the
 * values. The return value tells whether the window stays, resets or exits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "BurstFixture.h"
#include "burst/ProcessLog.h"
#include "common/AppInfo.h"

namespace tessaro::burst::testing {
namespace {

// The carriage return is the line break of the message texts. The question comes at the end of
// completed and stopped runs alike, and its answer decides between Exit and Reset.
const std::string kClosingQuestion = "Your Processing has been Completed.\rWould you like to Exit?";
// The time line is held in the shortened form that withoutTime produces, so a log must pass
// through that function before it is compared with this head. Manual and print runs log these
// three lines and list no values.
const std::vector<std::string> kRunLogHead = {"******Processing Started *****.",
                                              "Time :", "****List of Email being Processed*****"};

// Gives a tagged page's text as pageTexts returns it, with the tag line and the marker joined by
// one space. The value is the text drawn on the page, so a page drawn with "PRINT now" is expected
// in that form although it belongs to the value "print".
std::string text(const std::string& value, const std::string& marker) {
    return "xroute: " + value + " " + marker;
}

// Log lines with the time line, checked against the run's clock, cut to its
// prefix.
std::vector<std::string> withoutTime(std::vector<std::string> lines) {
    // Logs of early ends can be empty or one line long and pass through unchanged. A wrong time is
    // reported without ending the test, and the line is cut all the same, so the later comparison
    // shows just the other differences.
    if (lines.size() >= 2 && lines[1].rfind("Time :", 0) == 0) {
        EXPECT_EQ(lines[1], "Time :" + formatLocalTime(kRunTime));
        lines[1] = "Time :";
    }
    return lines;
}

// Works on its own copy, so the shared head stays as it is for the next test.
std::vector<std::string> withLines(std::vector<std::string> lines,
                                   const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// The log of an automatic run: the head, then one line for each value in processing order, "print"
// included.
std::vector<std::string> runLog(const std::vector<std::string>& values) {
    std::vector<std::string> lines = kRunLogHead;
    for (const std::string& value : values) {
        lines.push_back("*** Email Processed **** ----->" + value);
    }
    return lines;
}

// Three addresses and "print", each value's pages spread over the document.
std::vector<PageSpec> mixedDocument() {
    // By first appearance the values are the first address (pages 1 and 4), "print" (pages 2 and
    // 6), the second address (page 3) and the third (page 5). The last page counts as "print"
    // despite its capitals and the word after it. Many expected counts below rest on this layout:
    // six tags, four values, three of them to be mailed.
    return {
        taggedPage("anna@example.org", "Invoice A1"),  taggedPage("print", "Print P1"),
        taggedPage("bob@example.org", "Invoice B1"),   taggedPage("anna@example.org", "Invoice A2"),
        taggedPage("carol@example.com", "Invoice C1"), taggedPage("PRINT now", "Print P2")};
}

// One way a run can end before its first value. A box text that ends in an asterisk is compared as
// a prefix, for messages whose tail depends on the system or a library.
struct PathCase {
    std::string name;
    std::function<void(BurstTest&, RecordingHost&)> arrange;
    // When false, the session is made without opening a document.
    bool openDocument = true;
    std::string box;  // "{work}" and "{input}" stand for the folders
    std::vector<std::string> log;
    // Also fixes the expected return value: an end that asks the closing question resets the
    // window, the others leave it as it is.
    bool asksQuestion = false;
    std::vector<std::string> focus;
};

class RunPaths : public BurstTest {
  public:
    // The order matters: a usable input is written first, the case then spoils the input, folders
    // or host, and after that the session opens. A case can therefore replace the input and have
    // its own version read.
    void check(const PathCase& c) {
        SCOPED_TRACE(c.name);
        writeInput({taggedPage("anna@example.org", "Invoice A1")});
        RecordingHost host;
        c.arrange(*this, host);
        std::unique_ptr<TestSession> session =
            c.openDocument ? openSession() : std::make_unique<TestSession>(options());
        const After end = session->process(host);

        std::string box = c.box;
        // Replaces the first occurrence of each placeholder, which is enough as no expected text
        // holds the same one twice.
        for (auto [key, value] : {std::pair<std::string, std::string>{"{work}", work().string()},
                                  {"{input}", input().string()}}) {
            if (size_t at = box.find(key); at != std::string::npos) {
                box.replace(at, key.size(), value);
            }
        }
        // Stops here on a wrong count, because the lines below read the first box.
        ASSERT_EQ(host.boxes.size(), 1u);
        // The asterisk is cut off, and rfind with position 0 yields 0 just when the box starts
        // with what remains.
        if (c.box.back() == '*') {
            EXPECT_EQ(host.boxes[0].text.rfind(box.substr(0, box.size() - 1), 0), 0u)
                << host.boxes[0].text;
        } else {
            EXPECT_EQ(host.boxes[0].text, box);
        }
        EXPECT_EQ(host.boxes[0].title, appTitle());
        EXPECT_EQ(withoutTime(logLines()), c.log);
        EXPECT_EQ(host.questions.size(), c.asksQuestion ? 1u : 0u);
        EXPECT_EQ(end, c.asksQuestion ? After::Reset : After::Stay);
        EXPECT_EQ(host.focus, c.focus);
        // Whatever the cause, an early end has processed no value and written no document. The
        // outputs list leaves out the cover, which is still in the folder in several of these
        // cases.
        EXPECT_TRUE(session->lastRun().endedEarly);
        EXPECT_EQ(session->lastRun().valuesProcessed, 0);
        EXPECT_EQ(outputs(), std::vector<std::string>{});
    }
};

TEST_F(RunPaths, EachEarlyEndShowsItsMessageAndWritesItsLog) {
    const auto nothing = [](BurstTest&, RecordingHost&) {};
    const std::vector<std::string> started = {"******Processing Started *****."};
    // The expected log shows how far each run got. Without a document or a subject nothing is
    // logged; a cover that fails leaves the opening line alone; once the document has been scanned
    // the full head is there, followed by warnings about tags that could not be used.
    const std::vector<PathCase> cases = {
        {"no document", nothing, false, "Please open a PDF file.", {}, true, {}},
        {"subject placeholder",
         [](BurstTest&, RecordingHost& h) { h.subjectText = "Please Enter a Subject"; },
         true,
         "Please Enter a Subject Heading before Processing",
         {},
         false,
         {"subject"}},
        {"cover missing",
         [](BurstTest& t, RecordingHost&) { std::filesystem::remove(t.work() / "header.pdf"); },
         true,
         "Please ensure that you have HEADER.pdf in {work} folder.",
         started,
         false,
         {}},
        {"cover is not a PDF",
         [](BurstTest& t, RecordingHost&) {
             tessaro::testing::writeFile(t.work() / "header.pdf", "not a pdf");
         },
         true,
         "Tessaro cannot open the cover document {work}*",
         started,
         false,
         {}},
        {"no routing tags",
         [](BurstTest& t, RecordingHost&) {
             // The second page's tag is glued to its address, so the document counts as untagged,
             // yet the near miss is named in the log to explain why.
             t.writeInput({PageSpec{{"Dear customer"}}, PageSpec{{"xroute:anna@example.org"}}});
         },
         true,
         "Cannot Process {input}.\rFile contains no valid xroute tags.",
         withLines(kRunLogHead,
                   {"warning: page 2: \"xroute:\" is joined to other text (as in \"(xroute:\" "
                    "or \"xroute:name@example.org\"), so it is not read as a routing tag"}),
         false,
         {}},
        {"first value empty",
         [](BurstTest& t, RecordingHost&) {
             // An empty value in first place ends the run, even though the next page has a good
             // address. In a later place it is refused on its own and the run goes on.
             t.writeInput({PageSpec{{"Dear customer", "xroute:"}},
                           taggedPage("anna@example.org", "Invoice A1")});
         },
         true,
         "Please input a word",
         withLines(kRunLogHead, {"warning: page 1: a routing tag has nothing after it"}),
         true,
         {}},
        {"manual mode without an address",
         [](BurstTest&, RecordingHost& h) { h.manual = true; },
         true,
         "Please Select an email address or type an email",
         kRunLogHead,
         false,
         {"addressList"}},
        {"log folder missing",
         [](BurstTest& t, RecordingHost&) { std::filesystem::remove_all(t.logs()); },
         true,
         "Tessaro cannot create the processing log *",
         {},
         false,
         {}},
    };
    for (const PathCase& c : cases) {
        check(c);
        // Each case compares the entire log, so the previous one must go. Recreating the folder
        // also undoes the case that deletes it, and the cover is written anew because two cases
        // remove or overwrite it.
        std::filesystem::remove_all(logs());
        std::filesystem::create_directories(logs());
        tessaro::testing::writeCover(work() / "header.pdf", 1);
    }
}

TEST_F(BurstTest, AMissingWorkingFolderIsReportedAsAMissingCover) {
    writeInput(mixedDocument());
    auto session = openSession();
    // Removed after opening, so the document is already loaded and the run itself is what meets
    // the missing folder.
    std::filesystem::remove_all(work());
    RecordingHost host;
    EXPECT_EQ(session->process(host), After::Stay);
    EXPECT_EQ(host.boxTexts(),
              std::vector<std::string>{"Please ensure that you have HEADER.pdf in " +
                                       work().string() + " folder."});
    // The run must not create the folder in passing, for instance while taking hold of it or
    // looking for the cover.
    EXPECT_FALSE(std::filesystem::exists(work()));
}

// Without a tag the captions are the opening search and then the failure, with no total. The host
// is also given the full path of the document, not just its file name.
TEST_F(BurstTest, NoTagsNamesThePath) {
    writeInput({PageSpec{{"Dear customer"}}, PageSpec{{"Terms"}}});
    auto session = openSession();
    RecordingHost host;
    EXPECT_EQ(session->process(host), After::Stay);
    EXPECT_EQ(host.captions,
              (std::vector<std::string>{"Search ... ", "Not found in the document"}));
    EXPECT_EQ(host.documentNames, std::vector<std::string>{input().string()});
}

TEST_F(BurstTest, AutomaticRunProcessesEveryValueInOrderOfFirstAppearance) {
    writeInput(mixedDocument());
    auto session = openSession();
    RecordingHost host;
    // The host has "No Header" ticked unless told otherwise, which would drop the one-page cover.
    // Unticked, the cover comes first in each output.
    host.noHeaderTicked = false;
    // Yes to the closing question is what turns the result into Exit; a host without prepared
    // answers ends in Reset.
    host.answers = {Answer::Yes};
    EXPECT_EQ(session->process(host), After::Exit);

    const LastRun& report = session->lastRun();
    EXPECT_FALSE(report.endedEarly);
    EXPECT_EQ(report.processedValues,
              (std::vector<std::string>{"anna@example.org", "print", "bob@example.org",
                                        "carol@example.com"}));
    EXPECT_EQ(report.valuesProcessed, 4);
    EXPECT_EQ(report.valuesFailed, 0);
    EXPECT_EQ(withoutTime(logLines()), runLog(report.processedValues));
    EXPECT_EQ(host.questions, std::vector<std::string>{kClosingQuestion});
    EXPECT_TRUE(host.boxes.empty());
    // A file name is the value without its first dot, plus the extension. The list is sorted by
    // name, not by processing order.
    EXPECT_EQ(outputs(), (std::vector<std::string>{"anna@exampleorg.pdf", "bob@exampleorg.pdf",
                                                   "carol@examplecom.pdf", "print.pdf"}));
    EXPECT_EQ(pageTexts(work() / "anna@exampleorg.pdf"),
              (std::vector<std::string>{"Cover page 1", text("anna@example.org", "Invoice A1"),
                                        text("anna@example.org", "Invoice A2")}));
    EXPECT_EQ(pageTexts(work() / "print.pdf"),
              (std::vector<std::string>{"Cover page 1", text("print", "Print P1"),
                                        text("PRINT now", "Print P2")}));
    // The cover page and this value's single page.
    EXPECT_EQ(pageTexts(work() / "carol@examplecom.pdf").size(), 2u);
    EXPECT_EQ(pageTexts(work() / "header.pdf"), std::vector<std::string>{"Cover page 1"});

    // The captions of the sequential reading: the scan, then each value's pass.
    const std::vector<std::string> expected = {
        "Search ... ", "# 1 found in page 1", "Search ... ", "# 2 found in page 2", "Search ... ",
        "# 3 found in page 3", "Search ... ", "# 4 found in page 4", "Search ... ",
        "# 5 found in page 5", "Search ... ", "# 6 found in page 6", "Search ... ",
        "Total found: 6",
        // anna
        "Search ... ", "# 1 found in page 1", "Search ... ", "# 2 found in page 4", "Search ... ",
        "Total found: 2",
        // print
        "Search ... ", "# 1 found in page 2", "Search ... ", "# 2 found in page 6", "Search ... ",
        "Total found: 2",
        // bob
        "Search ... ", "# 1 found in page 3", "Search ... ", "Total found: 1",
        // carol
        "Search ... ", "# 1 found in page 5", "Search ... ", "Total found: 1"};
    // A pass shows one opening search, two captions per page found and one total. The scan thus
    // gives 1 + 2 * 6 + 1 = 14 captions, and a value with two pages gives 1 + 2 * 2 + 1 = 6. The
    // number after # counts hits within the pass, so it starts again at 1 for each value.
    EXPECT_EQ(host.captions, expected);
}

TEST_F(BurstTest, ManualRunProcessesOnlyTheChosenAddress) {
    writeInput(mixedDocument());
    auto session = openSession();
    // The list is ready as soon as the document is open, and it leaves out "print", which is a
    // routing value but not an address.
    EXPECT_EQ(
        session->addressList(),
        (std::vector<std::string>{"anna@example.org", "bob@example.org", "carol@example.com"}));
    RecordingHost host;
    host.manual = true;
    host.chosen = "bob@example.org";
    // Both a chosen and a typed address are present, and the chosen one wins.
    host.current = "typed@example.org";
    EXPECT_EQ(session->process(host), After::Reset);
    EXPECT_EQ(session->lastRun().processedValues, std::vector<std::string>{"bob@example.org"});
    // A manual run does not list its value in the log, although the value is processed and
    // reported.
    EXPECT_EQ(withoutTime(logLines()), kRunLogHead);
    EXPECT_EQ(outputs(), std::vector<std::string>{"bob@exampleorg.pdf"});
    EXPECT_EQ(pageTexts(work() / "bob@exampleorg.pdf"),
              std::vector<std::string>{text("bob@example.org", "Invoice B1")});
}

TEST_F(BurstTest, PrintCommandGathersThePrintPagesAndClearsTheFlag) {
    // The print command must give the same result in both modes: in manual mode the chosen address
    // is ignored.
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual mode" : "automatic mode");
        // Clears the file left by the first pass, so that the second has to produce its own.
        std::filesystem::remove(work() / "print.pdf");
        writeInput(mixedDocument());
        auto session = openSession();
        RecordingHost host;
        host.manual = manual;
        host.chosen = "anna@example.org";
        EXPECT_EQ(session->print(host), After::Reset);
        // The command replaces the subject in the host with its own text, so the check for a
        // missing subject does not stand in its way.
        EXPECT_EQ(host.subjectText, "Processing for Printing");
        EXPECT_EQ(session->lastRun().processedValues, std::vector<std::string>{"print"});
        EXPECT_EQ(withoutTime(logLines()), kRunLogHead);
        EXPECT_EQ(outputs(), std::vector<std::string>{"print.pdf"});
        EXPECT_EQ(
            pageTexts(work() / "print.pdf"),
            (std::vector<std::string>{text("print", "Print P1"), text("PRINT now", "Print P2")}));
        EXPECT_EQ(host.captions.back(), "Total found: 2");
    }
}

// The print request has to be dropped on every way out, not just after a completed run. Here the
// missing cover stops the print run; if the request outlived it, the following process call would
// gather the print pages alone instead of all four values.
TEST_F(BurstTest, APrintRunThatEndsEarlyLeavesTheNextRunAutomatic) {
    writeInput(mixedDocument());
    std::filesystem::remove(work() / "header.pdf");
    auto session = openSession();
    RecordingHost host;
    EXPECT_EQ(session->print(host), After::Stay);
    // With the cover back in place the same session can run to its end.
    tessaro::testing::writeCover(work() / "header.pdf", 1);
    RecordingHost next;
    session->process(next);
    EXPECT_EQ(session->lastRun().processedValues,
              (std::vector<std::string>{"anna@example.org", "print", "bob@example.org",
                                        "carol@example.com"}));
}

TEST_F(BurstTest, PrintRunWithoutPrintPagesWritesNothing) {
    writeInput({taggedPage("anna@example.org", "Invoice A1")});
    // Plain text instead of a PDF, so that any rewriting would show. A print run that finds no
    // pages must leave the earlier file untouched.
    tessaro::testing::writeFile(work() / "print.pdf", "older print document");
    auto session = openSession();
    RecordingHost host;
    session->print(host);
    EXPECT_EQ(tessaro::testing::readFile(work() / "print.pdf"), "older print document");
    EXPECT_EQ(host.captions.back(), "Not found in the document");
    // Finding nothing is not an early end here: the run completes and asks its closing question.
    EXPECT_EQ(host.questions.size(), 1u);
}

TEST_F(BurstTest, NoHeaderRemovesOnlyTheCoversFirstPage) {
    struct Case {
        bool noHeader;
        int coverPages;
        std::vector<std::string> cover;
    };
    // Ticking "No Header" takes away one page, not the whole cover: three pages leave the second
    // and third, while a single page leaves nothing in front of the recipient's own.
    const std::vector<Case> cases = {
        {true, 1, {}},
        {true, 3, {"Cover page 2", "Cover page 3"}},
        {false, 1, {"Cover page 1"}},
        {false, 3, {"Cover page 1", "Cover page 2", "Cover page 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.coverPages) + (c.noHeader ? " no header" : " header"));
        tessaro::testing::writeCover(work() / "header.pdf", c.coverPages);
        writeInput(mixedDocument());
        auto session = openSession();
        RecordingHost host;
        host.noHeaderTicked = c.noHeader;
        session->process(host);
        std::vector<std::string> expected = c.cover;
        expected.push_back(text("bob@example.org", "Invoice B1"));
        EXPECT_EQ(pageTexts(work() / "bob@exampleorg.pdf"), expected);
        // The page is dropped from the output alone; the cover file keeps all its pages for the
        // next value and the next run.
        EXPECT_EQ(pageTexts(work() / "header.pdf").size(), static_cast<size_t>(c.coverPages));
    }
}

TEST_F(BurstTest, MatchIsCaseSensitiveAndTheStemLosesItsFirstDotOnly) {
    // The first and third pages share one spelling, while the second differs in letter case alone,
    // so there are two values. Only the dot in the name part goes; those in the domain stay.
    writeInput({taggedPage("Anna.Smith@Example.co.uk", "Invoice U1"),
                taggedPage("anna.smith@example.co.uk", "Invoice L1"),
                taggedPage("Anna.Smith@Example.co.uk", "Invoice U2")});
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    // File names match without regard to letter case, as on Windows: the
    // second form would replace the first one's file, so it gets a numbered
    // name of its own.
    EXPECT_EQ(outputs(), (std::vector<std::string>{"AnnaSmith@Example.co.uk.pdf",
                                                   "annasmith@example.co.uk (2).pdf"}));
    EXPECT_EQ(pageTexts(work() / "AnnaSmith@Example.co.uk.pdf"),
              (std::vector<std::string>{text("Anna.Smith@Example.co.uk", "Invoice U1"),
                                        text("Anna.Smith@Example.co.uk", "Invoice U2")}));
    EXPECT_EQ(pageTexts(work() / "annasmith@example.co.uk (2).pdf"),
              (std::vector<std::string>{text("anna.smith@example.co.uk", "Invoice L1")}));
    EXPECT_TRUE(host.boxTexts().empty());
    EXPECT_EQ(session->lastRun().valuesFailed, 0);

    RecordingHost manual;
    manual.manual = true;
    // A third spelling of the same address matches neither value, as a chosen address is also
    // compared with regard to case. Nothing is found and nothing is saved.
    manual.chosen = "ANNA.SMITH@EXAMPLE.CO.UK";
    auto again = openSession();
    again->process(manual);
    EXPECT_EQ(manual.captions.back(), "Not found in the document");
    EXPECT_TRUE(again->lastRun().savedFiles.empty());
}

TEST_F(BurstTest, AnEarlierFileWhoseNameDiffersInLetterCaseIsReplaced) {
    setMailClient("SMTP");
    // An older two-page file, under capitals and with a capital extension, holds the place the new
    // document needs.
    tessaro::testing::writeCover(work() / "ANNA@exampleorg.PDF", 2);
    writeInput({taggedPage("anna@example.org", "Invoice A1")});
    const std::filesystem::path outbox = freshOutbox();
    auto session = openSession(outbox);
    RecordingHost host;
    session->process(host);
    // The streamed text is evaluated on failure alone, so front is not called on an empty list
    // when the check passes.
    EXPECT_TRUE(host.boxes.empty()) << host.boxTexts().front();
    // The new content goes in under the name already present, and the saved path reported for the
    // run uses that spelling too. The message in the outbox is named after the value instead.
    EXPECT_EQ(outputs(), std::vector<std::string>{"ANNA@exampleorg.PDF"});
    EXPECT_EQ(pageTexts(work() / "ANNA@exampleorg.PDF"),
              std::vector<std::string>{text("anna@example.org", "Invoice A1")});
    EXPECT_EQ(session->lastRun().savedFiles,
              std::vector<std::filesystem::path>{work() / "ANNA@exampleorg.PDF"});
    EXPECT_EQ(outboxFiles(), std::vector<std::string>{"anna@exampleorg.eml"});
}

TEST_F(BurstTest, UntaggedPagesNeverMatchAValue) {
    // Read from its third word, each untagged page would give the value of
    // the tagged pages.
    writeInput({taggedPage("anna@example.org", "Invoice A1"),
                PageSpec{{"Total due anna@example.org"}}, taggedPage("print", "Print P1"),
                PageSpec{{"Remember to Print this page"}}});
    auto session = openSession();
    RecordingHost host;
    host.answers = {Answer::Yes};
    session->process(host);
    // Untagged pages with words do have an entry, marked as untagged. Keys count from 0, so key 1
    // is the second page.
    EXPECT_EQ(session->pageIndex().size(), 4u);
    EXPECT_FALSE(session->pageIndex().at(1).tagged);
    EXPECT_EQ(pageTexts(work() / "anna@exampleorg.pdf"),
              std::vector<std::string>{text("anna@example.org", "Invoice A1")});
    EXPECT_EQ(pageTexts(work() / "print.pdf"), std::vector<std::string>{text("print", "Print P1")});

    // The print command gathers its pages by a run of its own, so the rule is checked there as
    // well.
    auto printSession = openSession();
    RecordingHost printHost;
    printSession->print(printHost);
    EXPECT_EQ(pageTexts(work() / "print.pdf"), std::vector<std::string>{text("print", "Print P1")});
}

TEST_F(BurstTest, ImageOnlyFirstPagesHaveNoEntryAndLaterPagesKeepTheirNumbers) {
    writeInput({PageSpec{}, PageSpec{}, taggedPage("anna@example.org", "Invoice A1"), PageSpec{},
                taggedPage("anna@example.org", "Invoice A2")});
    auto session = openSession();
    RecordingHost host;
    host.answers = {Answer::Yes};
    session->process(host);
    std::vector<int> keys;
    for (const auto& [page, entry] : session->pageIndex()) {
        keys.push_back(page);
    }
    // Keys stay the pages' positions in the document, counted from 0: the tagged third and fifth
    // pages are 2 and 4. If the blank pages were skipped in the count, the wrong pages would be
    // copied.
    EXPECT_EQ(keys, (std::vector<int>{2, 4}));
    EXPECT_EQ(pageTexts(work() / "anna@exampleorg.pdf"),
              (std::vector<std::string>{text("anna@example.org", "Invoice A1"),
                                        text("anna@example.org", "Invoice A2")}));
}

TEST_F(BurstTest, AddressSplitIntoPiecesReadsWhole) {
    // The bars divide a line into pieces drawn separately. They must be joined without spaces, or
    // the value would stop after the first piece.
    writeInput({PageSpec{{"xroute:", "anna|@|example|.|org", "Invoice|A1"}},
                PageSpec{{"xroute:", "bob|@|mail|.|example|.|net", "Invoice|B1"}}},
               PdfOptions{"1.4", false, true});
    auto session = openSession();
    EXPECT_EQ(session->routingValues(),
              (std::vector<std::string>{"anna@example.org", "bob@mail.example.net"}));
    RecordingHost host;
    session->process(host);
    // The first dot in the second address comes after "mail", so that one is dropped and the later
    // one stays.
    EXPECT_EQ(outputs(),
              (std::vector<std::string>{"anna@exampleorg.pdf", "bob@mailexample.net.pdf"}));
}

TEST_F(BurstTest, EachScanStartsFromAnEmptyPageIndex) {
    // A manual run that ends without an address leaves the page index filled;
    // the next document's scan must not keep those entries.
    writeInput({PageSpec{{"Dear customer"}}, PageSpec{{"Terms"}}, PageSpec{{"More"}},
                taggedPage("anna@example.org", "Invoice A1")});
    auto session = openSession();
    RecordingHost manual;
    manual.manual = true;
    session->process(manual);
    // Four entries remain, one per page, and they are what could leak into the next scan.
    EXPECT_EQ(session->pageIndex().size(), 4u);

    session->closeDocument();
    writeInput({PageSpec{}, PageSpec{}, PageSpec{}, taggedPage("bob@example.org", "Invoice B1")});
    ASSERT_TRUE(session->openDocument(input()).ok());
    RecordingHost host;
    host.answers = {Answer::Yes};
    EXPECT_EQ(session->process(host), After::Exit);
    // The three blank pages add no entry of their own. Had the index been kept, keys 0 to 2 of the
    // first document would still be here and the size would be 4.
    ASSERT_EQ(session->pageIndex().size(), 1u);
    EXPECT_EQ(session->pageIndex().begin()->first, 3);
}

TEST_F(BurstTest, ADocumentWithAPageThatCannotBeReadWholeIsRefusedWithTheReason) {
    // The second page holds a tag, then graphics states nested too deep to read:
    // taken for an untagged page, its recipient would silently get nothing.
    std::string nested;
    // Each q saves the graphics state and no Q restores it, so the nesting grows to 20000 levels.
    for (int i = 0; i < 20000; ++i) {
        nested += "q ";
    }
    const std::string readable = "BT /F1 12 Tf 72 720 Td (xroute: anna@example.org) Tj ET";
    const std::string hostile = "BT /F1 12 Tf 72 720 Td (xroute: bob@example.org) Tj ET " + nested;
    const std::string page =
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
        ">> >> /Contents ";
    // Objects are numbered by their place in this list, and the references are written out as
    // numbers: 3 is the font, 4 and 5 the pages, 6 and 7 their contents. Inserting or moving an
    // object breaks the references.
    tessaro::testing::writeFile(
        input(),
        tessaro::testing::rawPdf(
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R 5 0 R] /Count 2 >>",
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", page + "6 0 R >>",
             page + "7 0 R >>", tessaro::testing::rawStream(readable),
             tessaro::testing::rawStream(hostile)}));
    auto session = std::make_unique<TestSession>(options());
    Result<std::string> opened = session->openDocument(input());
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().message.find("Cannot read page 2 of " + input().string()),
              std::string::npos)
        << opened.error().message;
    // A refused document leaves the session without one, so a run cannot start on the pages that
    // did read.
    EXPECT_FALSE(session->documentOpen());
}

TEST_F(BurstTest, AFurtherOpenedDocumentIsTheOneTheRunAndTheListUse) {
    writeInput({taggedPage("anna@example.org", "Invoice A1")});
    auto session = openSession();
    const std::filesystem::path second = input().parent_path() / "second.pdf";
    tessaro::testing::writePdf(second, {taggedPage("carl@example.org", "Invoice C1")});
    // Opened without closing the first: the new document takes its place, and both the address
    // list and the run must follow.
    ASSERT_TRUE(session->openDocument(second).ok());
    EXPECT_TRUE(session->documentOpen());
    EXPECT_EQ(session->addressList(), std::vector<std::string>{"carl@example.org"});
    RecordingHost host;
    host.answers = {Answer::Yes};
    session->process(host);
    EXPECT_EQ(session->lastRun().processedValues, std::vector<std::string>{"carl@example.org"});
}

TEST_F(BurstTest, ASaveThatFailsIsReportedAndTheRunGoesOn) {
    writeInput(mixedDocument());
    // A folder with the name of the output file makes saving fail for this value alone.
    std::filesystem::create_directory(work() / "bob@exampleorg.pdf");
    setMailClient("SMTP");
    const std::filesystem::path outbox = freshOutbox();
    auto session = openSession(outbox);
    RecordingHost host;
    session->process(host);
    ASSERT_EQ(host.boxes.size(), 1u);
    const std::string& box = host.boxes[0].text;
    EXPECT_EQ(
        box.rfind("Tessaro cannot save the file " + (work() / "bob@exampleorg.pdf").string(), 0),
        0u)
        << box;
    EXPECT_NE(box.find("No email was sent for \"bob@example.org\"."), std::string::npos) << box;
    // A failed value still counts as processed, so the two figures overlap: 4 processed, of which
    // 1 failed and 3 were saved.
    EXPECT_EQ(session->lastRun().valuesProcessed, 4);
    EXPECT_EQ(session->lastRun().valuesFailed, 1);
    EXPECT_EQ(session->lastRun().savedFiles.size(), 3u);
    EXPECT_TRUE(std::filesystem::exists(work() / "carol@examplecom.pdf"));
    // There is no message for the value whose file is missing, while the value after it is both
    // saved and written to the outbox.
    EXPECT_FALSE(std::filesystem::exists(outbox / "bob@exampleorg.eml"));
    EXPECT_TRUE(std::filesystem::exists(outbox / "carol@examplecom.eml"));
}

TEST_F(BurstTest, StemsThatCannotNameAFileAreRefusedForThatValueOnly) {
    struct Case {
        std::string value;
        std::string cause;
    };
    // The first dot is removed before the checks: two dots become one, and two dots before an
    // address leave a name that still starts with one. The long value gives 126 * 2 + 5 + 4 = 261
    // bytes with its extension, over 255, while counting characters would give 135 and let it
    // through. A backslash counts as a separator on any platform.
    const std::vector<Case> cases = {
        {"..", "\"..\": \".\" is not a file name."},
        {"a/b@example.org", "the file name would hold a path separator."},
        {"..\\..\\evil@example.org", "the file name would hold a path separator."},
        {"..@example.org", "the file name would start with a dot (a hidden file)."},
        // 126 centred dots (one byte each in the PDF, two in UTF-8) fit on the page.
        {std::string(126, '\xB7') + "@x.org", "the file name would be longer than 255 bytes."},
        {"header", "the file header.pdf would replace the cover document."},
        {"HEADER", "the file HEADER.pdf would replace the cover document."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setMailClient("SMTP");
        writeInput(
            {taggedPage(c.value, "Invoice X1"), taggedPage("anna@example.org", "Invoice A1")});
        const std::filesystem::path outbox = freshOutbox();
        auto session = openSession(outbox);
        RecordingHost host;
        session->process(host);
        ASSERT_EQ(host.boxes.size(), 1u);
        const std::string& box = host.boxes[0].text;
        EXPECT_EQ(box.rfind("Tessaro cannot save the pages of \"", 0), 0u) << box;
        // The cause must be followed directly by this sentence, which ties the refusal to the
        // promise that nothing was saved or mailed.
        EXPECT_NE(box.find(c.cause + "\rNo file was saved and no email was sent for this value."),
                  std::string::npos)
            << box;
        EXPECT_EQ(session->lastRun().valuesFailed, 1);
        // The good address in the same document is still saved and mailed, and the cover keeps its
        // content even when the refused name was its own.
        EXPECT_EQ(outputs(), std::vector<std::string>{"anna@exampleorg.pdf"});
        EXPECT_EQ(pageTexts(work() / "header.pdf"), std::vector<std::string>{"Cover page 1"});
        EXPECT_EQ(outboxFiles(), std::vector<std::string>{"anna@exampleorg.eml"});
        EXPECT_FALSE(std::filesystem::exists(m_root / "evil@example.org.pdf"));
    }
}

TEST_F(BurstTest, AnEmptyValueThatIsNotTheFirstIsRefusedWithAMessage) {
    writeInput(
        {taggedPage("anna@example.org", "Invoice A1"), PageSpec{{"Dear customer", "xroute:"}}});
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    // The empty value is listed like the others, since it has a place in the order; it is the
    // making of its file name that fails.
    EXPECT_EQ(session->lastRun().processedValues,
              (std::vector<std::string>{"anna@example.org", ""}));
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_NE(host.boxes[0].text.find("the file name would be empty."), std::string::npos);
    EXPECT_EQ(outputs(), std::vector<std::string>{"anna@exampleorg.pdf"});
}

TEST_F(BurstTest, ASecondRunOnTheSameFolderChangesNothing) {
    writeInput(mixedDocument());
    // Both sessions have the same document open before either runs, which is allowed: what
    // excludes the other is a run in progress, not an open document.
    auto first = openSession();
    auto second = openSession();
    RecordingHost host;
    RecordingHost secondHost;
    bool ran = false;
    std::filesystem::create_directories(m_root / "logs2");
    host.onStatus = [&](const std::string& caption) {
        // In the scan page 3 is hit number 3, so this caption belongs to the pass of the third
        // value. The second run thus starts inside the first one, after two values have had their
        // turn. The flag keeps it from starting twice and proves afterwards that the callback was
        // reached.
        if (!ran && caption == "# 1 found in page 3") {
            ran = true;
            // The second run uses a log folder of its own to show that it
            // writes no log either.
            TestOptions o = options();
            o.environment.logFolder = m_root / "logs2";
            TestSession other(o);
            // A failed ASSERT leaves just this callback, and the first run then goes on.
            ASSERT_TRUE(other.openDocument(input()).ok());
            EXPECT_EQ(other.process(secondHost), After::Stay);
            EXPECT_TRUE(other.lastRun().endedEarly);
            EXPECT_EQ(other.lastRun().valuesProcessed, 0);
        }
    };
    first->process(host);
    ASSERT_TRUE(ran);
    ASSERT_EQ(secondHost.boxes.size(), 1u);
    EXPECT_EQ(secondHost.boxes[0].text,
              "Another Tessaro run is processing in " + work().string() +
                  " folder.\rPlease wait until it has finished, then try again.");
    EXPECT_TRUE(std::filesystem::is_empty(m_root / "logs2"));
    EXPECT_TRUE(secondHost.questions.empty());
    EXPECT_EQ(first->lastRun().valuesFailed, 0);
    EXPECT_EQ(outputs().size(), 4u);

    // Once the first run has ended the folder is free again.
    RecordingHost third;
    // The first session still exists with its document open, so the folder must have been released
    // by the end of the run and not by the end of the session.
    EXPECT_EQ(second->process(third), After::Reset);
    EXPECT_TRUE(third.boxes.empty());
}

TEST_F(BurstTest, AnEmptyMailClientCodeSavesWithoutMail) {
    setMailClient("");
    writeInput(mixedDocument());
    const std::filesystem::path outbox = freshOutbox();
    auto session = openSession(outbox);
    EXPECT_EQ(session->mailClientCode(), "");
    RecordingHost host;
    session->process(host);
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(session->lastRun().savedFiles.size(), 4u);
    EXPECT_EQ(session->lastRun().valuesFailed, 0);
    // Reads as two groups, 1 print document and 3 values that were "saved, not mailed"; the comma
    // inside the second belongs to its wording.
    EXPECT_EQ(summaryLine(session->lastRun().report), "1 print document, 3 saved, not mailed");
    EXPECT_TRUE(std::filesystem::is_empty(outbox));
}

// A code that names no channel would send nothing without a word: it stops
// the mailing with one box at the first value, and every file is still saved.
TEST_F(BurstTest, AnUnknownMailClientCodeShowsOneBoxAndSavesEveryFile) {
    // The lower-case form of a valid code is among the cases: codes are compared with regard to
    // letter case.
    for (const std::string code : {"smtp", "ol"}) {
        SCOPED_TRACE(code);
        setMailClient(code);
        writeInput(mixedDocument());
        const std::filesystem::path outbox = freshOutbox();
        auto session = openSession(outbox);
        RecordingHost host;
        session->process(host);
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].text.rfind(mail::mailErrorText("anna@example.org", ""), 0), 0u)
            << host.boxes[0].text;
        EXPECT_NE(host.boxes[0].text.find("names no mail channel"), std::string::npos);
        EXPECT_NE(host.boxes[0].text.find("No more email is sent in this run"), std::string::npos);
        const RunReport& report = session->lastRun().report;
        EXPECT_EQ(session->lastRun().savedFiles.size(), 4u);
        EXPECT_EQ(summaryLine(report), "1 failed, 2 not sent, 1 print document");
        EXPECT_EQ(report.values[0].mail.error.code, mail::MailErrc::UnknownClient);
        // Index 1 is the print document, so index 2 is the next value that would have been mailed.
        // It is marked as not sent and carries the same error code as the first, which lets the
        // report explain it without a second box.
        EXPECT_EQ(report.values[2].mail.state, MailState::NotSent);
        EXPECT_EQ(report.values[2].mail.error.code, mail::MailErrc::UnknownClient);
        EXPECT_TRUE(std::filesystem::is_empty(outbox));
    }
}

TEST_F(BurstTest, OutboxTakesOneMessagePerValueButNotForPrint) {
    setMailClient("SMTP");
    writeInput(mixedDocument());
    const std::filesystem::path outbox = freshOutbox();
    auto session = openSession(outbox);
    RecordingHost host;
    session->process(host);
    EXPECT_TRUE(host.boxes.empty()) << (host.boxes.empty() ? "" : host.boxes[0].text);
    // Three messages for four values: the print document has no recipient. Each is named like the
    // saved file, with its own extension.
    EXPECT_EQ(outboxFiles(), (std::vector<std::string>{"anna@exampleorg.eml", "bob@exampleorg.eml",
                                                       "carol@examplecom.eml"}));
    const std::string anna = tessaro::testing::readFile(outbox / "anna@exampleorg.eml");
    EXPECT_NE(anna.find("anna@example.org"), std::string::npos);
    EXPECT_NE(anna.find("Your statement"), std::string::npos);
    EXPECT_NE(anna.find("anna@exampleorg.pdf"), std::string::npos);

    // A print run mails nothing.
    auto printSession = openSession(freshOutbox());
    RecordingHost printHost;
    printSession->print(printHost);
    EXPECT_TRUE(std::filesystem::is_empty(outbox));
}

// No connection concerns the channel, not the message: the mailing stops
// after one box, and the run goes on saving the files.
TEST_F(BurstTest, AConnectionFailureStopsTheMailingAndTheRunGoesOn) {
    // Nothing listens on port 1 of the loopback address.
    setMailClient("SMTP",
                  "[SMTP]\r\nMailServer=127.0.0.1:1\r\nfrom=office@example.org\r\nRetries=0\r\n");
    writeInput(mixedDocument());
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    EXPECT_EQ(session->lastRun().valuesProcessed, 4);
    // The first value, whose connection failed, and the two that were then not sent all count
    // here, although the summary lists them apart. All four files are saved nevertheless.
    EXPECT_EQ(session->lastRun().valuesFailed, 3);
    EXPECT_EQ(session->lastRun().savedFiles.size(), 4u);
    EXPECT_EQ(summaryLine(session->lastRun().report), "1 failed, 2 not sent, 1 print document");
    EXPECT_EQ(session->lastRun().report.values[0].mail.error.code, mail::MailErrc::Connect);
    ASSERT_EQ(host.boxes.size(), 1u);
    // No mail program ran: the box does not send the user to the mail client.
    EXPECT_EQ(host.boxes[0].text.rfind("Tessaro Mail Error:\rTessaro will be unable to send an "
                                       "email for this email: anna@example.org\r",
                                       0),
              0u)
        << host.boxes[0].text;
    EXPECT_EQ(host.questions.size(), 1u);
    // After the mail error box the value's closing steps are skipped; the
    // values after it, not mailed, close as usual.
    const auto count = [&](const std::string& caption) {
        return std::count(host.captions.begin(), host.captions.end(), caption);
    };
    // The first address and "print" have two pages each, so two such captions would be usual. The
    // first address loses its closing caption to the error box, which leaves the one from "print".
    // The two single-page values close normally and give the two captions below.
    EXPECT_EQ(count("Total found: 2"), 1);
    EXPECT_EQ(count("Total found: 1"), 2);
}

// Files are built ahead of their values' turns; what the build of a later
// value says still comes after everything the earlier values said.
TEST_F(BurstTest, BoxesComeInTheOrderOfTheValuesThoughFilesAreBuiltAhead) {
    setMailClient("SMTP",
                  "[SMTP]\r\nMailServer=127.0.0.1:1\r\nfrom=office@example.org\r\nRetries=0\r\n");
    // The first value fails at mailing and the second at its file name, a fault that can be known
    // before the first has had its turn. The third is fine but comes after the mailing has
    // stopped.
    writeInput({taggedPage("anna@example.org", "Invoice A1"),
                taggedPage("a/b@example.org", "Invoice X1"), taggedPage("bob@example.org", "B1")});
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    // The third value adds no box: one mail box speaks for all the mailing that follows it.
    ASSERT_EQ(host.boxes.size(), 2u);
    EXPECT_EQ(host.boxes[0].text.rfind("Tessaro Mail Error:", 0), 0u) << host.boxes[0].text;
    EXPECT_NE(host.boxes[0].text.find("anna@example.org"), std::string::npos);
    EXPECT_EQ(host.boxes[1].text.rfind("Tessaro cannot save the pages of \"a/b@example.org\"", 0),
              0u)
        << host.boxes[1].text;
    EXPECT_EQ(outputs(), (std::vector<std::string>{"anna@exampleorg.pdf", "bob@exampleorg.pdf"}));
}

TEST_F(BurstTest, ARunAfterTheDocumentIsClosedAsksForOne) {
    writeInput(mixedDocument());
    auto session = openSession();
    RecordingHost host;
    // A completed run keeps the document open, so it is the closing below that makes the next run
    // ask for one.
    EXPECT_EQ(session->process(host), After::Reset);
    session->closeDocument();
    RecordingHost after;
    session->process(after);
    EXPECT_EQ(after.boxTexts(), std::vector<std::string>{"Please open a PDF file."});
    // The host is told an empty name, which clears the one it was showing.
    EXPECT_EQ(after.documentNames, std::vector<std::string>{""});
}

TEST_F(BurstTest, OpenDocumentRefusesAFileThatIsNotAPdf) {
    tessaro::testing::writeFile(input(), "plain text, not a PDF");
    // Built directly and opened by hand, because the refusal itself is what the test needs to see.
    TestSession session(options());
    Result<std::string> opened = session.openDocument(input());
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, Errc::Unreadable);
    EXPECT_FALSE(session.documentOpen());
}

TEST_F(BurstTest, ConsecutivePagesOfAValueKeepTheirOrderAndCaptions) {
    // The value has two stretches of neighbouring pages, 1 to 3 and 5 to 6, with another recipient
    // in between. However the pages are copied, each one needs its own caption and its place in
    // the order.
    writeInput({taggedPage("anna@example.org", "Invoice A1"),
                taggedPage("anna@example.org", "Invoice A2"),
                taggedPage("anna@example.org", "Invoice A3"), taggedPage("bob@example.org", "B1"),
                taggedPage("anna@example.org", "Invoice A4"),
                taggedPage("anna@example.org", "Invoice A5")});
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    std::vector<std::string> expected;
    for (int k = 1; k <= 5; ++k) {
        expected.push_back(text("anna@example.org", "Invoice A" + std::to_string(k)));
    }
    EXPECT_EQ(pageTexts(work() / "anna@exampleorg.pdf"), expected);
    // The scan's captions come first: the opening search, two for each of the six pages and the
    // total, 14 in all. The first value's pass then takes 1 + 2 * 5 + 1 = 12.
    const size_t scanCaptions = 1 + 2 * 6 + 1;
    // Guards the iterators below, which would run past the end of a shorter list.
    ASSERT_GE(host.captions.size(), scanCaptions + 12);
    EXPECT_EQ(std::vector<std::string>(host.captions.begin() + scanCaptions,
                                       host.captions.begin() + scanCaptions + 12),
              (std::vector<std::string>{"Search ... ", "# 1 found in page 1", "Search ... ",
                                        "# 2 found in page 2", "Search ... ", "# 3 found in page 3",
                                        "Search ... ", "# 4 found in page 5", "Search ... ",
                                        "# 5 found in page 6", "Search ... ", "Total found: 5"}));
}

TEST_F(BurstTest, RealProducerDocumentsAreBurstByTheirTags) {
    struct Case {
        std::string file;
        std::vector<std::string> values;
        std::vector<std::string> outputs;
    };
    const std::vector<std::string> statements = {"anna.berg@example.org", "bob.smith@example.com",
                                                 "maria-lopez@example.net"};
    const std::vector<std::string> statementFiles = {
        "annaberg@example.org.pdf", "bobsmith@example.com.pdf", "maria-lopez@examplenet.pdf"};
    const std::vector<Case> cases = {
        {"groff-statements.pdf", statements, statementFiles},
        {"cairo-statements.pdf", statements, statementFiles},
        {"ghostscript-invoices.pdf",
         {"Carl.Jung@Example.org", "dora.lind@example.com", "erik@example.se"},
         {"CarlJung@Example.org.pdf", "doralind@example.com.pdf", "erik@examplese.pdf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Two of the documents yield the same file names, so files left from one case could hide a
        // failure in the next.
        for (const std::string& name : outputs()) {
            std::filesystem::remove(work() / name);
        }
        TestSession session(options());
        ASSERT_TRUE(
            session.openDocument(std::filesystem::path(TESSARO_TEST_DATA_DIR) / c.file).ok());
        // In these documents the order of first appearance is also the sorted order of the file
        // names. The loop below relies on that when it pairs value k with output k.
        EXPECT_EQ(session.routingValues(), c.values);
        RecordingHost host;
        session.process(host);
        EXPECT_TRUE(host.boxes.empty());
        EXPECT_EQ(outputs(), c.outputs);
        // With "No Header" and a one-page cover each recipient has their one
        // page, whose text (and so its fonts) came along.
        for (size_t k = 0; k < c.outputs.size(); ++k) {
            const std::vector<std::string> texts = pageTexts(work() / c.outputs[k]);
            ASSERT_EQ(texts.size(), 1u) << c.outputs[k];
            EXPECT_NE(texts[0].find(c.values[k]), std::string::npos) << c.outputs[k];
        }
    }
}

TEST_F(BurstTest, TheReportSumsUpEachValueAndSaysWhyAValueWasNotSent) {
    // The program named here does not exist, yet the first value ends as written: with an outbox
    // set, the message goes there and the mail program is not needed.
    setMailClient("OL", "Sendmail=/nonexistent/sendmail\r\n");
    writeInput(mixedDocument());
    const std::filesystem::path outbox = freshOutbox();
    std::filesystem::create_directories(work() / "bob@exampleorg.pdf");  // cannot be replaced
    auto session = openSession(outbox);
    RecordingHost host;
    session->process(host);
    const RunReport& report = session->lastRun().report;
    ASSERT_EQ(report.values.size(), 4u);
    EXPECT_EQ(report.values[0].mail.state, MailState::Written);
    EXPECT_EQ(report.values[0].pages, 2);
    EXPECT_EQ(report.values[0].mail.written, outbox / "anna@exampleorg.eml");
    EXPECT_EQ(report.values[1].mail.reason(), "print document");
    ASSERT_TRUE(report.values[2].notSaved.has_value());
    EXPECT_EQ(report.values[2].notSaved->code, ValueErrc::NotSaved);
    EXPECT_EQ(summaryLine(report), "2 written to the outbox, 1 failed, 1 print document");
    // Details are given for values that should have been mailed and were not. Neither the written
    // message nor the print document appears, which leaves the value whose file could not be
    // replaced.
    const std::vector<std::string> details = unsentDetails(report);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].rfind("bob@example.org: ", 0), 0u) << details[0];
}

TEST_F(BurstTest, StopEndsTheRunAfterTheValueInProgressAndMarksTheRest) {
    writeInput(mixedDocument());
    auto session = openSession();
    RecordingHost host;
    // The request to stop comes with two values done. Those keep their files, and the third and
    // fourth are not begun.
    host.stopAfter = 2;
    EXPECT_EQ(session->process(host), After::Reset);
    const RunReport& report = session->lastRun().report;
    EXPECT_EQ(report.end, RunEnd::Stopped);
    // The report holds all four values, so the ones never reached can still be named, with
    // "stopped" as the reason.
    ASSERT_EQ(report.values.size(), 4u);
    EXPECT_TRUE(report.values[1].saved());
    EXPECT_FALSE(report.values[2].saved());
    EXPECT_EQ(report.values[2].mail.reason(), "stopped");
    EXPECT_EQ(outputs(), (std::vector<std::string>{"anna@exampleorg.pdf", "print.pdf"}));
    EXPECT_EQ(summaryLine(report), "1 print document, 1 saved, not mailed, 2 stopped");
    // A stopped run closes like a completed one, with the same question.
    EXPECT_EQ(host.questions, std::vector<std::string>{kClosingQuestion});
}

}  // namespace
}  // namespace tessaro::burst::testing

namespace tessaro::burst::testing {
namespace {

// A page tree whose root counts 5 pages while it lists 9: every recipient of
// the last four pages (and the print page among them) gets their pages, and
// the disagreement is named in the log and the report's notes.
TEST_F(BurstTest, APageTreeThatCountsTooFewPagesLosesNoneAndSaysSo) {
    std::vector<std::string> lines;
    for (int p = 0; p < 9; ++p) {
        // The print page is the eighth, beyond the five pages that the root counts, so losing the
        // tail would lose it as well.
        lines.push_back(p == 7 ? "xroute: print"
                               : "xroute: p" + std::to_string(p) + "@example.org");
    }
    tessaro::testing::writeFile(input(), tessaro::testing::pageTreePdf(lines, "5", 3));
    auto session = openSession();
    RecordingHost host;
    session->process(host);
    const LastRun& run = session->lastRun();
    EXPECT_FALSE(run.endedEarly);
    // Each page has a value of its own, so nine values mean that no page was dropped.
    EXPECT_EQ(run.valuesProcessed, 9);
    EXPECT_EQ(run.valuesFailed, 0);
    EXPECT_EQ(pageTexts(work() / "p8@exampleorg.pdf"),
              (std::vector<std::string>{"xroute: p8@example.org"}));
    EXPECT_EQ(pageTexts(work() / "print.pdf"), (std::vector<std::string>{"xroute: print"}));
    const std::string warning = "warning: " + input().string() +
                                ": its page tree says it holds 5 pages (/Count) but lists 9; all "
                                "9 are read";
    // The report holds exactly this note, while the log has other lines around it and is therefore
    // searched.
    EXPECT_EQ(pageNotes(run.report), std::vector<std::string>{warning});
    const std::vector<std::string> log = logLines();
    EXPECT_NE(std::find(log.begin(), log.end(), warning), log.end());
}

// From the opening of the document to the last message, each phase has a
// caption of its own and its count never goes back: what the front ends show
// (the activity, else the caption) is never the same words over two phases.
TEST_F(BurstTest, EachPhaseOfARunHasItsOwnCaptionAndItsCountNeverGoesBack) {
    struct Shown {
        RunProgress progress;
        std::string caption;
    };
    // Notes at each progress call what the user would see at that moment. The base class is called
    // first, so its own records stay complete. An activity takes precedence over a caption, and
    // the text is empty as long as neither has been shown.
    class Watcher : public RecordingHost {
      public:
        std::vector<Shown> shown;
        void progress(const RunProgress& progress) override {
            RecordingHost::progress(progress);
            shown.push_back({progress, !activities.empty() ? activities.back()
                                       : !captions.empty() ? captions.back()
                                                           : std::string()});
        }
    };
    setMailClient("SMTP");
    std::vector<tessaro::testing::PageSpec> pages;
    for (int p = 0; p < 8; ++p) {
        pages.push_back(taggedPage("r" + std::to_string(p % 4) + "@example.org", "page"));
    }
    writeInput(pages);
    Watcher host;
    // The session opens its document without this host, so the document is also opened here with
    // the host as observer. That puts the reading phase in front of the run in the same record.
    ASSERT_TRUE(SourceDocument::open(input(), 2, &host));
    auto session = openSession(freshOutbox());
    session->process(host);
    ASSERT_TRUE(host.boxes.empty()) << host.boxTexts().front();
    std::map<std::string, RunProgress::Phase> phaseOf;
    for (size_t i = 0; i < host.shown.size(); ++i) {
        const Shown& now = host.shown[i];
        SCOPED_TRACE(now.caption + " at " + std::to_string(now.progress.done));
        // emplace keeps an existing entry, so a caption seen before is compared with the phase it
        // was first shown in. One phase may use several captions, but no caption may serve two
        // phases.
        auto [known, fresh] = phaseOf.emplace(now.caption, now.progress.phase);
        EXPECT_TRUE(fresh || known->second == now.progress.phase) << "a caption over two phases";
        // Counts are compared within a phase, because a new phase may start again from nothing.
        // Equal counts are allowed.
        if (i > 0 && host.shown[i - 1].progress.phase == now.progress.phase) {
            EXPECT_GE(now.progress.done, host.shown[i - 1].progress.done);
        }
    }
    // at throws for a caption that was never shown, so these lines also fail when a phase passed
    // without its text.
    EXPECT_EQ(phaseOf.at(kReadingPages), RunProgress::Phase::Read);
    EXPECT_EQ(phaseOf.at(kFindingRecipients), RunProgress::Phase::Scan);
    EXPECT_EQ(phaseOf.at(kMakingFiles), RunProgress::Phase::Values);
}

// A long document shows its reading as it goes: the caption, then the pages
// read, from none to all, never going back, through the observer.
TEST_F(BurstTest, OpeningADocumentShowsItsPagesBeingRead) {
    std::vector<std::string> lines;
    for (int p = 0; p < 600; ++p) {
        lines.push_back("xroute: p" + std::to_string(p % 7) + "@example.org");
    }
    tessaro::testing::writeFile(input(), tessaro::testing::pageTreePdf(lines, "600", 50));
    RecordingHost host;
    Result<std::shared_ptr<SourceDocument>> opened = SourceDocument::open(input(), 4, &host);
    ASSERT_TRUE(opened) << opened.error().message;
    // One caption covers the whole reading; the movement comes from the counts alone.
    EXPECT_EQ(host.captions, std::vector<std::string>{kReadingPages});
    ASSERT_GT(host.progressSeen.size(), 10u);
    EXPECT_EQ(host.progressSeen.front().done, 0);
    EXPECT_EQ(host.progressSeen.back().done, 600);
    // Starting below zero lets the first report of 0 pages pass the strict comparison. Unlike the
    // test above, this one allows no repeated count, even with several pages being read at once.
    int last = -1;
    for (const RunProgress& progress : host.progressSeen) {
        EXPECT_EQ(progress.phase, RunProgress::Phase::Read);
        EXPECT_EQ(progress.total, 600);
        EXPECT_GT(progress.done, last);
        last = progress.done;
    }
}

}  // namespace
}  // namespace tessaro::burst::testing
