#include <unistd.h>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "AppTestSupport.h"
#include "burst/Ledger.h"
#include "burst/Run.h"

// A run as the window works it: on its own thread, with progress, Stop, the
// mail failure boxes and the closing question's counts.
namespace tessaro::app::testing {
namespace {

const char* const kClosingQuestion = "Your Processing has been Completed.\rWould you like to Exit?";

std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Addresses no other test uses, so the spool shows this test's messages only.
std::vector<std::string> freshAddresses(int count, const std::string& domain = "example.test") {
    static std::atomic<int> counter{0};
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i) {
        addresses.push_back("w" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "@" +
                            domain);
    }
    return addresses;
}

// The messages a test SMTP server saved for the address.
int receivedCount(const std::string& server, const std::string& address) {
    int count = 0;
    std::error_code error;
    const std::filesystem::path folder =
        std::filesystem::path(envText("TESSARO_SMTP_SPOOL")) / server;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".msg") {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("RCPT TO:<" + address + ">\n") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

const std::vector<std::string> kResumeButtons = {"Send the rest", "Send everyone again", "Cancel"};

// The runs the working folder's ledger holds of the document.
size_t runsOf(const std::filesystem::path& workingFolder, const std::filesystem::path& document) {
    Result<burst::Ledger> ledger = burst::Ledger::open(workingFolder);
    if (!ledger) {
        ADD_FAILURE() << ledger.error().message;
        return 0;
    }
    return ledger->runsOf(sha256Of(document)).size();
}

// The values of the report whose message went to the outbox, in order.
std::vector<std::string> writtenValues(const burst::RunReport& report) {
    std::vector<std::string> written;
    for (const burst::ValueOutcome& value : report.values) {
        if (value.mail.state == burst::MailState::Written) {
            written.push_back(value.value);
        }
    }
    return written;
}

// How many values, from the first on, were sent.
size_t sentFirst(const burst::RunReport& report) {
    size_t sent = 0;
    while (sent < report.values.size() &&
           report.values[sent].mail.state == burst::MailState::Sent) {
        ++sent;
    }
    return sent;
}

int filesIn(const std::filesystem::path& folder) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
}

// The commands a run holds while it works.
const char* const kHeldWidgets[] = {"OpenFileBtn", "FindBtn",   "printpdf",  "Email_check",
                                    "CloseBtn",    "File1",     "emaillist", "EmailText",
                                    "emailbody",   "nohdrcheck"};
const char* const kHeldActions[] = {"mnuOpen",  "mnuProcess", "mnuClose",
                                    "mnuPrint", "mnuExit",    "mnuProcessPDF"};
const char* const kHeldToolbarKeys[] = {"Open", "Close", "Print", "Process", "Exit"};

class RunWork : public WindowTest {
  protected:
    // Starts the window, opens a document with one page per address and
    // types a subject.
    void openStatements(const std::vector<std::string>& addresses) {
        writeTemplates();
        start();
        std::vector<std::string> pages;
        for (const std::string& address : addresses) {
            pages.push_back("Statement xroute: " + address);
        }
        openThroughDialog(writeDocument("statements.pdf", pages));
        ASSERT_TRUE(find<QWidget>("FindBtn")->isEnabled());
        find<QLineEdit>("EmailText")->setText(QStringLiteral("March statement"));
    }

    void useSmtp(const std::string& portVariable) {
        const std::string port = envText(portVariable.c_str());
        ASSERT_FALSE(port.empty()) << "The test SMTP servers are not running (" << portVariable
                                   << " is not set): start them with tests/servers/start DIR "
                                      "and load DIR/env.";
        writeSettings("[MailClient]\r\nMail=SMTP\r\n[SMTP]\r\nMailServer=127.0.0.1:" + port +
                      "\r\nuser=" + envText("TESSARO_SMTP_USER") + "\r\npass=" +
                      envText("TESSARO_SMTP_PASS") + "\r\nfrom=Office <office@example.test>\r\n");
    }

    // The sendmail program of the "OL" channel is one that always fails.
    void useFailingSendmail() {
        writeSettings("[MailClient]\r\nMail=OL\r\nSendmail=/bin/false\r\n");
    }

    // A new window over a working folder with no runs and an empty outbox,
    // the document of these addresses open.
    void startAfresh(const std::vector<std::string>& addresses) {
        m_form.reset();
        m_prompt.boxes.clear();
        std::filesystem::remove_all(m_home / "runs");
        std::filesystem::remove_all(m_outbox);
        std::filesystem::create_directories(m_outbox);
        writeSettings("[MailClient]\r\nMail=OE\r\n");
        openStatements(addresses);
    }

    QString progressText() { return find<QProgressBar>("runProgress")->text(); }

    void expectHeld(bool held) {
        SCOPED_TRACE(held ? "while the run works" : "after the run");
        for (const char* name : kHeldWidgets) {
            if (held) {
                EXPECT_FALSE(find<QWidget>(name)->isEnabled()) << name;
            }
        }
        for (const char* name : kHeldActions) {
            if (held) {
                EXPECT_FALSE(action(name)->isEnabled()) << name;
            }
        }
        for (const char* key : kHeldToolbarKeys) {
            if (held) {
                EXPECT_FALSE(toolbarButton(QString::fromLatin1(key))->isEnabled()) << key;
            }
        }
        EXPECT_EQ(find<QWidget>("StopBtn")->isEnabled(), held);
        // Help, About and the mail setup cannot change a run that works.
        for (const char* name : {"mnuHelp", "mnuTessaroHelp", "mnuHelpabout"}) {
            EXPECT_TRUE(action(name)->isEnabled()) << name;
        }
        EXPECT_TRUE(toolbarButton(QStringLiteral("MailSetup"))->isEnabled());
        EXPECT_TRUE(toolbarButton(QStringLiteral("Help"))->isEnabled());
    }
};

TEST_F(RunWork, StopEndsTheRunAfterTheRecipientInProgressAgainstASlowServer) {
    m_useOutbox = false;
    const std::vector<std::string> addresses = freshAddresses(4);
    openStatements(addresses);
    useSmtp("TESSARO_SMTP_SLOW_PORT");
    m_prompt.answer(Answer::No);
    // What the window says while the closing question waits.
    QString statusAtQuestion;
    QString timeAtQuestion;
    m_prompt.onBox = [&](const Box& box) {
        if (box.question) {
            statusAtQuestion = find<QLabel>("LabelInfo")->text();
            timeAtQuestion = find<QLabel>("runTime")->text();
        }
    };
    find<QPushButton>("FindBtn")->click();

    // Each message takes over a second; the window answers meanwhile, and
    // its status line says what the run does.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return find<QLineEdit>("InputText")->text().toStdString() == addresses[1]; }, 60000));
    EXPECT_TRUE(form().presenter().running());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return find<QLabel>("LabelInfo")->text() == QStringLiteral("Sending 2 of 4"); },
        60000))
        << find<QLabel>("LabelInfo")->text().toStdString();
    EXPECT_FALSE(find<QLabel>("runTime")->text().isEmpty());
    find<QPushButton>("StopBtn")->click();
    EXPECT_FALSE(find<QWidget>("StopBtn")->isEnabled());
    ASSERT_TRUE(waitForRun());

    const burst::RunReport& report = form().presenter().lastRun();
    EXPECT_EQ(report.end, burst::RunEnd::Stopped);
    ASSERT_EQ(report.values.size(), addresses.size());
    // The value shown when Stop was clicked, and those before it, went out
    // whole; every value after the one in progress is stopped, none sent.
    const size_t sent = sentFirst(report);
    EXPECT_GE(sent, 2u);
    EXPECT_LT(sent, addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        SCOPED_TRACE(addresses[i]);
        EXPECT_EQ(report.values[i].value, addresses[i]);
        if (i < sent) {
            EXPECT_EQ(receivedCount("slow", addresses[i]), 1);
        } else {
            EXPECT_EQ(report.values[i].mail.reason(), "stopped");
            EXPECT_EQ(receivedCount("slow", addresses[i]), 0);
            EXPECT_FALSE(std::filesystem::exists(m_home / (addresses[i] + ".pdf")));
        }
    }

    // The closing question follows as usual, its counts first.
    ASSERT_FALSE(m_prompt.boxes.empty());
    const Box& closing = m_prompt.boxes.back();
    EXPECT_TRUE(closing.question);
    // A stopped run has not completed: the question says what it did.
    const std::string counts =
        std::to_string(sent) + " sent, " + std::to_string(addresses.size() - sent);
    EXPECT_EQ(closing.text,
              counts + " stopped\rStopped: " + counts + " not sent.\rWould you like to Exit?");
    std::string details;
    for (size_t i = sent; i < addresses.size(); ++i) {
        details += (details.empty() ? "" : "\r") + addresses[i] + ": stopped";
    }
    EXPECT_EQ(closing.details, details);
    // Nothing stale stays: the status line says the run stopped, and no
    // time is left.
    EXPECT_EQ(statusAtQuestion.toStdString(), "Stopped: " + counts + " not sent");
    EXPECT_FALSE(timeAtQuestion.contains(QStringLiteral("left"))) << timeAtQuestion.toStdString();
    m_prompt.onBox = nullptr;
    expectState(false);
}

TEST_F(RunWork, ARunAfterOneThatLeftARecipientUnsentAsksAndSendTheRestSendsOnlyThatOne) {
    m_useOutbox = false;
    std::vector<std::string> addresses = freshAddresses(2);
    addresses.push_back(freshAddresses(1, envText("TESSARO_SMTP_REFUSED_DOMAIN"))[0]);
    openStatements(addresses);
    useSmtp("TESSARO_SMTP_PLAIN_PORT");
    m_prompt.answer(Answer::No);
    find<QPushButton>("FindBtn")->click();
    ASSERT_TRUE(waitForRun());
    EXPECT_EQ(receivedCount("plain", addresses[0]), 1);

    // The same document again: the window asks, Yes sends only what was not
    // sent (the refused one), so no one gets a second copy.
    m_prompt.boxes.clear();
    openThroughDialog(m_dir / "statements.pdf");
    find<QLineEdit>("EmailText")->setText(QStringLiteral("March statement"));
    m_prompt.choices.push_back(0);
    m_prompt.answer(Answer::No);
    find<QPushButton>("FindBtn")->click();
    ASSERT_TRUE(waitForRun());
    ASSERT_FALSE(m_prompt.boxes.empty());
    const Box& asked = m_prompt.boxes[0];
    EXPECT_EQ(asked.text.rfind("Earlier runs of ", 0), 0u) << asked.text;
    EXPECT_TRUE(asked.question);
    EXPECT_EQ(asked.buttons, kResumeButtons);
    EXPECT_EQ(asked.defaultButton, 0);
    EXPECT_EQ(asked.checkBoxText, "");
    EXPECT_EQ(receivedCount("plain", addresses[0]), 1);
    EXPECT_EQ(receivedCount("plain", addresses[1]), 1);
}

// Each kind of mail failure box has the check box; one box per failed value
// while it is not ticked, in the order of the values, with the run's progress
// and the held commands behind it. Each message fails on its own (a program
// that refuses it, a server that refuses the recipient): a failure of the
// channel itself would stop the mailing after its first box.
// Over a ledger where anna was sent, bob failed and carl was never tried,
// each answer of the one box: only "Send the rest" and "Send everyone again"
// write anything; Cancel and Esc end the run before it records itself, with
// the document still open.
TEST_F(RunWork, EachAnswerOfTheResumeQuestionDoesWhatItSays) {
    const std::vector<std::string> addresses = {"anna@example.org", "bob@example.org",
                                                "carl@example.org"};
    struct Case {
        const char* what;
        int choice;
        std::vector<std::string> written;
    };
    for (const Case& c : {Case{"send the rest", 0, {"bob@example.org", "carl@example.org"}},
                          Case{"send everyone again", 1, addresses}, Case{"cancel", 2, {}},
                          Case{"escape", -1, {}}}) {
        SCOPED_TRACE(c.what);
        startAfresh(addresses);
        const std::filesystem::path document = m_dir / "statements.pdf";
        recordRun(m_home, sha256Of(document),
                  {ledgerRow("anna@example.org", "sent"), ledgerRow("bob@example.org", "failed")});

        m_prompt.choices.push_back(c.choice);
        if (!c.written.empty()) {
            m_prompt.answer(Answer::No);
        }
        find<QPushButton>("FindBtn")->click();
        ASSERT_TRUE(waitForRun());

        ASSERT_FALSE(m_prompt.boxes.empty());
        const Box& asked = m_prompt.boxes[0];
        EXPECT_EQ(asked.buttons, kResumeButtons);
        EXPECT_EQ(asked.defaultButton, 0);
        EXPECT_EQ(asked.checkBoxText, "") << "nothing is in doubt";
        EXPECT_NE(asked.text.find("1 sent, 1 failed, 1 never tried, 0 in doubt"), std::string::npos)
            << asked.text;
        const burst::RunReport& report = form().presenter().lastRun();
        EXPECT_EQ(writtenValues(report), c.written);
        EXPECT_EQ(filesIn(m_outbox), static_cast<int>(c.written.size()));
        if (c.written.empty()) {
            EXPECT_EQ(report.earlyEnd, burst::EarlyEnd::NotResumed);
            EXPECT_EQ(m_prompt.boxes.size(), 1u) << "no closing question";
            EXPECT_EQ(runsOf(m_home, document), 1u);
            expectState(true);
            EXPECT_TRUE(form().presenter().documentOpen());
        } else {
            EXPECT_EQ(runsOf(m_home, document), 2u);
        }
    }
}

// The check box stands under the question only when a recipient is in
// doubt; ticked, the one in doubt is sent again with the Message-ID of the
// send that began, unticked it is left as it is.
TEST_F(RunWork, TheResumeQuestionOffersToResendTheRecipientsInDoubt) {
    const std::vector<std::string> addresses = {"anna@example.org", "bob@example.org"};
    for (bool tick : {false, true}) {
        SCOPED_TRACE(tick ? "ticked" : "unticked");
        startAfresh(addresses);
        recordRun(m_home, sha256Of(m_dir / "statements.pdf"),
                  {ledgerRow("anna@example.org", "sending", "began.1@example.org"),
                   ledgerRow("bob@example.org", "failed")});

        m_prompt.choices.push_back(0);
        m_prompt.ticks.push_back(tick);
        m_prompt.answer(Answer::No);
        find<QPushButton>("FindBtn")->click();
        ASSERT_TRUE(waitForRun());

        ASSERT_FALSE(m_prompt.boxes.empty());
        EXPECT_EQ(m_prompt.boxes[0].checkBoxText, burst::kResendInDoubt);
        EXPECT_EQ(m_prompt.boxes[0].buttons, kResumeButtons);
        const burst::RunReport& report = form().presenter().lastRun();
        ASSERT_EQ(report.values.size(), 2u);
        const burst::ValueOutcome& anna = report.values[0];
        if (tick) {
            EXPECT_EQ(writtenValues(report), addresses);
            EXPECT_EQ(anna.mail.messageId, "began.1@example.org");
        } else {
            EXPECT_EQ(writtenValues(report), std::vector<std::string>{"bob@example.org"});
            EXPECT_EQ(anna.mail.state, burst::MailState::InDoubt);
        }
    }
}

TEST_F(RunWork, EveryMailFailureBoxHasTheCheckBoxAndComesInOrder) {
    // The server refuses each recipient for its own address: a box each. The
    // sendmail program fails the same way for all three: the first says
    // so, the second adds nothing, the third stops the mailing.
    struct Case {
        const char* channel;
        const char* boxStart;
        std::vector<size_t> boxed;
        std::vector<QString> progress;
    };
    for (const Case& c :
         {Case{"OL", "Tessaro cannot send email!", {0, 2}, {"0 of 3", "2 of 3", "3 of 3"}},
          Case{"SMTP",
               "Tessaro Mail Error:",
               {0, 1, 2},
               {"0 of 3", "1 of 3", "2 of 3", "3 of 3"}}}) {
        SCOPED_TRACE(c.channel);
        m_form.reset();
        m_prompt.boxes.clear();
        m_useOutbox = false;
        const bool smtp = std::string(c.channel) == "SMTP";
        const std::vector<std::string> addresses =
            freshAddresses(3, smtp ? envText("TESSARO_SMTP_REFUSED_DOMAIN") : "example.test");
        openStatements(addresses);
        if (smtp) {
            useSmtp("TESSARO_SMTP_PLAIN_PORT");
        } else {
            useFailingSendmail();
        }

        std::vector<QString> progressAtBoxes;
        m_prompt.onBox = [&](const Box& box) {
            progressAtBoxes.push_back(progressText());
            if (!box.question) {
                expectHeld(true);
                // The status line says which recipient is being sent.
                EXPECT_TRUE(find<QLabel>("LabelInfo")->text().startsWith("Sending "))
                    << find<QLabel>("LabelInfo")->text().toStdString();
            }
        };
        m_prompt.answer(Answer::No);
        find<QPushButton>("FindBtn")->click();
        ASSERT_TRUE(waitForRun());
        m_prompt.onBox = nullptr;

        ASSERT_EQ(m_prompt.boxes.size(), c.boxed.size() + 1);
        for (size_t i = 0; i < c.boxed.size(); ++i) {
            const Box& box = m_prompt.boxes[i];
            EXPECT_EQ(box.text.rfind(c.boxStart, 0), 0u) << box.text;
            EXPECT_NE(box.text.find(addresses[c.boxed[i]]), std::string::npos) << box.text;
            EXPECT_EQ(box.checkBoxText, "Do not show further mail errors in this run");
        }
        EXPECT_EQ(progressAtBoxes, c.progress);
        EXPECT_EQ(m_prompt.boxes.back().text, std::string("3 failed\r") + kClosingQuestion);
        expectHeld(false);
    }
}

TEST_F(RunWork, TickingTheCheckBoxLeavesLaterFailuresToTheReport) {
    m_useOutbox = false;
    const std::vector<std::string> addresses = freshAddresses(3);
    openStatements(addresses);
    useFailingSendmail();
    m_prompt.ticks = {true};
    m_prompt.answer(Answer::No);
    find<QPushButton>("FindBtn")->click();
    ASSERT_TRUE(waitForRun());

    ASSERT_EQ(m_prompt.boxes.size(), 2u);
    EXPECT_EQ(m_prompt.boxes[0].checkBoxText, "Do not show further mail errors in this run");
    const Box& closing = m_prompt.boxes[1];
    EXPECT_EQ(closing.text, std::string("3 failed\r") + kClosingQuestion);
    // The details name each failed value with its cause, one line each.
    std::vector<std::string> lines;
    std::stringstream details(closing.details);
    for (std::string line; std::getline(details, line, '\r');) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3u) << closing.details;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].rfind(addresses[i] + ": ", 0), 0u) << lines[i];
        EXPECT_GT(lines[i].size(), addresses[i].size() + 2) << "no cause: " << lines[i];
    }

    // The next run shows its first failure again.
    openThroughDialog(writeDocument("again.pdf", {"Statement xroute: " + addresses[0]}));
    find<QLineEdit>("EmailText")->setText(QStringLiteral("April statement"));
    m_prompt.answer(Answer::No);
    find<QPushButton>("FindBtn")->click();
    ASSERT_TRUE(waitForRun());
    ASSERT_EQ(m_prompt.boxes.size(), 4u);
    EXPECT_EQ(m_prompt.boxes[2].checkBoxText, "Do not show further mail errors in this run");
}

TEST_F(RunWork, ARunEndedEarlyGivesTheCommandsBackAsTheyWere) {
    openStatements({"anna@example.org", "bob@example.org", "carl@example.org", "dora@example.org"});
    action("mnuManual")->trigger();
    ASSERT_TRUE(find<QWidget>("emaillist")->isEnabled());
    ASSERT_FALSE(find<QWidget>("printpdf")->isEnabled());

    // The scan's pages are counted before the run stops for the address.
    QString atBox;
    m_prompt.onBox = [&](const Box&) {
        atBox = progressText();
        expectHeld(true);
    };
    find<QPushButton>("FindBtn")->click();
    EXPECT_FALSE(find<QWidget>("FindBtn")->isEnabled());
    ASSERT_TRUE(waitForRun());
    m_prompt.onBox = nullptr;
    EXPECT_EQ(m_prompt.texts(),
              std::vector<std::string>{"Please Select an email address or type an email"});
    EXPECT_EQ(atBox, QStringLiteral("page 4 of 4"));

    expectHeld(false);
    for (const char* name : {"OpenFileBtn", "FindBtn", "Email_check", "File1", "emaillist",
                             "EmailText", "emailbody", "nohdrcheck"}) {
        EXPECT_TRUE(find<QWidget>(name)->isEnabled()) << name;
    }
    EXPECT_FALSE(find<QWidget>("printpdf")->isEnabled());
    EXPECT_FALSE(find<QWidget>("CloseBtn")->isEnabled());
    for (const char* name :
         {"mnuOpen", "mnuProcess", "mnuClose", "mnuPrint", "mnuExit", "mnuProcessPDF"}) {
        EXPECT_TRUE(action(name)->isEnabled()) << name;
    }
    EXPECT_TRUE(action("mnuManual")->isChecked());
    EXPECT_FALSE(find<QWidget>("runProgress")->isVisible());
}

TEST_F(RunWork, ReviewBeforeSendingWritesTheMessagesToTheOutbox) {
    m_useOutbox = false;
    openStatements({"anna@example.org", "bob@example.org"});
    // A send would fail and show its box; a run set to review sends nothing.
    useFailingSendmail();
    QAction* review = action("mnuReview");
    EXPECT_EQ(review->text(), QStringLiteral("Review before sending"));
    EXPECT_TRUE(find<QMenu>("mnuProcessPDF")->actions().contains(review));
    ASSERT_TRUE(review->isCheckable());
    EXPECT_FALSE(review->isChecked());
    auto* banner = find<QLabel>("lblReview");
    auto* process = find<QPushButton>("FindBtn");
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(process->text(), QStringLiteral("Process PDF"));
    review->trigger();
    // Nothing is sent, and the window says so before the run starts.
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->text(),
              QStringLiteral("Review mode: messages are written to the outbox, nothing is sent"));
    EXPECT_EQ(process->text(), QStringLiteral("Write to Outbox"));

    m_prompt.answer(Answer::No);
    find<QPushButton>("FindBtn")->click();
    ASSERT_TRUE(waitForRun());
    ASSERT_EQ(m_prompt.boxes.size(), 1u) << m_prompt.boxes.front().text;
    EXPECT_EQ(m_prompt.boxes[0].text, std::string("2 written to the outbox\r") + kClosingQuestion);
    int written = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_home / "outbox")) {
        (void)entry;
        ++written;
    }
    EXPECT_EQ(written, 2);
    // Still on after the run and the reset; off again, the window is as it was.
    EXPECT_TRUE(review->isChecked());
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(process->text(), QStringLiteral("Write to Outbox"));
    review->trigger();
    EXPECT_FALSE(banner->isVisible());
    EXPECT_EQ(process->text(), QStringLiteral("Process PDF"));
}

// Closing the window while a run works asks first: No keeps the run going
// and the window open; Yes stops after the recipient in progress and ends
// the program once the run has stopped, without the closing question.
TEST_F(RunWork, ClosingTheWindowDuringARunAsksWhetherToStop) {
    m_useOutbox = false;
    const std::vector<std::string> addresses = freshAddresses(6);
    openStatements(addresses);
    useSmtp("TESSARO_SMTP_SLOW_PORT");
    // Which recipient the window shows as in progress.
    auto shown = [&] {
        const std::string value = find<QLineEdit>("InputText")->text().toStdString();
        return std::find(addresses.begin(), addresses.end(), value) - addresses.begin();
    };
    find<QPushButton>("FindBtn")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown() == 1; }, 60000));

    m_prompt.answer(Answer::No);
    EXPECT_FALSE(form().close());
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_TRUE(m_prompt.boxes[0].question);
    EXPECT_EQ(m_prompt.boxes[0].text,
              "Tessaro is still processing this document.\r"
              "Stop after the current recipient and close Tessaro?");
    EXPECT_TRUE(form().isVisible());
    EXPECT_TRUE(form().presenter().running());
    EXPECT_TRUE(find<QWidget>("StopBtn")->isEnabled());
    EXPECT_EQ(m_quitCalls, 0);

    // The run went on after No.
    const auto atNo = shown();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown() > atNo; }, 60000));
    m_prompt.answer(Answer::Yes);
    const auto atYes = static_cast<size_t>(shown());
    EXPECT_FALSE(form().close());
    EXPECT_EQ(m_prompt.boxes.size(), 2u);
    EXPECT_FALSE(find<QWidget>("StopBtn")->isEnabled());
    ASSERT_TRUE(waitForRun());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_quitCalls == 1; }, 10000));

    const burst::RunReport& report = form().presenter().lastRun();
    EXPECT_EQ(report.end, burst::RunEnd::Stopped);
    ASSERT_EQ(report.values.size(), addresses.size());
    // The recipient in progress at Yes, and those before it, went out whole
    // (the run may have begun the next one before the window showed it);
    // the rest are not sent.
    const size_t sent = sentFirst(report);
    EXPECT_GE(sent, atYes + 1);
    EXPECT_LE(sent, atYes + 2);
    ASSERT_LT(sent, addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        SCOPED_TRACE(addresses[i]);
        EXPECT_EQ(receivedCount("slow", addresses[i]), i < sent ? 1 : 0);
        if (i >= sent) {
            EXPECT_EQ(report.values[i].mail.reason(), "stopped");
        }
    }
    // No closing question after the two answers.
    EXPECT_EQ(m_prompt.boxes.size(), 2u);
}

// Preview shows the first recipient's message and sends nothing; Send Test
// Message asks for an address (the sender's at first) and sends that message
// there alone; cancelled, it sends nothing.
TEST_F(RunWork, PreviewAndSendTestMessageShowAndTryTheFirstRecipientsMessage) {
    m_useOutbox = false;
    const std::vector<std::string> addresses = freshAddresses(2);
    const std::string tester = freshAddresses(1)[0];
    openStatements(addresses);
    useSmtp("TESSARO_SMTP_PLAIN_PORT");
    m_prompt.boxes.clear();
    action("mnuPreview")->trigger();
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_EQ(m_prompt.boxes[0].title, "Preview");
    EXPECT_EQ(m_prompt.boxes[0].text.rfind("Recipient: " + addresses[0] + "\rTo: " + addresses[0] +
                                               "\rSubject: March statement\r",
                                           0),
              0u)
        << m_prompt.boxes[0].text;
    EXPECT_EQ(receivedCount("plain", addresses[0]), 0);

    m_prompt.boxes.clear();
    m_prompt.textAnswers.push_back(std::nullopt);
    action("mnuTestMessage")->trigger();
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_EQ(m_prompt.boxes[0].details, "Office <office@example.test>");
    EXPECT_FALSE(form().presenter().running());

    m_prompt.textAnswers.push_back(tester);
    m_prompt.answer(Answer::No);
    action("mnuTestMessage")->trigger();
    ASSERT_TRUE(waitForRun());
    EXPECT_EQ(receivedCount("plain", tester), 1);
    EXPECT_EQ(receivedCount("plain", addresses[0]), 0);
    EXPECT_EQ(receivedCount("plain", addresses[1]), 0);
}

TEST_F(RunWork, SendReviewedMessagesSendsTheReviewedOutboxOnTheWorkerAndSumsItUp) {
    m_useOutbox = false;
    std::vector<std::string> addresses = freshAddresses(2);
    const std::string refused = freshAddresses(1, envText("TESSARO_SMTP_REFUSED_DOMAIN"))[0];
    addresses.push_back(refused);
    openStatements(addresses);
    useSmtp("TESSARO_SMTP_PLAIN_PORT");
    action("mnuReview")->trigger();
    m_prompt.answer(Answer::No);
    find<QPushButton>("FindBtn")->click();
    ASSERT_TRUE(waitForRun());
    for (const std::string& address : addresses) {
        EXPECT_EQ(receivedCount("plain", address), 0) << address;
    }

    QAction* send = action("mnuSendReviewed");
    EXPECT_EQ(send->text(), QStringLiteral("Send Reviewed Messages"));
    // The run's No reset the window to no document; the send is still at hand.
    EXPECT_TRUE(find<QMenu>("mnuFile")->actions().contains(send));
    EXPECT_FALSE(find<QMenu>("mnuProcessPDF")->menuAction()->isEnabled());
    EXPECT_TRUE(send->isEnabled());
    m_prompt.boxes.clear();
    m_prompt.ticks.push_back(false);
    send->trigger();
    EXPECT_FALSE(send->isEnabled());
    EXPECT_TRUE(find<QWidget>("StopBtn")->isEnabled());
    ASSERT_TRUE(waitForRun());
    EXPECT_TRUE(send->isEnabled());

    ASSERT_EQ(m_prompt.boxes.size(), 2u) << m_prompt.boxes.front().text;
    EXPECT_EQ(m_prompt.boxes[0].text.rfind("Tessaro Mail Error:", 0), 0u) << m_prompt.boxes[0].text;
    EXPECT_EQ(m_prompt.boxes[0].checkBoxText, kSilenceMailErrors);
    const std::string summary = m_prompt.boxes[1].text;
    EXPECT_EQ(summary.rfind("Reviewed messages: 2 sent, 1 failed\r" + refused + ": ", 0), 0u)
        << summary;
    EXPECT_FALSE(m_prompt.boxes[1].question);
    for (const std::string& address : addresses) {
        EXPECT_EQ(receivedCount("plain", address), address == refused ? 0 : 1) << address;
    }
    const std::filesystem::path outbox = m_home / "outbox";
    int sent = 0;
    for (const auto& entry : std::filesystem::directory_iterator(outbox / "sent")) {
        (void)entry;
        ++sent;
    }
    EXPECT_EQ(sent, 2);

    // Only the refused one is left; once it is gone, there is nothing to send.
    for (const auto& entry : std::filesystem::directory_iterator(outbox)) {
        if (entry.is_regular_file()) {
            std::filesystem::remove(entry.path());
        }
    }
    m_prompt.boxes.clear();
    send->trigger();
    ASSERT_TRUE(waitForRun());
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_EQ(m_prompt.boxes[0].text,
              "No reviewed messages are waiting in " + outbox.string() + ".");
    for (const std::string& address : addresses) {
        EXPECT_EQ(receivedCount("plain", address), address == refused ? 0 : 1) << address;
    }
}

// At the end of a run, while its closing question is up, the status line
// says how the run ended and the time shows what it took with no time left;
// after the answer nothing of the run stays. A Stop pressed while the run
// waits to try a refused message again ends the wait at once.
TEST_F(RunWork, TheEndOfARunLeavesNothingStale) {
    struct Case {
        const char* name;
        const char* port;  // the SMTP server, or none: the outbox
        std::string status;
        std::string closing;
    };
    const Case cases[] = {
        {"completed", nullptr, "Finished: 3 written to the outbox", kClosingQuestion},
        {"stopped while waiting to try again", "TESSARO_SMTP_REFUSING_PORT",
         "Stopped: 0 sent, 3 not sent", "\rStopped: 0 sent, 3 not sent.\rWould you like to Exit?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_useOutbox = c.port == nullptr;
        startAfresh(freshAddresses(3));
        if (c.port != nullptr) {
            useSmtp(c.port);
        }
        struct AtQuestion {
            std::string status;
            std::string time;
            std::string progress;
            bool stop = true;
        } seen;
        m_prompt.onBox = [&](const Box& box) {
            if (box.question) {
                seen = {find<QLabel>("LabelInfo")->text().toStdString(),
                        find<QLabel>("runTime")->text().toStdString(), progressText().toStdString(),
                        find<QWidget>("StopBtn")->isEnabled()};
            }
        };
        m_prompt.answer(Answer::No);
        find<QPushButton>("FindBtn")->click();
        if (c.port != nullptr) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return find<QLabel>("LabelInfo")->text().startsWith("Waiting "); }, 60000));
            // The time left counts the wait.
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return find<QLabel>("runTime")->text().contains(QStringLiteral(" left")); },
                60000));
            find<QPushButton>("StopBtn")->click();
        }
        ASSERT_TRUE(waitForRun());
        m_prompt.onBox = nullptr;

        ASSERT_FALSE(m_prompt.boxes.empty());
        const std::string& closing = m_prompt.boxes.back().text;
        EXPECT_EQ(closing.substr(closing.size() - std::min(closing.size(), c.closing.size())),
                  c.closing);
        EXPECT_EQ(seen.status, c.status);
        EXPECT_NE(seen.time.find(" elapsed"), std::string::npos) << seen.time;
        EXPECT_EQ(seen.time.find(" left"), std::string::npos) << seen.time;
        EXPECT_NE(seen.progress.find(" of 3"), std::string::npos) << seen.progress;
        EXPECT_FALSE(seen.stop);
        // No reset the window: no status, time or progress of the run stays.
        EXPECT_EQ(find<QLabel>("LabelInfo")->text(), QString());
        EXPECT_FALSE(find<QWidget>("runTime")->isVisible());
        EXPECT_FALSE(find<QWidget>("runProgress")->isVisible());
    }
}

}  // namespace
}  // namespace tessaro::app::testing
