#pragma once

#include <QDialog>
#include <filesystem>

#include "app/Seams.h"
#include "common/Prompt.h"

class QLineEdit;
class QPushButton;
class QRadioButton;

namespace tessaro::app {

// The mail setup dialog: the mail channel, the sendmail program of the two
// mail client options and the SMTP settings, loaded from the settings file
// when it opens and written by OK. Cancel and the close box write nothing.
class smtpfrm : public QDialog {
    Q_OBJECT

  public:
    // Browse asks the file dialog for the sendmail program.
    smtpfrm(std::filesystem::path workingFolder, Prompt& prompt, FileDialog& fileDialog,
            QWidget* parent = nullptr);

    // Selects the option of the stored mail client code and, for SMTP, fills
    // the four boxes.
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

  protected:
    // Enter presses the button that has the focus and does nothing in a box
    // or on an option: the dialog has no default button.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // Enables the SMTP boxes for the SMTP option, the mail program's field
    // for the other two.
    void setBoxesEnabled(bool smtp);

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
};

}  // namespace tessaro::app
