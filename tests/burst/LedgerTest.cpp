/*
 * Checks the SQLite ledger that records what happened to each value of a document over many runs.
 * A test opens a ledger in a temporary folder, begins a run, adds one row per value, then reads
 * back what the ledger makes of them: a standing folded over the runs of a document, a lookup by
 * Message-ID, the run list, or a CSV report. Rows point to their run by its id, so beginRun has to
 * come before add. Opening a ledger also imports run folders that hold only CSV files, which the
 * last tests cover.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "burst/Csv.h"
#include "burst/Ledger.h"
#include "support/TempDir.h"

namespace tessaro::burst {
namespace {

using tessaro::testing::readFile;
using tessaro::testing::TempDir;
using tessaro::testing::writeFile;

namespace fs = std::filesystem;

const std::chrono::system_clock::time_point kNoon =
    std::chrono::system_clock::from_time_t(1800000000);  // 2027-01-15T08:00:00Z

// Keeps only the nine permission bits. If stat fails, the zeroed struct yields 0, which matches
// none of the modes expected below.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Throws when the ledger does not open, because googletest's ASSERT macros work only in functions
// that return void. The exception ends the calling test as failed.
Ledger openLedger(const fs::path& folder, Durability durability = Durability::Now) {
    Result<Ledger> ledger = Ledger::open(folder, durability);
    if (!ledger) {
        throw std::runtime_error(ledger.error().message);
    }
    return std::move(ledger.value());
}

LedgerRun beginRun(Ledger& ledger, const std::string& sha256,
                   std::chrono::system_clock::time_point now = kNoon,
                   std::string_view kind = runkind::kProcess) {
    LedgerRun run;
    run.kind = std::string(kind);
    run.mode = "automatic";
    run.document = "/in/statements.pdf";
    run.sha256 = sha256;
    run.channel = "SMTP";
    // The ledger fills in the id, name and start time of the run passed here, so callers use the
    // returned copy to reach its rows and folder.
    Result<void> begun = ledger.beginRun(run, now);
    EXPECT_TRUE(begun.ok()) << begun.error().message;
    return run;
}

// The defaults let a test give only the leading fields it cares about; {"A", "failed"} leaves the
// Message-ID, file name and attachment empty.
struct Row {
    std::string value;
    std::string state;
    std::string messageId = {};
    std::string fileName = {};
    std::string attachment = {};
    std::string attachmentSha256 = {};
};

// Records a run of the document with one row per value, in order.
std::vector<LedgerEntry> record(Ledger& ledger, const std::string& sha256,
                                const std::vector<Row>& rows,
                                std::string_view kind = runkind::kProcess) {
    const LedgerRun run = beginRun(ledger, sha256, kNoon, kind);
    std::vector<LedgerEntry> entries;
    for (const Row& row : rows) {
        LedgerEntry entry;
        entry.run = run.id;
        // The size before the push is the row's index, so positions run 0, 1, 2 and stay unique
        // within the run.
        entry.position = static_cast<int>(entries.size());
        entry.documentSha256 = sha256;
        entry.value = row.value;
        entry.state = row.state;
        entry.messageId = row.messageId;
        entry.fileName = row.fileName;
        entry.attachment = row.attachment;
        entry.attachmentSha256 = row.attachmentSha256;
        entries.push_back(std::move(entry));
    }
    // add writes the new row ids into the entries, and the tests use those ids from the returned
    // vector to update or identify rows.
    Result<void> added = ledger.add(entries);
    EXPECT_TRUE(added.ok()) << added.error().message;
    return entries;
}

TEST(LedgerStanding, EachStateCountsAsItsStanding) {
    const std::vector<std::pair<std::string_view, Standing>> cases = {
        {state::kSent, Standing::Delivered},       {state::kSentBefore, Standing::Delivered},
        {state::kSending, Standing::InDoubt},      {state::kInDoubt, Standing::InDoubt},
        {state::kFailed, Standing::Failed},        {state::kNotSent, Standing::Failed},
        {state::kNotSaved, Standing::Failed},      {state::kNotTried, Standing::NeverTried},
        {state::kStopped, Standing::NeverTried},   {state::kWritten, Standing::NeverTried},
        {state::kSavedOnly, Standing::NeverTried}, {state::kNotFound, Standing::NeverTried},
    };
    TempDir dir;
    Ledger ledger = openLedger(dir.path());
    std::vector<Row> rows;
    for (const auto& [rowState, standing] : cases) {
        // The state's text doubles as the value, so each state gets a row of its own and can be
        // looked up by name below.
        rows.push_back({std::string(rowState), std::string(rowState)});
    }
    record(ledger, "doc", rows);
    const DocumentStanding document = ledger.standing("doc");
    ASSERT_EQ(document.values.size(), cases.size());
    for (const auto& [rowState, standing] : cases) {
        const ValueStanding* value = document.find(std::string(rowState));
        ASSERT_NE(value, nullptr) << rowState;
        EXPECT_EQ(value->standing, standing) << rowState;
    }
}

// A review mails no one: a message it was writing into the outbox when it
// was killed leaves its row "sending", which is no recipient in doubt (a run
// after it would otherwise ask before mailing anyone). The same state of a
// run that mails is in doubt.
TEST(LedgerStanding, AReviewsRowLeftSendingIsNoRecipientInDoubt) {
    TempDir dir;
    Ledger ledger = openLedger(dir.path());
    record(ledger, "doc",
           {{"Alice", std::string(state::kWritten), "a1@x"},
            {"Bob", std::string(state::kSending), "b1@x"},
            {"Carol", std::string(state::kNotTried)}},
           runkind::kReview);
    DocumentStanding document = ledger.standing("doc");
    for (const char* value : {"Alice", "Bob", "Carol"}) {
        ASSERT_NE(document.find(value), nullptr) << value;
        EXPECT_EQ(document.find(value)->standing, Standing::NeverTried) << value;
    }
    EXPECT_FALSE(document.anyDelivered());
    // The same value and state, now under the default process kind, turn Bob from never tried into
    // in doubt, with the Message-ID of this run and not the review's "b1@x".
    record(ledger, "doc", {{"Bob", std::string(state::kSending), "b2@x"}});
    document = ledger.standing("doc");
    EXPECT_EQ(document.find("Bob")->standing, Standing::InDoubt);
    EXPECT_EQ(document.find("Bob")->messageId, "b2@x");
}

TEST(LedgerStanding, FoldsEveryRunOfTheDocument) {
    TempDir dir;
    Ledger ledger = openLedger(dir.path());
    // The three runs of "doc" are folded value by value. Bob goes failed, sending, failed and
    // stays in doubt, as the last failure says nothing about the second send. Erin goes in doubt,
    // then sent, and counts as delivered. The run of "other" between them must leave no trace.
    record(ledger, "doc",
           {{"Alice", "sent", "a1@x", "Alice.pdf", "/k/a/Alice.pdf", "s1"},
            {"Bob", "failed", "b1@x"},
            {"Carol", "failed"},
            {"Dave", "not tried"},
            {"alice", "failed", "", "alice-2.pdf"},
            {"Erin", "in doubt", "e1@x"}});
    record(ledger, "other", {{"Zed", "sent"}, {"Carol", "sent"}});
    record(ledger, "doc",
           {{"Alice", "failed", "a2@x", "Alice-2.pdf", "/k/b/Alice.pdf", "s2"},
            {"Bob", "sending", "b2@x", "Bob.pdf"},
            {"Carol", "not sent"},
            {"Dave", "stopped"},
            {"Erin", "sent", "e2@x"}});
    record(ledger, "doc", {{"Bob", "failed", "b3@x", "Bob-later.pdf"}, {"Alice", "not tried"}});

    const DocumentStanding document = ledger.standing("doc");
    EXPECT_EQ(document.values.size(), 6u);
    EXPECT_EQ(document.find("Zed"), nullptr);

    // A later failure does not undo a delivery; letter case keeps values apart.
    const ValueStanding* alice = document.find("Alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->standing, Standing::Delivered);
    EXPECT_EQ(alice->fileName, "Alice.pdf");
    // The file name comes from the first run, but the kept file and its hash come from the second,
    // although its send failed. The third run recorded no attachment, and that does not clear
    // them.
    EXPECT_EQ(alice->keptFile, "/k/b/Alice.pdf");
    EXPECT_EQ(alice->keptSha256, "s2");
    EXPECT_EQ(document.find("alice")->standing, Standing::Failed);
    EXPECT_EQ(document.find("alice")->fileName, "alice-2.pdf");

    // The send in doubt keeps its Message-ID over a later failed one, and the
    // file name is the first one recorded.
    const ValueStanding* bob = document.find("Bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->standing, Standing::InDoubt);
    EXPECT_EQ(bob->messageId, "b2@x");
    // Bob's first row had no file name, so the first one recorded is that of the second run;
    // "Bob-later.pdf" does not replace it.
    EXPECT_EQ(bob->fileName, "Bob.pdf");
    EXPECT_TRUE(bob->keptFile.empty());

    // Another document's delivery of the same value does not count here.
    EXPECT_EQ(document.find("Carol")->standing, Standing::Failed);
    EXPECT_EQ(document.find("Carol")->messageId, "");
    EXPECT_EQ(document.find("Dave")->standing, Standing::NeverTried);
    EXPECT_EQ(document.find("Erin")->standing, Standing::Delivered);
    // The delivery in the second run settles the standing, yet the Message-ID stays that of the
    // earlier send in doubt and does not become "e2@x".
    EXPECT_EQ(document.find("Erin")->messageId, "e1@x");

    // Alice and Erin are delivered, Bob is in doubt, alice and Carol failed, and Dave was never
    // tried: 2 + 1 + 2 + 1 covers the six values.
    EXPECT_EQ(document.count(Standing::Delivered), 2);
    EXPECT_EQ(document.count(Standing::InDoubt), 1);
    EXPECT_EQ(document.count(Standing::Failed), 2);
    EXPECT_EQ(document.count(Standing::NeverTried), 1);
    EXPECT_TRUE(document.anyDelivered());
    EXPECT_TRUE(ledger.standing("unknown").values.empty());
}

TEST(LedgerStanding, OnlyDeliveredOrInDoubtValuesAskBeforeMailingAgain) {
    TempDir dir;
    Ledger ledger = openLedger(dir.path());
    record(ledger, "failed", {{"A", "failed"}, {"B", "stopped"}});
    record(ledger, "doubt", {{"A", "failed"}, {"B", "sending", "b@x"}});
    EXPECT_FALSE(ledger.standing("failed").anyDelivered());
    // One value in doubt is enough for anyDelivered to be true, even though no row of this
    // document says "sent".
    EXPECT_TRUE(ledger.standing("doubt").anyDelivered());
}

TEST(LedgerMessageId, FindsTheLatestRowThatWentOut) {
    TempDir dir;
    Ledger ledger = openLedger(dir.path());
    const std::vector<LedgerEntry> first = record(ledger, "doc",
                                                  {{"A", "sent", "a@x"},
                                                   {"B", "written to the outbox", "b@x"},
                                                   {"C", "failed", "c@x"},
                                                   {"D", "in doubt", "d@x"}});
    const std::vector<LedgerEntry> second =
        record(ledger, "doc", {{"A", "failed", "a@x"}, {"B", "sent", "b@x"}});

    // A row counts as gone out when it was sent or is in doubt. "b@x" therefore gives the row of
    // the second run, as the first only wrote it to the outbox, while "c@x" has just a failed row
    // and gives nothing.
    const struct {
        std::string messageId;
        std::optional<std::int64_t> row;
    } cases[] = {
        {"a@x", first[0].id},  // the later failed try is not the one that went
        {"b@x", second[1].id},      {"c@x", std::nullopt}, {"d@x", first[3].id},
        {"nobody@x", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<LedgerEntry> found = ledger.byMessageId(c.messageId);
        ASSERT_EQ(found.has_value(), c.row.has_value()) << c.messageId;
        if (found) {
            EXPECT_EQ(found->id, *c.row) << c.messageId;
            EXPECT_EQ(found->messageId, c.messageId);
        }
    }
}

TEST(LedgerRuns, NamesRunsOfTheSameSecondApart) {
    TempDir dir;
    Ledger ledger = openLedger(dir.path());
    const LedgerRun first = beginRun(ledger, "doc");
    const LedgerRun second = beginRun(ledger, "doc");
    // Only the shape of the name is checked, eight digits and six; the second run of the same
    // second gets "-2" added.
    EXPECT_TRUE(std::regex_match(first.name, std::regex("[0-9]{8}-[0-9]{6}"))) << first.name;
    EXPECT_EQ(second.name, first.name + "-2");
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.started, recordTime(kNoon));

    // A folder of that name left without its row is not taken either.
    fs::create_directory(dir.path() / "runs" / (first.name + "-3"));
    const LedgerRun fourth = beginRun(ledger, "doc");
    EXPECT_EQ(fourth.name, first.name + "-4");

    for (const LedgerRun& run : {first, second, fourth}) {
        EXPECT_EQ(run.folder(dir.path()), dir.path() / "runs" / run.name);
        // Both the run folder and its "files" folder must exist as soon as beginRun returns, and
        // be closed to other users.
        EXPECT_EQ(modeOf(run.folder(dir.path())), 0700u);
        EXPECT_EQ(modeOf(run.folder(dir.path()) / "files"), 0700u);
    }

    // Ends the middle run only, so the checks below also show that its neighbours stay unfinished.
    // 08:00:00 plus 90 seconds is stored as 08:01:30.
    Result<void> ended = ledger.endRun(second, true, "2 sent", kNoon + std::chrono::seconds(90));
    ASSERT_TRUE(ended.ok()) << ended.error().message;
    const std::vector<LedgerRun> runs = ledger.runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].name, first.name);
    EXPECT_EQ(runs[1].name, second.name);
    EXPECT_TRUE(runs[1].finished);
    EXPECT_EQ(runs[1].summary, "2 sent");
    EXPECT_EQ(runs[1].ended, "2027-01-15T08:01:30Z");
    EXPECT_EQ(runs[1].document, "/in/statements.pdf");
    EXPECT_FALSE(runs[0].finished);
    EXPECT_TRUE(runs[0].ended.empty());
    EXPECT_EQ(ledger.runsOf("doc").size(), 3u);
    EXPECT_TRUE(ledger.runsOf("other").empty());
    ASSERT_TRUE(ledger.run(second.name).has_value());
    EXPECT_EQ(ledger.run(second.name)->id, second.id);
    EXPECT_FALSE(ledger.run("19990101-000000").has_value());
}

TEST(LedgerRuns, RowsSurviveReopeningAndUpdates) {
    TempDir dir;
    std::vector<LedgerEntry> entries;
    {
        // Opened with Durability::Later and closed at the end of the block, so the rows read
        // further down come from the file and not from this object.
        Ledger ledger = openLedger(dir.path(), Durability::Later);
        entries = record(ledger, "doc", {{"A", "not tried"}, {"B", "not tried"}});
        ASSERT_NE(entries[0].id, 0);
        ASSERT_NE(entries[0].id, entries[1].id);
        entries[1].state = std::string(state::kSent);
        entries[1].messageId = "b@x";
        entries[1].attempts = 2;
        entries[1].reply = "250 2.0.0 Ok: queued";
        // Larger than 4,294,967,295, so the size would be cut if any step between the entry and
        // the database held it in 32 bits.
        entries[1].attachmentSize = 5'000'000'000;
        ASSERT_TRUE(ledger.update(entries[1]).ok());

        // An UPDATE that matches no row is no error to SQLite, so the ledger has to notice by
        // itself that id 999 does not exist. Otherwise a caller would believe an outcome was
        // recorded when it was not.
        LedgerEntry missing = entries[0];
        missing.id = 999;
        Result<void> updated = ledger.update(missing);
        ASSERT_FALSE(updated.ok());
        EXPECT_NE(updated.error().message.find("ledger.sqlite"), std::string::npos);
    }
    Ledger ledger = openLedger(dir.path());
    const std::vector<LedgerEntry> read = ledger.entries(entries[0].run);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].state, "not tried");
    EXPECT_EQ(read[1].state, "sent");
    EXPECT_EQ(read[1].attempts, 2);
    EXPECT_EQ(read[1].reply, "250 2.0.0 Ok: queued");
    EXPECT_EQ(read[1].attachmentSize, 5'000'000'000);
    EXPECT_EQ(ledger.standing("doc").find("B")->standing, Standing::Delivered);
}

TEST(LedgerRuns, RowsOfTheSamePositionAreRefusedWhole) {
    TempDir dir;
    Ledger ledger = openLedger(dir.path());
    std::vector<LedgerEntry> entries = record(ledger, "doc", {{"A", "not tried"}});
    std::vector<LedgerEntry> more(2, entries[0]);
    // The copies carry the id of A's stored row; 0 marks them as new.
    more[0].id = more[1].id = 0;
    more[0].position = 1;
    more[0].value = "B";
    more[1].position = 0;  // taken by A
    // Row B at position 1 would fit, but the second row collides with A at position 0. add takes
    // all rows or none, so B must not be stored either.
    EXPECT_FALSE(ledger.add(more).ok());
    EXPECT_EQ(ledger.entries(entries[0].run).size(), 1u);
    // The id of the row that was rolled back is not handed out, so the caller cannot go on to
    // update a row that does not exist.
    EXPECT_EQ(more[0].id, 0);
}

TEST(LedgerOpen, KeepsItsFilesPrivate) {
    TempDir dir;
    {
        Ledger ledger = openLedger(dir.path());
        EXPECT_EQ(ledger.path(), dir.path() / "runs" / "ledger.sqlite");
    }
    EXPECT_EQ(modeOf(dir.path() / "runs"), 0700u);
    EXPECT_EQ(modeOf(dir.path() / "runs" / "ledger.sqlite"), 0600u);
}

TEST(LedgerOpen, AFailureNamesTheLedgerFile) {
    // Each case spoils the path to the database at another step: the folder cannot be made, the
    // file cannot be opened, its content is no SQLite database, or nothing can be created beside
    // it. The user should see the same kind of message for all of them.
    const struct {
        const char* what;
        void (*prepare)(const fs::path& folder);
    } cases[] = {
        {"runs is a file", [](const fs::path& folder) { writeFile(folder / "runs", "x"); }},
        {"the ledger is a folder",
         [](const fs::path& folder) { fs::create_directories(folder / "runs" / "ledger.sqlite"); }},
        {"the ledger is not a database",
         [](const fs::path& folder) {
             fs::create_directory(folder / "runs");
             writeFile(folder / "runs" / "ledger.sqlite", std::string(4096, 'x'));
         }},
        {"the runs folder is read-only",
         [](const fs::path& folder) {
             fs::create_directory(folder / "runs");
             fs::permissions(folder / "runs", fs::perms::owner_read | fs::perms::owner_exec);
         }},
    };
    for (const auto& c : cases) {
        if (std::string_view(c.what) == "the runs folder is read-only" && ::geteuid() == 0) {
            continue;  // permissions do not hold for root
        }
        TempDir dir;
        c.prepare(dir.path());
        Result<Ledger> ledger = Ledger::open(dir.path());
        ASSERT_FALSE(ledger.ok()) << c.what;
        const std::string& message = ledger.error().message;
        // rfind with start 0 can match only at the beginning, so this tests for a prefix. The text
        // after "cannot be " is left open because it differs with the step that failed.
        EXPECT_EQ(
            message.rfind("The delivery ledger " +
                              (dir.path() / "runs" / "ledger.sqlite").string() + " cannot be ",
                          0),
            0u)
            << c.what << ": " << message;
        EXPECT_EQ(message.back(), '.') << message;
    }
}

TEST(LedgerReport, WritesTheRunsRowsAsCsv) {
    TempDir dir;
    Ledger ledger = openLedger(dir.path());
    std::vector<LedgerEntry> entries =
        record(ledger, "doc",
               {{"A", "sent", "a@x", "A.pdf", "/w/runs/r/files/A.pdf", "sa"},
                {"B, Jr.", "failed", "", "B.pdf"},
                {"C", "not found"}});
    entries[0].pages = 2;
    entries[0].channel = "SMTP";
    entries[0].attempts = 1;
    entries[0].reply = "250 ok";
    entries[0].updated = "2027-01-15T08:00:05Z";
    entries[0].addresses = "a@x; cc: c@x";
    entries[1].reply = "550 \"no\"\r\nbye";
    // update stores the whole entry, so the fields set above replace the ones record() wrote.
    ASSERT_TRUE(ledger.update(entries[0]).ok());
    ASSERT_TRUE(ledger.update(entries[1]).ok());
    const LedgerRun run = ledger.runs().front();

    ASSERT_TRUE(ledger.writeReport(run).ok());
    const fs::path report = run.folder(dir.path()) / "report.csv";
    // The file column holds the attachment's path if there is one, as for A. B has just a file
    // name, which is joined to the ledger's folder, and C has neither and leaves it empty. Fields
    // with a comma, quote or line break are quoted and inner quotes doubled, so B's reply spans
    // two lines of text but stays one record.
    EXPECT_EQ(readFile(report),
              "value,file,pages,channel,outcome,attempts,reply,message_id,time,sha256,addresses\r\n"
              "A,/w/runs/r/files/A.pdf,2,SMTP,sent,1,250 ok,a@x,2027-01-15T08:00:05Z,sa,"
              "a@x; cc: c@x\r\n"
              "\"B, Jr.\"," +
                  (dir.path() / "B.pdf").string() +
                  ",0,,failed,0,\"550 \"\"no\"\"\r\nbye\",,,,\r\n"
                  "C,,0,,not found,0,,,,,\r\n");
    Result<std::vector<std::vector<std::string>>> parsed = parseCsv(readFile(report));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)[0], reportHeading());
    // Index 0 is the heading, so index 2 is the second entry, B, whose reply must come back from
    // the parser with its quotes and line break intact.
    EXPECT_EQ((*parsed)[2], reportFields(entries[1], dir.path()));
}

TEST(LedgerReport, ReplacesTheReportWholeInOneRename) {
    TempDir dir;
    Ledger ledger = openLedger(dir.path());
    std::vector<LedgerEntry> entries = record(ledger, "doc", {{"A", "sending"}});
    const LedgerRun run = ledger.runs().front();
    const fs::path report = run.folder(dir.path()) / "report.csv";
    ASSERT_TRUE(ledger.writeReport(run).ok());
    const std::string before = readFile(report);

    // A second name for the old file: written in place, it would change too.
    fs::create_hard_link(report, dir.path() / "old-report.csv");
    entries[0].state = std::string(state::kSent);
    ASSERT_TRUE(ledger.update(entries[0]).ok());
    ASSERT_TRUE(ledger.writeReport(run).ok());
    // The hard link still leads to the old content, so the new report was written as a separate
    // file and moved over the name. A reader sees either the old report or the new one, never half
    // of one.
    EXPECT_EQ(readFile(dir.path() / "old-report.csv"), before);
    EXPECT_NE(readFile(report).find(",sent,"), std::string::npos);
    // Nothing else may stay in the run folder, such as a temporary file used for the rename.
    for (const fs::directory_entry& entry : fs::directory_iterator(run.folder(dir.path()))) {
        EXPECT_TRUE(entry.path().filename() == "report.csv" || entry.path().filename() == "files")
            << entry.path();
    }
}

TEST(LedgerReport, AMissingRunFolderIsAnError) {
    TempDir dir;
    Ledger ledger = openLedger(dir.path());
    record(ledger, "doc", {{"A", "sent"}});
    const LedgerRun run = ledger.runs().front();
    fs::remove_all(run.folder(dir.path()));
    // The folder is not made anew for the report; the error names the report's path so the user
    // can see what is gone.
    Result<void> written = ledger.writeReport(run);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().message.find((run.folder(dir.path()) / "report.csv").string()),
              std::string::npos)
        << written.error().message;
}

// A run folder as runs before the ledger left it.
void writeOldRun(const fs::path& folder, const std::vector<std::vector<std::string>>& info,
                 const std::string& report) {
    fs::create_directories(folder);
    // run.csv is built from key and value rows under a heading, while the report is taken as raw
    // text, which lets a test pass one that breaks off in the middle.
    std::string text = csvLine({"key", "value"});
    for (const std::vector<std::string>& row : info) {
        text += csvLine(row);
    }
    writeFile(folder / "run.csv", text);
    writeFile(folder / "report.csv", report);
}

// Nine columns, without the sha256 and addresses that the current report ends with, so the import
// cannot expect the present heading.
const std::string kOldHeading =
    "value,file,pages,channel,outcome,attempts,reply,message_id,time\r\n";

std::string oldLine(const std::string& value, const std::string& outcome, const std::string& time,
                    const std::string& messageId = "", const std::string& reply = "") {
    // File, pages, channel and attempts are the same for each line: a value "Bob" always gives
    // "/w/Bob.pdf", "3", "SMTP" and "1".
    return csvLine(
        {value, "/w/" + value + ".pdf", "3", "SMTP", outcome, "1", reply, messageId, time});
}

TEST(LedgerImport, ReadsAnOldRunOnceFromItsLastLines) {
    TempDir dir;
    const fs::path runs = dir.path() / "runs";
    // An old report was appended to, with a "sending" line before the send and another line for
    // its outcome. Alice and Bob have both; Dave has only the first, as if the run had stopped
    // during his send.
    writeOldRun(runs / "20270115-090000",
                {{"document", "/in/statements.pdf"},
                 {"sha256", "d1"},
                 {"mode", "automatic"},
                 {"channel", "SMTP"},
                 {"subject", "Statement"},
                 {"body", "Hello,\r\nyour statement."},
                 {"finished", "2 sent, 1 failed"}},
                kOldHeading + oldLine("Alice", "sending", "2027-01-15T08:00:01Z", "a@x") +
                    oldLine("Bob", "sending", "2027-01-15T08:00:02Z", "b@x") +
                    oldLine("Alice", "sent", "2027-01-15T08:00:03Z", "a@x", "250 ok") +
                    oldLine("Bob", "failed", "2027-01-15T08:00:04Z", "b@x", "550 \"no\",\r\nbye") +
                    oldLine("Carol, Jr.", "sent", "2027-01-15T08:00:05Z", "c@x") +
                    oldLine("Dave", "sending", "2027-01-15T08:00:06Z", "d@x"));
    // An earlier run the same second, written to an outbox; another that was
    // a resend, killed; and one whose record cannot be read.
    writeOldRun(runs / "20270115-085959-2",
                {{"sha256", "d1"}, {"mode", "automatic"}, {"channel", "outbox OL"}},
                kOldHeading + oldLine("Erin", "saved, not mailed", "2027-01-15T07:59:59Z"));
    writeOldRun(runs / "20270115-085959",
                {{"sha256", "d1"}, {"mode", "resend"}, {"channel", "SMTP"}}, kOldHeading);
    // A folder in place of report.csv makes this run unreadable. It is skipped, and neither the
    // opening nor the import of the other three runs fails.
    fs::create_directories(runs / "20270115-100000" / "report.csv");

    {
        Ledger ledger = openLedger(dir.path());
        const std::vector<LedgerRun> imported = ledger.runs();
        ASSERT_EQ(imported.size(), 3u);
        // The runs come in the order of their names, not in the order the folders were written
        // above.
        EXPECT_EQ(imported[0].name, "20270115-085959");
        // The old mode "resend" becomes the run's kind and leaves the mode empty, while the
        // channel "outbox OL" below makes the run a review with the channel "OL".
        EXPECT_EQ(imported[0].kind, "resend");
        EXPECT_EQ(imported[0].mode, "");
        EXPECT_FALSE(imported[0].finished);
        EXPECT_EQ(imported[1].name, "20270115-085959-2");
        EXPECT_EQ(imported[1].kind, "review");
        EXPECT_EQ(imported[1].mode, "automatic");
        EXPECT_EQ(imported[1].channel, "OL");

        const LedgerRun& run = imported[2];
        EXPECT_TRUE(run.imported);
        EXPECT_EQ(run.kind, "process");
        EXPECT_EQ(run.mode, "automatic");
        EXPECT_EQ(run.document, "/in/statements.pdf");
        EXPECT_EQ(run.body, "Hello,\r\nyour statement.");
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.summary, "2 sent, 1 failed");
        // run.csv holds no start time, so the run takes that of its first report line, 08:00:01.
        EXPECT_EQ(run.started, "2027-01-15T08:00:01Z");

        const std::vector<LedgerEntry> entries = ledger.entries(run.id);
        // Six lines fold into four rows, one per value, each with the state of its last line.
        ASSERT_EQ(entries.size(), 4u);
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Alice", "sent"}, {"Bob", "failed"}, {"Carol, Jr.", "sent"}, {"Dave", "sending"}};
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(entries[i].position, static_cast<int>(i));
            EXPECT_EQ(entries[i].value, expected[i].first);
            EXPECT_EQ(entries[i].state, expected[i].second);
            EXPECT_EQ(entries[i].documentSha256, "d1");
            EXPECT_EQ(entries[i].fileName, expected[i].first + ".pdf");
            // The old path gives only the file name. It is not recorded as an attachment, since
            // the old report has no hash to check the file against.
            EXPECT_TRUE(entries[i].attachment.empty());
        }
        EXPECT_EQ(entries[1].reply, "550 \"no\",\r\nbye");
        EXPECT_EQ(entries[1].messageId, "b@x");
        EXPECT_EQ(entries[1].attempts, 1);
        EXPECT_EQ(entries[1].pages, 3);
        EXPECT_EQ(entries[1].channel, "SMTP");
        // Bob's two lines supply both times: the "sending" line at 08:00:02 is the start, the
        // "failed" line at 08:00:04 the last update.
        EXPECT_EQ(entries[1].started, "2027-01-15T08:00:02Z");
        EXPECT_EQ(entries[1].updated, "2027-01-15T08:00:04Z");

        const DocumentStanding document = ledger.standing("d1");
        EXPECT_EQ(document.find("Alice")->standing, Standing::Delivered);
        EXPECT_EQ(document.find("Bob")->standing, Standing::Failed);
        // Dave's last line says "sending", so an imported run can put a value in doubt just as a
        // run recorded directly does.
        EXPECT_EQ(document.find("Dave")->standing, Standing::InDoubt);
        EXPECT_EQ(document.find("Dave")->messageId, "d@x");
        EXPECT_EQ(document.find("Erin")->standing, Standing::NeverTried);
        ASSERT_TRUE(ledger.byMessageId("a@x").has_value());
    }
    // A second open, and a new run's folder with its report, import nothing.
    {
        Ledger ledger = openLedger(dir.path());
        LedgerRun fresh = beginRun(ledger, "d1");
        ASSERT_TRUE(ledger.writeReport(fresh).ok());
    }
    Ledger ledger = openLedger(dir.path());
    // Three imported runs and the fresh one. Importing a folder a second time would raise this
    // count or the number of rows checked next.
    EXPECT_EQ(ledger.runs().size(), 4u);
    EXPECT_EQ(ledger.entries(ledger.runs()[2].id).size(), 4u);
}

TEST(LedgerImport, SkipsATornLastLine) {
    // Each tail is a record the old run did not finish writing. A line end alone does not prove a
    // record whole: the first case has one inside an open quote, and the last ends properly after
    // three of nine fields.
    const struct {
        const char* what;
        std::string tail;
    } cases[] = {
        {"cut inside a quoted field across a line end",
         "Dave,/w/Dave.pdf,3,SMTP,failed,1,\"550 no\r\nmore"},
        {"cut inside a quoted field", "Dave,/w/Dave.pdf,3,SMTP,failed,1,\"550 n"},
        {"cut without a line end", "Dave,/w/Dave.pdf,3,SMTP,fail"},
        {"too few fields", "Dave,/w/Dave.pdf,3\r\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeOldRun(dir.path() / "runs" / "20270115-090000", {{"sha256", "d1"}},
                    kOldHeading + oldLine("Alice", "sent", "2027-01-15T08:00:01Z") +
                        oldLine("Dave", "sending", "2027-01-15T08:00:02Z", "d@x") + c.tail);
        Ledger ledger = openLedger(dir.path());
        ASSERT_EQ(ledger.runs().size(), 1u) << c.what;
        const std::vector<LedgerEntry> entries = ledger.entries(ledger.runs()[0].id);
        ASSERT_EQ(entries.size(), 2u) << c.what;
        EXPECT_EQ(entries[0].state, "sent") << c.what;
        // Dave keeps the state of his last whole line. Taking "failed" from a torn line would
        // clear him for mailing again although his message may have gone out.
        EXPECT_EQ(entries[1].state, "sending") << c.what;
    }
}

}  // namespace
}  // namespace tessaro::burst
