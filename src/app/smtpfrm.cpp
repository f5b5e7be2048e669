/*
 * Lets the user choose how mail is sent, through the sendmail program or an SMTP server, and
 * edits, tests and saves the settings. Stored text becomes box values through serverFields, and
 * serverSetting turns the boxes back into stored text. OK checks, writes and closes; the
 * connection test builds its configuration from the boxes and runs on a worker thread that reports
 * back to the dialog. m_security remembers the last security choice so that the port can follow a
 * new one. The password's box overwrites its old buffers, and core dumps stay off until it is
 * wiped.
 */
#include "app/smtpfrm.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "app/Look.h"
#include "common/Text.h"
#include "mail/Smtp.h"
#include "settings/Settings.h"

namespace tessaro::app {

namespace {

// The label is made without a parent; the layout it is added to gives it one, and with that an
// owner.
QLabel* boldLabel(const char* name, const QString& text) {
    auto* label = named(new QLabel(text), name);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// Must keep the order of SmtpSecurity: the combo box index is cast to the enum and back, so a text
// moved here alone would select the wrong security.
const char* const kSecurityChoices[] = {"None", "STARTTLS", "TLS"};

}  // namespace

int usualPort(SmtpSecurity security) {
    switch (security) {
        case SmtpSecurity::None:
            return 25;
        case SmtpSecurity::StartTls:
            return 587;
        case SmtpSecurity::Tls:
            return 465;
    }
    return 25;
}

ServerFields serverFields(const std::string& mailServer, const std::string& security) {
    ServerFields fields;
    const std::string stored = trimSpaces(security);
    // An empty or unknown text counts as STARTTLS, so a misspelt setting does not turn encryption
    // off.
    fields.security = equalsIgnoreCase(stored, settings::kSecurityNone)  ? SmtpSecurity::None
                      : equalsIgnoreCase(stored, settings::kSecurityTls) ? SmtpSecurity::Tls
                                                                         : SmtpSecurity::StartTls;
    Result<mail::SmtpServer> parsed = mail::parseMailServer(mailServer);
    if (!parsed) {
        // The text stays in the box as it was stored, for the user to correct. With no port to be
        // read, TLS gets 465 and the other two choices get 25.
        fields.host = qs(trimSpaces(mailServer));
        fields.port = fields.security == SmtpSecurity::Tls ? 465 : 25;
        return fields;
    }
    fields.host = qs(parsed->host);
    fields.port = parsed->port;
    if (parsed->implicitTls) {
        fields.security = SmtpSecurity::Tls;
    } else if (fields.security == SmtpSecurity::Tls) {
        // security=tls on a server the channel reaches without TLS from the
        // start: what the channel does is STARTTLS.
        fields.security = SmtpSecurity::StartTls;
    }
    return fields;
}

// Checks the parts one at a time, joins them into one text and parses that text again. Errors come
// back as messages for the user; nothing is stored here.
Result<ServerSetting> serverSetting(const QString& host, int port, SmtpSecurity security) {
    ServerSetting setting;
    setting.security = security == SmtpSecurity::None       ? settings::kSecurityNone
                       : security == SmtpSecurity::StartTls ? settings::kSecurityStartTls
                                                            : settings::kSecurityTls;
    const std::string name = trimSpaces(host.toStdString());
    // Without a host the port is not looked at: MailServer stays empty, the security is still
    // returned, and the result is a success.
    if (name.empty()) {
        return setting;
    }
    // The name is parsed on its own first, so that the message is about what was typed and not
    // about the text put together below.
    if (Result<mail::SmtpServer> typed = mail::parseMailServer(name); !typed) {
        return fail(Errc::Invalid, typed.error().message);
    }
    if (port == 465 && security != SmtpSecurity::Tls) {
        return fail(Errc::Invalid,
                    "Port 465 is for TLS from the start: choose TLS as the security, or another "
                    "port.");
    }
    // A bare IPv6 address gets brackets, or its last group could not be told from a port: "::1"
    // with port 587 and STARTTLS becomes "[::1]:587". A name that already starts with a bracket is
    // left alone.
    const bool v6 = name.find(':') != std::string::npos && name.front() != '[';
    const std::string hostPart = v6 ? "[" + name + "]" : name;
    if (security == SmtpSecurity::Tls) {
        setting.mailServer =
            "smtps://" + hostPart + (port == 465 ? "" : ":" + std::to_string(port));
    } else {
        setting.mailServer = hostPart + (port == 25 ? "" : ":" + std::to_string(port));
    }
    // What the channel will read back must be the same server.
    Result<mail::SmtpServer> check = mail::parseMailServer(setting.mailServer);
    if (!check) {
        return fail(Errc::Invalid, check.error().message);
    }
    // Even a text that parses is refused when its port or its kind of TLS differs from the boxes,
    // since the dialog would then store a connection other than the one it shows.
    if (check->port != port || check->implicitTls != (security == SmtpSecurity::Tls)) {
        return fail(Errc::Invalid, "The SMTP server \"" + name +
                                       "\" must be a host name or address only; the port and "
                                       "the security have boxes of their own.");
    }
    return setting;
}

SecretString passwordOf(const QLineEdit& edit) {
    QByteArray utf8 = edit.text().toUtf8();
    SecretString password(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
    // explicit_bzero is used because a plain memset on a buffer about to be freed may be optimised
    // away. The byte array has no other holder, so data() does not detach and the zeros reach the
    // buffer that held the password.
    if (!utf8.isEmpty()) {
        ::explicit_bzero(utf8.data(), static_cast<size_t>(utf8.size()));
    }
    return password;
}

namespace {

// Overwrites the characters of a text where they are, in the buffer it
// shares with every copy of it: writing without detaching reaches the copy
// a line edit keeps. A text from a literal lives in read-only memory and
// holds nothing typed.
void wipeShared(const QString& text) {
    // The size counts UTF-16 units, so it is multiplied to bytes: ten characters are twenty bytes.
    if (!text.isEmpty() && text.data_ptr().isMutable()) {
        ::explicit_bzero(const_cast<QChar*>(text.constData()),
                         static_cast<size_t>(text.size()) * sizeof(QChar));
    }
}

}  // namespace

// The order matters: once the box has a new text, its old buffer can no longer be reached through
// it. On a box set up by holdPasswordInPlace, emptying it also makes the kept copy let go.
void wipeLineEdit(QLineEdit& edit) {
    wipeShared(edit.text());
    // Setting a text drops the undo history, which holds what was typed.
    edit.setText(QString());
}

void holdPasswordInPlace(QLineEdit& edit) {
    // A copy that shares the box's buffer: the box cannot change its text
    // in place while the copy is there, so each change leaves the old
    // buffer to the copy alone, which wipes it and takes the new one.
    auto kept = std::make_shared<QString>(edit.text());
    // Buffers are compared by address, not by content, because wiping one the box still uses would
    // destroy the current text. When "ab" becomes "abc", the box moves to a new buffer, the old
    // "ab" is zeroed and "abc" is kept. The shared pointer lives in the connection and so lasts as
    // long as the box.
    QObject::connect(&edit, &QLineEdit::textChanged, &edit, [&edit, kept] {
        QString now = edit.text();
        if (now.constData() != kept->constData()) {
            wipeShared(*kept);
            *kept = std::move(now);
        }
    });
    // textEdited is emitted for the user's edits only, so the setText inside does not call this
    // handler again.
    QObject::connect(&edit, &QLineEdit::textEdited, &edit, [&edit] {
        // Setting the text it holds drops the history; only the cursor has
        // to be put back.
        const int cursor = edit.cursorPosition();
        edit.setText(edit.text());
        edit.setCursorPosition(cursor);
    });
}

// The counterpart of passwordOf: UTF-8 in, the box's UTF-16 text out. On a held box textChanged
// fires and the new buffer becomes the kept one.
void setPassword(QLineEdit& edit, std::string_view password) {
    edit.setText(QString::fromUtf8(password.data(), static_cast<qsizetype>(password.size())));
}

// Creates the SMTP boxes and must run before anything in the constructor touches them. Test
// Connection and its result label are created here too, but the constructor places them below the
// frame.
QGroupBox* smtpfrm::buildSmtpFrame() {
    m_txtmailserver = named(new QLineEdit, "txtmailserver");
    m_txtmailuser = named(new QLineEdit, "txtmailuser");
    m_txtmailpassword = named(new QLineEdit, "txtmailpassword");
    m_txtmailpassword->setEchoMode(QLineEdit::Password);
    // Set up while the box is still empty, so that the stored password loaded later is followed
    // from its first buffer on.
    holdPasswordInPlace(*m_txtmailpassword);
    m_txtmailpassword->setStyleSheet(
        QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    m_txtmailfrom = named(new QLineEdit, "txtmailfrom");
    m_txtmailport = named(new QSpinBox, "txtmailport");
    // Port 0 cannot be chosen, and the spin box clamps any value set from code to this range as
    // well.
    m_txtmailport->setRange(1, 65535);
    m_txtmailport->setValue(25);
    m_cmbsecurity = named(new QComboBox, "cmbsecurity");
    for (const char* choice : kSecurityChoices) {
        m_cmbsecurity->addItem(QString::fromLatin1(choice));
    }
    // The first item added made None current, so the box is brought in line with m_security.
    // securityChosen is not connected yet and does not run.
    m_cmbsecurity->setCurrentIndex(static_cast<int>(m_security));
    m_cbTest = named(new QPushButton(QStringLiteral("Test Connection")), "cb_test");
    m_cbTest->setAutoDefault(false);
    m_cbTest->setToolTip(
        QStringLiteral("Connects to the server, logs in with these settings and quits; or asks "
                       "the sendmail program whether it knows the sender"));
    m_lblTestResult = named(new QLabel, "lblTestResult");
    m_lblTestResult->setWordWrap(true);
    // The label shows words that come from a server or a program; as plain text, markup in them is
    // displayed and not rendered.
    m_lblTestResult->setTextFormat(Qt::PlainText);
    m_lblTestResult->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* frame = named(new QGroupBox(QStringLiteral("SMTP Configuration")), "Frame1");
    auto* grid = new QGridLayout(frame);
    grid->addWidget(boldLabel("Label4", QStringLiteral("Server Information")), 0, 0, 1, 2);
    auto* label1 = named(new QLabel(QStringLiteral("Outgoing Mail Server (SMTP):")), "Label1");
    label1->setToolTip(QStringLiteral("SMTP Mail Server Name"));
    grid->addWidget(label1, 1, 0);
    grid->addWidget(m_txtmailserver, 1, 1);
    auto* connection = new QHBoxLayout;
    auto* lblport = named(new QLabel(QStringLiteral("Port : ")), "lblport");
    lblport->setBuddy(m_txtmailport);
    auto* lblsecurity = named(new QLabel(QStringLiteral("Security : ")), "lblsecurity");
    lblsecurity->setBuddy(m_cmbsecurity);
    connection->addWidget(m_txtmailport);
    connection->addSpacing(12);
    connection->addWidget(lblsecurity);
    connection->addWidget(m_cmbsecurity);
    connection->addStretch(1);
    grid->addWidget(lblport, 2, 0);
    grid->addLayout(connection, 2, 1);
    grid->addWidget(boldLabel("Label7", QStringLiteral("Logon Information ")), 3, 0, 1, 2);
    grid->addWidget(named(new QLabel(QStringLiteral("User Name : ")), "Label2"), 4, 0);
    grid->addWidget(m_txtmailuser, 4, 1);
    grid->addWidget(named(new QLabel(QStringLiteral("Password : ")), "Label5"), 5, 0);
    grid->addWidget(m_txtmailpassword, 5, 1);
    grid->addWidget(named(new QLabel(QStringLiteral("Email Address (FROM:)")), "Label3"), 6, 0);
    grid->addWidget(m_txtmailfrom, 6, 1);
    grid->setColumnStretch(1, 1);
    return frame;
}

// The core dump block is taken in the initializer list because LoadIniSettings, the last step of
// the body, already brings the stored password into memory before the dialog is shown. Widgets
// come first, then layout, tab order and signals, since each step needs the ones before it.
smtpfrm::smtpfrm(std::filesystem::path workingFolder, Prompt& prompt, FileDialog& fileDialog,
                 QWidget* parent)
    : QDialog(parent),
      m_workingFolder(std::move(workingFolder)),
      m_prompt(prompt),
      m_fileDialog(fileDialog),
      m_dumpsOff(std::in_place) {
    setObjectName(QStringLiteral("smtpfrm"));
    setModal(false);
    setWindowTitle(QStringLiteral("Mail Configuration Form"));
    setSizeGripEnabled(true);
    resize(518, 441);

    const QString tip = QStringLiteral("Select mail settings");
    // Both mail client options hand the message to the system's sendmail
    // program; "OE" passes the body on as typed, "OL" trims it.
    m_rbOutlook = named(new QRadioButton(QStringLiteral("Tessaro will use the system mail program "
                                                        "(sendmail) as default mail client.")),
                        "rb_outlook");
    m_rbExpress = named(new QRadioButton(QStringLiteral(
                            "Tessaro will use the system mail program (sendmail) as default mail "
                            "client, sending the body exactly as typed.")),
                        "rb_express");
    m_rbSmtp = named(new QRadioButton(QStringLiteral(
                         "Tessaro will not be used with a mail client but will use an outgoing "
                         "SMTP mail server.")),
                     "rb_smtp");
    // The group is exclusive: checking one option unchecks the others, so at most one is on.
    auto* options = new QButtonGroup(this);
    for (QRadioButton* option : {m_rbOutlook, m_rbExpress, m_rbSmtp}) {
        option->setToolTip(tip);
        options->addButton(option);
    }

    QGroupBox* frame = buildSmtpFrame();
    auto* lblsendmail =
        named(new QLabel(QStringLiteral("Mail program (sendmail):")), "lblsendmail");
    m_txtsendmail = named(new QLineEdit, "txtsendmail");
    m_txtsendmail->setToolTip(
        QStringLiteral("The program that delivers the mail of the two mail client options"));
    lblsendmail->setBuddy(m_txtsendmail);
    m_cbBrowse = named(new QPushButton(QStringLiteral("Browse...")), "cb_browse");
    m_cbBrowse->setAutoDefault(false);
    auto* sendmailRow = new QHBoxLayout;
    sendmailRow->setContentsMargins(24, 0, 0, 0);
    sendmailRow->addWidget(lblsendmail);
    sendmailRow->addWidget(m_txtsendmail, 1);
    sendmailRow->addWidget(m_cbBrowse);
    // Everything starts disabled and stays so if the settings name no known option. Choosing one,
    // by hand or while loading, goes through setBoxesEnabled.
    m_txtmailserver->setEnabled(false);
    m_txtmailuser->setEnabled(false);
    m_txtmailpassword->setEnabled(false);
    m_txtmailfrom->setEnabled(false);
    m_txtmailport->setEnabled(false);
    m_cmbsecurity->setEnabled(false);
    m_cbTest->setEnabled(false);
    m_txtsendmail->setEnabled(false);
    m_cbBrowse->setEnabled(false);

    auto* cbOk = named(new QPushButton(QStringLiteral("OK")), "cb_ok");
    auto* cbCancel = named(new QPushButton(QStringLiteral("Cancel")), "cb_cancel");
    // Neither button is the default: Enter in a box must neither save half
    // typed settings nor throw them away (see keyPressEvent).
    cbOk->setAutoDefault(false);
    cbCancel->setAutoDefault(false);
    auto* line = named(new QFrame, "Line1");
    line->setFrameShape(QFrame::HLine);

    auto* image1 = named(new QLabel, "Image1");
    // The mail setup picture of the toolbar.
    image1->setPixmap(toolbarPictures().at(7).pixmap(32, 32));
    auto* heading = new QHBoxLayout;
    heading->addWidget(
        boldLabel("Label6", QStringLiteral("Tessaro Mail Client Configuration Screen")));
    heading->addStretch(1);
    heading->addWidget(image1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(heading);
    layout->addWidget(m_rbOutlook);
    layout->addWidget(m_rbExpress);
    layout->addLayout(sendmailRow);
    layout->addWidget(m_rbSmtp);
    layout->addWidget(frame);
    // Test Connection tries whichever option is chosen, so it sits below
    // them all.
    auto* testRow = new QHBoxLayout;
    testRow->addWidget(m_cbTest);
    testRow->addWidget(m_lblTestResult, 1);
    layout->addLayout(testRow);
    layout->addStretch(1);
    layout->addWidget(line);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cbOk);
    buttons->addWidget(cbCancel);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    // Tab order of the window design: server, user, Cancel, OK, the options
    // from SMTP up, then the sender and the password; the mail program and
    // its Browse button, the port, the security and Test Connection come last.
    QWidget* const tabOrder[] = {m_txtmailserver,   m_txtmailuser, cbCancel,    cbOk,
                                 m_rbSmtp,          m_rbExpress,   m_rbOutlook, m_txtmailfrom,
                                 m_txtmailpassword, m_txtsendmail, m_cbBrowse,  m_txtmailport,
                                 m_cmbsecurity,     m_cbTest};
    // Links each widget to its neighbour. This has to follow the layouts, because setTabOrder
    // needs both widgets in the same window and they get their parents from the layouts.
    for (size_t i = 1; i < std::size(tabOrder); ++i) {
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    }

    // toggled also fires for the option being switched off, hence the test. Unlike clicked, it
    // fires for setChecked as well, so loading enables the right boxes.
    connect(m_rbOutlook, &QRadioButton::toggled, this, [this](bool on) {
        if (on) {
            rb_outlook_Click();
        }
    });
    connect(m_rbExpress, &QRadioButton::toggled, this, [this](bool on) {
        if (on) {
            rb_express_Click();
        }
    });
    connect(m_rbSmtp, &QRadioButton::toggled, this, [this](bool on) {
        if (on) {
            rb_smtp_Click();
        }
    });
    connect(cbOk, &QPushButton::clicked, this, [this] { cb_ok_Click(); });
    connect(cbCancel, &QPushButton::clicked, this, [this] { cb_cancel_Click(); });
    connect(m_cbBrowse, &QPushButton::clicked, this, [this] { cb_browse_Click(); });
    connect(m_cbTest, &QPushButton::clicked, this, [this] { cb_test_Click(); });
    // Fires when the box loses the focus or Enter is pressed in it, not on each key, so a half
    // typed address is not split.
    connect(m_txtmailserver, &QLineEdit::editingFinished, this, [this] { splitServerBox(); });
    connect(m_cmbsecurity, &QComboBox::currentIndexChanged, this,
            [this](int index) { securityChosen(index); });

    // Comes last because it relies on the connections above to enable the boxes.
    LoadIniSettings();
}

// Enter is swallowed here, as QDialog could otherwise press a button of its own choice. Other keys
// go on to QDialog, where Escape rejects the dialog and so reaches done.
void smtpfrm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            button->click();
        }
        return;
    }
    QDialog::keyPressEvent(event);
}

// Covers a dialog destroyed without being closed. The child widgets still exist at this point, as
// the base class deletes them later.
smtpfrm::~smtpfrm() {
    wipeAndRelease();
}

// The constructor has already blocked core dumps for the first showing; a dialog shown again after
// closing has given the block up and takes it anew.
void smtpfrm::showEvent(QShowEvent* event) {
    if (!m_dumpsOff) {
        m_dumpsOff.emplace();
    }
    QDialog::showEvent(event);
}

// The base class goes first because it may ignore the event, and a dialog that stays open must
// keep its password. For a visible dialog it calls reject, so done has often cleaned up already;
// the second time changes nothing.
void smtpfrm::closeEvent(QCloseEvent* event) {
    QDialog::closeEvent(event);
    if (event->isAccepted()) {
        wipeAndRelease();
    }
}

// Escape and reject end here, so cleaning up in closeEvent alone would not cover them.
void smtpfrm::done(int result) {
    QDialog::done(result);
    wipeAndRelease();
}

// The password goes before the block on core dumps is lifted; the other way round, a crash in
// between could write it to disk. It may be called repeatedly: an empty box and an empty optional
// are left as they are.
void smtpfrm::wipeAndRelease() {
    wipeLineEdit(*m_txtmailpassword);
    m_dumpsOff.reset();
}

// Disabled boxes keep their text, so going to another option and back loses nothing typed.
void smtpfrm::setBoxesEnabled(bool smtp) {
    for (QLineEdit* box : {m_txtmailserver, m_txtmailuser, m_txtmailpassword, m_txtmailfrom}) {
        box->setEnabled(smtp);
    }
    m_txtmailport->setEnabled(smtp);
    m_cmbsecurity->setEnabled(smtp);
    // Each option can be tried; a test under way keeps the button until it
    // is done.
    m_cbTest->setEnabled(!m_testing);
    m_txtsendmail->setEnabled(!smtp);
    m_cbBrowse->setEnabled(!smtp);
}

// The port has to be set last. Changing the combo box runs securityChosen, which may move the
// port: going from None to STARTTLS with 25 in the box puts 587 there, and the last line brings
// back the port the fields give.
void smtpfrm::showServer(const ServerFields& fields) {
    m_txtmailserver->setText(fields.host);
    m_security = fields.security;
    m_cmbsecurity->setCurrentIndex(static_cast<int>(fields.security));
    m_txtmailport->setValue(fields.port);
}

// Acts only when the parsed host differs from the text, meaning the text holds more than a host:
// "mail.example.org:587" leaves the host in the box and moves 587 to the port. A plain host keeps
// the chosen port and security, and text that cannot be parsed is left for serverSetting to
// refuse.
void smtpfrm::splitServerBox() {
    const std::string typed = trimSpaces(m_txtmailserver->text().toStdString());
    Result<mail::SmtpServer> parsed = mail::parseMailServer(typed);
    if (parsed && parsed->host != typed) {
        // TLS is passed on as STARTTLS because serverFields sets TLS itself when the text asks for
        // it. With TLS chosen and "mail.example.org:587" typed, the security box therefore changes
        // to STARTTLS.
        showServer(serverFields(typed, m_security == SmtpSecurity::None
                                           ? settings::kSecurityNone
                                           : settings::kSecurityStartTls));
    }
}

// m_security still holds the previous choice here and is updated last. From STARTTLS to TLS, 587
// becomes 465, while a port of the user's own such as 2525 stays. The second condition lets 25
// under STARTTLS move too, although its usual port is 587.
void smtpfrm::securityChosen(int index) {
    const auto chosen = static_cast<SmtpSecurity>(index);
    if (m_txtmailport->value() == usualPort(m_security) ||
        (m_txtmailport->value() == 25 && m_security != SmtpSecurity::Tls)) {
        m_txtmailport->setValue(usualPort(chosen));
    }
    m_security = chosen;
}

void smtpfrm::LoadIniSettings() {
    // The SMTP boxes hold the stored values under every option: choosing
    // SMTP after another option and saving writes them back unchanged.
    settings::MailSetupValues values = settings::loadMailSetup(m_workingFolder);
    m_txtsendmail->setText(qs(values.sendmail));
    showServer(serverFields(values.mailServer, values.security));
    m_txtmailuser->setText(qs(values.user));
    setPassword(*m_txtmailpassword, values.password);
    // The box has the password now, so the loaded copy is wiped at once and does not wait for the
    // end of the function.
    values.password.wipe();
    m_txtmailfrom->setText(qs(values.from));
    // Checking an option also enables its boxes through toggled. An unknown code checks none of
    // them.
    if (values.selected == "OL") {
        m_rbOutlook->setChecked(true);
    } else if (values.selected == "OE") {
        m_rbExpress->setChecked(true);
    } else if (values.selected == "SMTP") {
        m_rbSmtp->setChecked(true);
    }
    // Shown after the boxes are filled, so a read error does not keep the values that were read
    // from appearing.
    if (!values.error.empty()) {
        m_prompt.message(values.error, "");
    }
}

// Both mail client options use the same fields; they differ only in the code that chosenCode
// returns.
void smtpfrm::rb_outlook_Click() {
    setBoxesEnabled(false);
}

void smtpfrm::rb_express_Click() {
    setBoxesEnabled(false);
}

void smtpfrm::rb_smtp_Click() {
    setBoxesEnabled(true);
}

// Asks the buttons each time, so no separate field has to be kept in step with them. The codes are
// the ones LoadIniSettings compares with.
std::string smtpfrm::chosenCode() const {
    if (m_rbOutlook->isChecked()) {
        return "OL";
    }
    if (m_rbExpress->isChecked()) {
        return "OE";
    }
    return m_rbSmtp->isChecked() ? "SMTP" : "";
}

// Only the chosen option's own fields are checked, and a failed check returns before anything is
// written, with the dialog open and the focus on the box to correct.
void smtpfrm::cb_ok_Click() {
    const std::string code = chosenCode();
    // The mail program belongs to the two mail client options; the SMTP
    // option leaves the stored one as it is.
    std::optional<std::string> sendmail;
    if (code == "OL" || code == "OE") {
        sendmail = toLocalPath(m_txtsendmail->text());
        if (Result<void> usable = settings::checkSendmailProgram(*sendmail); !usable) {
            m_prompt.message(usable.error().message +
                                 "\rNothing was saved. Choose the sendmail program with "
                                 "Browse, or choose the SMTP option.",
                             "");
            m_txtsendmail->setFocus();
            return;
        }
    }
    std::optional<ServerSetting> server;
    if (code == "SMTP") {
        // The server box may still have the focus and hold an unsplit text. Splitting it first
        // matters because the port and the security read next may change with it.
        splitServerBox();
        Result<ServerSetting> setting =
            serverSetting(m_txtmailserver->text(), m_txtmailport->value(), m_security);
        if (!setting) {
            m_prompt.message(setting.error().message + "\rNothing was saved.", "");
            m_txtmailserver->setFocus();
            return;
        }
        server = std::move(*setting);
    }
    // Taken only after the checks, so a refused attempt makes no further copy of the password.
    const SecretString password = passwordOf(*m_txtmailpassword);
    // User, password and sender are passed whatever the option. Without the SMTP option the server
    // is an empty string and the security is absent.
    const Result<bool> written = settings::writeIni(
        m_workingFolder, server ? server->mailServer : std::string(),
        m_txtmailuser->text().toStdString(), password, m_txtmailfrom->text().toStdString(), code,
        sendmail, server ? std::optional(server->security) : std::nullopt);
    const std::string failure =
        "Error Setting up mail configuration. Please contact your system Administrator.";
    // There are three outcomes: an error with its cause, true for written, and false for a failure
    // without a cause to show.
    if (!written.ok()) {
        m_prompt.message(failure + "\r" + written.error().message, "");
    } else if (written.value()) {
        // Every run reads the mail settings when it starts, so no restart is
        // needed.
        m_prompt.message("Mail settings are configured! The next run will use these new settings.",
                         "");
    } else {
        m_prompt.message(failure, "");
    }
    // Reached after each of these outcomes, a failed write included; closing also wipes the
    // password box.
    close();
}

void smtpfrm::cb_cancel_Click() {
    close();
}

// Builds the configuration for a test without saving anything. Whatever is not "OL" or "OE" is
// treated as SMTP, since the button stays disabled until an option is chosen.
Result<mail::MailConfig> smtpfrm::typedConfig() {
    const std::string code = chosenCode();
    if (code == "OL" || code == "OE") {
        // The program the box names, asked about the sender the settings
        // give the sendmail channels.
        mail::MailConfig config;
        config.clientCode = code;
        config.settingsFile = settings::settingsPath(m_workingFolder);
        config.sendmail = toLocalPath(m_txtsendmail->text());
        config.sender = m_txtmailfrom->text().toStdString();
        // smtp is left unset, which is how cb_test_Click tells a sendmail test from a server test.
        return config;
    }
    splitServerBox();
    Result<ServerSetting> server =
        serverSetting(m_txtmailserver->text(), m_txtmailport->value(), m_security);
    if (!server) {
        return server.error();
    }
    mail::MailConfig config;
    config.clientCode = "SMTP";
    config.settingsFile = settings::settingsPath(m_workingFolder);
    // The stored values without a box (the CA file, the pacing) as the
    // channel would read them; the boxes' values over them.
    Result<settings::SmtpSettings> stored = settings::readSmtpSettings(m_workingFolder);
    settings::SmtpSettings smtp = stored ? std::move(*stored) : settings::SmtpSettings{};
    // Stored settings that cannot be read as a whole do not stop the test: it starts from
    // defaults, with the CA file read separately so that it still counts.
    if (!stored) {
        smtp.caFile = settings::read(m_workingFolder, settings::kCaFile);
    }
    smtp.mailServer = server->mailServer;
    smtp.security = server->security;
    smtp.user = m_txtmailuser->text().toStdString();
    smtp.password = passwordOf(*m_txtmailpassword);
    smtp.from = m_txtmailfrom->text().toStdString();
    // Copied before smtp is moved away on the next line.
    config.sender = smtp.from;
    config.smtp = std::move(smtp);
    return config;
}

void smtpfrm::cb_test_Click() {
    // The button is disabled during a test, but this method is public and can be called without
    // it.
    if (m_testing) {
        return;
    }
    Result<mail::MailConfig> config = typedConfig();
    // Input that cannot be used is reported in the label like a failed test, and no thread is
    // started.
    if (!config) {
        mail::ChannelCheck refused;
        refused.failure = config.error();
        refused.summary = config.error().message;
        showTestResult(refused, false);
        return;
    }
    m_testing = true;
    m_cbTest->setEnabled(false);
    m_lblTestResult->setText(config->smtp ? QStringLiteral("Testing the connection to %1 ...")
                                                .arg(shown(config->smtp->mailServer))
                                          : QStringLiteral("Testing the sendmail program %1 ...")
                                                .arg(shown(config->sendmail.string())));
    // The check waits on the network for up to its timeouts: it runs on a
    // thread of its own, and its result comes back to the dialog through a
    // queued signal, which is dropped if the dialog has gone meanwhile.
    auto result = std::make_shared<mail::ChannelCheck>();
    QThread* worker = QThread::create(
        [result, typed = std::make_shared<mail::MailConfig>(std::move(*config))]() mutable {
            *result = mail::checkMailChannel(*typed);
            // The typed password goes with the thread's copy of the settings.
            typed.reset();
        });
    // The thread has no parent and deletes itself when done, so the dialog can be destroyed while
    // a check is still waiting.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // A sendmail program's answer is quoted in the summary already.
    const bool quoted = !config->smtp;
    // The worker writes the result before finished is emitted and the dialog reads it only
    // afterwards, so no lock is needed.
    connect(worker, &QThread::finished, this, [this, result, quoted] {
        m_testing = false;
        m_cbTest->setEnabled(!chosenCode().empty());
        showTestResult(*result, !quoted);
    });
    // Started only once both connections exist, or a quick check could finish unnoticed and leave
    // the button disabled.
    worker->start();
}

void smtpfrm::showTestResult(const mail::ChannelCheck& check, bool withReplies) {
    QStringList lines;
    // The server's or the program's own words are shown escaped.
    lines.append(shownLines(check.summary));
    // Both branches give a temporary vector, which the loop keeps alive until it ends.
    for (const std::string& reply : withReplies ? check.replies : std::vector<std::string>()) {
        lines.append(shown(reply));
    }
    m_lblTestResult->setText(lines.join(QLatin1Char('\n')));
    // Set for each result, so the colour of an earlier test does not remain.
    setTextColour(m_lblTestResult, check.ok() ? kDarkGreen : QColor(0xC0, 0x00, 0x00));
}

void smtpfrm::cb_browse_Click() {
    const QString chosen =
        m_fileDialog.getOpenFileName(this, QStringLiteral("All Files (*)"), QString());
    // An empty answer means that no file was chosen, and the box keeps its text. The program is
    // not checked here but when OK is pressed.
    if (!chosen.isEmpty()) {
        m_txtsendmail->setText(chosen);
    }
}

}  // namespace tessaro::app
