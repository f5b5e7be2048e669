/*
 * Checks which address the help command opens: the Url of tso.ini if it is not blank, else the
 * installed guide if that file exists, else the support page. The first test asks helpUrl()
 * directly, and the last goes through the menu of the real window, where the address lands in
 * m_openedUrls.
 */
#include <gtest/gtest.h>

#include <QAction>

#include "AppTestSupport.h"
#include "app/Help.h"
#include "common/AppInfo.h"
#include "support/TempDir.h"

namespace tessaro::app::testing {
namespace {

TEST(HelpUrl, SettingThenLocalGuideThenSupportPage) {
    tessaro::testing::TempDir dir;
    const QString guide = QString::fromStdString((dir / "guide.html").string());
    // Section and key match in either case, as "[help] url=" shows, and a value of blanks counts
    // as none.
    struct Case {
        const char* name;
        std::string settings;  // tso.ini, or empty for none
        bool guideThere;
        QUrl expected;
    } cases[] = {
        {"nothing installed", "", false, QUrl(QString::fromLatin1(kSupportUrl))},
        {"the installed guide", "", true, QUrl::fromLocalFile(guide)},
        {"an empty setting", "[Help]\nUrl=  \n", true, QUrl::fromLocalFile(guide)},
        {"a web address", "[help]\nurl=https://intranet.example.org/tessaro\n", true,
         QUrl(QStringLiteral("https://intranet.example.org/tessaro"))},
        {"a local file", "[Help]\nUrl=/srv/docs/tessaro.html\n", true,
         QUrl::fromLocalFile(QStringLiteral("/srv/docs/tessaro.html"))},
    };
    for (const Case& c : cases) {
        // The cases share one folder, so a file left by the case before would decide this one.
        // Removing a file that is not there is no error.
        std::filesystem::remove(dir / "tso.ini");
        std::filesystem::remove(dir / "guide.html");
        if (!c.settings.empty()) {
            tessaro::testing::writeFile(dir / "tso.ini", c.settings);
        }
        if (c.guideThere) {
            tessaro::testing::writeFile(dir / "guide.html", "<html></html>");
        }
        EXPECT_EQ(helpUrl(dir.path(), guide), c.expected) << c.name;
    }
}

TEST(HelpUrl, TheInstalledGuideLiesBesideTheProgramsBinFolder) {
    EXPECT_TRUE(installedGuidePath().endsWith(QStringLiteral("/share/doc/tessaro/guide.html")));
    // The path must come out with its parent steps resolved.
    EXPECT_FALSE(installedGuidePath().contains(QStringLiteral("/../")));
}

class HelpCommand : public WindowTest {};

TEST_F(HelpCommand, OpensTheAddressOfTheSettingsFile) {
    writeTemplates();
    writeSettings("[Help]\r\nUrl=https://intranet.example.org/tessaro\r\n");
    start();
    action("mnuTessaroHelp")->trigger();
    ASSERT_EQ(m_openedUrls.size(), 1u);
    EXPECT_EQ(m_openedUrls[0], QUrl(QStringLiteral("https://intranet.example.org/tessaro")));
    EXPECT_TRUE(m_prompt.boxes.empty());
}

}  // namespace
}  // namespace tessaro::app::testing
