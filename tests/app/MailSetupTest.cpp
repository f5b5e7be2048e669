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
    "Mail settings are configured! The next run will use these new settings.";
const char* const kFailed =
    "Error Setting up mail configuration. Please contact your system Administrator.";

class MailSetup : public ::testing::Test {
  protected:
    MailSetup() {
        // A real executable file to serve as the sendmail program.
        m_sendmail = m_home / "bin" / "sendmail";
        std::filesystem::create_directories(m_sendmail.parent_path());
        tessaro::testing::writeFile(m_sendmail, "#!/bin/sh\ncat >/dev/null\n");
        std::filesystem::permissions(m_sendmail, std::filesystem::perms::owner_all);
    }
    smtpfrm& open() {
        m_form = std::make_unique<smtpfrm>(m_home.path(), m_prompt, m_dialog);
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
    ScriptedFileDialog m_dialog;
    std::filesystem::path m_sendmail;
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
    EXPECT_EQ(option("rb_outlook")->text(),
              QStringLiteral(
                  "Tessaro will use the system mail program (sendmail) as default mail client."));
    EXPECT_TRUE(
        option("rb_express")
            ->text()
            .startsWith(QStringLiteral("Tessaro will use the system mail program (sendmail)")));
    EXPECT_EQ(
        option("rb_smtp")->text(),
        QStringLiteral("Tessaro will not be used with a mail client but will use an outgoing SMTP "
                       "mail server."));
}

TEST_F(MailSetup, TabOrderIsTheWindowDesigns) {
    open();
    const std::vector<std::string> expected = {"txtmailserver", "txtmailuser", "cb_cancel",
                                               "cb_ok",         "rb_smtp",     "rb_express",
                                               "rb_outlook",    "txtmailfrom", "txtmailpassword",
                                               "txtsendmail",   "cb_browse",   "txtmailserver"};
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
    box("txtsendmail")->setText(QString::fromStdString(m_sendmail.string()));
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
    box("txtsendmail")->setText(QString::fromStdString(m_sendmail.string()));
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

TEST_F(MailSetup, MailProgramIsChosenSavedAndReadBack) {
    // Shown for the mail client options, with the default when none is stored.
    open();
    EXPECT_EQ(selected(), "OL");
    EXPECT_EQ(box("txtsendmail")->text(), QStringLiteral("/usr/sbin/sendmail"));
    EXPECT_TRUE(box("txtsendmail")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("cb_browse")->isEnabled());
    option("rb_smtp")->click();
    EXPECT_FALSE(box("txtsendmail")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("cb_browse")->isEnabled());
    option("rb_express")->click();
    EXPECT_TRUE(box("txtsendmail")->isEnabled());

    // Browse puts the chosen file into the field; a cancelled dialog keeps it.
    m_dialog.paths.push_back(QString::fromStdString(m_sendmail.string()));
    find<QPushButton>("cb_browse")->click();
    EXPECT_EQ(box("txtsendmail")->text(), QString::fromStdString(m_sendmail.string()));
    find<QPushButton>("cb_browse")->click();
    EXPECT_EQ(m_dialog.shown, 2);
    EXPECT_EQ(box("txtsendmail")->text(), QString::fromStdString(m_sendmail.string()));
    find<QPushButton>("cb_ok")->click();
    EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{kSaved});
    EXPECT_FALSE(m_form->isVisible());
    EXPECT_EQ(settings::readIni(m_home.path()), "OE");
    EXPECT_EQ(settings::read(m_home.path(), settings::kSendmail), m_sendmail.string());

    // Read back when the dialog opens again, also under the SMTP option,
    // which saves the SMTP boxes and leaves the stored program alone.
    m_prompt.boxes.clear();
    open();
    EXPECT_EQ(box("txtsendmail")->text(), QString::fromStdString(m_sendmail.string()));
    option("rb_smtp")->click();
    box("txtmailserver")->setText(QStringLiteral("mail.example.org"));
    box("txtsendmail")->setText(QStringLiteral("not a program"));
    find<QPushButton>("cb_ok")->click();
    EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{kSaved});
    open();
    EXPECT_EQ(selected(), "SMTP");
    EXPECT_EQ(box("txtsendmail")->text(), QString::fromStdString(m_sendmail.string()));
    EXPECT_FALSE(box("txtsendmail")->isEnabled());
}

TEST_F(MailSetup, AMailProgramThatIsNotAnExecutableFileIsRefused) {
    writeSettings("[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=mail.example.org\n");
    const std::string before = settingsText();
    const std::filesystem::path notExecutable = m_home / "bin" / "notes.txt";
    tessaro::testing::writeFile(notExecutable, "just text\n");
    struct Case {
        const char* option;
        std::string program;
        std::string cause;
    };
    const Case cases[] = {
        {"rb_outlook", "", "No mail program is chosen."},
        {"rb_outlook", "sendmail", "The mail program sendmail is not a full path"},
        {"rb_express", (m_home / "bin" / "missing").string(),
         "The mail program " + (m_home / "bin" / "missing").string() + " does not exist."},
        {"rb_outlook", (m_home / "bin").string(),
         "The mail program " + (m_home / "bin").string() + " is not a file."},
        {"rb_express", notExecutable.string(),
         "The mail program " + notExecutable.string() + " is not executable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        m_prompt.boxes.clear();
        open();
        option(c.option)->click();
        box("txtsendmail")->setText(QString::fromStdString(c.program));
        find<QPushButton>("cb_ok")->click();
        ASSERT_EQ(m_prompt.boxes.size(), 1u);
        const std::string& text = m_prompt.boxes[0].text;
        EXPECT_EQ(text.rfind(c.cause, 0), 0u) << text;
        EXPECT_NE(text.find("Nothing was saved."), std::string::npos) << text;
        // The dialog stays open with what the user typed, for a second try.
        EXPECT_TRUE(m_form->isVisible());
        EXPECT_EQ(box("txtsendmail")->text(), QString::fromStdString(c.program));
        EXPECT_EQ(settingsText(), before);
    }
    box("txtsendmail")->setText(QString::fromStdString(m_sendmail.string()));
    find<QPushButton>("cb_ok")->click();
    EXPECT_EQ(m_prompt.boxes.back().text, kSaved);
    EXPECT_EQ(settings::read(m_home.path(), settings::kSendmail), m_sendmail.string());
}

}  // namespace
}  // namespace tessaro::app::testing
