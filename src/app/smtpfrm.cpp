#include "app/smtpfrm.h"

#include <QButtonGroup>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/Look.h"
#include "settings/Settings.h"

namespace tessaro::app {

namespace {

QLabel* boldLabel(const char* name, const QString& text) {
    auto* label = named(new QLabel(text), name);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

}  // namespace

smtpfrm::smtpfrm(std::filesystem::path workingFolder, Prompt& prompt, FileDialog& fileDialog,
                 QWidget* parent)
    : QDialog(parent),
      m_workingFolder(std::move(workingFolder)),
      m_prompt(prompt),
      m_fileDialog(fileDialog) {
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
    auto* options = new QButtonGroup(this);
    for (QRadioButton* option : {m_rbOutlook, m_rbExpress, m_rbSmtp}) {
        option->setToolTip(tip);
        options->addButton(option);
    }

    m_txtmailserver = named(new QLineEdit, "txtmailserver");
    m_txtmailuser = named(new QLineEdit, "txtmailuser");
    m_txtmailpassword = named(new QLineEdit, "txtmailpassword");
    m_txtmailpassword->setEchoMode(QLineEdit::Password);
    m_txtmailpassword->setStyleSheet(
        QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    m_txtmailfrom = named(new QLineEdit, "txtmailfrom");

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
    m_txtmailserver->setEnabled(false);
    m_txtmailuser->setEnabled(false);
    m_txtmailpassword->setEnabled(false);
    m_txtmailfrom->setEnabled(false);
    m_txtsendmail->setEnabled(false);
    m_cbBrowse->setEnabled(false);

    auto* frame = named(new QGroupBox(QStringLiteral("SMTP Configuration")), "Frame1");
    auto* grid = new QGridLayout(frame);
    grid->addWidget(boldLabel("Label4", QStringLiteral("Server Information")), 0, 0, 1, 2);
    auto* label1 = named(new QLabel(QStringLiteral("Outgoing Mail Server (SMTP):")), "Label1");
    label1->setToolTip(QStringLiteral("SMTP Mail Server Name"));
    grid->addWidget(label1, 1, 0);
    grid->addWidget(m_txtmailserver, 1, 1);
    grid->addWidget(boldLabel("Label7", QStringLiteral("Logon Information ")), 2, 0, 1, 2);
    grid->addWidget(named(new QLabel(QStringLiteral("User Name : ")), "Label2"), 3, 0);
    grid->addWidget(m_txtmailuser, 3, 1);
    grid->addWidget(named(new QLabel(QStringLiteral("Password : ")), "Label5"), 4, 0);
    grid->addWidget(m_txtmailpassword, 4, 1);
    grid->addWidget(named(new QLabel(QStringLiteral("Email Address (FROM:)")), "Label3"), 5, 0);
    grid->addWidget(m_txtmailfrom, 5, 1);
    grid->setColumnStretch(1, 1);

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
    layout->addStretch(1);
    layout->addWidget(line);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cbOk);
    buttons->addWidget(cbCancel);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    // Tab order of the window design: server, user, Cancel, OK, the options
    // from SMTP up, then the sender and the password; the mail program and
    // its Browse button come last.
    QWidget* const tabOrder[] = {m_txtmailserver,   m_txtmailuser, cbCancel,    cbOk,
                                 m_rbSmtp,          m_rbExpress,   m_rbOutlook, m_txtmailfrom,
                                 m_txtmailpassword, m_txtsendmail, m_cbBrowse};
    for (size_t i = 1; i < std::size(tabOrder); ++i) {
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    }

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

    LoadIniSettings();
}

void smtpfrm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            button->click();
        }
        return;
    }
    QDialog::keyPressEvent(event);
}

void smtpfrm::setBoxesEnabled(bool smtp) {
    for (QLineEdit* box : {m_txtmailserver, m_txtmailuser, m_txtmailpassword, m_txtmailfrom}) {
        box->setEnabled(smtp);
    }
    m_txtsendmail->setEnabled(!smtp);
    m_cbBrowse->setEnabled(!smtp);
}

void smtpfrm::LoadIniSettings() {
    const settings::MailSetupValues values = settings::loadMailSetup(m_workingFolder);
    m_txtsendmail->setText(qs(values.sendmail));
    if (values.selected == "OL") {
        m_rbOutlook->setChecked(true);
    } else if (values.selected == "OE") {
        m_rbExpress->setChecked(true);
    } else if (values.selected == "SMTP") {
        m_txtmailserver->setText(qs(values.mailServer));
        m_txtmailuser->setText(qs(values.user));
        m_txtmailpassword->setText(qs(values.password));
        m_txtmailfrom->setText(qs(values.from));
        m_rbSmtp->setChecked(true);
    }
    if (!values.error.empty()) {
        m_prompt.message(values.error, "");
    }
}

void smtpfrm::rb_outlook_Click() {
    setBoxesEnabled(false);
}

void smtpfrm::rb_express_Click() {
    setBoxesEnabled(false);
}

void smtpfrm::rb_smtp_Click() {
    setBoxesEnabled(true);
}

void smtpfrm::cb_ok_Click() {
    std::string code;
    if (m_rbOutlook->isChecked()) {
        code = "OL";
    } else if (m_rbExpress->isChecked()) {
        code = "OE";
    } else if (m_rbSmtp->isChecked()) {
        code = "SMTP";
    }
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
    const Result<bool> written = settings::writeIni(
        m_workingFolder, m_txtmailserver->text().toStdString(), m_txtmailuser->text().toStdString(),
        m_txtmailpassword->text().toStdString(), m_txtmailfrom->text().toStdString(), code,
        sendmail);
    const std::string failure =
        "Error Setting up mail configuration. Please contact your system Administrator.";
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
    close();
}

void smtpfrm::cb_cancel_Click() {
    close();
}

void smtpfrm::cb_browse_Click() {
    const QString chosen =
        m_fileDialog.getOpenFileName(this, QStringLiteral("All Files (*)"), QString());
    if (!chosen.isEmpty()) {
        m_txtsendmail->setText(chosen);
    }
}

}  // namespace tessaro::app
