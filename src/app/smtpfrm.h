#pragma once

#include <QDialog>
#include <filesystem>

#include "common/Prompt.h"

class QLineEdit;
class QRadioButton;

namespace tessaro::app {

// The mail setup dialog: the mail channel and the SMTP settings, loaded from
// the settings file when it opens and written by OK. Cancel and the close box
// write nothing.
class smtpfrm : public QDialog {
    Q_OBJECT

  public:
    smtpfrm(std::filesystem::path workingFolder, Prompt& prompt, QWidget* parent = nullptr);

    // Selects the option of the stored mail client code and, for SMTP, fills
    // the four boxes.
    void LoadIniSettings();
    void rb_outlook_Click();
    void rb_express_Click();
    void rb_smtp_Click();
    // Writes the chosen code and the boxes, says how it went, and closes.
    void cb_ok_Click();
    void cb_cancel_Click();

  protected:
    // Enter presses the button that has the focus and does nothing in a box
    // or on an option: the dialog has no default button.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void setBoxesEnabled(bool enabled);

    std::filesystem::path m_workingFolder;
    Prompt& m_prompt;
    QRadioButton* m_rbOutlook = nullptr;
    QRadioButton* m_rbExpress = nullptr;
    QRadioButton* m_rbSmtp = nullptr;
    QLineEdit* m_txtmailserver = nullptr;
    QLineEdit* m_txtmailuser = nullptr;
    QLineEdit* m_txtmailpassword = nullptr;
    QLineEdit* m_txtmailfrom = nullptr;
};

}  // namespace tessaro::app
