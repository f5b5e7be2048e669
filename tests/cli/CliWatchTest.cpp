#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "CliProcess.h"
#include "burst/Csv.h"
#include "burst/Ledger.h"
#include "mail/MailTestSupport.h"
#include "support/PdfGen.h"
#include "support/TempDir.h"

namespace tessaro::testing {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A working folder made by init that mails through the local SMTP server,
// and a drop folder beside it.
class CliWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        loadServerEnv(m_env);
        fs::create_directories(m_work);
        fs::create_directories(m_drop);
        CliResult made = runTessaroCli({"init", m_home.string()}, m_work);
        ASSERT_EQ(made.status, 0) << made.err;
        useServer(m_env.plainPort);
    }

    void useServer(int port) {
        writeFile(m_home / "tso.ini",
                  "[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=127.0.0.1:" + std::to_string(port) +
                      "\nuser=" + m_env.user + "\npass=" + m_env.password +
                      "\nfrom=office@example.test\n");
    }

    // A document for new recipients, one page each, written outside the
    // drop folder; returns its recipients.
    std::vector<std::string> makeDocument(const fs::path& path, int recipients) {
        std::vector<std::string> to;
        std::vector<PageSpec> pages;
        for (int i = 0; i < recipients; ++i) {
            to.push_back(uniqueAddress());
            pages.push_back(PageSpec{{"Statement " + std::to_string(i), "xroute: " + to.back()}});
        }
        writePdf(path, pages);
        return to;
    }

    // Puts a file into the drop folder the way a careful program does:
    // written under a dot name, then renamed in.
    void dropByRename(const fs::path& source, const std::string& name) {
        fs::copy_file(source, m_drop / ("." + name + ".part"));
        fs::rename(m_drop / ("." + name + ".part"), m_drop / name);
    }

    std::unique_ptr<BackgroundCli> startWatch(bool journal = false) {
        auto watch = std::make_unique<BackgroundCli>(
            std::vector<std::string>{"--home", m_home.string(), "watch", m_drop.string()}, m_work,
            journal);
        EXPECT_TRUE(watch->waitFor("tessaro-cli: watching ")) << watch->err();
        return watch;
    }

    size_t received(const std::string& server, const std::string& address) const {
        return receivedFor(m_env, server, address).size();
    }

    size_t runsOf(const fs::path& document) const {
        Result<std::string> sha256 = burst::hashFile(document);
        Result<burst::Ledger> ledger = burst::Ledger::open(m_home);
        if (!sha256 || !ledger) {
            ADD_FAILURE() << "cannot read the ledger or the document";
            return 0;
        }
        return ledger->runsOf(*sha256).size();
    }

    ServerEnv m_env;
    TempDir m_root;
    fs::path m_home = m_root / "home";
    fs::path m_work = m_root / "work";
    fs::path m_drop = m_root / "drop";
};

TEST_F(CliWatch, AFileWrittenSlowlyIsProcessedOnceWhenItIsClosed) {
    const std::vector<std::string> slowTo = makeDocument(m_root / "slow.pdf", 2);
    const std::vector<std::string> markerTo = makeDocument(m_root / "marker.pdf", 1);
    std::unique_ptr<BackgroundCli> watch = startWatch();

    const std::string bytes = readFile(m_root / "slow.pdf");
    std::ofstream slow(m_drop / "slow.pdf", std::ios::binary);
    slow.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    slow.flush();
    // A document renamed in meanwhile is taken; by the time it is done the
    // watch has seen every event of the half-written file.
    dropByRename(m_root / "marker.pdf", "marker.pdf");
    ASSERT_TRUE(watch->waitFor("done: " + (m_drop / "done" / "marker.pdf").string()))
        << watch->err();
    EXPECT_FALSE(contains(watch->err(), "slow.pdf")) << watch->err();
    EXPECT_TRUE(fs::exists(m_drop / "slow.pdf"));

    slow.write(bytes.data() + bytes.size() / 2,
               static_cast<std::streamsize>(bytes.size() - bytes.size() / 2));
    slow.close();
    ASSERT_TRUE(watch->waitFor("done: " + (m_drop / "done" / "slow.pdf").string())) << watch->err();
    EXPECT_EQ(watch->stop(SIGTERM), 0) << watch->err();
    EXPECT_TRUE(contains(watch->err(), "stopped by SIGTERM"));

    for (const std::string& to : slowTo) {
        EXPECT_EQ(received("plain", to), 1u) << to;
    }
    EXPECT_EQ(received("plain", markerTo[0]), 1u);
    EXPECT_EQ(runsOf(m_drop / "done" / "slow.pdf"), 1u);
    const std::string summary = readFile(m_drop / "done" / "slow.pdf.txt");
    EXPECT_TRUE(contains(summary, "Outcome: every routing value was handled")) << summary;
    EXPECT_TRUE(contains(summary, "2 sent")) << summary;
    EXPECT_FALSE(fs::exists(m_drop / "slow.pdf"));
}

TEST_F(CliWatch, AFailedDocumentMovesToFailedAndTheWatchGoesOn) {
    writeFile(m_drop / "a-broken.pdf", "this is not a PDF\n");
    std::vector<std::string> partlyTo = makeDocument(m_root / "partly.pdf", 1);
    const std::string refused = "nobody@" + m_env.refusedDomain;
    writePdf(m_drop / "b-partly.pdf", {PageSpec{{"One", "xroute: " + partlyTo[0]}},
                                       PageSpec{{"Two", "xroute: " + refused}}});
    const std::vector<std::string> goodTo = makeDocument(m_drop / "c-good.pdf", 1);
    writeFile(m_drop / "notes.txt", "left alone");
    writeFile(m_drop / ".hidden.pdf", "left alone");

    // Already there at the start: taken up in name order. The error stream
    // is the journal, as under systemd.
    std::unique_ptr<BackgroundCli> watch = startWatch(true);
    ASSERT_TRUE(watch->waitFor("done: " + (m_drop / "done" / "c-good.pdf").string()))
        << watch->err();
    EXPECT_EQ(watch->stop(SIGINT), 0);

    EXPECT_TRUE(fs::exists(m_drop / "failed" / "a-broken.pdf"));
    EXPECT_TRUE(contains(readFile(m_drop / "failed" / "a-broken.pdf.txt"), "not a PDF"));
    EXPECT_TRUE(fs::exists(m_drop / "failed" / "b-partly.pdf"));
    const std::string partly = readFile(m_drop / "failed" / "b-partly.pdf.txt");
    EXPECT_TRUE(contains(partly, refused)) << partly;
    EXPECT_TRUE(contains(partly, "exit status 1")) << partly;
    EXPECT_EQ(received("plain", partlyTo[0]), 1u);
    EXPECT_EQ(received("plain", goodTo[0]), 1u);
    EXPECT_TRUE(fs::exists(m_drop / "done" / "c-good.pdf.txt"));
    // Each line leads with its priority: errors 3, warnings 4 (what a box
    // says), the rest 6.
    const std::string log = watch->err();
    EXPECT_TRUE(
        contains(log, "<3>tessaro-cli: failed: " + (m_drop / "failed" / "a-broken.pdf").string()))
        << log;
    EXPECT_TRUE(contains(log, "<6>Cannot open " + (m_drop / "a-broken.pdf").string()));
    EXPECT_TRUE(
        contains(log, "<4>Tessaro will be unable to send an email for this email: " + refused));
    EXPECT_TRUE(
        contains(log, "<6>tessaro-cli: done: " + (m_drop / "done" / "c-good.pdf").string()));
    EXPECT_TRUE(contains(log, "<6>tessaro-cli: watching "));
    for (const char* left : {"notes.txt", ".hidden.pdf"}) {
        EXPECT_EQ(readFile(m_drop / left), "left alone") << left;
    }
}

TEST_F(CliWatch, OnceTakesUpWhatWaitsAndEnds) {
    const std::vector<std::string> to = makeDocument(m_drop / "tonight.pdf", 2);
    writeFile(m_drop / "broken.pdf", "not a PDF");
    CliResult once =
        runTessaroCli({"--home", m_home.string(), "watch", m_drop.string(), "--once"}, m_work);
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_TRUE(contains(once.err, "every document of the drop folder was taken up")) << once.err;
    EXPECT_TRUE(fs::exists(m_drop / "done" / "tonight.pdf"));
    EXPECT_TRUE(fs::exists(m_drop / "failed" / "broken.pdf"));
    for (const std::string& address : to) {
        EXPECT_EQ(received("plain", address), 1u) << address;
    }
}

TEST_F(CliWatch, ARestartProcessesNothingTwice) {
    // A server that waits before each reply, so that a stop can come while
    // a run is under way.
    useServer(m_env.delayPort);
    const std::vector<std::string> firstTo = makeDocument(m_root / "first.pdf", 6);
    std::unique_ptr<BackgroundCli> watch = startWatch();
    dropByRename(m_root / "first.pdf", "first.pdf");
    // Stopped as soon as the first message went: the run ends between two
    // recipients (or has ended, on a loaded machine), and what it did not
    // send waits for the next start.
    for (int i = 0; i < 1200 && received("delay", firstTo[0]) == 0; ++i) {
        ::usleep(50 * 1000);
    }
    EXPECT_EQ(watch->stop(SIGTERM), 0) << watch->err();

    // The same content dropped again under another name, and a new document.
    fs::copy_file(m_root / "first.pdf", m_drop / "again.pdf");
    const std::vector<std::string> newTo = makeDocument(m_drop / "new.pdf", 1);
    watch = startWatch();
    ASSERT_TRUE(watch->waitFor("done: " + (m_drop / "done" / "new.pdf").string())) << watch->err();
    ASSERT_TRUE(watch->waitFor("done: " + (m_drop / "done" / "again.pdf").string()))
        << watch->err();
    EXPECT_EQ(watch->stop(SIGTERM), 0);
    EXPECT_TRUE(fs::exists(m_drop / "done" / "first.pdf")) << watch->err();

    for (const std::string& to : firstTo) {
        EXPECT_EQ(received("delay", to), 1u) << to;
    }
    EXPECT_EQ(received("delay", newTo[0]), 1u);
    // The content was known by the ledger: of its two files, the one taken
    // up after its run went through was not processed again. There are two
    // runs when the first was stopped (the second sent the rest), else one.
    const std::string again = readFile(m_drop / "done" / "again.pdf.txt");
    const std::string first = readFile(m_drop / "done" / "first.pdf.txt");
    EXPECT_TRUE(contains(again + first, "Not processed again")) << again << first;
    EXPECT_LE(runsOf(m_drop / "done" / "again.pdf"), 2u);
}

// A file renamed over a document's name while that document is processed is
// a document of its own: it is processed too, never moved away unread.
TEST_F(CliWatch, AFileRenamedOverADocumentInProgressIsProcessedItself) {
    const std::vector<std::string> oldTo = makeDocument(m_root / "old.pdf", 1);
    const std::vector<std::string> newTo = makeDocument(m_root / "new.pdf", 1);
    // The sendmail program (msmtp against the local server) renames the new
    // document over the old one's name as it sends the old one's message.
    writeFile(m_root / "msmtprc", "account default\nhost 127.0.0.1\nport " +
                                      std::to_string(m_env.plainPort) + "\nauth plain\nuser " +
                                      m_env.user + "\npassword " + m_env.password +
                                      "\ntls off\nfrom office@example.test\n");
    ::chmod((m_root / "msmtprc").c_str(), 0600);
    const fs::path sendmail = m_root / "sendmail";
    const std::string flag = (m_root / "replaced").string();
    writeFile(sendmail, "#!/bin/sh\n/usr/bin/msmtp -C '" + (m_root / "msmtprc").string() +
                            "' \"$@\" || exit $?\n" + "if [ ! -e '" + flag + "' ]; then touch '" +
                            flag + "'; cp '" + (m_root / "new.pdf").string() + "' '" +
                            (m_drop / ".part").string() + "' && mv '" +
                            (m_drop / ".part").string() + "' '" +
                            (m_drop / "statement.pdf").string() + "'; fi\n");
    ::chmod(sendmail.c_str(), 0700);
    writeFile(m_home / "tso.ini", "[MailClient]\nMail=OE\nSendmail=" + sendmail.string() +
                                      "\n[SMTP]\nfrom=office@example.test\n");

    std::unique_ptr<BackgroundCli> watch = startWatch();
    dropByRename(m_root / "old.pdf", "statement.pdf");
    ASSERT_TRUE(watch->waitFor("done: " + (m_drop / "done" / "statement.pdf").string()))
        << watch->err();
    EXPECT_EQ(watch->stop(SIGTERM), 0);
    EXPECT_TRUE(contains(watch->err(), "was replaced while it was processed")) << watch->err();

    EXPECT_EQ(received("plain", oldTo[0]), 1u);
    EXPECT_EQ(received("plain", newTo[0]), 1u);
    EXPECT_EQ(readFile(m_drop / "done" / "statement.pdf"), readFile(m_root / "new.pdf"));
    // Both runs' summaries, neither over the other.
    EXPECT_TRUE(contains(readFile(m_drop / "done" / "statement.pdf.txt"),
                         "SHA-256: " + *burst::hashFile(m_root / "old.pdf")));
    EXPECT_TRUE(contains(readFile(m_drop / "done" / "statement.pdf-2.txt"),
                         "SHA-256: " + *burst::hashFile(m_root / "new.pdf")));
}

TEST_F(CliWatch, DoesNotStartWhereEveryDocumentWouldFail) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string settings;  // tso.ini, when not the fixture's
        std::string says;
    };
    const std::string drop = m_drop.string();
    const std::vector<Case> cases = {
        {"no drop folder",
         {"watch", (m_root / "nowhere").string()},
         "",
         "The drop folder " + (m_root / "nowhere").string() + " does not exist."},
        {"the working folder itself", {"watch", m_home.string()}, "", "is the working folder"},
        {"no mail client", {"watch", drop}, "[MailClient]\nMail=\n", "names no mail client"},
        {"a template that is not there",
         {"watch", drop, "--template", "Gone.txt"},
         "",
         (m_home / "Templates" / "Gone.txt").string()},
        {"a template without a subject",
         {"watch", drop, "--template", "NoSubject.txt"},
         "",
         "has no SUBJECT: line"},
    };
    writeFile(m_home / "Templates" / "NoSubject.txt", "Dear customer,\n");
    const std::string fixture = readFile(m_home / "tso.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(m_home / "tso.ini", c.settings.empty() ? fixture : c.settings);
        std::vector<std::string> args = {"--home", m_home.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult refused = runTessaroCli(args, m_work);
        EXPECT_EQ(refused.status, 2);
        EXPECT_TRUE(contains(refused.err, c.says)) << refused.err;
    }
    // With --outbox no mail client is needed.
    writeFile(m_home / "tso.ini", "[MailClient]\nMail=\n");
    std::unique_ptr<BackgroundCli> watch = std::make_unique<BackgroundCli>(
        std::vector<std::string>{"--home", m_home.string(), "watch", drop, "--outbox",
                                 (m_root / "outbox").string()},
        m_work);
    EXPECT_TRUE(watch->waitFor("tessaro-cli: watching ")) << watch->err();
    EXPECT_EQ(watch->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tessaro::testing
