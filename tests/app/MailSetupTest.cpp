#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "AppTestSupport.h"
#include "app/smtpfrm.h"
#include "settings/Password.h"
#include "settings/Settings.h"
#include "support/PdfGen.h"

namespace tessaro::app::testing {
namespace {

const char* const kSaved =
    "Mail settings are configured! Please restart Tessaro for these new settings to be effective";
const char* const kFailed =
    "Error Setting up mail configuration. Please contact your system Administrator.";

class MailSetup : public ::testing::Test {
  protected:
    smtpfrm& open() {
        m_form = std::make_unique<smtpfrm>(m_home.path(), m_prompt);
        m_form->show();
        return *m_form;
    }
    template <class W>
    W* find(const char* name) {
        W* widget = m_form->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QRadioButton* option(const char* name) { return find<QRadioButton>(name); }
    QLineEdit* box(const char* name) { return find<QLineEdit>(name); }

    // Which option is selected: "OL", "OE", "SMTP" or empty for none.
    std::string selected() {
        if (option("rb_outlook")->isChecked()) {
            return "OL";
        }
        if (option("rb_express")->isChecked()) {
            return "OE";
        }
        return option("rb_smtp")->isChecked() ? "SMTP" : "";
    }
    void expectBoxes(bool enabled, const std::vector<QString>& texts) {
        const char* names[] = {"txtmailserver", "txtmailuser", "txtmailpassword", "txtmailfrom"};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(box(names[i])->isEnabled(), enabled) << names[i];
            EXPECT_EQ(box(names[i])->text(), texts[i]) << names[i];
        }
    }
    void writeSettings(const std::string& text) {
        tessaro::testing::writeFile(m_home / "tso.ini", text);
    }
    std::string settingsText() { return tessaro::testing::readFile(m_home / "tso.ini"); }

    tessaro::testing::TempDir m_home;
    settings::testing::ScopedKeyFile m_keyFile;
    ScriptedPrompt m_prompt;
    std::unique_ptr<smtpfrm> m_form;
};

TEST_F(MailSetup, LooksAsDesigned) {
    open();
    EXPECT_EQ(m_form->windowTitle(), QStringLiteral("Mail Configuration Form"));
    EXPECT_FALSE(m_form->isModal());
    EXPECT_EQ(box("txtmailpassword")->echoMode(), QLineEdit::Password);
    for (const char* name : {"rb_outlook", "rb_express", "rb_smtp"}) {
        EXPECT_EQ(option(name)->toolTip(), QStringLiteral("Select mail settings")) << name;
    }
    EXPECT_EQ(
        option("rb_smtp")->text(),
        QStringLiteral("Tessaro will not be used with a mail client but will use an outgoing SMTP "
                       "mail server."));
}

TEST_F(MailSetup, TabOrderIsTheWindowDesigns) {
    open();
    const std::vector<std::string> expected = {
        "txtmailserver", "txtmailuser", "cb_cancel",   "cb_ok",           "rb_smtp",
        "rb_express",    "rb_outlook",  "txtmailfrom", "txtmailpassword", "txtmailserver"};
    std::vector<std::string> seen{expected.front()};
    QWidget* widget = find<QWidget>("txtmailserver");
    while (seen.size() < expected.size()) {
        widget = widget->nextInFocusChain();
        if (widget != m_form.get() && (widget->focusPolicy() & Qt::TabFocus)) {
            seen.push_back(widget->objectName().toStdString());
        }
    }
    EXPECT_EQ(seen, expected);
    auto* image = find<QLabel>("Image1");
    ASSERT_NE(image, nullptr);
    EXPECT_FALSE(image->pixmap().isNull());
}

TEST_F(MailSetup, EnterPressesOnlyAFocusedButton) {
    writeSettings("[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=old.example.org\n");
    const std::string before = settingsText();
    open();
    for (const char* name : {"txtmailserver", "txtmailpassword", "rb_smtp"}) {
        box("txtmailserver")->setText(QStringLiteral("half.typed"));
        find<QWidget>(name)->setFocus();
        QTest::keyClick(find<QWidget>(name), Qt::Key_Return);
        EXPECT_TRUE(m_form->isVisible()) << name;
        EXPECT_EQ(box("txtmailserver")->text(), QStringLiteral("half.typed")) << name;
    }
    EXPECT_TRUE(m_prompt.boxes.empty());
    EXPECT_EQ(settingsText(), before);

    find<QWidget>("cb_ok")->setFocus();
    QTest::keyClick(find<QWidget>("cb_ok"), Qt::Key_Return);
    EXPECT_FALSE(m_form->isVisible());
    EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{kSaved});
    EXPECT_EQ(settings::read(m_home.path(), settings::kMailServer), "half.typed");
}

TEST_F(MailSetup, LoadsWhatTheFileHolds) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string selected;
        bool enabled;
        std::vector<QString> boxes;
    };
    const std::vector<QString> empty(4);
    const Case cases[] = {
        {"no file", std::nullopt, "OL", false, empty},
        {"OE keeps the SMTP boxes empty",
         "[MailClient]\nMail=OE\n[SMTP]\nMailServer=mail.example.org\nuser=u\npass=p\nfrom=f@"
         "example.org\n",
         "OE", false, empty},
        {"SMTP with missing keys",
         "[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=mail.example.org\n",
         "SMTP",
         true,
         {QStringLiteral("mail.example.org"), {}, {}, {}}},
        {"SMTP with a plain password",
         "[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=smtp.example.org:587\nuser=clerk\npass="
         "secret\n"
         "from=office@example.org\n",
         "SMTP",
         true,
         {QStringLiteral("smtp.example.org:587"), QStringLiteral("clerk"), QStringLiteral("secret"),
          QStringLiteral("office@example.org")}},
        {"empty Mail value", "[MailClient]\nMail=\n", "", false, empty},
        {"unknown code", "[MailClient]\nMail=smtp\n", "", false, empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(m_home / "tso.ini");
        if (c.file) {
            writeSettings(*c.file);
        }
        open();
        EXPECT_EQ(selected(), c.selected);
        expectBoxes(c.enabled, c.boxes);
        EXPECT_TRUE(m_prompt.boxes.empty());
    }
}

TEST_F(MailSetup, ProtectedPasswordIsShownMaskedAndSavedProtected) {
    Result<std::string> stored = settings::protectPassword("s3cret!");
    ASSERT_TRUE(stored.ok());
    writeSettings(
        "[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=mail.example.org\nuser=clerk\npass=" +
        *stored + "\nfrom=office@example.org\n");
    open();
    EXPECT_EQ(box("txtmailpassword")->text(), QStringLiteral("s3cret!"));
    EXPECT_EQ(box("txtmailpassword")->displayText(), QStringLiteral("*******"));

    box("txtmailpassword")->setText(QStringLiteral("n3w pass"));
    find<QPushButton>("cb_ok")->click();
    EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{kSaved});
    EXPECT_FALSE(m_form->isVisible());
    EXPECT_EQ(settingsText().find("n3w pass"), std::string::npos);
    Result<settings::SmtpSettings> saved = settings::readSmtpSettings(m_home.path());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->password, "n3w pass");
    EXPECT_EQ(saved->mailServer, "mail.example.org");
    EXPECT_EQ(saved->user, "clerk");
    EXPECT_EQ(saved->from, "office@example.org");
}

TEST_F(MailSetup, SwitchingAwayFromSmtpKeepsTheTextAndWritesOnlyTheCode) {
    writeSettings("[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=mail.example.org\nuser=clerk\n");
    open();
    option("rb_outlook")->click();
    expectBoxes(false, {QStringLiteral("mail.example.org"), QStringLiteral("clerk"), {}, {}});
    box("txtmailserver")->setText(QStringLiteral("changed.example.org"));
    find<QPushButton>("cb_ok")->click();
    EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{kSaved});
    EXPECT_EQ(settings::readIni(m_home.path()), "OL");
    EXPECT_EQ(settings::read(m_home.path(), settings::kMailServer), "mail.example.org");
}

TEST_F(MailSetup, ChoosingSmtpFromOeWritesTheEmptyBoxes) {
    writeSettings("[MailClient]\nMail=OE\n[SMTP]\nMailServer=mail.example.org\n");
    open();
    option("rb_smtp")->click();
    expectBoxes(true, std::vector<QString>(4));
    find<QPushButton>("cb_ok")->click();
    EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{kSaved});
    EXPECT_EQ(settings::readIni(m_home.path()), "SMTP");
    EXPECT_EQ(settings::read(m_home.path(), settings::kMailServer), "");
}

TEST_F(MailSetup, NothingSelectedWritesNothingAndSaysSo) {
    writeSettings("[MailClient]\nMail=\n");
    const std::string before = settingsText();
    open();
    find<QPushButton>("cb_ok")->click();
    EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{kFailed});
    EXPECT_FALSE(m_form->isVisible());
    EXPECT_EQ(settingsText(), before);
}

TEST_F(MailSetup, AWriteErrorIsAFailureWithItsCause) {
    // A folder where the settings file should be: reading and writing fail.
    std::filesystem::create_directories(m_home / "tso.ini");
    open();
    m_prompt.boxes.clear();
    option("rb_express")->click();
    find<QPushButton>("cb_ok")->click();
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_EQ(m_prompt.boxes[0].text.rfind(std::string(kFailed) + "\r", 0), 0u)
        << m_prompt.boxes[0].text;
    EXPECT_NE(m_prompt.boxes[0].text.find("tso.ini"), std::string::npos);
}

TEST_F(MailSetup, CancelAndTheCloseBoxWriteNothing) {
    writeSettings("[MailClient]\nMail=OL\n");
    const std::string before = settingsText();
    open();
    option("rb_smtp")->click();
    box("txtmailserver")->setText(QStringLiteral("mail.example.org"));
    find<QPushButton>("cb_cancel")->click();
    EXPECT_FALSE(m_form->isVisible());

    open();
    option("rb_express")->click();
    m_form->close();
    EXPECT_FALSE(m_form->isVisible());
    EXPECT_EQ(settingsText(), before);
    EXPECT_TRUE(m_prompt.boxes.empty());
}

}  // namespace
}  // namespace tessaro::app::testing
