#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "AppTestSupport.h"
#include "app/frmAbout.h"
#include "app/frmSplash.h"

namespace tessaro::app::testing {
namespace {

// A point of the splash frame that no logo or label covers.
QPoint bareBackground(QFrame* frame) {
    for (int y = 2; y < frame->height() - 2; y += 3) {
        for (int x = 2; x < frame->width() - 2; x += 3) {
            if (frame->childAt(x, y) == nullptr) {
                return {x, y};
            }
        }
    }
    ADD_FAILURE() << "no bare background";
    return {};
}

class Splash : public ::testing::Test {
  protected:
    Splash() {
        m_splash.show();
        m_spy = std::make_unique<QSignalSpy>(&m_splash, &frmSplash::dismissed);
    }
    QFrame* frame() { return m_splash.findChild<QFrame*>(QStringLiteral("Frame1")); }

    frmSplash m_splash;
    std::unique_ptr<QSignalSpy> m_spy;
};

TEST_F(Splash, LooksAsDesigned) {
    EXPECT_EQ(m_splash.size(), QSize(521, 270));
    EXPECT_TRUE(m_splash.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(m_splash.findChild<QLabel*>(QStringLiteral("lblVersion"))->text(),
              QStringLiteral("Version 2.1"));
    EXPECT_EQ(m_splash.findChild<QLabel*>(QStringLiteral("lblPlatform"))->text(),
              QStringLiteral(" For Linux"));
    EXPECT_EQ(m_splash.timer()->interval(), 2000);
    EXPECT_TRUE(m_splash.timer()->isActive());
}

TEST_F(Splash, CharacterKeysDismissButArrowsAndShiftDoNot) {
    QTest::keyClick(&m_splash, Qt::Key_Left);
    QTest::keyClick(&m_splash, Qt::Key_Down);
    QTest::keyClick(&m_splash, Qt::Key_Shift);
    QTest::keyClick(&m_splash, Qt::Key_F5);
    // Delete types no character, nor does a letter with Alt (a menu chord).
    QTest::keyClick(&m_splash, Qt::Key_Delete);
    QTest::keyClick(&m_splash, Qt::Key_X, Qt::AltModifier);
    EXPECT_EQ(m_spy->count(), 0);
    QTest::keyClick(&m_splash, Qt::Key_A);
    EXPECT_EQ(m_spy->count(), 1);
    QTest::keyClick(&m_splash, Qt::Key_B);
    EXPECT_EQ(m_spy->count(), 1);
    EXPECT_FALSE(m_splash.timer()->isActive());
}

TEST_F(Splash, EnterEscAndBackspaceCountAsCharacters) {
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_Backspace, Qt::Key_5}) {
        frmSplash splash;
        QSignalSpy spy(&splash, &frmSplash::dismissed);
        QTest::keyClick(&splash, key);
        EXPECT_EQ(spy.count(), 1) << key;
    }
}

TEST_F(Splash, OnlyAClickOnTheBareBackgroundDismisses) {
    QTest::mouseClick(m_splash.findChild<QLabel*>(QStringLiteral("Picture1")), Qt::LeftButton);
    QTest::mouseClick(m_splash.findChild<QLabel*>(QStringLiteral("lblWarning")), Qt::LeftButton);
    QTest::mouseClick(m_splash.findChild<QLabel*>(QStringLiteral("lblVersion")), Qt::LeftButton);
    QTest::mouseClick(frame(), Qt::RightButton, {}, bareBackground(frame()));
    QTest::mouseClick(frame(), Qt::MiddleButton, {}, bareBackground(frame()));
    EXPECT_EQ(m_spy->count(), 0);
    QTest::mouseClick(frame(), Qt::LeftButton, {}, bareBackground(frame()));
    EXPECT_EQ(m_spy->count(), 1);
    QTest::mouseClick(frame(), Qt::LeftButton, {}, bareBackground(frame()));
    EXPECT_EQ(m_spy->count(), 1);
}

TEST_F(Splash, TimerDismissesOnceAfterTwoSeconds) {
    EXPECT_FALSE(m_spy->wait(1500));
    EXPECT_TRUE(m_spy->wait(2000));
    EXPECT_EQ(m_spy->count(), 1);
    QTest::keyClick(&m_splash, Qt::Key_A);
    EXPECT_EQ(m_spy->count(), 1);
}

// The pointer the user sees over a widget: the application's override
// pointer when one is set, else the widget's own.
Qt::CursorShape shownCursor(QWidget* widget) {
    if (const QCursor* override = QApplication::overrideCursor()) {
        return override->shape();
    }
    return widget->cursor().shape();
}

class About : public ::testing::Test {
  protected:
    About() {
        m_seams.prompt = &m_prompt;
        m_seams.processStarter = &m_starter;
        m_seams.openUrl = [this](const QUrl& url) {
            m_urls.push_back(url);
            m_cursorDuringOpen = shownCursor(find<QLabel>("Label8"));
        };
        m_about = std::make_unique<frmAbout>(m_seams);
    }
    template <class W>
    W* find(const char* name) {
        return m_about->findChild<W*>(QString::fromLatin1(name));
    }

    ScriptedPrompt m_prompt;
    ScriptedStarter m_starter;
    std::vector<QUrl> m_urls;
    Qt::CursorShape m_cursorDuringOpen = Qt::ArrowCursor;
    Seams m_seams;
    std::unique_ptr<frmAbout> m_about;
};

TEST_F(About, ShowsTitleVersionAndContacts) {
    EXPECT_EQ(m_about->windowTitle(), QStringLiteral("About Tessaro Version 2.1 For Linux"));
    EXPECT_TRUE(m_about->isModal());
    EXPECT_EQ(find<QLabel>("lblTitle")->text(), QStringLiteral("Tessaro Version 2.1 For Linux"));
    EXPECT_EQ(find<QLabel>("lblVersion")->text(), QStringLiteral("Version 2.1.0"));
    EXPECT_TRUE(
        find<QLabel>("Label10")->text().startsWith(QStringLiteral("Tessaro can burst Pdf files")));
    EXPECT_EQ(find<QLabel>("Label1")->text(), QStringLiteral("Contact us:"));
    EXPECT_EQ(find<QLabel>("Label2")->text(), QStringLiteral("Visit us:"));
    EXPECT_EQ(find<QLabel>("Label6")->text(), QStringLiteral("Support:"));
    EXPECT_EQ(find<QLabel>("Label8")->text(), QStringLiteral("tessaro.example.org"));
    EXPECT_TRUE(find<QLabel>("Label8")->font().underline());
    EXPECT_EQ(find<QPushButton>("cmdSysInfo")->text(), QStringLiteral("&System Info..."));
    EXPECT_TRUE(find<QPushButton>("cmdOK")->isDefault());
}

TEST_F(About, EnterAndEscBothClose) {
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        frmAbout about(m_seams);
        about.show();
        ASSERT_TRUE(about.isVisible());
        QTest::keyClick(&about, key);
        EXPECT_FALSE(about.isVisible()) << key;
    }
}

TEST_F(About, EnterOnAFocusedSystemInfoPressesIt) {
    m_starter.installed = {{"hardinfo", "/usr/bin/hardinfo"}};
    m_about->show();
    auto* sysInfo = find<QPushButton>("cmdSysInfo");
    sysInfo->setFocus();
    QTest::keyClick(sysInfo, Qt::Key_Return);
    EXPECT_EQ(m_starter.started, std::vector<QStringList>{{"/usr/bin/hardinfo"}});
    EXPECT_TRUE(m_about->isVisible());

    find<QPushButton>("cmdOK")->setFocus();
    QTest::keyClick(find<QPushButton>("cmdOK"), Qt::Key_Return);
    EXPECT_FALSE(m_about->isVisible());
}

TEST_F(About, WebAddressOpensWithTheBusyPointerMeanwhile) {
    m_about->show();
    QTest::mouseClick(find<QLabel>("Label8"), Qt::LeftButton);
    ASSERT_EQ(m_urls.size(), 1u);
    EXPECT_EQ(m_urls[0], QUrl(QStringLiteral("http://tessaro.example.org")));
    // Busy over the address the user clicked, not only over the window.
    EXPECT_EQ(m_cursorDuringOpen, Qt::WaitCursor);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(shownCursor(m_about.get()), Qt::ArrowCursor);
    EXPECT_TRUE(m_about->isVisible());
}

TEST_F(About, SystemInfoStartsTheFirstToolFound) {
    struct Case {
        std::map<QString, QString> installed;
        bool startSucceeds;
        std::vector<QStringList> started;
        bool unavailable;
    };
    const Case cases[] = {
        {{}, true, {}, true},
        {{{"hardinfo", "/usr/bin/hardinfo"},
          {"gnome-control-center", "/usr/bin/gnome-control-center"}},
         true,
         {{"/usr/bin/hardinfo"}},
         false},
        {{{"kinfocenter", "/usr/bin/kinfocenter"}, {"hardinfo2", "/usr/bin/hardinfo2"}},
         true,
         {{"/usr/bin/kinfocenter"}},
         false},
        {{{"gnome-control-center", "/usr/bin/gnome-control-center"}},
         true,
         {{"/usr/bin/gnome-control-center", "info-overview"}},
         false},
        {{{"hardinfo2", "/usr/bin/hardinfo2"}, {"hardinfo", "/usr/bin/hardinfo"}},
         false,
         {{"/usr/bin/hardinfo2"}},
         true},
    };
    for (const Case& c : cases) {
        m_starter.installed = c.installed;
        m_starter.startSucceeds = c.startSucceeds;
        m_starter.started.clear();
        m_prompt.boxes.clear();
        find<QPushButton>("cmdSysInfo")->click();
        EXPECT_EQ(m_starter.started, c.started);
        if (c.unavailable) {
            EXPECT_EQ(m_prompt.texts(),
                      std::vector<std::string>{"System Information Is Unavailable At This Time"});
        } else {
            EXPECT_TRUE(m_prompt.boxes.empty());
        }
    }
}

}  // namespace
}  // namespace tessaro::app::testing
