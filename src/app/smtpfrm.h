#pragma once

#include <QDialog>
#include <QString>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/Seams.h"
#include "common/Prompt.h"
#include "common/Result.h"
#include "common/Secret.h"
#include "mail/Channel.h"
#include "mail/Check.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace tessaro::app {

// How the connection to the SMTP server is protected, as Mail Setup offers
// it: in the order of its choices.
enum class SmtpSecurity { None, StartTls, Tls };

// The server as the dialog's boxes show it: the host, the port and the
// security, read from [SMTP] MailServer (a host, host:port or a URL) and
// [SMTP] security. A host, port or URL in MailServer says the port (25 when
// none is given, 465 for smtps://); smtps:// or port 465 is TLS, security
// "none" is None, anything else STARTTLS. A MailServer the channel could
// not read is shown as it stands, with port 25.
struct ServerFields {
    QString host;
    int port = 25;
    SmtpSecurity security = SmtpSecurity::StartTls;
};
ServerFields serverFields(const std::string& mailServer, const std::string& security);

// What the boxes write back: MailServer (the host alone where the port is
// the channel's default for it, else host:port, smtps:// for TLS) and
// security ("none", "starttls", "tls"). An empty host writes an empty
// MailServer. A host the channel could not read, or port 465 without TLS
// (which the channel takes for TLS from the start), is an error that says
// what to change.
struct ServerSetting {
    std::string mailServer;
    std::string security;
};
Result<ServerSetting> serverSetting(const QString& host, int port, SmtpSecurity security);

// The port a security choice usually has: 25, 587 and 465.
int usualPort(SmtpSecurity security);

// The password of a line edit taken out as a SecretString; the UTF-8 copy
// made on the way is wiped.
SecretString passwordOf(const QLineEdit& edit);
// Overwrites the line edit's own text buffer with zeros and empties it (its
// undo history with it), as far as Qt lets a buffer be reached.
void wipeLineEdit(QLineEdit& edit);

// Makes the line edit a password box that leaves no copy of its text
// behind: a buffer the box lets go of (each edit makes the box copy its
// text to a new one) is overwritten before it is freed, and each edit drops
// the undo history, which keeps every character typed.
void holdPasswordInPlace(QLineEdit& edit);
// Puts a password into such a box.
void setPassword(QLineEdit& edit, std::string_view password);

// The mail setup dialog: the mail channel, the sendmail program of the two
// mail client options and the SMTP settings, loaded from the settings file
// when it opens and written by OK. Cancel and the close box write nothing.
// From the moment it opens until it closes the process cannot dump core,
// and the password's box is wiped when it closes.
class smtpfrm : public QDialog {
    Q_OBJECT

  public:
    // Browse asks the file dialog for the sendmail program.
    smtpfrm(std::filesystem::path workingFolder, Prompt& prompt, FileDialog& fileDialog,
            QWidget* parent = nullptr);
    ~smtpfrm() override;

    // Selects the option of the stored mail client code and fills the SMTP
    // boxes with the stored values, whatever the option, so that switching
    // the option keeps them.
    void LoadIniSettings();
    void rb_outlook_Click();
    void rb_express_Click();
    void rb_smtp_Click();
    // Writes the chosen code and the boxes, says how it went, and closes. For
    // "OL" and "OE" a mail program that is not an executable file is refused
    // with its cause: nothing is written and the dialog stays open.
    void cb_ok_Click();
    void cb_cancel_Click();
    // Lets the user choose the sendmail program in the file dialog.
    void cb_browse_Click();
    // Tries the chosen option with what the boxes hold now, saved or not, on
    // a thread of its own while the dialog stays usable: SMTP connects, logs
    // in and quits; the two mail client options run the sendmail program
    // with -bv on the sender. The server's or the program's answer is shown
    // beside the button.
    void cb_test_Click();
    // Whether a Test Connection is under way.
    bool testing() const { return m_testing; }

  protected:
    // Enter presses the button that has the focus and does nothing in a box
    // or on an option: the dialog has no default button.
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Closing by any way (OK, Cancel, the close box) wipes the password box
    // and lets core dumps back.
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;

  private:
    // The SMTP boxes, the port, the security and Test Connection in their
    // frame.
    QGroupBox* buildSmtpFrame();
    // Enables the SMTP boxes for the SMTP option, the mail program's field
    // for the other two.
    void setBoxesEnabled(bool smtp);
    void showServer(const ServerFields& fields);
    // A server box holding a URL or host:port is split into the boxes.
    void splitServerBox();
    // A new security choice takes its usual port when the port was the
    // usual one of the choice before.
    void securityChosen(int index);
    void wipeAndRelease();
    // The SMTP settings the boxes hold, over the stored ones that have no box.
    Result<mail::MailConfig> typedConfig();
    // The summary, then the server's lines when withReplies.
    void showTestResult(const mail::ChannelCheck& check, bool withReplies);
    // "OL", "OE" or "SMTP" for the chosen option; empty when none is.
    std::string chosenCode() const;

    std::filesystem::path m_workingFolder;
    Prompt& m_prompt;
    FileDialog& m_fileDialog;
    QRadioButton* m_rbOutlook = nullptr;
    QRadioButton* m_rbExpress = nullptr;
    QRadioButton* m_rbSmtp = nullptr;
    QLineEdit* m_txtmailserver = nullptr;
    QLineEdit* m_txtmailuser = nullptr;
    QLineEdit* m_txtmailpassword = nullptr;
    QLineEdit* m_txtmailfrom = nullptr;
    QLineEdit* m_txtsendmail = nullptr;
    QPushButton* m_cbBrowse = nullptr;
    QSpinBox* m_txtmailport = nullptr;
    QComboBox* m_cmbsecurity = nullptr;
    QPushButton* m_cbTest = nullptr;
    QLabel* m_lblTestResult = nullptr;
    SmtpSecurity m_security = SmtpSecurity::StartTls;
    std::optional<CoreDumpsOff> m_dumpsOff;
    bool m_testing = false;
};

}  // namespace tessaro::app
