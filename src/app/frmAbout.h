#pragma once

#include <QDialog>

#include "app/Seams.h"

class QLabel;
class QPushButton;

namespace tessaro::app {

// The About window: title, version, description and contact points; OK is
// both the default and the cancel button. System Info starts the first
// system information program found on PATH.
class frmAbout : public QDialog {
    Q_OBJECT

  public:
    frmAbout(const Seams& seams, QWidget* parent = nullptr);

    void cmdOK_Click();
    void cmdSysInfo_Click();
    // Starts kinfocenter, hardinfo2, hardinfo or the GNOME overview, the first
    // found, detached; else says the tool is unavailable.
    void StartSysInfo();
    // Opens the web address with the busy pointer over the window meanwhile.
    void Label8_Click();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    const Seams& m_seams;
    QLabel* m_label8 = nullptr;
};

}  // namespace tessaro::app
