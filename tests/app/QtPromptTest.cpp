/*
 * Drives the real QMessageBox-based prompt and checks what the user would see and what each call
 * answers. A prompt call blocks in the box's own event loop, so a test first queues a zero-delay
 * timer and then makes the call; the timer fires inside that loop, finds the active modal widget,
 * copies its state into a local record and presses a button so the call returns. Queueing the
 * timer after the call would leave the box open with nothing to answer it. The last parts run the
 * window's resume question through the same real box and check the busy cursor.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "app/QtPrompt.h"
#include "burst/Run.h"

namespace tessaro::app::testing {
namespace {

// What the box on screen looked like, read while it is open.
struct Seen {
    QString title;
    QString text;
    // Starts as an icon the tests never expect, so a box that was never read fails the NoIcon
    // check instead of passing by default.
    QMessageBox::Icon icon = QMessageBox::Warning;
    QMessageBox::StandardButtons buttons;
};

// Reads the open box and presses the given button on it.
void answerBox(Seen& seen, QMessageBox::StandardButton press) {
    // The timer holds a reference to the caller's record, so that record must still exist when the
    // box opens. One call answers exactly one box; a test showing two boxes has to call this again
    // before the second.
    QTimer::singleShot(0, [&seen, press] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A failed ASSERT returns from the lambda only, not from the test, so the null pointer is
        // never used below.
        ASSERT_NE(box, nullptr);
        // The values must follow the member order of Seen; title and text are both QString, so
        // swapping them would still compile. The read comes before the click because the click
        // ends the box.
        seen = {box->windowTitle(), box->text(), box->icon(), box->standardButtons()};
        // The button asked for must be one the box has, as button() gives null for a standard
        // button that was not added.
        box->button(press)->click();
    });
}

TEST(QtPromptTest, MessageHasNoIconTheTitleAndLineBreaksForCr) {
    QtPrompt prompt;
    Seen seen;
    answerBox(seen, QMessageBox::Ok);
    // Covers both line endings: the lone CR after "First line" becomes one newline, and the CR LF
    // pair before "Third" also becomes one, not two. The empty title makes the box fall back to
    // the default title checked next.
    prompt.message("First line\rSecond line\r\nThird", "");
    EXPECT_EQ(seen.title, QStringLiteral("Tessaro Version 2.1 For Linux"));
    EXPECT_EQ(seen.text, QStringLiteral("First line\nSecond line\nThird"));
    EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
    EXPECT_EQ(seen.buttons, QMessageBox::Ok);

    answerBox(seen, QMessageBox::Ok);
    prompt.message("Text", "Missing Directory/File Error");
    EXPECT_EQ(seen.title, QStringLiteral("Missing Directory/File Error"));
}

// A box with a short text is as wide as its whole title needs, so the
// window manager does not cut the title short.
TEST(QtPromptTest, BoxesAreWideEnoughForTheirWholeTitle) {
    QtPrompt prompt;
    QFont titleFont = QApplication::font();
    // Measures in bold, which is usually wider than the plain application font, so the expected
    // width allows for a title drawn in bold.
    titleFont.setBold(true);
    const QFontMetrics metrics(titleFont);
    // Pairs the title expected on the box with the call that shows it. The calls capture the
    // prompt and the long title by reference, so they may run only inside this test.
    struct Case {
        std::string title;
        std::function<void()> show;
    };
    const std::string longTitle = "Send Reviewed Messages of the March statements run";
    const Case cases[] = {
        {"Tessaro Version 2.1 For Linux", [&] { prompt.message("OK", ""); }},
        {longTitle, [&] { prompt.message("Done.", longTitle); }},
        {"Tessaro Version 2.1 For Linux", [&] { prompt.question("Exit?", ""); }},
        {"Tessaro Version 2.1 For Linux",
         [&] {
             // With an empty check box caption there is no tick to report, so the result pointer
             // may be null here.
             prompt.choose("Send?", "", {"Yes", "Cancel"}, 0, "", nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        int width = 0;
        QString title;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            width = box->frameGeometry().width();
            title = box->windowTitle();
            // Any button will do to close the box, since the answers are not looked at here.
            box->buttons().back()->click();
        });
        c.show();
        EXPECT_EQ(title, QString::fromStdString(c.title));
        // The text alone, then the icon and three buttons of the bar.
        EXPECT_GE(width, metrics.horizontalAdvance(title) + 4 * metrics.height());
        // Each of the four items beside the text is counted above as one font height square; this
        // second bound comes from the shared width helper, and the box must meet both.
        EXPECT_GE(width, titleBarWidth(metrics, title));
    }
}

TEST(QtPromptTest, QuestionHasYesAndNo) {
    QtPrompt prompt;
    Seen seen;
    answerBox(seen, QMessageBox::Yes);
    EXPECT_EQ(prompt.question("Would you like to Exit?", ""), Answer::Yes);
    EXPECT_EQ(seen.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
    answerBox(seen, QMessageBox::No);
    EXPECT_EQ(prompt.question("Would you like to Exit?", ""), Answer::No);
}

TEST(QtPromptTest, CheckBoxUnderTheTextAnswersWhetherItWasTicked) {
    QtPrompt prompt;
    // Runs both states, so an answer that was always true or always false would fail one of the
    // rounds.
    for (bool tick : {true, false}) {
        SCOPED_TRACE(tick);
        QString checkText;
        // Starts true so that the later EXPECT_FALSE can pass only if the box was read and its
        // check box began unticked.
        bool startedTicked = true;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            ASSERT_NE(box->checkBox(), nullptr);
            checkText = box->checkBox()->text();
            startedTicked = box->checkBox()->isChecked();
            box->checkBox()->setChecked(tick);
            box->button(QMessageBox::Ok)->click();
        });
        EXPECT_EQ(prompt.messageWithCheckBox("Tessaro Mail Error:\rx", "", "Do not show again"),
                  tick);
        EXPECT_EQ(checkText, QStringLiteral("Do not show again"));
        EXPECT_FALSE(startedTicked);
    }
}

TEST(QtPromptTest, QuestionShowsItsDetailsLineByLine) {
    QtPrompt prompt;
    QString details;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        details = box->detailedText();
        box->button(QMessageBox::Yes)->click();
    });
    EXPECT_EQ(prompt.questionWithDetails("1 failed\rWould you like to Exit?", "",
                                         "a@example.org: refused\rb@example.org: stopped"),
              Answer::Yes);
    EXPECT_EQ(details, QStringLiteral("a@example.org: refused\nb@example.org: stopped"));
}

// The order matters: choose() answers with an index into this list, so "Send the rest" is 0 and
// "Cancel" is 2, and the last entry is the one that Esc and the close box must give.
const std::vector<std::string> kAnswers = {"Send the rest", "Send everyone again", "Cancel"};

// What the choice box on screen held, read while it is open.
struct SeenChoice {
    QStringList buttons;
    QString defaultButton;
    QString checkBoxText;  // "-" when there is no check box
    bool startedTicked = true;
    QMessageBox::Icon icon = QMessageBox::Warning;
};

// Reads the open choice box, ticks its check box if asked, and answers it.
void answerChoice(SeenChoice& seen, const std::function<void(QMessageBox&)>& press,
                  bool tick = false) {
    // The press function is copied into the timer, because the caller's temporary is gone by the
    // time the timer fires. The record is captured by reference and must outlive the box.
    QTimer::singleShot(0, [&seen, press, tick] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = {};
        for (QAbstractButton* button : box->buttons()) {
            seen.buttons.append(button->text());
        }
        seen.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        seen.icon = box->icon();
        seen.checkBoxText = box->checkBox() ? box->checkBox()->text() : QStringLiteral("-");
        // Read before the box is ticked below, so it tells the state the prompt opened with;
        // without a check box it is false.
        seen.startedTicked = box->checkBox() && box->checkBox()->isChecked();
        if (box->checkBox()) {
            box->checkBox()->setChecked(tick);
        }
        press(*box);
    });
}

void pressButton(QMessageBox& box, const char* caption) {
    for (QAbstractButton* button : box.buttons()) {
        if (button->text() == QLatin1String(caption)) {
            button->click();
            return;
        }
    }
    // Closing the box after recording the failure lets the blocked prompt call return, so a wrong
    // caption fails the test rather than hanging it.
    ADD_FAILURE() << "no button " << caption;
    box.close();
}

TEST(QtPromptTest, ChoiceHasItsButtonsAndAnswersTheOnePressed) {
    QtPrompt prompt;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(kAnswers[static_cast<size_t>(i)]);
        SeenChoice seen;
        answerChoice(seen, [i](QMessageBox& box) {
            pressButton(box, kAnswers[static_cast<size_t>(i)].c_str());
        });
        // Starts true to show that choose() writes false when there is no check box, rather than
        // leaving the variable alone.
        bool ticked = true;
        EXPECT_EQ(prompt.choose("Earlier runs of a.pdf\rSend the rest: ...", "", kAnswers, 0, "",
                                &ticked),
                  i);
        EXPECT_FALSE(ticked);
        EXPECT_EQ(seen.buttons.size(), 3);
        for (const std::string& caption : kAnswers) {
            // Looks for each caption anywhere in the list, because the order in which Qt lists
            // buttons need not be the order they were given in.
            EXPECT_TRUE(seen.buttons.contains(QString::fromStdString(caption))) << caption;
        }
        EXPECT_EQ(seen.defaultButton, QStringLiteral("Send the rest"));
        EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
        EXPECT_EQ(seen.checkBoxText, QStringLiteral("-"));
    }
}

// Esc and the close box press Cancel, the last button: never "Send
// everyone again", whatever the check box says.
TEST(QtPromptTest, EscAndClosingAChoicePressItsLastButton) {
    QtPrompt prompt;
    struct Case {
        const char* what;
        std::function<void(QMessageBox&)> dismiss;
    };
    for (const Case& c :
         {Case{"escape", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }},
          Case{"close box", [](QMessageBox& box) { box.close(); }}}) {
        SCOPED_TRACE(c.what);
        SeenChoice seen;
        answerChoice(seen, c.dismiss, true);
        bool ticked = false;
        EXPECT_EQ(prompt.choose("Earlier runs", "", kAnswers, 0, "Also send again", &ticked), 2);
        EXPECT_EQ(seen.checkBoxText, QStringLiteral("Also send again"));
        EXPECT_FALSE(seen.startedTicked);
    }
}

TEST(QtPromptTest, ChoiceCheckBoxAnswersWhetherItWasTicked) {
    QtPrompt prompt;
    for (bool tick : {true, false}) {
        SCOPED_TRACE(tick);
        SeenChoice seen;
        answerChoice(
            seen, [](QMessageBox& box) { pressButton(box, "Send the rest"); }, tick);
        // Starts as the opposite of the expected value, so the check passes only if choose()
        // really stores the state: for a ticked box it must turn false into true.
        bool ticked = !tick;
        EXPECT_EQ(prompt.choose("Earlier runs", "", kAnswers, 0, "Also send again", &ticked), 0);
        EXPECT_EQ(ticked, tick);
        EXPECT_FALSE(seen.startedTicked);
    }
}

// The window's resume question on the real box: Esc is Cancel, not a send,
// even with the in-doubt box ticked.
class ResumeOnRealBox : public WindowTest {
  protected:
    // Puts the real prompt in place before create() is called in the test body, so the window is
    // built with it. Only the address is taken here, as the member itself is constructed after the
    // base class.
    ResumeOnRealBox() { m_seams.prompt = &m_realPrompt; }
    QtPrompt m_realPrompt;
};

TEST_F(ResumeOnRealBox, EscAnswersCancel) {
    create();
    burst::RunQuestion question;
    question.document = "/in/statements.pdf";
    question.lastRun = "20270115-080000";
    question.sent = 1;
    question.inDoubt = 1;
    question.inDoubtValues = {"anna@example.org"};
    SeenChoice seen;
    answerChoice(
        seen, [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }, true);
    const burst::ResumeDecision decision = form().presenter().ask(question);
    EXPECT_EQ(decision.answer, burst::ResumeAnswer::Cancel);
    EXPECT_EQ(seen.checkBoxText, QString::fromLatin1(burst::kResendInDoubt));
    EXPECT_EQ(seen.defaultButton, QString::fromLatin1(burst::kSendTheRest));

    // The same record is used again; answerChoice clears it before each read. This time the tick
    // must come through with the answer, as sending to everyone carries the in-doubt choice along.
    answerChoice(
        seen, [](QMessageBox& box) { pressButton(box, "Send everyone again"); }, true);
    const burst::ResumeDecision all = form().presenter().ask(question);
    EXPECT_EQ(all.answer, burst::ResumeAnswer::All);
    EXPECT_TRUE(all.resendInDoubt);
}

TEST(QtPromptTest, BusyShowsTheWaitCursorUntilCleared) {
    QtPrompt prompt;
    prompt.setBusy(true);
    // Qt keeps override cursors on a stack, so two pushes would need two restores. Setting busy
    // twice and clearing once must still leave no override cursor, which means the repeated call
    // may not push again.
    prompt.setBusy(true);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    prompt.setBusy(false);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // Clearing when not busy must change nothing.
    prompt.setBusy(false);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace
}  // namespace tessaro::app::testing
