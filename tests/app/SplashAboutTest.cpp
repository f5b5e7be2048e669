#include <algorithm>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocumentFragment>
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

// The columns of an image that hold ink: pixels whose green falls clearly
// below that of the background (the top left pixel). The name is set in red
// and black, neither of which has any green, so a pixel's green tells how much
// of it a glyph covers whichever colour the letter is, and a red edge pixel
// counts exactly as a black one with the same coverage would.
std::vector<bool> inkColumns(const QImage& image) {
    const int background = image.pixelColor(0, 0).green();
    std::vector<bool> ink(static_cast<size_t>(image.width()), false);
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (3 * (background - image.pixelColor(x, y).green()) > background) {
                ink[static_cast<size_t>(x)] = true;
                break;
            }
        }
    }
    return ink;
}

// The width from the first to the last ink column and the widest run of
// empty columns between them.
struct InkSpan {
    int width = 0;
    int widestGap = 0;
};

InkSpan inkSpan(const QImage& image) {
    const std::vector<bool> ink = inkColumns(image);
    const auto first = std::find(ink.begin(), ink.end(), true);
    const auto last = std::find(ink.rbegin(), ink.rend(), true).base();
    InkSpan span;
    if (first >= last) {
        return span;
    }
    span.width = static_cast<int>(last - first);
    int gap = 0;
    for (auto column = first; column != last; ++column) {
        gap = *column ? 0 : gap + 1;
        span.widestGap = std::max(span.widestGap, gap);
    }
    return span;
}

// The word drawn in one run of text in black on the given background, in the
// label's font at the pixel size the label shows it in: the glyphs the label
// draws, whatever family the font database found for the one it asks for.
QImage drawnInOneRun(const QString& word, const QLabel& label, const QColor& background) {
    QFont font = label.font();
    font.setPixelSize(label.fontInfo().pixelSize());
    const QFontMetrics metrics(font);
    QImage image(metrics.horizontalAdvance(word) + 40, metrics.height() + 10,
                 QImage::Format_ARGB32);
    image.fill(background);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPoint(20, 5 + metrics.ascent()), word);
    return image;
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

TEST_F(Splash, ProductNameReadsAsOneWord) {
    auto* name = m_splash.findChild<QLabel*>(QStringLiteral("lblProductName"));
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->font().bold());
    EXPECT_TRUE(name->font().italic());
    EXPECT_EQ(name->font().pointSizeF(), 18);
    // The typeface the program brings along, whatever the system has
    // installed (this test also runs with no system fonts at all, as
    // app_tests_splash_without_system_fonts).
    EXPECT_EQ(name->fontInfo().family(), QStringLiteral("Liberation Sans"));
    EXPECT_TRUE(name->fontInfo().bold());
    EXPECT_TRUE(name->fontInfo().italic());
    for (const char* label : {"lblVersion", "lblPlatform", "lblWarning"}) {
        EXPECT_EQ(m_splash.findChild<QLabel*>(QString::fromLatin1(label))->fontInfo().family(),
                  QStringLiteral("Liberation Sans"))
            << label;
    }
    // The whole name in this one label: in a font whose "s" and "a" neither
    // kern nor overhang, two labels would look the same as one.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(name->text()).toPlainText(),
              QStringLiteral("Tessaro"));

    // What the user sees: the band of the splash that holds the name, from
    // the name's left edge to the inside of the frame's right border.
    const QPoint topLeft = name->mapTo(frame(), QPoint(0, 0));
    const QImage shown = frame()->grab().toImage().copy(
        QRect(topLeft, QPoint(frame()->contentsRect().right() - 1, topLeft.y() + name->height())));
    const InkSpan onSplash = inkSpan(shown);
    const InkSpan oneRun =
        inkSpan(drawnInOneRun(QStringLiteral("Tessaro"), *name, shown.pixelColor(0, 0)));
    const std::string family = name->fontInfo().family().toStdString();
    ASSERT_GT(oneRun.width, 0) << family;
    // No wider gap between two letters than the font itself leaves, and the
    // word as wide as the font sets it (split in two labels, the name came
    // out 2 pixels wider).
    EXPECT_LE(onSplash.widestGap, oneRun.widestGap) << family;
    EXPECT_LE(std::abs(onSplash.width - oneRun.width), 1)
        << onSplash.width << " against " << oneRun.width << " in " << family;

    // "Tess" in red, "aro" in black.
    const std::vector<bool> ink = inkColumns(shown);
    const int first = static_cast<int>(std::find(ink.begin(), ink.end(), true) - ink.begin());
    const int last = static_cast<int>(ink.rend() - std::find(ink.rbegin(), ink.rend(), true)) - 1;
    auto darkest = [&](int x) {
        QColor found = Qt::white;
        for (int y = 0; y < shown.height(); ++y) {
            const QColor pixel = shown.pixelColor(x, y);
            if (pixel.lightness() < found.lightness()) {
                found = pixel;
            }
        }
        return found;
    };
    const QColor left = darkest(first + 3);
    EXPECT_GT(left.red(), 150);
    EXPECT_LT(left.green(), 80);
    const QColor right = darkest(last - 2);
    EXPECT_LT(right.red() + right.green() + right.blue(), 200);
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
