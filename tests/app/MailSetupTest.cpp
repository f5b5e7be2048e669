/*
 * Drives the mail configuration dialog by itself, without the main window, against a tso.ini in a
 * temporary folder. A test writes the file, calls open(), works the widgets by name with clicks
 * and keys, and then compares the file, the boxes recorded by m_prompt and whether the dialog is
 * still visible. Input that is refused must leave the file as it was and the dialog open. The
 * tests of the connection need SMTP servers named by environment variables, and the core dump test
 * needs a process that may dump core when it starts.
 */
#include <sys/prctl.h>
#include <sys/resource.h>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "AppTestSupport.h"
#include "app/Look.h"
#include "app/smtpfrm.h"
#include "mail/Smtp.h"
#include "settings/Password.h"
#include "settings/Settings.h"
#include "support/PdfGen.h"

namespace tessaro::app::testing {
namespace {

const char* const kSaved =
    "Mail settings are configured! The next run will use these new settings.";
// Stands alone when no option is selected. After a write error a CR and the cause follow it.
const char* const kFailed =
    "Error Setting up mail configuration. Please contact your system Administrator.";

// Holds one dialog at a time together with the folder and the scripted seams it works on. The
// seams live as long as the test, so boxes recorded under one dialog are still there under the
// next unless the test clears them.
class MailSetup : public ::testing::Test {
  protected:
    MailSetup() {
        // A real executable file to serve as the sendmail program.
        m_sendmail = m_home / "bin" / "sendmail";
        std::filesystem::create_directories(m_sendmail.parent_path());
        // The script reads its input to the end and drops it, so whoever pipes a message into it
        // does not meet a closed pipe.
        tessaro::testing::writeFile(m_sendmail, "#!/bin/sh\ncat >/dev/null\n");
        // Without the execute permission the dialog would refuse the program when OK is clicked.
        std::filesystem::permissions(m_sendmail, std::filesystem::perms::owner_all);
    }
    // Makes a new dialog from what the file holds now. The one before is destroyed once the new
    // one is made, so pointers from find() must not be kept across a call.
    smtpfrm& open() {
        m_form = std::make_unique<smtpfrm>(m_home.path(), m_prompt, m_dialog);
        m_form->show();
        return *m_form;
    }
    // A missing widget is recorded as a failure under its name, and null is returned.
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
    // Takes four texts in the order of the names below: server, user, password, sender. The texts
    // are compared for disabled boxes too, since these go on showing what is stored.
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
    // The whole text of the file, so that a comparison before and after also notices a changed
    // line end or a reordered key. It needs an existing file to be of use.
    std::string settingsText() { return tessaro::testing::readFile(m_home / "tso.ini"); }

    tessaro::testing::TempDir m_home;
    settings::testing::ScopedKeyFile m_keyFile;
    ScriptedPrompt m_prompt;
    ScriptedFileDialog m_dialog;
    std::filesystem::path m_sendmail;
    // Declared after the prompt and the file dialog so that it is destroyed before them, as it
    // works with both.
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
    // The two mail client options begin with the same words, so just the common start is compared
    // here.
    EXPECT_TRUE(
        option("rb_express")
            ->text()
            .startsWith(QStringLiteral("Tessaro will use the system mail program (sendmail)")));
    EXPECT_EQ(
        option("rb_smtp")->text(),
        QStringLiteral("Tessaro will not be used with a mail client but will use an outgoing SMTP "
                       "mail server."));
}

// Follows the focus chain once around. The chain is a ring, so the list names the server box at
// both ends: 14 widgets and the return to the first make 15 names.
TEST_F(MailSetup, TabOrderIsTheWindowDesigns) {
    open();
    const std::vector<std::string> expected = {
        "txtmailserver", "txtmailuser", "cb_cancel",   "cb_ok",           "rb_smtp",
        "rb_express",    "rb_outlook",  "txtmailfrom", "txtmailpassword", "txtsendmail",
        "cb_browse",     "txtmailport", "cmbsecurity", "cb_test",         "txtmailserver"};
    std::vector<std::string> seen{expected.front()};
    QWidget* widget = find<QWidget>("txtmailserver");
    while (seen.size() < expected.size()) {
        widget = widget->nextInFocusChain();
        // The port's box takes the focus for the text field inside it.
        const bool proxy = qobject_cast<QAbstractSpinBox*>(widget->parentWidget()) != nullptr;
        // The dialog itself is part of the chain and is passed over, as are widgets that Tab does
        // not reach. The policy is a set of bits: StrongFocus contains the TabFocus bit and
        // passes, ClickFocus does not.
        if (widget != m_form.get() && !proxy && (widget->focusPolicy() & Qt::TabFocus)) {
            seen.push_back(widget->objectName().toStdString());
        }
    }
    EXPECT_EQ(seen, expected);
    auto* image = find<QLabel>("Image1");
    ASSERT_NE(image, nullptr);
    // A label whose picture failed to load would still be found, but with a null pixmap.
    EXPECT_FALSE(image->pixmap().isNull());
}

// In a Qt dialog Enter in a text field can press a default button. Here it must not, or a server
// name typed by half would be saved.
TEST_F(MailSetup, EnterPressesOnlyAFocusedButton) {
    writeSettings("[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=old.example.org\n");
    const std::string before = settingsText();
    open();
    for (const char* name : {"txtmailserver", "txtmailpassword", "rb_smtp"}) {
        // Set again in each round, so that the text checked after the key is known to be the one
        // that stood there before it.
        box("txtmailserver")->setText(QStringLiteral("half.typed"));
        find<QWidget>(name)->setFocus();
        QTest::keyClick(find<QWidget>(name), Qt::Key_Return);
        EXPECT_TRUE(m_form->isVisible()) << name;
        EXPECT_EQ(box("txtmailserver")->text(), QStringLiteral("half.typed")) << name;
    }
    EXPECT_TRUE(m_prompt.boxes.empty());
    EXPECT_EQ(settingsText(), before);

    // The counterpart: with the focus on OK the same key saves, and what is saved is the text left
    // over from the loop.
    find<QWidget>("cb_ok")->setFocus();
    QTest::keyClick(find<QWidget>("cb_ok"), Qt::Key_Return);
    EXPECT_FALSE(m_form->isVisible());
    EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{kSaved});
    EXPECT_EQ(settings::read(m_home.path(), settings::kMailServer), "half.typed");
}

TEST_F(MailSetup, LoadsWhatTheFileHolds) {
    // A file of nullopt means that no tso.ini exists, which is not the same as a file with an
    // empty Mail value: the first selects "OL", the second selects nothing.
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string selected;
        bool enabled;
        std::vector<QString> boxes;
        int port;
        QString security;
    };
    // Four null strings. Qt compares a null string equal to an empty one, so they match boxes
    // without text.
    const std::vector<QString> empty(4);
    const std::vector<QString> stored = {QStringLiteral("mail.example.org"), QStringLiteral("u"),
                                         QStringLiteral("p"), QStringLiteral("f@example.org")};
    // The port is split off the server: "smtp.example.org:587" fills the boxes with
    // smtp.example.org and 587, and a server without a port shows 25. The code in Mail is compared
    // exactly, so "smtp" in small letters selects nothing, while security=none is still shown as
    // None.
    const Case cases[] = {
        {"no file", std::nullopt, "OL", false, empty, 25, QStringLiteral("STARTTLS")},
        // The stored SMTP values stay in the boxes under the other options.
        {"OE shows the stored SMTP values",
         "[MailClient]\nMail=OE\n[SMTP]\nMailServer=mail.example.org\nuser=u\npass=p\nfrom=f@"
         "example.org\n",
         "OE", false, stored, 25, QStringLiteral("STARTTLS")},
        {"SMTP with missing keys",
         "[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=mail.example.org\n",
         "SMTP",
         true,
         {QStringLiteral("mail.example.org"), {}, {}, {}},
         25,
         QStringLiteral("STARTTLS")},
        {"SMTP with a plain password and a port",
         "[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=smtp.example.org:587\nuser=clerk\npass="
         "secret\n"
         "from=office@example.org\n",
         "SMTP",
         true,
         {QStringLiteral("smtp.example.org"), QStringLiteral("clerk"), QStringLiteral("secret"),
          QStringLiteral("office@example.org")},
         587,
         QStringLiteral("STARTTLS")},
        {"empty Mail value", "[MailClient]\nMail=\n", "", false, empty, 25,
         QStringLiteral("STARTTLS")},
        {"unknown code", "[MailClient]\nMail=smtp\n[SMTP]\nsecurity=none\n", "", false, empty, 25,
         QStringLiteral("None")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the file of the case before. The case without a file depends on it.
        std::filesystem::remove(m_home / "tso.ini");
        if (c.file) {
            writeSettings(*c.file);
        }
        open();
        EXPECT_EQ(selected(), c.selected);
        expectBoxes(c.enabled, c.boxes);
        EXPECT_EQ(find<QSpinBox>("txtmailport")->value(), c.port);
        EXPECT_EQ(find<QComboBox>("cmbsecurity")->currentText(), c.security);
        for (const char* name : {"txtmailport", "cmbsecurity"}) {
            EXPECT_EQ(find<QWidget>(name)->isEnabled(), c.enabled) << name;
        }
        // Every option can be tried; with none chosen there is nothing to try.
        EXPECT_EQ(find<QWidget>("cb_test")->isEnabled(), !c.selected.empty());
        // Opening is silent, also when there is no file or the code in it is unknown.
        EXPECT_TRUE(m_prompt.boxes.empty());
    }
}

TEST_F(MailSetup, ProtectedPasswordIsShownMaskedAndSavedProtected) {
    // The protected form goes into the file, as a save would have left it, so loading has to undo
    // the protection first.
    Result<std::string> stored = settings::protectPassword("s3cret!");
    ASSERT_TRUE(stored.ok());
    writeSettings(
        "[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=mail.example.org\nuser=clerk\npass=" +
        *stored + "\nfrom=office@example.org\n");
    open();
    EXPECT_EQ(box("txtmailpassword")->text(), QStringLiteral("s3cret!"));
    // The text shown has one mask character for each of the seven characters of "s3cret!".
    EXPECT_EQ(box("txtmailpassword")->displayText(), QStringLiteral("*******"));

    box("txtmailpassword")->setText(QStringLiteral("n3w pass"));
    find<QPushButton>("cb_ok")->click();
    EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{kSaved});
    EXPECT_FALSE(m_form->isVisible());
    // The new password must not appear in the file as typed. That it was stored at all is shown by
    // reading it back through readSmtpSettings(), which undoes the protection.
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
    // Under a mail client option OK checks the program, and the default path need not exist on the
    // machine that runs the test. The fixture's own script makes the check pass.
    box("txtsendmail")->setText(QString::fromStdString(m_sendmail.string()));
    // setText() works on a disabled box too. The new name must be dropped, since the selected
    // option does not use it.
    box("txtmailserver")->setText(QStringLiteral("changed.example.org"));
    find<QPushButton>("cb_ok")->click();
    EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{kSaved});
    EXPECT_EQ(settings::readIni(m_home.path()), "OL");
    EXPECT_EQ(settings::read(m_home.path(), settings::kMailServer), "mail.example.org");
}

// Switching the client and back keeps what the other client had stored:
// choosing SMTP after OE and saving at once writes the stored values back.
TEST_F(MailSetup, ChoosingSmtpFromOeKeepsTheStoredValues) {
    Result<std::string> protectedPass = settings::protectPassword("s3cret!");
    ASSERT_TRUE(protectedPass.ok());
    // Port 2525 and security none both differ from what the dialog shows for missing values, so
    // defaults written over the stored values would be noticed.
    writeSettings(
        "[MailClient]\nMail=OE\n[SMTP]\nMailServer=mail.example.org:2525\nuser=clerk\n"
        "pass=" +
        *protectedPass + "\nfrom=office@example.org\nsecurity=none\n");
    open();
    option("rb_smtp")->click();
    expectBoxes(true, {QStringLiteral("mail.example.org"), QStringLiteral("clerk"),
                       QStringLiteral("s3cret!"), QStringLiteral("office@example.org")});
    EXPECT_EQ(find<QSpinBox>("txtmailport")->value(), 2525);
    EXPECT_EQ(find<QComboBox>("cmbsecurity")->currentText(), QStringLiteral("None"));
    find<QPushButton>("cb_ok")->click();
    EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{kSaved});
    EXPECT_EQ(settings::readIni(m_home.path()), "SMTP");
    Result<settings::SmtpSettings> saved = settings::readSmtpSettings(m_home.path());
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    // The host and the port come from two boxes and are joined again, because 2525 is not the port
    // that a plain server name stands for.
    EXPECT_EQ(saved->mailServer, "mail.example.org:2525");
    EXPECT_EQ(saved->user, "clerk");
    EXPECT_EQ(saved->password, "s3cret!");
    EXPECT_EQ(saved->from, "office@example.org");
    EXPECT_EQ(saved->security, "none");

    // And back to OE: the SMTP values stay in the file.
    open();
    // This dialog was opened on the file just saved, so SMTP is selected at first and the click
    // moves away from it.
    option("rb_express")->click();
    box("txtsendmail")->setText(QString::fromStdString(m_sendmail.string()));
    find<QPushButton>("cb_ok")->click();
    saved = settings::readSmtpSettings(m_home.path());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->mailServer, "mail.example.org:2525");
    EXPECT_EQ(saved->password, "s3cret!");
}

// The port and the security are written into MailServer and security as the
// SMTP channel reads them, and what the file held before reads back into the
// boxes, whichever way it was written.
TEST_F(MailSetup, PortAndSecurityAreStoredTheWayTheChannelReadsThem) {
    // The first two fields are what the file holds, the next three what the boxes show after
    // loading, and the last two what OK writes from the untouched boxes.
    struct Case {
        const char* mailServer;
        const char* security;
        QString host;
        int port;
        QString shown;
        std::string saved;
        std::string savedSecurity;
    };
    const Case cases[] = {
        {"mail.example.org", "", QStringLiteral("mail.example.org"), 25, QStringLiteral("STARTTLS"),
         "mail.example.org", "starttls"},
        {"mail.example.org:587", "starttls", QStringLiteral("mail.example.org"), 587,
         QStringLiteral("STARTTLS"), "mail.example.org:587", "starttls"},
        {"smtps://mail.example.org", "", QStringLiteral("mail.example.org"), 465,
         QStringLiteral("TLS"), "smtps://mail.example.org", "tls"},
        {"mail.example.org:465", "", QStringLiteral("mail.example.org"), 465, QStringLiteral("TLS"),
         "smtps://mail.example.org", "tls"},
        {"smtps://mail.example.org:2465", "tls", QStringLiteral("mail.example.org"), 2465,
         QStringLiteral("TLS"), "smtps://mail.example.org:2465", "tls"},
        {"smtp://relay.example.org:2525/", "None", QStringLiteral("relay.example.org"), 2525,
         QStringLiteral("None"), "relay.example.org:2525", "none"},
        {"[2001:db8::25]:2525", "none", QStringLiteral("2001:db8::25"), 2525,
         QStringLiteral("None"), "[2001:db8::25]:2525", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mailServer);
        writeSettings(std::string("[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=") + c.mailServer +
                      "\nsecurity=" + c.security + "\n");
        // The prompt is shared by the cases, and the comparison below expects exactly one box.
        m_prompt.boxes.clear();
        open();
        EXPECT_EQ(box("txtmailserver")->text(), c.host);
        EXPECT_EQ(find<QSpinBox>("txtmailport")->value(), c.port);
        EXPECT_EQ(find<QComboBox>("cmbsecurity")->currentText(), c.shown);
        find<QPushButton>("cb_ok")->click();
        EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{kSaved});
        EXPECT_EQ(settings::read(m_home.path(), settings::kMailServer), c.saved);
        EXPECT_EQ(settings::read(m_home.path(), settings::kSecurity), c.savedSecurity);
        // The channel's own reading of what was saved.
        Result<mail::SmtpServer> server = mail::parseMailServer(c.saved);
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(server->port, c.port);
        // TLS from the first byte and STARTTLS are different ways to connect. The saved server
        // alone has to tell the channel which one is meant.
        EXPECT_EQ(server->implicitTls, c.shown == QStringLiteral("TLS"));
    }
}

TEST_F(MailSetup, SecurityPortAndServerBoxWorkTogether) {
    writeSettings("[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=mail.example.org\n");
    open();
    auto* port = find<QSpinBox>("txtmailport");
    auto* security = find<QComboBox>("cmbsecurity");
    // A choice takes its usual port while the port is the usual one.
    security->setCurrentText(QStringLiteral("TLS"));
    // The file names no port, so the box stood at 25. That counts as a usual port and gives way to
    // 465.
    EXPECT_EQ(port->value(), 465);
    security->setCurrentText(QStringLiteral("STARTTLS"));
    // Choosing STARTTLS gives 587, although a file with STARTTLS and no port loads as 25.
    EXPECT_EQ(port->value(), 587);
    security->setCurrentText(QStringLiteral("None"));
    EXPECT_EQ(port->value(), 25);
    // A port of the user's own stays.
    port->setValue(2525);
    security->setCurrentText(QStringLiteral("TLS"));
    EXPECT_EQ(port->value(), 2525);

    // The channel takes port 465 for TLS from the start: without TLS it is
    // refused, nothing is saved and the dialog stays open.
    const std::string before = settingsText();
    // The security is set before the port. The other way round 465 would count as the usual port
    // of TLS and be moved to 587 by the choice of STARTTLS.
    security->setCurrentText(QStringLiteral("STARTTLS"));
    port->setValue(465);
    find<QPushButton>("cb_ok")->click();
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_EQ(m_prompt.boxes[0].text,
              "Port 465 is for TLS from the start: choose TLS as the security, or another "
              "port.\rNothing was saved.");
    EXPECT_TRUE(m_form->isVisible());
    EXPECT_EQ(settingsText(), before);

    // A server typed with its port or as a URL is split into the boxes.
    m_prompt.boxes.clear();
    // The port box still holds 465 and the security STARTTLS, the pair just refused. The typed URL
    // overrides both, which is why this save succeeds with port 2465 and TLS.
    box("txtmailserver")->setText(QStringLiteral("smtps://secure.example.org:2465"));
    find<QPushButton>("cb_ok")->click();
    EXPECT_EQ(m_prompt.texts(), std::vector<std::string>{kSaved});
    EXPECT_EQ(settings::read(m_home.path(), settings::kMailServer),
              "smtps://secure.example.org:2465");
    EXPECT_EQ(settings::read(m_home.path(), settings::kSecurity), "tls");

    // A server the channel could not read is refused by name.
    open();
    m_prompt.boxes.clear();
    box("txtmailserver")->setText(QStringLiteral("mail example org"));
    // The message has to quote the text as typed, so that the user can see what was not
    // understood.
    find<QPushButton>("cb_ok")->click();
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_NE(m_prompt.boxes[0].text.find("\"mail example org\" contains white space"),
              std::string::npos)
        << m_prompt.boxes[0].text;
    EXPECT_TRUE(m_form->isVisible());
}

// Without a selected option there is no code to write. Unlike refused input, this closes the
// dialog after the message.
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
    // Loading from a folder may have shown a box of its own. Clearing makes the count below
    // concern the save alone.
    m_prompt.boxes.clear();
    option("rb_express")->click();
    // A program that passes the check lets OK get as far as writing, so the failure seen is that
    // of the file.
    box("txtsendmail")->setText(QString::fromStdString(m_sendmail.string()));
    find<QPushButton>("cb_ok")->click();
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    // The fixed text comes first, then a CR and the cause. The prefix test leaves the wording of
    // the cause open, and the next check asks for the file's name in it.
    EXPECT_EQ(m_prompt.boxes[0].text.rfind(std::string(kFailed) + "\r", 0), 0u)
        << m_prompt.boxes[0].text;
    EXPECT_NE(m_prompt.boxes[0].text.find("tso.ini"), std::string::npos);
}

TEST_F(MailSetup, CancelAndTheCloseBoxWriteNothing) {
    writeSettings("[MailClient]\nMail=OL\n");
    const std::string before = settingsText();
    open();
    // Both ways of leaving are tried after a change has been made, since an untouched dialog would
    // have nothing to write by mistake.
    option("rb_smtp")->click();
    box("txtmailserver")->setText(QStringLiteral("mail.example.org"));
    find<QPushButton>("cb_cancel")->click();
    EXPECT_FALSE(m_form->isVisible());

    open();
    option("rb_express")->click();
    // close() sends the same close event as the window's close box.
    m_form->close();
    EXPECT_FALSE(m_form->isVisible());
    EXPECT_EQ(settingsText(), before);
    EXPECT_TRUE(m_prompt.boxes.empty());
}

TEST_F(MailSetup, MailProgramIsChosenSavedAndReadBack) {
    // Shown for the mail client options, with the default when none is stored.
    open();
    // There is no tso.ini yet, so the option and the program path are both defaults.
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
    // The script held one path and it is used up, so this dialog is cancelled. The count of 2
    // below shows that it did come up.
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
    // Under SMTP the program is neither checked nor written, so this text does not stop the save.
    // The next open() must show the stored path again.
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
    // The folder exists because the fixture made it for its own script.
    const std::filesystem::path notExecutable = m_home / "bin" / "notes.txt";
    tessaro::testing::writeFile(notExecutable, "just text\n");
    struct Case {
        const char* option;
        std::string program;
        std::string cause;
    };
    // The cases go through the checks one by one: empty, not a full path, missing, not a file, not
    // executable. A bare "sendmail" is refused rather than looked up in the PATH. A folder needs a
    // check of its own because it normally carries execute permissions as well.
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
        // The cause has to come first in the message. What follows it may say more, as long as it
        // tells that nothing was saved.
        EXPECT_EQ(text.rfind(c.cause, 0), 0u) << text;
        EXPECT_NE(text.find("Nothing was saved."), std::string::npos) << text;
        // The dialog stays open with what the user typed, for a second try.
        EXPECT_TRUE(m_form->isVisible());
        EXPECT_EQ(box("txtsendmail")->text(), QString::fromStdString(c.program));
        EXPECT_EQ(settingsText(), before);
    }
    // The dialog of the last case is still open. Correcting the path in it and clicking OK again
    // must work without reopening.
    box("txtsendmail")->setText(QString::fromStdString(m_sendmail.string()));
    find<QPushButton>("cb_ok")->click();
    // The refusal of the last case is still recorded, so the message of the save is the last box
    // and not the first.
    EXPECT_EQ(m_prompt.boxes.back().text, kSaved);
    EXPECT_EQ(settings::read(m_home.path(), settings::kSendmail), m_sendmail.string());
}

// The kernel answers 0 for a process that must not dump core and 2 for one whose dump is readable
// by root only. Both count as not dumpable here.
bool dumpable() {
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
}

// Whether every character of the text is 0.
bool wiped(const QString& text) {
    // The text is taken by const reference, so the iterators do not detach it and the shared
    // buffer itself is examined. An empty text also counts as wiped, because there is no character
    // that could fail.
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isNull(); });
}

// Returns the soft limit, the one the kernel applies when it writes a core file. A process may
// lower it and raise it again up to the hard limit, which is what makes restoring it possible.
rlim_t coreLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    return limit.rlim_cur;
}

// From the moment the dialog opens until it closes, by whichever way, the
// process cannot dump core; at the close the password box's own buffer is
// overwritten and emptied, its undo history with it.
TEST_F(MailSetup, CoreDumpsAreOffWhileOpenAndThePasswordIsWipedAtClose) {
    writeSettings("[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=mail.example.org\n");
    // If the process could not dump core to begin with, the checks inside the loop would prove
    // nothing and the one after closing would fail.
    ASSERT_TRUE(dumpable()) << "the test process must start dumpable";
    const rlim_t limitBefore = coreLimit();
    // The actions capture by reference and look up their widget when called, so they work on the
    // dialog that open() has made by then.
    const std::pair<const char*, std::function<void()>> closings[] = {
        {"OK", [&] { find<QPushButton>("cb_ok")->click(); }},
        {"Cancel", [&] { find<QPushButton>("cb_cancel")->click(); }},
        {"close box", [&] { m_form->close(); }},
    };
    for (const auto& [how, closeIt] : closings) {
        SCOPED_TRACE(how);
        m_prompt.boxes.clear();
        open();
        EXPECT_FALSE(dumpable());
        // Two separate guards are expected: the process flag and a core size limit of 0.
        EXPECT_EQ(coreLimit(), 0u);
        QLineEdit* password = box("txtmailpassword");
        // OK in the first round saves the password, so the later rounds start with it in the box.
        // With the text selected, the first key replaces it.
        password->selectAll();
        password->setFocus();
        // Copies that share the box's buffer after each key: each buffer
        // the box lets go of must be wiped, as must the last one at the
        // close.
        std::vector<QString> buffers;
        // A QString copy shares its buffer with the original. An ordinary edit would leave the old
        // characters readable through the copy, so zeros seen there later show that the box
        // overwrote the buffer in place before leaving it.
        for (const QChar c : QStringLiteral("typxd secret")) {
            QTest::keyClicks(password, QString(c));
            buffers.push_back(password->text());
        }
        // An edit in the middle keeps the cursor where it was.
        password->setCursorPosition(4);
        // In "typxd secret" position 4 lies behind the x. Backspace removes it and moves the
        // cursor to 3, and the e then makes "typed secret" with the cursor at 4 again. A box that
        // replaced its whole text to wipe the old one could lose that place.
        QTest::keyClick(password, Qt::Key_Backspace);
        buffers.push_back(password->text());
        QTest::keyClick(password, Qt::Key_E);
        EXPECT_EQ(password->cursorPosition(), 4);
        buffers.push_back(password->text());
        ASSERT_EQ(buffers.back(), QStringLiteral("typed secret"));
        // No undo history keeps the characters.
        EXPECT_FALSE(password->isUndoAvailable());
        // The last copy is left out because it shares the buffer the box is still using. Of the 14
        // copies, 12 from typing and 2 from the correction, 13 must be wiped by now.
        for (size_t i = 0; i + 1 < buffers.size(); ++i) {
            EXPECT_TRUE(wiped(buffers[i])) << i << ": " << buffers[i].toStdString();
        }
        // Keeps the live buffer within reach beyond the close. It is const, so nothing here can
        // detach it and hide the wiping from the check below.
        const QString held = buffers.back();
        EXPECT_FALSE(wiped(held));
        EXPECT_FALSE(dumpable()) << "still off while the password is typed";

        closeIt();
        EXPECT_FALSE(m_form->isVisible());
        EXPECT_TRUE(wiped(held)) << held.toStdString();
        // The closed dialog is hidden but not yet destroyed, so the box can still be asked. That
        // lasts until the next open().
        EXPECT_TRUE(password->text().isEmpty());
        EXPECT_FALSE(password->isUndoAvailable());
        EXPECT_TRUE(dumpable());
        // The limit must return to the value it had before, whatever that was, and not to a fixed
        // one.
        EXPECT_EQ(coreLimit(), limitBefore);
    }
    // What OK saved is the typed password, protected.
    Result<settings::SmtpSettings> saved = settings::readSmtpSettings(m_home.path());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->password, "typed secret");
}

// An unset variable gives an empty text, the same as an empty one. A std::string must not be made
// from the null that getenv() returns for it.
std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Test Connection tries what the boxes hold, saved or not, on a thread of its
// own: the dialog stays usable meanwhile, and the server's answer is shown.
TEST_F(MailSetup, TestConnectionTriesTheTypedSettingsAgainstTheServer) {
    const std::string plainPort = envText("TESSARO_SMTP_PLAIN_PORT");
    // Missing servers make the test fail with a hint instead of passing without having tried
    // anything.
    ASSERT_FALSE(plainPort.empty()) << "The test SMTP servers are not running: start them with "
                                       "tests/servers/start DIR and load DIR/env.";
    const std::string user = envText("TESSARO_SMTP_USER");
    const std::string pass = envText("TESSARO_SMTP_PASS");
    const std::string ca = envText("TESSARO_SMTP_CA");
    struct Case {
        const char* name;
        std::string port;
        const char* security;
        std::string password;
        bool ok;
        std::string shows;
    };
    // Success is told by the opening words "Connected to" and failure by the step it happened at.
    // The texts of the first two cases are checked from their beginning on, the others by the part
    // that sets them apart, since their ports vary.
    const Case cases[] = {
        {"the typed password", plainPort, "None", pass, true,
         "Connected to the SMTP server 127.0.0.1:" + plainPort + " without TLS, logged in as \"" +
             user + "\" and signed off."},
        {"a wrong password", plainPort, "None", "not the password", false,
         "Checking the SMTP server 127.0.0.1:" + plainPort + " failed at the login"},
        {"STARTTLS with the stored CA file", envText("TESSARO_SMTP_STARTTLS_PORT"), "STARTTLS",
         pass, true, " with STARTTLS, logged in as \"" + user + "\""},
        {"TLS from the start", envText("TESSARO_SMTP_TLS_PORT"), "TLS", pass, true,
         " over TLS, logged in as \"" + user + "\""},
        {"nothing listening", envText("TESSARO_SMTP_CLOSED_PORT"), "None", pass, false,
         "failed at the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file holds another user and no password: what is tested is
        // what the boxes hold.
        writeSettings(
            "[MailClient]\nMail=SMTP\n[SMTP]\nMailServer=old.example.org\nuser=old\n"
            "from=office@example.test\ncafile=" +
            ca + "\n");
        // The CA file is the one setting here taken from tso.ini, as the dialog is given no other
        // place for it. The TLS cases need it to accept the test server's certificate.
        const std::string before = settingsText();
        open();
        box("txtmailserver")->setText(QStringLiteral("127.0.0.1"));
        // The security goes first, because choosing it may move the port to its usual value. The
        // port set afterwards stays.
        find<QComboBox>("cmbsecurity")->setCurrentText(QString::fromLatin1(c.security));
        find<QSpinBox>("txtmailport")->setValue(std::stoi(c.port));
        box("txtmailuser")->setText(QString::fromStdString(user));
        box("txtmailpassword")->setText(QString::fromStdString(c.password));
        auto* test = find<QPushButton>("cb_test");
        auto* result = find<QLabel>("lblTestResult");
        test->click();
        // The check counts as running as soon as the click returns, and the disabled button keeps
        // a second one from being started beside it.
        EXPECT_TRUE(m_form->testing());
        EXPECT_FALSE(test->isEnabled());
        EXPECT_TRUE(result->text().startsWith(QStringLiteral("Testing the connection to ")))
            << result->text().toStdString();
        // The dialog answers while the check works.
        box("txtmailfrom")->setFocus();
        QTest::keyClicks(box("txtmailfrom"), QStringLiteral("x"));
        EXPECT_EQ(box("txtmailfrom")->text(), QStringLiteral("office@example.testx"));

        // Waiting turns the event loop, which the dialog needs to take over the result from the
        // thread. The limit is 60000 ms, one minute.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->testing(); }, 60000));
        EXPECT_TRUE(test->isEnabled());
        const std::string shown = result->text().toStdString();
        EXPECT_NE(shown.find(c.shows), std::string::npos) << shown;
        // With nothing listening there is no server to quote. In the other cases 220 is the reply
        // code an SMTP server greets with.
        if (c.port != envText("TESSARO_SMTP_CLOSED_PORT")) {
            // The server's own lines follow, its greeting first.
            EXPECT_NE(shown.find("\n220"), std::string::npos) << shown;
        }
        EXPECT_EQ(shown.find(pass), std::string::npos) << "never the password";
        EXPECT_EQ(c.ok, shown.rfind("Connected to", 0) == 0) << shown;
        EXPECT_EQ(settingsText(), before) << "nothing is saved";
        EXPECT_TRUE(m_prompt.boxes.empty());
    }
}

// Under the two mail client options Test Connection runs the sendmail
// program the box names (saved or not) with -bv on the sender and shows
// what it answered: msmtp delivering to the test server, which knows no -bv,
// a program that refuses the sender, and one that is not there.
TEST_F(MailSetup, TestConnectionAsksTheSendmailProgram) {
    const std::string plainPort = envText("TESSARO_SMTP_PLAIN_PORT");
    ASSERT_FALSE(plainPort.empty()) << "The test SMTP servers are not running: start them with "
                                       "tests/servers/start DIR and load DIR/env.";
    const std::filesystem::path msmtprc = m_home / "msmtprc";
    tessaro::testing::writeFile(msmtprc, "account default\nhost 127.0.0.1\nport " + plainPort +
                                             "\nauth plain\nuser " + envText("TESSARO_SMTP_USER") +
                                             "\npassword " + envText("TESSARO_SMTP_PASS") +
                                             "\ntls off\nfrom office@example.test\n");
    // msmtp refuses a configuration file that holds a password if others than its owner may read
    // it.
    std::filesystem::permissions(
        msmtprc, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Writes a shell script beside the fixture's own program and makes it executable, so the
    // dialog can run it as a sendmail program.
    const auto program = [&](const std::string& name, const std::string& body) {
        const std::filesystem::path file = m_home / "bin" / name;
        tessaro::testing::writeFile(file, "#!/bin/sh\n" + body);
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file;
    };
    // exec puts msmtp in the place of the shell, so its exit status is what the dialog gets, and
    // "$@" hands on the arguments unchanged.
    const std::filesystem::path msmtp =
        program("sendmail-msmtp", "exec /usr/bin/msmtp -C '" + msmtprc.string() + "' \"$@\"\n");
    // Its answer holds a right-to-left override and a CSI, shown escaped.
    const std::filesystem::path refusing = program("sendmail-refusing",
                                                   "[ \"$1\" = -bv ] || exit 2\nprintf '%s: user "
                                                   "unknown \\342\\200\\256\\302\\233\\n' \"$3\"\n"
                                                   "exit 67\n");
    struct Case {
        const char* name;
        const char* option;
        std::filesystem::path program;
        bool ok;
        std::vector<std::string> shows;
    };
    // The refusing script wants -bv as its first argument and prints its third one. Finding the
    // sender's address in the answer therefore also fixes the order of the arguments. Its exit
    // status 67 has to show up in the summary.
    const Case cases[] = {
        {"msmtp",
         "rb_express",
         msmtp,
         true,
         {"The sendmail program " + msmtp.string() +
          " runs, but cannot verify addresses (it does not know -bv)."}},
        {"a refused sender",
         "rb_outlook",
         refusing,
         false,
         {"could not verify the sender <office@example.test> (exit status 67)",
          "It printed: office@example.test: user unknown <U+202E><U+009B>"}},
        {"no such program",
         "rb_outlook",
         m_home / "bin" / "missing",
         false,
         {"does not exist or is not executable"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file names the fixture's program: what is tested is the box.
        writeSettings("[MailClient]\nMail=SMTP\nSendmail=" + m_sendmail.string() +
                      "\n[SMTP]\nMailServer=mail.example.org\nfrom=office@example.test\n");
        const std::string before = settingsText();
        open();
        // The file selects SMTP, and the click moves to a mail client option without saving. The
        // check must follow the option on the screen.
        option(c.option)->click();
        box("txtsendmail")->setText(QString::fromStdString(c.program.string()));
        auto* test = find<QPushButton>("cb_test");
        auto* result = find<QLabel>("lblTestResult");
        ASSERT_TRUE(test->isEnabled());
        test->click();
        // The text is compared right after the click, before the event loop has had a turn that
        // could bring in the result.
        EXPECT_EQ(result->text().toStdString(),
                  "Testing the sendmail program " + c.program.string() + " ...");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m_form->testing(); }, 60000));
        EXPECT_TRUE(test->isEnabled());
        const QString shown = result->text();
        for (const std::string& part : c.shows) {
            EXPECT_NE(shown.toStdString().find(part), std::string::npos) << shown.toStdString();
        }
        // The program's words once, in the summary.
        EXPECT_FALSE(shown.contains(QLatin1Char('\n'))) << shown.toStdString();
        // The two control characters must be gone from the label itself. Shown raw, the override
        // could turn the rest of the line around.
        EXPECT_FALSE(shown.contains(QChar(0x202E)) || shown.contains(QChar(0x9B)));
        // The colour is compared with the expected outcome in both directions: green for a program
        // that runs, and not green for a refusal or a missing program.
        EXPECT_EQ(result->palette().color(QPalette::WindowText) == kDarkGreen, c.ok)
            << shown.toStdString();
        EXPECT_EQ(settingsText(), before) << "nothing is saved";
        EXPECT_TRUE(m_prompt.boxes.empty());
    }
}

}  // namespace
}  // namespace tessaro::app::testing
