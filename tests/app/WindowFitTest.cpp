#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QToolBar>
#include <cstdlib>

#include "AppTestSupport.h"
#include "app/Look.h"
#include "app/smtpfrm.h"

// The window on the screen it comes up on. These tests run on the usual
// test screen and once more (as app_tests_small_screen) on a 1600 by 1000
// screen at scale 2, where the available area is 800 by 500.
namespace tessaro::app::testing {
namespace {

class WindowFit : public WindowTest {
  protected:
    // The whole of the control is drawn: nothing of it is cut off by the
    // window, a scrolled area or the screen.
    void expectWholeOnScreen(QWidget* control) {
        ASSERT_NE(control, nullptr);
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_TRUE(control->isVisible());
        EXPECT_EQ(control->visibleRegion().boundingRect(), control->rect());
        const QRect onScreen(control->mapToGlobal(QPoint(0, 0)), control->size());
        EXPECT_TRUE(m_area.contains(onScreen)) << onScreen.x() << "," << onScreen.y() << " "
                                               << onScreen.width() << "x" << onScreen.height();
    }

    QRect m_area = QGuiApplication::primaryScreen()->availableGeometry();
};

TEST_F(WindowFit, TheWindowOpensInsideTheAvailableAreaWithItsCommandsReachable) {
    if (std::getenv("TESSARO_SMALL_SCREEN") != nullptr) {
        // The screen this run was started for: 1600 by 1000 pixels at scale
        // 2 leave 800 by 500 for the window, less than it asks for.
        ASSERT_EQ(m_area.size(), QSize(800, 500));
        ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2);
    }
    writeTemplates();
    start();
    openThroughDialog(writeDocument("statement.pdf", {"Statement xroute: anna@example.org"}));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form()));
    QCoreApplication::processEvents();

    EXPECT_TRUE(m_area.contains(form().frameGeometry()))
        << form().frameGeometry().width() << "x" << form().frameGeometry().height();
    for (const char* name : {"FindBtn", "StopBtn", "OpenFileBtn", "printpdf", "LabelInfo"}) {
        expectWholeOnScreen(find<QWidget>(name));
    }
    for (const char* key : {"Open", "Process", "MailSetup", "Exit"}) {
        expectWholeOnScreen(find<QToolBar>("Toolbar1")->widgetForAction(toolbarButton(key)));
    }
    // The controls that do not fit scroll into view: the body keeps its
    // lines and the subject can be reached.
    auto* area = find<QScrollArea>("controlsArea");
    auto* body = find<QPlainTextEdit>("emailbody");
    EXPECT_GE(body->viewport()->height(), 4 * body->fontMetrics().lineSpacing());
    area->ensureWidgetVisible(find<QLineEdit>("EmailText"));
    QCoreApplication::processEvents();
    expectWholeOnScreen(find<QLineEdit>("EmailText"));

    // The banner of review mode comes in above the buttons and the buttons
    // stay in view.
    action("mnuReview")->trigger();
    QCoreApplication::processEvents();
    expectWholeOnScreen(find<QLabel>("lblReview"));
    expectWholeOnScreen(find<QWidget>("FindBtn"));
    EXPECT_LT(find<QLabel>("lblReview")->geometry().bottom(),
              find<QWidget>("FindBtn")->geometry().top());

    // Mail Setup too comes up inside the area, its buttons in reach.
    toolbarButton(QStringLiteral("MailSetup"))->trigger();
    smtpfrm* setup = form().mailSetupForm();
    ASSERT_NE(setup, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(setup));
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_area.contains(setup->frameGeometry()))
        << setup->frameGeometry().width() << "x" << setup->frameGeometry().height();
    for (const char* name : {"cb_ok", "cb_cancel", "cb_test", "rb_smtp"}) {
        expectWholeOnScreen(setup->findChild<QWidget*>(QString::fromLatin1(name)));
    }
    setup->close();
}

}  // namespace
}  // namespace tessaro::app::testing
