/*
 * Drives the application's main window through its menus, toolbar, shortcuts and file dialog, and
 * checks the widget states, message boxes and files that result. The tests share a fixture derived
 * from WindowTest, which supplies the window, a recorded message prompt, a scripted file dialog
 * and a home folder. A typical test writes templates, starts the window, opens a generated PDF,
 * queues the answer to the next question and then triggers a command. Templates go in before the
 * start, since a missing folder adds a box that would shift the box counts. Opening and printing
 * run in the background, so tests that trigger them directly wait for the run before checking its
 * outcome.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <algorithm>

#include "AppTestSupport.h"
#include "app/Look.h"
#include "app/frmSplash.h"
#include "app/smtpfrm.h"
#include "common/AppInfo.h"
#include "support/PdfGen.h"

namespace tessaro::app::testing {
namespace {

// Tests compare the whole box text, so the wording and the carriage returns between the sentences
// must match the window's exactly. missingTemplates() appends one more carriage return and the
// sentence with the path.
const char* const kMissingTemplates =
    "You are missing either a Templates directory or a Default.txt File.\r"
    "Please check your Tessaro Directory.\r"
    "Without these files, no templates can be selected.";
const char* const kCloseQuestion =
    "You are about to close your current PDF file.\rAre you sure you want to close this file?";

// GoogleTest builds a fresh fixture object for each test, so the recorded boxes and the dialog
// count start anew and the tests can assert absolute numbers.
class MainWindow : public WindowTest {
  protected:
    // The missing-template box, naming the folder or file the load looked at.
    std::string missingTemplates(const char* piece = "templates folder",
                                 const std::filesystem::path& lookedAt = {}) {
        // An empty path stands for the Templates folder itself. With "default template" and the
        // path of Default.txt, the last line becomes "The default template", that path and "does
        // not exist.".
        const std::filesystem::path path = lookedAt.empty() ? m_home / "Templates" : lookedAt;
        return std::string(kMissingTemplates) + "\rThe " + piece + " " + path.string() +
               " does not exist.";
    }
    std::filesystem::path openSample() {
        // One string makes one page. Three pages carry an address and anna's comes twice, so the
        // manual list must end up with two entries; the page with "print" adds none.
        const auto path = writeDocument(
            "statement.pdf",
            {"Statement xroute: anna@example.org", "Statement xroute: bob@example.org",
             "Page two xroute: anna@example.org", "Copy xroute: print"});
        // This counts as one showing of the file dialog, which matters to tests that check
        // m_dialog.shown after calling this helper.
        openThroughDialog(path);
        return path;
    }
};

TEST_F(MainWindow, ComesUpOnceAfterTheSplash) {
    create();
    // Dismissed by a key: the splash goes and the window comes up.
    QPointer<frmSplash> splash = new frmSplash;
    form().showSplash(splash);
    EXPECT_TRUE(splash->isVisible());
    EXPECT_FALSE(form().isVisible());
    // The key is handled synchronously: the window must be visible as soon as keyClick returns,
    // with no event loop run in between.
    QTest::keyClick(splash, Qt::Key_Space);
    EXPECT_TRUE(form().isVisible());
    EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{missingTemplates()});
    // The splash is deleted through a deferred delete, which is not processed until it is flushed
    // here. The QPointer then turns null by itself, which proves the object is gone and not merely
    // hidden.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(splash.isNull());
    expectState(false);
}

TEST_F(MainWindow, SplashTimerShowsTheWindowOnce) {
    create();
    QPointer<frmSplash> splash = new frmSplash;
    form().showSplash(splash);
    // No key is pressed here, so it is the splash's own timer that has to bring the window up
    // within 4000 ms.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form().isVisible(); }, 4000));
    // The extra 100 ms let the deferred deletion run and give a second start-up, if there were
    // one, the time to add another box to the count below.
    QTest::qWait(100);
    EXPECT_TRUE(splash.isNull());
    // One start-up: the missing-template box came once.
    EXPECT_EQ(m_prompt.boxes.size(), 1u);
}

TEST_F(MainWindow, StartUpBoxIsCentredWhereTheWindowComesUp) {
    // The box of the load is centred over its hidden owner, so the window
    // must already stand at the centre of the screen.
    create();
    QRect atBox;
    // The position has to be taken while the box is up. Reading it after ShowMainWindow() would
    // also pass if the window were moved to the centre after the box had gone.
    m_prompt.onBox = [&](const Box&) { atBox = form().frameGeometry(); };
    form().ShowMainWindow();
    ASSERT_EQ(m_prompt.texts(), std::vector<std::string>{missingTemplates()});
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // center() works in whole pixels, so both axes may be off by one through rounding. One pixel
    // in x and one in y give a Manhattan length of 2, which is still accepted.
    EXPECT_LE((atBox.center() - screenCentre).manhattanLength(), 2)
        << atBox.center().x() << "," << atBox.center().y();
    // The window must not jump between the box and its first appearance, so the corner noted
    // during the box has to equal the final one.
    EXPECT_EQ(atBox.topLeft(), form().frameGeometry().topLeft());
}

TEST_F(MainWindow, ControlsCaptionsAndMenusAreAsDesigned) {
    writeTemplates();
    QuorvelForm& window = start();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tessaro Version 2.1 For Linux"));
    window.show();
    // The menu bar's geometry and the frame around the window are settled once the window is on
    // screen, and the size checks below depend on both.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The client area, below the menu bar, is 839 by 594 on a screen that
    // has room for it (the tests' screen is 1920 by 1080); on a smaller one
    // the window is as large as the screen's available area lets it be.
    const QSize design(839, 594 + window.menuBar()->geometry().bottom() + 1);
    // The frame takes part of the available area, so its thickness is subtracted to get the
    // largest size the window without its frame can have.
    const QSize room = QGuiApplication::primaryScreen()->availableGeometry().size() -
                       (window.frameGeometry().size() - window.size());
    // expandedTo() takes the larger value on each axis, so the result equals room just when the
    // design fits both ways. With room 800 by 1000 and design 839 by 616 it gives 839 by 1000,
    // which differs, and the window is then expected at 800 by 616.
    if (room.expandedTo(design) == room) {
        EXPECT_EQ(window.width(), 839);
        EXPECT_EQ(window.height() - window.menuBar()->geometry().bottom() - 1, 594);
    } else {
        EXPECT_EQ(window.size(), design.boundedTo(room));
    }
    EXPECT_TRUE(window.font().bold());
    EXPECT_EQ(window.font().pointSize(), 9);
    // A machine without Courier New substitutes another family, so a fixed-pitch font is accepted
    // in its place.
    EXPECT_TRUE(window.font().family() == QStringLiteral("Courier New") ||
                window.font().fixedPitch());

    const std::pair<const char*, const char*> captions[] = {
        {"Label4", "Select a Template :"},       {"Label3", "Select an Email :"},
        {"Label1", "Email Subject :"},           {"Label2", "Email Body :"},
        {"Label5", "current file processing :"}, {"lblemail", "current email processing :"},
    };
    for (const auto& [name, caption] : captions) {
        EXPECT_EQ(find<QLabel>(name)->text(), QString::fromLatin1(caption)) << name;
    }
    const std::pair<const char*, const char*> buttons[] = {
        {"OpenFileBtn", "Open PDF File"},
        {"FindBtn", "Process PDF"},
        {"printpdf", "Print PDF"},
        {"CloseBtn", "Close"},
        {"StopBtn", "Stop"},
    };
    for (const auto& [name, caption] : buttons) {
        EXPECT_EQ(find<QPushButton>(name)->text(), QString::fromLatin1(caption)) << name;
    }
    EXPECT_EQ(find<QCheckBox>("nohdrcheck")->text(), QStringLiteral("No Header"));
    EXPECT_EQ(find<QCheckBox>("Email_check")->text(), QStringLiteral("Manual Email Process"));
    EXPECT_EQ(find<QWidget>("emaillist")->toolTip(), QStringLiteral("Select Email Address"));
    EXPECT_EQ(find<QWidget>("EmailText")->toolTip(), QStringLiteral("Please Enter A Subject "));
    EXPECT_EQ(find<QWidget>("OpenFileBtn")->toolTip(), QStringLiteral("Select PDF File"));
    EXPECT_FALSE(find<QComboBox>("emaillist")->isEditable());
    EXPECT_EQ(find<QLabel>("Picture1")->pixmap().size(), QSize(202, 96));
    EXPECT_EQ(find<QWidget>("pdfName")->palette().color(QPalette::WindowText), kBlue);
    EXPECT_EQ(find<QWidget>("LabelInfo")->palette().color(QPalette::WindowText), kDarkGreen);
    EXPECT_EQ(find<QWidget>("nohdrcheck")->palette().color(QPalette::WindowText), kGreen);
    // The expected background is looked up by role in the application's palette, not written as a
    // fixed colour, so the check holds under any desktop theme.
    EXPECT_EQ(find<QWidget>("InputText")->palette().color(QPalette::Base),
              QApplication::palette().color(kActiveBorderRole));

    const std::tuple<const char*, const char*, QKeySequence> menuItems[] = {
        {"mnuOpen", "&Open", QKeySequence(Qt::CTRL | Qt::Key_O)},
        {"mnuProcess", "&Process PDF", {}},
        {"mnuClose", "&Close PDF", {}},
        {"mnuPrint", "&Print PDF", QKeySequence(Qt::CTRL | Qt::Key_P)},
        {"mnuSMTP", "Setup SMTP", {}},
        {"mnuExit", "&Exit", {}},
        {"mnuAutomatic", "&Automatic", {}},
        {"mnuManual", "&Manual", {}},
        {"mnuTessaroHelp", "&Help on Using Tessaro", {}},
        {"mnuHelpabout", "&About Tessaro", {}},
    };
    for (const auto& [name, caption, shortcut] : menuItems) {
        EXPECT_EQ(action(name)->text(), QString::fromLatin1(caption)) << name;
        EXPECT_EQ(action(name)->shortcut(), shortcut) << name;
    }
    EXPECT_EQ(find<QMenu>("mnuFile")->title(), QStringLiteral("&File"));
    EXPECT_EQ(find<QMenu>("mnuProcessPDF")->title(), QStringLiteral("&Process Options"));
    EXPECT_EQ(find<QMenu>("mnuHelp")->title(), QStringLiteral("&Help"));

    struct Button {
        const char* key;
        const char* caption;
        const char* toolTip;
        const char* description;
        int picture;
    };
    // The rows stand in the order of the buttons on the toolbar, as they are compared by index.
    // The last number is the picture's place in the image list counted from 1, so Exit with 7 uses
    // imageList1[6].
    const Button toolbar[] = {
        {"Open", "Open", "Open PDF ", "Opens PDF File Only", 1},
        {"Close", "Close PDF", "Close ", "Close Tessaro", 2},
        {"Print", "Print PDF", "Print Process", "Process Print", 3},
        {"Process", "Process PDF", "Process PDF", "Process", 4},
        {"MailSetup", "MailSetup", "Setup Your Mail Client", "Mail Setup", 8},
        {"Help", "Help", "Help on Tessaro", "Help on Tessaro", 5},
        {"Exit", "Exit", "Exit Tessaro", "Exit Application", 7},
    };
    const QList<QIcon> imageList1 = toolbarPictures();
    ASSERT_EQ(imageList1.size(), 8);
    // QIcon has no equality operator, so icons are compared by the 16 by 16 image they render to.
    const auto picture = [](const QIcon& icon) { return icon.pixmap(16, 16).toImage(); };
    // Eight different pictures, so that the numbers below pick one each.
    for (int i = 0; i < 8; ++i) {
        // Starting j at i + 1 compares each pair once, 28 pairs for eight pictures. Two equal
        // pictures would let a button with the wrong number pass the check further down.
        for (int j = i + 1; j < 8; ++j) {
            EXPECT_NE(picture(imageList1[i]), picture(imageList1[j])) << i + 1 << " " << j + 1;
        }
    }
    const QList<QAction*> actions = find<QToolBar>("Toolbar1")->actions();
    ASSERT_EQ(actions.size(), 7);
    // A right click on the toolbar offers nothing (no menu to hide it).
    EXPECT_EQ(window.createPopupMenu(), nullptr);
    for (int i = 0; i < 7; ++i) {
        const Button& expected = toolbar[i];
        QAction* button = actions[i];
        // The key kept in the action's data is what the click is dispatched by, so it is checked
        // apart from the visible caption, which may differ, as with "Close" and "Close PDF".
        EXPECT_EQ(button->data().toString(), QString::fromLatin1(expected.key));
        EXPECT_EQ(button->text(), QString::fromLatin1(expected.caption));
        EXPECT_EQ(button->toolTip(), QString::fromLatin1(expected.toolTip));
        EXPECT_EQ(button->statusTip(), QString::fromLatin1(expected.description));
        EXPECT_EQ(picture(button->icon()), picture(imageList1[expected.picture - 1]))
            << expected.key;
    }
}

TEST_F(MainWindow, StartsInTheNoDocumentStateWithTheDefaultTemplate) {
    // The subject line stands in the middle to show that its place does not matter. It is taken
    // out of the body, the spaces after the colon and at the end stay in the subject, and the
    // other lines keep their line ends.
    writeTemplates("Body first\r\nSUBJECT: Your statement \r\nSecond line\r\n");
    tessaro::testing::writeFile(m_home / "Templates" / "Reminder.txt", "SUBJECT:Reminder\r\n");
    // A name with a leading dot must stay out of the list, which is why the names checked below
    // are two although three files exist.
    tessaro::testing::writeFile(m_home / "Templates" / ".hidden.txt", "SUBJECT:Hidden\r\n");
    start();
    expectState(false);
    EXPECT_TRUE(m_prompt.boxes.empty());
    EXPECT_EQ(form().subject(), " Your statement ");
    EXPECT_EQ(form().body(), "Body first\r\nSecond line\r\n");
    auto* file1 = find<QListWidget>("File1");
    EXPECT_FALSE(file1->isHidden());
    QStringList names;
    for (int i = 0; i < file1->count(); ++i) {
        names << file1->item(i)->text();
    }
    EXPECT_EQ(names, (QStringList{"Default.txt", "Reminder.txt"}));

    // Changing the current row loads the template at once. Reminder.txt holds nothing but its
    // subject line, so the body has to become empty and must not keep the text of the template
    // before.
    file1->setCurrentRow(1);
    EXPECT_EQ(form().subject(), "Reminder");
    EXPECT_EQ(form().body(), "");

    // A template that went away after the list was filled is reported, and
    // the boxes keep what they held.
    std::filesystem::remove(m_home / "Templates" / "Default.txt");
    file1->setCurrentRow(0);
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_NE(m_prompt.boxes[0].text.find("Default.txt"), std::string::npos);
    EXPECT_EQ(form().subject(), "Reminder");
}

// A template with an HTML part says so under the body, and the run gets the
// part while the body is the template's; an edited body goes without it.
TEST_F(MainWindow, ATemplatesHtmlPartIsShownAndGoesWithItsBodyOnly) {
    writeTemplates();
    tessaro::testing::writeFile(m_home / "Templates" / "Letter.txt",
                                "SUBJECT:Letter\r\nDear customer\r\n");
    tessaro::testing::writeFile(m_home / "Templates" / "Letter.html", "<p>Dear customer</p>");
    start();
    auto* file1 = find<QListWidget>("File1");
    // Three files lie in the folder but two rows are expected: the HTML file belongs to Letter.txt
    // by its name and is not a template of its own.
    ASSERT_EQ(file1->count(), 2);
    auto* label = find<QLabel>("lblHtml");
    EXPECT_TRUE(label->isHidden());
    EXPECT_EQ(form().htmlBody(), "");

    file1->setCurrentRow(1);
    EXPECT_FALSE(label->isHidden());
    EXPECT_EQ(label->text(), "With an HTML part: Letter.html");
    EXPECT_EQ(form().htmlBody(), "<p>Dear customer</p>");

    // The edit makes the body differ from the template's, so the HTML part would no longer say the
    // same as the text. Both the label and the part handed to the run have to go.
    find<QPlainTextEdit>("emailbody")->appendPlainText("P.S.");
    EXPECT_TRUE(label->isHidden());
    EXPECT_EQ(form().htmlBody(), "");
}

TEST_F(MainWindow, TemplateWhoseNameIsNotUtf8Loads) {
    // "Rückstand.txt" as a Windows program names it: 0xFC for the u-umlaut.
    writeTemplates();
    // The literal is split after \xFC because a hex escape takes in as many hex digits as follow,
    // and the "c" of "ckstand" is one. The UTF-8 literal further down is split for the same
    // reason.
    tessaro::testing::writeFile(m_home / "Templates" /
                                    std::string("R\xFC"
                                                "ckstand.txt"),
                                "SUBJECT:Overdue\r\n");
    start();
    auto* file1 = find<QListWidget>("File1");
    ASSERT_EQ(file1->count(), 2);
    // The single byte 0xFC is shown as the character u-umlaut, which is C3 BC in UTF-8. The row's
    // text therefore differs from the bytes of the file name, and loading by row must still find
    // the file.
    EXPECT_EQ(file1->item(1)->text().toStdString(),
              "R\xC3\xBC"
              "ckstand.txt");
    file1->setCurrentRow(1);
    // front() would be invalid on an empty list, but GoogleTest evaluates the streamed message
    // just when the check fails, and then there is a box to read.
    EXPECT_TRUE(m_prompt.boxes.empty()) << m_prompt.boxes.front().text;
    EXPECT_EQ(form().subject(), "Overdue");
}

TEST_F(MainWindow, MissingTemplateFolderIsReportedAndTheListStaysHidden) {
    start();
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_EQ(m_prompt.boxes[0].text, missingTemplates());
    EXPECT_EQ(m_prompt.boxes[0].title, "Missing Directory/File Error");
    EXPECT_TRUE(find<QWidget>("File1")->isHidden());
    // With no template loaded, the subject and the body hold these placeholder texts instead of
    // being empty.
    EXPECT_EQ(form().subject(), "Please Enter a Subject");
    EXPECT_EQ(form().body(), "enter your e-mail message.\r\n");
    expectState(false);

    // Templates that appear later are loaded by the reset, but the list stays
    // hidden until the program ends.
    writeTemplates("SUBJECT:Later\r\n");
    openSample();
    // The answer has to be queued before the command is triggered, since the question is asked and
    // answered inside trigger().
    m_prompt.answer(Answer::Yes);
    action("mnuClose")->trigger();
    // The second box is the closing question. A third would mean that the reset had reported
    // missing templates although they are there by now.
    EXPECT_EQ(m_prompt.boxes.size(), 2u);
    EXPECT_EQ(form().subject(), "Later");
    EXPECT_TRUE(find<QWidget>("File1")->isHidden());
}

TEST_F(MainWindow, TemplatesFolderWithoutDefaultCountsAsMissing) {
    std::filesystem::create_directories(m_home / "Templates");
    // A folder with some other template is not enough: the load asks for Default.txt, and its
    // absence is reported with that file's path in place of the folder's.
    tessaro::testing::writeFile(m_home / "Templates" / "Other.txt", "SUBJECT:Other\r\n");
    start();
    ASSERT_EQ(m_prompt.texts(), std::vector<std::string>{missingTemplates(
                                    "default template", m_home / "Templates" / "Default.txt")});
    EXPECT_TRUE(find<QWidget>("File1")->isHidden());
}

TEST_F(MainWindow, OpenCancelledRefusedAndAccepted) {
    writeTemplates();
    start();

    // No path was queued for the scripted dialog, so it returns as if cancelled. The window must
    // stay as it was, without any box.
    action("mnuOpen")->trigger();
    EXPECT_EQ(m_dialog.shown, 1);
    EXPECT_EQ(m_dialog.lastFilter, QStringLiteral("PDF Files (*.pdf)"));
    EXPECT_EQ(m_dialog.lastSuffix, QStringLiteral("pdf"));
    EXPECT_TRUE(m_prompt.boxes.empty());
    expectState(false);

    // The name ends in .pdf and would pass the dialog's filter, so the refusal can come from the
    // content alone.
    tessaro::testing::writeFile(m_dir / "notes.pdf", "just some text, not a PDF\n");
    openThroughDialog(m_dir / "notes.pdf");
    ASSERT_EQ(m_prompt.texts().size(), 1u);
    const std::string refusal = m_prompt.texts()[0];
    // rfind() with position 0 can match at the very start and nowhere else, which makes this a
    // test for a prefix. The rest of the text is the reason and is checked for the file's path.
    EXPECT_EQ(refusal.rfind("Please make sure to select a valid PDF file.\r", 0), 0u) << refusal;
    EXPECT_NE(refusal.find((m_dir / "notes.pdf").string()), std::string::npos) << refusal;
    EXPECT_EQ(m_prompt.boxes[0].title, "");
    expectState(false);

    openSample();
    // The count stays at the one box of the refusal, so the successful opening added none.
    EXPECT_EQ(m_prompt.boxes.size(), 1u);
    expectState(true);
    EXPECT_EQ(find<QLabel>("pdfName")->text(), QStringLiteral("statement.pdf"));
    EXPECT_TRUE(form().presenter().documentOpen());
}

TEST_F(MainWindow, ShortcutKeysFollowTheWindowState) {
    writeTemplates();
    start();
    form().activateWindow();
    // Shortcuts reach a window's actions while it is the active one. Without this wait the key
    // presses could be lost and the checks for "nothing happened" would prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form()));
    // No document is open, so the print command is disabled and its shortcut must have no effect.
    QTest::keyClick(&form(), Qt::Key_P, Qt::ControlModifier);
    EXPECT_TRUE(m_prompt.boxes.empty());
    QTest::keyClick(&form(), Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(m_dialog.shown, 1);

    openSample();
    QTest::keyClick(&form(), Qt::Key_O, Qt::ControlModifier);
    // The three showings are the first Ctrl+O, the one inside openSample() and this Ctrl+O. The
    // last had no path queued and was cancelled, so the sample is still open for printing.
    EXPECT_EQ(m_dialog.shown, 3);
    // Ctrl+P now runs the print command, which ends with the closing question.
    m_prompt.answer(Answer::No);
    QTest::keyClick(&form(), Qt::Key_P, Qt::ControlModifier);
    ASSERT_TRUE(waitForRun());
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_TRUE(m_prompt.boxes[0].question);
    EXPECT_TRUE(std::filesystem::exists(m_home / "print.pdf"));
    // The window returns to the no-document state after the print run, although the question was
    // answered with No.
    expectState(false);
}

TEST_F(MainWindow, CloseAnsweredNoChangesNothingAndYesResets) {
    writeTemplates();
    start();
    openSample();
    find<QCheckBox>("nohdrcheck")->setChecked(false);
    // The typed subject tells the two answers apart: it has to survive a No, while a Yes replaces
    // it with the subject of the freshly loaded template.
    find<QLineEdit>("EmailText")->setText(QStringLiteral("Typed subject"));

    m_prompt.answer(Answer::No);
    toolbarButton(QStringLiteral("Close"))->trigger();
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_EQ(m_prompt.boxes[0].text, kCloseQuestion);
    EXPECT_TRUE(m_prompt.boxes[0].question);
    expectState(true);
    EXPECT_TRUE(form().presenter().documentOpen());
    EXPECT_EQ(form().subject(), "Typed subject");
    // Close ends the document and not the program, so the window must not count as unloaded after
    // either answer.
    EXPECT_FALSE(form().unloaded());

    m_prompt.answer(Answer::Yes);
    action("mnuClose")->trigger();
    expectState(false);
    EXPECT_EQ(form().subject(), "Monthly statement");
    EXPECT_FALSE(form().unloaded());

    // A second opening works as the first did.
    openSample();
    expectState(true);
}

TEST_F(MainWindow, CloseAfterTheEngineLostItsViewsStillResets) {
    writeTemplates();
    start();
    openSample();
    // Closing behind the window's back leaves its controls in the open state while the presenter
    // holds no document. The Close command still has to ask and reset the controls.
    form().presenter().closeDocument();
    m_prompt.answer(Answer::Yes);
    action("mnuClose")->trigger();
    expectState(false);
}

TEST_F(MainWindow, OpeningShowsThePagesReadOffTheWindowsThreadAndLeavesNoCaption) {
    writeTemplates();
    start();
    constexpr int kPages = 400;
    std::vector<std::string> pages;
    for (int i = 0; i < kPages; ++i) {
        pages.push_back("Statement xroute: r" + std::to_string(i % 7) + "@example.org");
    }
    const auto path = writeDocument("long.pdf", pages);
    // What the window showed each time the bar moved.
    struct Seen {
        int value;
        int maximum;
        QString status;
    };
    std::vector<Seen> seen;
    auto* bar = find<QProgressBar>("runProgress");
    auto* status = find<QLabel>("LabelInfo");
    // The connection stays within one thread and so runs directly: the range and the caption are
    // read at the very moment the value changes, before later updates can overwrite them.
    QObject::connect(bar, &QProgressBar::valueChanged, bar, [&](int value) {
        seen.push_back({value, bar->maximum(), status->text()});
    });
    // The path is queued and the command triggered by hand, because openThroughDialog() hands back
    // the finished state and the checks below need the moment while the run is still going.
    m_dialog.paths.push_back(QString::fromStdString(path.string()));
    action("mnuOpen")->trigger();

    // The pages are read on the run's thread: the window is back at once,
    // its commands held and the bar up, the document not open yet.
    EXPECT_TRUE(form().presenter().running());
    EXPECT_FALSE(form().presenter().documentOpen());
    EXPECT_FALSE(find<QWidget>("OpenFileBtn")->isEnabled());
    EXPECT_FALSE(bar->isHidden());
    ASSERT_TRUE(waitForRun());

    // Every count shown came with the reading's caption, and the last one
    // is the whole document.
    std::vector<Seen> reading;
    for (const Seen& s : seen) {
        // The bar may also move while its range is something else, for instance during a reset, so
        // just the entries whose maximum is the page count are taken as reading progress.
        if (s.maximum == kPages) {
            reading.push_back(s);
            EXPECT_EQ(s.status, QStringLiteral("Reading pages")) << s.value;
        }
    }
    ASSERT_FALSE(reading.empty());
    EXPECT_EQ(reading.back().value, kPages);
    // is_sorted() with a plain "less" accepts equal neighbours. Counts may skip or repeat, such as
    // 10, 25, 25, 400, but must not go back.
    EXPECT_TRUE(std::is_sorted(reading.begin(), reading.end(),
                               [](const Seen& a, const Seen& b) { return a.value < b.value; }));
    // Nothing of the reading stays once the document is open.
    EXPECT_TRUE(m_prompt.boxes.empty());
    EXPECT_EQ(status->text(), QString());
    EXPECT_TRUE(bar->isHidden());
    EXPECT_TRUE(find<QWidget>("runTime")->isHidden());
    EXPECT_EQ(find<QLabel>("pdfName")->text(), QStringLiteral("long.pdf"));
    expectState(true);
}

TEST_F(MainWindow, ClosingWhileADocumentOpensEndsTheProgramOnceItIsRead) {
    writeTemplates();
    start();
    m_dialog.paths.push_back(QString::fromStdString(
        writeDocument("statement.pdf", {"Statement xroute: anna@example.org"}).string()));
    action("mnuOpen")->trigger();
    ASSERT_TRUE(form().presenter().running());
    m_prompt.answer(Answer::Yes);
    // close() returns false because the window cannot go while the run is using the document. The
    // Yes is remembered, and the program quits when the run ends, which the checks after
    // waitForRun() show.
    EXPECT_FALSE(form().close());
    ASSERT_TRUE(waitForRun());
    EXPECT_EQ(m_quitCalls, 1);
    EXPECT_FALSE(form().presenter().documentOpen());
    // Only the closing question: the document was not refused.
    EXPECT_EQ(m_prompt.boxes.size(), 1u);
}

TEST_F(MainWindow, StartUpClosesWhatTheEngineHeldOpen) {
    writeTemplates();
    const auto path = writeDocument("held.pdf", {"xroute: anna@example.org"});
    bool opened = false;
    // The document is opened through the presenter before start(), so the window's own start-up
    // meets an engine that already holds one and has to close it.
    ASSERT_TRUE(create().presenter().openDocument(
        path, [&](const Result<std::string>& result, AfterRun) { opened = result.ok(); }));
    // The callback writes to the local "opened" when the run ends, so the flag means nothing
    // before this wait.
    ASSERT_TRUE(waitForRun());
    ASSERT_TRUE(opened);
    ASSERT_TRUE(form().presenter().documentOpen());
    start();
    expectState(false);
}

TEST_F(MainWindow, ManualModeThroughTheMenusBuildsTheListOncePerSwitch) {
    writeTemplates();
    start();
    openSample();
    auto* list = find<QComboBox>("emaillist");
    // The model sends one rowsInserted signal per insertion, however many rows it covers. The
    // count therefore shows how often the list was filled, not how many addresses it has.
    QSignalSpy fills(list->model(), &QAbstractItemModel::rowsInserted);

    action("mnuManual")->trigger();
    EXPECT_EQ(fills.count(), 1);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->itemText(0), QStringLiteral("anna@example.org"));
    EXPECT_EQ(list->itemText(1), QStringLiteral("bob@example.org"));
    // Nothing is preselected, so the user has to choose an address before one is in effect.
    EXPECT_EQ(list->currentIndex(), -1);
    EXPECT_TRUE(list->isEnabled());
    EXPECT_TRUE(find<QWidget>("InputText")->isEnabled());
    EXPECT_FALSE(find<QWidget>("printpdf")->isEnabled());
    EXPECT_TRUE(find<QCheckBox>("Email_check")->isChecked());
    EXPECT_EQ(find<QLabel>("manualLabel")->text(), QStringLiteral("Manual Process ON"));
    EXPECT_TRUE(action("mnuManual")->isChecked());
    EXPECT_FALSE(action("mnuAutomatic")->isChecked());
    EXPECT_EQ(list->palette().color(QPalette::Base),
              QApplication::palette().color(kCaptionTextRole));
    // The print command stays reachable through the menu and the toolbar.
    EXPECT_TRUE(action("mnuPrint")->isEnabled());

    // Choosing Manual while it is already on builds the list again. It is cleared first: the count
    // stays at 2 and does not grow to 4.
    action("mnuManual")->trigger();
    EXPECT_EQ(fills.count(), 2);
    EXPECT_EQ(list->count(), 2);

    action("mnuAutomatic")->trigger();
    EXPECT_EQ(list->count(), 0);
    EXPECT_FALSE(list->isEnabled());
    EXPECT_FALSE(find<QWidget>("InputText")->isEnabled());
    EXPECT_TRUE(find<QWidget>("printpdf")->isEnabled());
    EXPECT_FALSE(find<QCheckBox>("Email_check")->isChecked());
    EXPECT_EQ(find<QLabel>("manualLabel")->text(), QStringLiteral(" "));
    EXPECT_TRUE(action("mnuAutomatic")->isChecked());
    EXPECT_FALSE(action("mnuManual")->isChecked());
    EXPECT_EQ(list->palette().color(QPalette::Base),
              QApplication::palette().color(kActiveBorderRole));
}

TEST_F(MainWindow, CloseInManualModeSwitchesBackToAutomatic) {
    writeTemplates();
    start();
    openSample();
    action("mnuManual")->trigger();

    m_prompt.answer(Answer::No);
    action("mnuClose")->trigger();
    EXPECT_TRUE(action("mnuManual")->isChecked());
    // After a No the mode and the list must both be untouched, so the switch back to automatic may
    // not happen before the answer is known.
    EXPECT_EQ(find<QComboBox>("emaillist")->count(), 2);

    m_prompt.answer(Answer::Yes);
    action("mnuClose")->trigger();
    expectState(false);
    // In automatic mode the label holds a single blank, so the text is trimmed before it is
    // compared with nothing.
    EXPECT_EQ(find<QLabel>("manualLabel")->text().trimmed(), QString());

    // Opening again while automatic: the print button is back.
    openSample();
    EXPECT_TRUE(find<QWidget>("printpdf")->isEnabled());
}

TEST_F(MainWindow, OpeningAnotherDocumentInManualModeKeepsThePrintButtonOff) {
    writeTemplates();
    start();
    openSample();
    action("mnuManual")->trigger();
    // Opening normally enables the print button, as expectState(true) and the automatic mode show
    // elsewhere. In manual mode the mode has to win over the opening.
    openSample();
    EXPECT_FALSE(find<QWidget>("printpdf")->isEnabled());
    EXPECT_TRUE(find<QWidget>("FindBtn")->isEnabled());
}

TEST_F(MainWindow, ToolbarDispatchIsByExactKey) {
    writeTemplates();
    start();
    // The real keys are "Open" and "Exit". Spellings that differ in case alone and an empty key
    // must fall through without showing a dialog or ending the program.
    form().Toolbar1_ButtonClick(QStringLiteral("open"));
    form().Toolbar1_ButtonClick(QStringLiteral("EXIT"));
    form().Toolbar1_ButtonClick(QString());
    EXPECT_EQ(m_dialog.shown, 0);
    EXPECT_FALSE(form().unloaded());

    toolbarButton(QStringLiteral("Open"))->trigger();
    EXPECT_EQ(m_dialog.shown, 1);

    toolbarButton(QStringLiteral("Help"))->trigger();
    action("mnuTessaroHelp")->trigger();
    // The toolbar's Help and the menu's Help each open one page, which gives two entries.
    ASSERT_EQ(m_openedUrls.size(), 2u);
    EXPECT_EQ(m_openedUrls[0], QUrl(QString::fromLatin1(kSupportUrl)));
    EXPECT_TRUE(m_prompt.boxes.empty());
}

TEST_F(MainWindow, MailSetupIsModelessAndSingle) {
    writeTemplates();
    start();
    toolbarButton(QStringLiteral("MailSetup"))->trigger();
    smtpfrm* first = form().mailSetupForm();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(first->isModal());
    EXPECT_TRUE(first->isVisible());
    toolbarButton(QStringLiteral("MailSetup"))->trigger();
    EXPECT_EQ(form().mailSetupForm(), first);
    // The pointer alone could stay the same while a second dialog was created beside it, so the
    // window's children are counted as well.
    EXPECT_EQ(form().findChildren<smtpfrm*>().size(), 1);

    // The main window stays usable meanwhile.
    toolbarButton(QStringLiteral("Open"))->trigger();
    EXPECT_EQ(m_dialog.shown, 1);
}

TEST_F(MainWindow, MailSetupOpenedRightAfterClosingIsANewDialog) {
    writeTemplates();
    start();
    toolbarButton(QStringLiteral("MailSetup"))->trigger();
    ASSERT_NE(form().mailSetupForm(), nullptr);
    form().mailSetupForm()->findChild<QPushButton*>(QStringLiteral("cb_cancel"))->click();
    // The settings change after the first dialog was built. The checked radio button at the end
    // thus proves that a new dialog read the file again and the old one was not shown once more.
    writeSettings("[MailClient]\r\nMail=OE\r\n");
    // Before the closed dialog is deleted.
    toolbarButton(QStringLiteral("MailSetup"))->trigger();
    // Deleting the old dialog now must not clear the window's reference to the new one, nor take
    // the new one with it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    smtpfrm* again = form().mailSetupForm();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->isVisible());
    EXPECT_TRUE(again->findChild<QRadioButton*>(QStringLiteral("rb_express"))->isChecked());
}

TEST_F(MainWindow, ExitEndsTheProgramOnceFromEachWay) {
    writeTemplates();
    start();
    openSample();
    action("mnuExit")->trigger();
    EXPECT_TRUE(form().unloaded());
    EXPECT_EQ(m_quitCalls, 1);
    EXPECT_FALSE(form().presenter().documentOpen());
    toolbarButton(QStringLiteral("Exit"))->trigger();
    // The program is already ending, so a second exit must not ask the application to quit again.
    EXPECT_EQ(m_quitCalls, 1);
}

TEST_F(MainWindow, ClosingTheWindowEndsTheProgram) {
    writeTemplates();
    start();
    toolbarButton(QStringLiteral("MailSetup"))->trigger();
    ASSERT_NE(form().mailSetupForm(), nullptr);
    form().close();
    EXPECT_TRUE(form().unloaded());
    EXPECT_EQ(m_quitCalls, 1);
    // The dialog may be deleted already or still wait, hidden, for its deletion. Both are
    // accepted; what must not happen is that it stays visible after the main window is gone.
    EXPECT_FALSE(form().mailSetupForm() != nullptr && form().mailSetupForm()->isVisible());
}

TEST_F(MainWindow, AboutIsModalFromTheHelpMenu) {
    writeTemplates();
    start();
    bool sawAbout = false;
    // The About dialog is modal and trigger() does not return until it closes. The timer is set
    // beforehand so that it fires inside the dialog's own event loop, notes the name and sends
    // Escape to let the test go on.
    QTimer::singleShot(0, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        sawAbout = modal != nullptr && modal->objectName() == QStringLiteral("frmAbout");
        if (modal != nullptr) {
            QTest::keyClick(modal, Qt::Key_Escape);
        }
    });
    action("mnuHelpabout")->trigger();
    EXPECT_TRUE(sawAbout);
}

TEST_F(MainWindow, TabInTheBodyMovesTheFocusInsteadOfTypingATab) {
    writeTemplates();
    start();
    openSample();
    QApplication::setActiveWindow(&form());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form()));
    auto* body = find<QPlainTextEdit>("emailbody");
    const QString before = body->toPlainText();
    body->setFocus();
    QTest::keyClick(body, Qt::Key_Tab);
    EXPECT_EQ(body->toPlainText(), before);
    EXPECT_NE(form().focusWidget(), body);
    // The body is last in the tab order, so Tab wraps round to the first button, while Shift+Tab
    // below goes back to the subject.
    EXPECT_EQ(form().focusWidget(), find<QWidget>("OpenFileBtn"));

    body->setFocus();
    // Qt delivers Shift+Tab as its own key, Key_Backtab, so a handler for Key_Tab alone would not
    // catch it.
    QTest::keyClick(body, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(body->toPlainText(), before);
    EXPECT_EQ(form().focusWidget(), find<QWidget>("EmailText"));
    // Typing still works as before.
    body->setFocus();
    QTest::keyClicks(body, QStringLiteral("ok"));
    EXPECT_NE(body->toPlainText(), before);
}

TEST_F(MainWindow, LongPathsAreElidedInTheMiddleAndNeverWidenTheWindow) {
    writeTemplates();
    start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form()));
    const int width = form().width();
    // A new text posts layout requests instead of resizing at once. They are delivered here so
    // that the widths measured afterwards are the final ones.
    auto settle = [] {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    };

    // A file name as long as the file system allows, in a deep folder.
    std::filesystem::path folder = m_dir.path();
    for (int level = 0; level < 6; ++level) {
        folder /= "customer statements folder " + std::to_string(level) + std::string(60, 'x');
    }
    std::filesystem::create_directories(folder);
    // The name has 10 + 230 + 4 = 244 bytes, which stays below the usual limit of 255 for one
    // name. The six folders above it add 88 characters each, far more than a label can show.
    const std::string fileName = "statement-" + std::string(230, 'n') + ".pdf";
    tessaro::testing::writePdf(
        folder / fileName, tessaro::testing::onePerPage({"Statement xroute: anna@example.org"}));
    openThroughDialog(folder / fileName);
    expectState(true);
    settle();

    auto* pdfName = find<ElidedLabel>("pdfName");
    ASSERT_NE(pdfName, nullptr);
    // What a run shows there: the document's full path.
    const std::string fullPath = (folder / fileName).string();
    // The first case shows nothing itself, as the name is already there from opening the file. The
    // others put the full path into the same label and into the status line.
    const struct {
        ElidedLabel* label;
        std::string text;
        std::function<void()> show;
    } cases[] = {
        {pdfName, fileName, [] {}},
        {pdfName, fullPath, [&] { form().setDocumentName(fullPath); }},
        {find<ElidedLabel>("LabelInfo"), "Saved " + fullPath,
         [&] { form().setStatus("Saved " + fullPath); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        c.show();
        settle();
        EXPECT_EQ(form().width(), width);
        EXPECT_LE(c.label->geometry().right(), form().centralWidget()->width());
        const QString whole = QString::fromStdString(c.text);
        // text() and the tool tip keep the whole string, and shownText() is the shortened form
        // that is painted. Code that reads the label's text thus does not get the ellipsis.
        EXPECT_EQ(c.label->text(), whole);
        EXPECT_EQ(c.label->toolTip(), whole);
        const QString shown = c.label->shownText();
        ASSERT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        // The character 0x2026 is the ellipsis. Splitting there gives the start and the end of the
        // name, and both being non-empty proves that the cut is in the middle.
        const QStringList ends = shown.split(QChar(0x2026));
        EXPECT_TRUE(whole.startsWith(ends.front())) << shown.toStdString();
        EXPECT_TRUE(whole.endsWith(ends.back())) << shown.toStdString();
        EXPECT_FALSE(ends.front().isEmpty());
        EXPECT_FALSE(ends.back().isEmpty());
        EXPECT_LE(c.label->fontMetrics().horizontalAdvance(shown), c.label->contentsRect().width());
    }

    // A name that fits is shown whole, without a tool tip.
    form().setDocumentName("short.pdf");
    settle();
    EXPECT_EQ(pdfName->shownText(), QStringLiteral("short.pdf"));
    EXPECT_EQ(pdfName->toolTip(), QString());
    EXPECT_EQ(form().width(), width);
}

TEST_F(MainWindow, MinimumSizeKeepsEveryControlUsable) {
    writeTemplates();
    start();
    openSample();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form()));
    const QSize initial = form().size();
    // The request is far below what the layout allows, so Qt stops at the window's minimum size,
    // which the rest of the test measures.
    form().resize(100, 80);
    QCoreApplication::processEvents();

    const QSize minimum = form().size();
    EXPECT_GT(minimum.width(), 100);
    EXPECT_GT(minimum.height(), 80);
    // Smaller than the window comes up, so it can be made smaller at all.
    EXPECT_LT(minimum.width(), initial.width());
    EXPECT_LT(minimum.height(), initial.height());

    auto* body = find<QPlainTextEdit>("emailbody");
    EXPECT_GE(body->viewport()->height(), 4 * body->fontMetrics().lineSpacing());
    QWidget* central = form().centralWidget();
    // Direct children share the central widget's coordinates, so their geometries can be compared
    // with each other and with its rect. Deeper widgets, such as an editor's viewport, lie inside
    // their parents and would count as overlaps.
    const QList<QWidget*> controls = central->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* control : controls) {
        if (!control->isVisible()) {
            continue;
        }
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_TRUE(central->rect().contains(control->geometry()));
        // The size below which the control cannot work: its own minimum
        // where it sets one, else its hint.
        const QSize hint = control->minimumSizeHint();
        const QSize least(control->minimumWidth() > 0 ? control->minimumWidth() : hint.width(),
                          control->minimumHeight() > 0 ? control->minimumHeight() : hint.height());
        EXPECT_GE(control->width(), least.width());
        EXPECT_GE(control->height(), least.height());
        for (QWidget* other : controls) {
            if (other != control && other->isVisible()) {
                EXPECT_FALSE(control->geometry().intersects(other->geometry()))
                    << "overlaps " << other->objectName().toStdString();
            }
        }
    }
    // Every command stays on screen: the toolbar's buttons and the menus too.
    for (const char* key : {"Open", "Close", "Print", "Process", "MailSetup", "Help", "Exit"}) {
        // A toolbar that is too narrow hides the buttons that do not fit behind its extension
        // arrow, so a visible button here means that the toolbar still has room for it.
        QWidget* button = find<QToolBar>("Toolbar1")->widgetForAction(toolbarButton(key));
        ASSERT_NE(button, nullptr) << key;
        EXPECT_TRUE(button->isVisible()) << key;
    }
}

TEST_F(MainWindow, FileArgumentOpensTheDocumentAfterTheSplashAndTheLoad) {
    const auto statement = writeDocument("statement.pdf", {"Statement xroute: anna@example.org"});
    tessaro::testing::writeFile(m_dir / "notes.pdf", "just some text, not a PDF\n");
    const QString previousFolder = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(m_dir.path().string())));
    struct Case {
        const char* argument;
        bool opens;
    };
    const Case cases[] = {
        {"statement.pdf", true},  // from the current folder, as a shell gives it
        {nullptr, true},          // the full path, as the desktop gives it
        {"notes.pdf", false},
    };
    for (const Case& c : cases) {
        const QString argument = c.argument != nullptr ? QString::fromLatin1(c.argument)
                                                       : QString::fromStdString(statement.string());
        SCOPED_TRACE(argument.toStdString());
        // The old window goes before the next is created, and the boxes are cleared, so that each
        // case sees a full start-up and its box indexes begin at 0 again.
        m_form.reset();
        m_prompt.boxes.clear();
        create();
        form().setStartDocument(argument);
        QPointer<frmSplash> splash = new frmSplash;
        form().showSplash(splash);
        // The argument is merely noted until the splash has gone; the document must not open
        // behind it.
        EXPECT_FALSE(form().presenter().documentOpen());
        QTest::keyClick(splash, Qt::Key_Space);
        ASSERT_TRUE(form().isVisible());
        // The opening starts with the window and goes on in the background, so the window is
        // visible before the document is.
        ASSERT_TRUE(waitForRun());
        EXPECT_EQ(m_dialog.shown, 0);
        // After the load's own box, through the Open command's path.
        ASSERT_GE(m_prompt.texts().size(), 1u);
        EXPECT_EQ(m_prompt.texts()[0], missingTemplates());
        if (c.opens) {
            EXPECT_EQ(m_prompt.texts().size(), 1u);
            expectState(true);
            EXPECT_EQ(find<QLabel>("pdfName")->text(), QStringLiteral("statement.pdf"));
            EXPECT_TRUE(form().presenter().documentOpen());
        } else {
            // The refusal follows the load's box. It names the file by its full path although the
            // argument was relative, which shows that the name was resolved against the current
            // folder.
            ASSERT_EQ(m_prompt.texts().size(), 2u);
            const std::string refusal = m_prompt.texts()[1];
            EXPECT_EQ(refusal.rfind("Please make sure to select a valid PDF file.\r", 0), 0u);
            EXPECT_NE(refusal.find((m_dir / "notes.pdf").string()), std::string::npos) << refusal;
            expectState(false);
        }
    }
    // The current folder belongs to the whole process, so it is set back for the tests that run
    // after this one.
    QDir::setCurrent(previousFolder);
}

TEST_F(MainWindow, DesktopEntryOpensPdfDocuments) {
    const std::string entry = tessaro::testing::readFile(std::filesystem::path(TESSARO_SOURCE_DIR) /
                                                         "src" / "app" / "tessaro.desktop");
    // The line breaks on both sides make the match cover a whole line. %f hands over a single file
    // as a path, which is the form of argument that setStartDocument() takes.
    EXPECT_NE(entry.find("\nExec=tessaro %f\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=application/pdf;\n"), std::string::npos) << entry;
}

}  // namespace
}  // namespace tessaro::app::testing
