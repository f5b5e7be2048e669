#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app/QtPrompt.h"

namespace tessaro::app::testing {
namespace {

// What the box on screen looked like, read while it is open.
struct Seen {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::Warning;
    QMessageBox::StandardButtons buttons;
};

// Reads the open box and presses the given button on it.
void answerBox(Seen& seen, QMessageBox::StandardButton press) {
    QTimer::singleShot(0, [&seen, press] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = {box->windowTitle(), box->text(), box->icon(), box->standardButtons()};
        box->button(press)->click();
    });
}

TEST(QtPromptTest, MessageHasNoIconTheTitleAndLineBreaksForCr) {
    QtPrompt prompt;
    Seen seen;
    answerBox(seen, QMessageBox::Ok);
    prompt.message("First line\rSecond line\r\nThird", "");
    EXPECT_EQ(seen.title, QStringLiteral("Tessaro Version 2.1 For Linux"));
    EXPECT_EQ(seen.text, QStringLiteral("First line\nSecond line\nThird"));
    EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
    EXPECT_EQ(seen.buttons, QMessageBox::Ok);

    answerBox(seen, QMessageBox::Ok);
    prompt.message("Text", "Missing Directory/File Error");
    EXPECT_EQ(seen.title, QStringLiteral("Missing Directory/File Error"));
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
    for (bool tick : {true, false}) {
        SCOPED_TRACE(tick);
        QString checkText;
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

TEST(QtPromptTest, BusyShowsTheWaitCursorUntilCleared) {
    QtPrompt prompt;
    prompt.setBusy(true);
    prompt.setBusy(true);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    prompt.setBusy(false);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    prompt.setBusy(false);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace
}  // namespace tessaro::app::testing
