/*
 * Checks the wording functions on reports built by hand, then the same wording in whole runs. In
 * those runs the page notes must agree in three places: the report, the end of the log, and, for
 * the untagged pages alone, the run's summary in the ledger. PageNotesRun::check clears the work
 * folder, runs one case in its mode and makes these comparisons, so the cases are plain data. The
 * last test turns strict on, where the same notes end the run before it saves or records anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "BurstFixture.h"
#include "burst/Ledger.h"
#include "burst/ProcessLog.h"

// The pages a run leaves to nobody and the tags that are nearly right: how
// they are worded, which runs list them, where they are kept, and how the
// follow-on rule and a strict run change what goes out.
namespace tessaro::burst::testing {
namespace {

// The part after the page number, hence the leading colon. A tag glued to text before it and one
// glued to its own value get this same wording.
constexpr const char* kGluedWarning =
    ": \"xroute:\" is joined to other text (as in \"(xroute:\" or "
    "\"xroute:name@example.org\"), so it is not read as a routing tag";

// Takes the page as it is printed, counted from one, whereas the reports hold indexes from zero.
std::string glued(int page) {
    return "warning: page " + std::to_string(page) + kGluedWarning;
}

// The value is expected just as it is shown, so a control character in it must be passed in its
// escaped form.
std::string trailing(int page, const std::string& value) {
    return "warning: page " + std::to_string(page) + ": the routing value \"" + value +
           "\" ends in punctuation";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The report holds page indexes from zero and the sentence prints them from one: {1, 4, 5, 6}
// becomes "2, 5-7". Two neighbours already make a range, as {0, 1} gives "1-2". A single page
// takes "page" and "carries", and an empty list gives an empty line, not a sentence about no
// pages.
TEST(PageNotes, UntaggedPagesAreNumberedFromOneWithRunsCollapsed) {
    const std::vector<std::pair<std::vector<int>, std::string>> cases = {
        {{}, ""},
        {{3}, "page 4 carries no routing tag and went to nobody"},
        {{1, 4, 5, 6}, "pages 2, 5-7 carry no routing tag and went to nobody"},
        {{0, 1}, "pages 1-2 carry no routing tag and went to nobody"},
        {{0, 2, 4}, "pages 1, 3, 5 carry no routing tag and went to nobody"},
        {{0, 1, 2, 5, 7, 8, 11}, "pages 1-3, 6, 8-9, 12 carry no routing tag and went to nobody"},
    };
    for (const auto& [pages, line] : cases) {
        RunReport report;
        report.untaggedPages = pages;
        EXPECT_EQ(untaggedPagesLine(report), line);
    }
}

// Separates three texts that are easy to mix up. summaryLine has the counts alone, recordedSummary
// adds the sentence on untagged pages after a semicolon, and pageNotes has that sentence first and
// then one warning for each near miss. Near misses do not enter either summary.
TEST(PageNotes, TheSentenceFollowsTheCountsInTheRecordAndLeadsTheWarnings) {
    RunReport report;
    ValueOutcome saved;
    saved.value = "anna@example.org";
    // A file path without any mail outcome is enough for the value to be counted as "saved, not
    // mailed".
    saved.file = "/w/anna@exampleorg.pdf";
    report.values.push_back(saved);
    EXPECT_EQ(recordedSummary(report), "1 saved, not mailed");
    EXPECT_TRUE(pageNotes(report).empty());

    report.untaggedPages = {1};
    // Near misses are indexed from zero as well, so 2 and 4 are worded as pages 3 and 5.
    report.nearMisses = {{2, NearMissKind::NothingAfterTag, ""},
                         {4, NearMissKind::TrailingPunctuation, "bob@example.org\x1b."}};
    EXPECT_EQ(recordedSummary(report),
              "1 saved, not mailed; page 2 carries no routing tag and went to nobody");
    // A control character from the page text is shown, not obeyed.
    EXPECT_EQ(pageNotes(report),
              (std::vector<std::string>{"page 2 carries no routing tag and went to nobody",
                                        "warning: page 3: a routing tag has nothing after it",
                                        trailing(5, "bob@example.org\\x1B.")}));
    EXPECT_EQ(summaryLine(report), "1 saved, not mailed");
}

// One run as data: the pages and settings that go in, and the notes and files that must come out.
struct NotesCase {
    std::string name;
    std::vector<PageSpec> pages;
    std::string settings;  // added to tso.ini
    // Decides how check starts the run: Print goes through print, the other two through process,
    // with the host answering for one address when the mode is OneAddress.
    RunMode mode = RunMode::Automatic;
    std::string untagged;  // the sentence, empty for none
    std::vector<std::string> warnings;
    // Each saved file's name with the markers of its pages, in order.
    std::map<std::string, std::vector<std::string>> files;
};

class PageNotesRun : public BurstTest {
  public:
    // Runs one case from a cleared folder to its last check. A failed ASSERT returns from this
    // method only, so the remaining cases still run.
    void check(const NotesCase& c) {
        SCOPED_TRACE(c.name);
        // The ledger lies in this folder. Without the removal it would still hold the runs of
        // earlier cases, and the count of exactly one run below would fail.
        std::filesystem::remove_all(work() / "runs");
        // A file left by an earlier case under the same name could otherwise pass for one that
        // this run saved.
        for (const std::string& name : outputs()) {
            std::filesystem::remove(work() / name);
        }
        // The settings are written anew for each case, so a FollowOnPages from one case does not
        // reach the next.
        setMailClient("", c.settings);
        writeInput(c.pages);
        auto session = openSession();
        RecordingHost host;
        // The host plays the user who sends to one address; the chosen address matters in that
        // mode alone.
        host.manual = c.mode == RunMode::OneAddress;
        host.chosen = "anna@example.org";
        if (c.mode == RunMode::Print) {
            session->print(host);
        } else {
            session->process(host);
        }
        const RunReport& report = session->lastRun().report;
        ASSERT_FALSE(report.endedEarly());
        EXPECT_EQ(untaggedPagesLine(report), c.untagged);
        EXPECT_EQ(nearMissLines(report), c.warnings);

        // The log's list ends with the same lines, and the ledger keeps the
        // sentence after the counts; a clean document adds nothing to either.
        const std::vector<std::string> notes = pageNotes(report);
        const std::vector<std::string> log = logLines();
        // The values and notes are listed below this heading. It must be found before the loop,
        // which starts by stepping past it and may not step past the end.
        auto line = std::find(log.begin(), log.end(), std::string(kLogListHeading));
        ASSERT_NE(line, log.end());
        std::vector<std::string> afterValues;
        for (++line; line != log.end(); ++line) {
            // A line without the value prefix is taken for a note and collected. Once one has been
            // collected, a further value line fails the check, which is how the notes are held to
            // the end of the list.
            if (line->rfind(kLogValuePrefix, 0) != 0) {
                afterValues.push_back(*line);
            } else {
                EXPECT_TRUE(afterValues.empty()) << "a value line after the notes: " << *line;
            }
        }
        // Compared as a whole, so a document without notes must have nothing after its value
        // lines.
        EXPECT_EQ(afterValues, notes);
        Result<Ledger> ledger = Ledger::open(work(), Durability::Later);
        ASSERT_TRUE(ledger.ok());
        const std::vector<LedgerRun> runs = ledger->runs();
        ASSERT_EQ(runs.size(), 1u);
        // The warnings are not part of the recorded summary; only the untagged sentence follows
        // the counts, and without one the summary is the bare counts.
        EXPECT_EQ(runs[0].summary, c.untagged.empty() ? summaryLine(report)
                                                      : summaryLine(report) + "; " + c.untagged);

        for (const auto& [name, markers] : c.files) {
            SCOPED_TRACE(name);
            const std::vector<std::string> texts = pageTexts(work() / name);
            // The page count must match first, since the markers are compared page by page by
            // index.
            ASSERT_EQ(texts.size(), markers.size());
            for (size_t i = 0; i < markers.size(); ++i) {
                EXPECT_TRUE(contains(texts[i], markers[i])) << texts[i];
            }
        }
    }
};

// The cases cover the three modes, with and without follow-on. Untagged pages are listed for an
// automatic run only, because print and one-address runs pass over pages on purpose; near misses
// are listed in a one-address run too.
TEST_F(PageNotesRun, EachRunListsThePagesItLeftToNobodyAndTheTagsNearlyRight) {
    const PageSpec notes{{"Notes without a tag"}};
    const PageSpec blank{};  // an image-only page
    // With this setting an untagged page goes to the recipient of the page before it, so only
    // pages ahead of the first tag are left to nobody.
    const std::string previous = "[Burst]\r\nFollowOnPages=Previous\r\n";
    // In the first case the untagged pages are the second and the fifth to seventh, hence "2,
    // 5-7". A glued tag is not read, so its page is both untagged and warned about. A lone
    // "xroute:" is read as a tag without a value, so its page gets the warning but is not listed
    // as untagged. Values that end in punctuation do count as tags, so those pages get warnings
    // alone.
    const std::vector<NotesCase> cases = {
        {"untagged pages in ranges",
         {taggedPage("anna@example.org", "A1"), notes, taggedPage("bob@example.org", "B1"),
          taggedPage("anna@example.org", "A2"), notes, blank, notes},
         "",
         RunMode::Automatic,
         "pages 2, 5-7 carry no routing tag and went to nobody",
         {},
         {{"anna@exampleorg.pdf", {"A1", "A2"}}, {"bob@exampleorg.pdf", {"B1"}}}},
        {"follow-on pages go whole; the pages before the first tag do not",
         {PageSpec{{"Cover letter"}}, blank, taggedPage("anna@example.org", "Invoice A p1"),
          PageSpec{{"Invoice A p2"}}, taggedPage("bob@example.org", "Invoice B p1"), blank,
          PageSpec{{"Invoice B p3"}}},
         previous,
         RunMode::Automatic,
         "pages 1-2 carry no routing tag and went to nobody",
         {},
         {{"anna@exampleorg.pdf", {"Invoice A p1", "Invoice A p2"}},
          {"bob@exampleorg.pdf", {"Invoice B p1", "", "Invoice B p3"}}}},
        {"follow-on pages after the first tag leave nothing to list",
         {taggedPage("anna@example.org", "Invoice A p1"), PageSpec{{"Invoice A p2"}}},
         previous,
         RunMode::Automatic,
         "",
         {},
         {{"anna@exampleorg.pdf", {"Invoice A p1", "Invoice A p2"}}}},
        {"a print run lists no untagged page",
         {notes, taggedPage("print", "P1"), notes, taggedPage("anna@example.org", "A1")},
         "",
         RunMode::Print,
         "",
         {},
         {{"print.pdf", {"P1"}}}},
        {"a print run follows on too",
         {notes, taggedPage("print", "P1"), PageSpec{{"P2"}}, taggedPage("anna@example.org", "A1")},
         previous,
         RunMode::Print,
         "",
         {},
         {{"print.pdf", {"P1", "P2"}}}},
        {"a one-address run lists no untagged page",
         {notes, taggedPage("anna@example.org", "A1"), notes, taggedPage("bob@example.org", "B1")},
         "",
         RunMode::OneAddress,
         "",
         {},
         {{"anna@exampleorg.pdf", {"A1"}}}},
        {"a fully tagged document says nothing new",
         {taggedPage("anna@example.org", "A1"), taggedPage("print", "P1"),
          taggedPage("bob@example.org", "B1")},
         "",
         RunMode::Automatic,
         "",
         {},
         {}},
        {"a tag glued to punctuation",
         {taggedPage("anna@example.org", "A1"),
          PageSpec{{"Dear Pierre", "(xroute: pierre@example.travel)."}}},
         "",
         RunMode::Automatic,
         "page 2 carries no routing tag and went to nobody",
         {glued(2)},
         {}},
        {"a tag glued to its value",
         {taggedPage("anna@example.org", "A1"), PageSpec{{"xroute:pierre@example.travel"}}},
         "",
         RunMode::Automatic,
         "page 2 carries no routing tag and went to nobody",
         {glued(2)},
         {}},
        {"a tag with nothing after it",
         {taggedPage("anna@example.org", "A1"), PageSpec{{"Invoice 1042", "xroute:"}}},
         "",
         RunMode::Automatic,
         "",
         {"warning: page 2: a routing tag has nothing after it"},
         {}},
        {"values ending in punctuation",
         {taggedPage("anna@example.org", "A1"), taggedPage("pierre@example.travel).", "P1"),
          taggedPage("bob@example.org,", "B1"), taggedPage("carol@example.com;", "C1"),
          taggedPage("dan@example.com.", "D1")},
         "",
         RunMode::Automatic,
         "",
         {trailing(2, "pierre@example.travel)."), trailing(3, "bob@example.org,"),
          trailing(4, "carol@example.com;"), trailing(5, "dan@example.com.")},
         {}},
        {"near-misses are listed in a one-address run too",
         {taggedPage("anna@example.org", "A1"), PageSpec{{"(xroute: anna@example.org)"}}},
         "",
         RunMode::OneAddress,
         "",
         {glued(2)},
         {{"anna@exampleorg.pdf", {"A1"}}}},
    };
    for (const NotesCase& c : cases) {
        check(c);
    }
}

// Strict turns any page note into a refusal: an untagged page or a near miss is enough. The cases
// without notes show that strict itself stops nothing, and that pages placed by follow-on do not
// count as untagged.
TEST_F(BurstTest, AStrictRunEndsBeforeAnyFileWhenAPageWouldGoToNobodyOrATagIsNearlyRight) {
    struct Case {
        const char* name;
        std::vector<PageSpec> pages;
        std::string settings;
        std::vector<std::string> notes;  // empty: the run goes its way
    };
    // Follow-on appears on both sides. A cover letter before the first tag has nobody to follow
    // and stops the run, while an untagged page after Anna's goes with hers and lets it pass.
    const std::vector<Case> cases = {
        {"an untagged page",
         {taggedPage("anna@example.org", "A1"), PageSpec{{"Terms"}}},
         "",
         {"page 2 carries no routing tag and went to nobody"}},
        {"a value ending in punctuation",
         {taggedPage("anna@example.org.", "A1")},
         "",
         {trailing(1, "anna@example.org.")}},
        {"a page before the first tag under follow-on",
         {PageSpec{{"Cover letter"}}, taggedPage("anna@example.org", "A1")},
         "[Burst]\r\nFollowOnPages=Previous\r\n",
         {"page 1 carries no routing tag and went to nobody"}},
        {"follow-on pages only",
         {taggedPage("anna@example.org", "A1"), PageSpec{{"A2"}}},
         "[Burst]\r\nFollowOnPages=Previous\r\n",
         {}},
        {"every page tagged", {taggedPage("anna@example.org", "A1")}, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Traces of an earlier case, above all of one that was allowed to run, would break the
        // checks that nothing was saved or recorded.
        std::filesystem::remove_all(work() / "runs");
        for (const std::string& name : outputs()) {
            std::filesystem::remove(work() / name);
        }
        setMailClient("SMTP", c.settings);
        writeInput(c.pages);
        const std::filesystem::path outbox = freshOutbox();
        // The session is built from its options here because strict has to be set before it
        // exists; the document is then opened before process is called.
        TestOptions o = options();
        o.outbox = outbox;
        o.strict = true;
        TestSession session(o);
        ASSERT_TRUE(session.openDocument(input()).ok());
        RecordingHost host;
        const After after = session.process(host);
        const RunReport& report = session.lastRun().report;
        // An allowed case must really mail its one recipient. The checks after this block describe
        // a refusal, so they are skipped.
        if (c.notes.empty()) {
            EXPECT_FALSE(report.endedEarly());
            EXPECT_EQ(outboxFiles().size(), 1u);
            continue;
        }
        EXPECT_EQ(report.earlyEnd, EarlyEnd::StrictRefused);
        EXPECT_EQ(after, After::Stay);
        EXPECT_EQ(pageNotes(report), c.notes);
        // A refusal opens no box; the report, the return value and the log carry it.
        EXPECT_TRUE(host.boxes.empty()) << host.boxes.front().text;
        EXPECT_TRUE(report.values.empty());
        EXPECT_EQ(outputs(), std::vector<std::string>{});
        EXPECT_TRUE(outboxFiles().empty());
        EXPECT_FALSE(std::filesystem::exists(work() / "runs")) << "no run was recorded";
        // The log still says why.
        const std::vector<std::string> log = logLines();
        // Only the last lines are compared, as many as the case has notes, so what the log says
        // before them is left open.
        EXPECT_EQ(
            std::vector<std::string>(log.end() - static_cast<long>(c.notes.size()), log.end()),
            c.notes);
    }
}

}  // namespace
}  // namespace tessaro::burst::testing
