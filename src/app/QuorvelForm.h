#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <memory>
#include <utility>
#include <vector>

#include "app/RunPresenter.h"
#include "app/Seams.h"
#include "burst/Progress.h"
#include "settings/Templates.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolBar;

namespace tessaro::app {

class ElidedLabel;
class frmHistory;
class frmSplash;
class smtpfrm;

// Shown above the Process button while "Review before sending" is on; the
// button then says what it does.
inline constexpr const char* kReviewBanner =
    "Review mode: messages are written to the outbox, nothing is sent";
inline constexpr const char* kProcessCaption = "Process PDF";
inline constexpr const char* kWriteToOutboxCaption = "Write to Outbox";
// Asked when the window is closed while a run works.
inline constexpr const char* kCloseDuringRun =
    "Tessaro is still processing this document.\r"
    "Stop after the current recipient and close Tessaro?";

// The main window: the document, the subject and body, the manual-mode
// controls and the status of a run. Its runs go through the presenter; it
// holds no burst or mail logic of its own. Every control's
// objectName is its name in the window design.
class QuorvelForm : public QMainWindow, public RunView {
    Q_OBJECT

  public:
    QuorvelForm(RunSetup setup, Seams seams, QWidget* parent = nullptr);
    ~QuorvelForm() override;

    // Shows the splash; its first dismissing event unloads it and runs
    // ShowMainWindow. The window takes ownership of the splash.
    void showSplash(frmSplash* splash);
    // Shows the window, runs Form_Load and puts it into the no-document state;
    // then opens the start document, if one was given.
    void ShowMainWindow();
    // A document to open once the window has come up (the program's file
    // argument), through the same path as the Open command. A relative path
    // is taken from the current folder.
    void setStartDocument(const QString& path);
    // Start-up and reset: re-reads the settings, renews the engine, clears the
    // run's labels, sets the subject placeholder, loads the default template
    // and ticks "No Header".
    void Form_Load();
    // Ends the engine and then the program (through the quit seam). Runs once.
    void Form_Unload();

    void OpenFileBtn_Click();
    // Opens the file and switches to the document-open state, or shows the
    // refusal box.
    void openPdfFile(const QString& path);
    void FindBtn_Click();
    void printpdf_Click();
    void CloseBtn_Click();
    void mnuClose_Click();
    void mnuSMTP_Click();
    // Opens the Delivery History of the open document, read afresh (one
    // still open from before is closed first).
    void mnuHistory_Click();
    void mnuTessaroHelp_Click();
    void mnuHelpabout_Click();
    void mnuManual_Click();
    void mnuAutomatic_Click();
    // Ends the run after the recipient in progress.
    void StopBtn_Click();
    void Email_check_Click();
    // Fills the manual mode's address list: each entry shows its address
    // escaped, and choosing it chooses the address as given.
    void setAddressList(const std::vector<std::string>& addresses);
    void File1_Click();
    // The toolbar's click dispatch by button key; an unknown key does nothing.
    void Toolbar1_ButtonClick(const QString& key);

    RunPresenter& presenter() { return *m_presenter; }
    bool unloaded() const { return m_unloaded; }
    // The open mail setup dialog, or nullptr.
    smtpfrm* mailSetupForm() const;
    // The open Delivery History window, or nullptr.
    frmHistory* historyForm() const;

    // The boxes of the window.
    void message(const std::string& text, const std::string& title);
    Answer question(const std::string& text, const std::string& title);

    // RunView
    std::string subject() override;
    void setSubject(const std::string& text) override;
    std::string body() override;
    std::string htmlBody() override;
    // Puts a loaded template's subject and body into their boxes and keeps
    // its HTML part.
    void useTemplate(const settings::Template& loaded);
    void showHtmlPart();
    bool noHeader() override;
    bool manualMode() override;
    std::string chosenAddress() override;
    void setCurrentValue(const std::string& text) override;
    void setStatus(const std::string& caption) override;
    void setDocumentName(const std::string& caption) override;
    void focusSubject() override;
    void focusAddressList() override;
    void setRunning(bool running) override;
    void setProgress(const burst::RunProgress& progress) override;

    // No menu for hiding the toolbar or the menu bar: a right click there
    // shows nothing.
    QMenu* createPopupMenu() override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void buildMenus();
    void buildToolbar();
    void buildControls();
    void setDocumentState(bool documentOpen);
    // The reset after Close PDF and after No to a run's closing question.
    void resetToNoDocument();
    void finishRun(AfterRun after);
    // While a run works: every command that could start or change a run, and
    // the controls it read, are disabled; holdCommands remembers how each
    // was, releaseCommands puts it back.
    void holdCommands();
    void releaseCommands();
    void showRunTime();
    // "Review before sending" on or off: the banner and the Process
    // button's caption follow it.
    void showReviewMode(bool review);
    // Makes the window no larger than the available area of its screen and
    // moves it inside, centred where it fits.
    void fitIntoScreen();
    void Build_dropdown();
    void InitTemplates();
    // Loads the template of that name (the folder's bytes) into the boxes.
    void LoadTemplate(const std::string& fileName);
    // Shows a body whose lines end in CR LF as lines of the body box.
    void setBodyText(const std::string& body);
    QAction* toolbarButton(const QString& key) const;

    Seams m_seams;
    std::unique_ptr<RunPresenter> m_presenter;
    bool m_unloaded = false;
    bool m_templatesHidden = false;
    bool m_filling = false;
    QPointer<smtpfrm> m_smtpForm;
    QPointer<frmHistory> m_historyForm;
    QString m_startDocument;
    std::vector<std::pair<QPointer<QWidget>, bool>> m_heldWidgets;
    std::vector<std::pair<QPointer<QAction>, bool>> m_heldActions;
    burst::ProgressClock m_progressClock;
    QTimer* m_runTimer = nullptr;
    bool m_busyCursor = false;
    // The close question is up: a second close request waits for it.
    bool m_askingToClose = false;
    bool m_fittedOnShow = false;

    QToolBar* m_toolbar = nullptr;
    QCheckBox* m_nohdrcheck = nullptr;
    QLabel* m_label4 = nullptr;
    QListWidget* m_file1 = nullptr;
    QLabel* m_manualLabel = nullptr;
    QComboBox* m_emaillist = nullptr;
    QLineEdit* m_emailText = nullptr;
    QPlainTextEdit* m_emailbody = nullptr;
    // Says that the body has the HTML part of its template, while it does.
    QLabel* m_lblHtml = nullptr;
    // The template loaded last: its body and HTML part.
    std::string m_templateBody;
    std::string m_templateHtml;
    ElidedLabel* m_pdfName = nullptr;
    QLineEdit* m_inputText = nullptr;
    ElidedLabel* m_labelInfo = nullptr;
    QProgressBar* m_runProgress = nullptr;
    QLabel* m_runTime = nullptr;
    QLabel* m_lblReview = nullptr;
    QPushButton* m_openFileBtn = nullptr;
    QPushButton* m_findBtn = nullptr;
    QPushButton* m_printpdf = nullptr;
    QCheckBox* m_emailCheck = nullptr;
    QPushButton* m_closeBtn = nullptr;
    QPushButton* m_stopBtn = nullptr;

    QMenu* m_mnuFile = nullptr;
    QAction* m_mnuOpen = nullptr;
    QAction* m_mnuProcess = nullptr;
    QAction* m_mnuClose = nullptr;
    QAction* m_mnuPrint = nullptr;
    QAction* m_mnuSMTP = nullptr;
    QAction* m_mnuExit = nullptr;
    QMenu* m_mnuProcessPDF = nullptr;
    QAction* m_mnuAutomatic = nullptr;
    QAction* m_mnuManual = nullptr;
    QAction* m_mnuReview = nullptr;
    QAction* m_mnuSendReviewed = nullptr;
    QAction* m_mnuHistory = nullptr;
    QAction* m_mnuPreview = nullptr;
    QAction* m_mnuTestMessage = nullptr;
    QMenu* m_mnuHelp = nullptr;
    QAction* m_mnuTessaroHelp = nullptr;
    QAction* m_mnuHelpabout = nullptr;
};

}  // namespace tessaro::app
