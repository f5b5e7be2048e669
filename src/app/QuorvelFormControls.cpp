/*
 * Creates the window's widgets and actions, gives each its start state and connects it to a
 * handler. User input from the menus, the toolbar buttons and the push buttons meets in the same
 * click methods of the form, while a few menu commands go straight to the presenter and come back
 * through finishRun. The widgets and actions are kept in the form's members, through which its
 * other methods read and change them. Qt's parent tree owns them all, so nothing here is deleted
 * by hand.
 */
#include "app/QuorvelForm.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>

#include "app/Look.h"
#include "settings/Templates.h"

// The main window's menus, toolbar and controls, built once by its constructor.
namespace tessaro::app {

namespace {

// Lines of body text that must stay visible. With a line spacing of 16, a frame of 1 and a
// document margin of 4, the minimum height set in buildControls comes to 16 * 4 + 2 * 1 + 2 * 4 =
// 74 pixels.
constexpr int kBodyMinimumLines = 4;

// The label is created without a parent; the layout it is later added to hands it to the widget
// that layout is installed on. A label that never reaches a layout would leak.
QLabel* label(const char* name, const QString& caption) {
    return named(new QLabel(caption), name);
}

}  // namespace

// Each action is created by its menu, which also owns it. Captions, ticks and shortcuts are set
// first and the signals connected at the end, so setting the start state runs no handler.
void QuorvelForm::buildMenus() {
    m_mnuFile = menuBar()->addMenu(tr("&File"));
    m_mnuFile->setObjectName(QStringLiteral("mnuFile"));
    // A menu and the action that opens it are separate objects, so the name has to be set on both
    // for either to be found by it.
    m_mnuFile->menuAction()->setObjectName(QStringLiteral("mnuFile"));
    m_mnuOpen = named(m_mnuFile->addAction(tr("&Open")), "mnuOpen");
    // The shortcut belongs to the action, so it stops working while the action is disabled.
    m_mnuOpen->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    m_mnuProcess = named(m_mnuFile->addAction(tr("&Process PDF")), "mnuProcess");
    m_mnuClose = named(m_mnuFile->addAction(tr("&Close PDF")), "mnuClose");
    m_mnuPrint = named(m_mnuFile->addAction(tr("&Print PDF")), "mnuPrint");
    m_mnuPrint->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    m_mnuSMTP = named(m_mnuFile->addAction(tr("Setup SMTP")), "mnuSMTP");
    // Starts hidden and disabled in the menu. The toolbar's MailSetup button is an action of its
    // own and is not affected by this.
    m_mnuSMTP->setVisible(false);
    m_mnuSMTP->setEnabled(false);
    // In the File menu, which stays usable without a document: the reviewed
    // messages of a run are sent after that run has closed its document.
    m_mnuSendReviewed =
        named(m_mnuFile->addAction(tr("Send Reviewed Messages")), "mnuSendReviewed");
    // Only reads the ledger, so it stays at hand while a run works.
    m_mnuHistory = named(m_mnuFile->addAction(tr("Delivery History")), "mnuHistory");
    // What the chosen recipient would be sent, and a test send of it.
    m_mnuPreview = named(m_mnuFile->addAction(tr("Preview")), "mnuPreview");
    m_mnuTestMessage = named(m_mnuFile->addAction(tr("Send Test Message")), "mnuTestMessage");
    m_mnuExit = named(m_mnuFile->addAction(tr("&Exit")), "mnuExit");

    m_mnuProcessPDF = menuBar()->addMenu(tr("&Process Options"));
    m_mnuProcessPDF->setObjectName(QStringLiteral("mnuProcessPDF"));
    m_mnuProcessPDF->menuAction()->setObjectName(QStringLiteral("mnuProcessPDF"));
    m_mnuAutomatic = named(m_mnuProcessPDF->addAction(tr("&Automatic")), "mnuAutomatic");
    // Automatic and Manual are not in a QActionGroup, so Qt does not untick one when the other is
    // ticked. A click also flips the clicked action's own tick before triggered is emitted, so
    // choosing Automatic while it is ticked reaches its handler unticked.
    m_mnuAutomatic->setCheckable(true);
    m_mnuAutomatic->setChecked(true);
    m_mnuManual = named(m_mnuProcessPDF->addAction(tr("&Manual")), "mnuManual");
    m_mnuManual->setCheckable(true);
    m_mnuReview = named(m_mnuProcessPDF->addAction(tr("Review before sending")), "mnuReview");
    m_mnuReview->setCheckable(true);

    m_mnuHelp = menuBar()->addMenu(tr("&Help"));
    m_mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    m_mnuHelp->menuAction()->setObjectName(QStringLiteral("mnuHelp"));
    m_mnuTessaroHelp = named(m_mnuHelp->addAction(tr("&Help on Using Tessaro")), "mnuTessaroHelp");
    m_mnuHelpabout = named(m_mnuHelp->addAction(tr("&About Tessaro")), "mnuHelpabout");

    connect(m_mnuOpen, &QAction::triggered, this, [this] { OpenFileBtn_Click(); });
    connect(m_mnuProcess, &QAction::triggered, this, [this] { FindBtn_Click(); });
    // Close PDF has its own handler; Exit below shares CloseBtn_Click with the window's Close
    // button.
    connect(m_mnuClose, &QAction::triggered, this, [this] { mnuClose_Click(); });
    connect(m_mnuPrint, &QAction::triggered, this, [this] { printpdf_Click(); });
    connect(m_mnuSMTP, &QAction::triggered, this, [this] { mnuSMTP_Click(); });
    connect(m_mnuExit, &QAction::triggered, this, [this] { CloseBtn_Click(); });
    connect(m_mnuAutomatic, &QAction::triggered, this, [this] { mnuAutomatic_Click(); });
    connect(m_mnuManual, &QAction::triggered, this, [this] { mnuManual_Click(); });
    // Uses toggled, not triggered, so that a tick set by code updates the banner and caption too.
    // Both widgets are created in buildControls, so the tick must not change before that has run.
    connect(m_mnuReview, &QAction::toggled, this, [this](bool review) { showReviewMode(review); });
    connect(m_mnuSendReviewed, &QAction::triggered, this, [this] {
        // The presenter is looked up when the command is chosen, not when the menu is built. The
        // callback hands the outcome back to the window, as it does for the test message below.
        m_presenter->mnuSendReviewed_Click([this](AfterRun after) { finishRun(after); });
    });
    connect(m_mnuHistory, &QAction::triggered, this, [this] { mnuHistory_Click(); });
    connect(m_mnuPreview, &QAction::triggered, this, [this] { m_presenter->mnuPreview_Click(); });
    connect(m_mnuTestMessage, &QAction::triggered, this, [this] {
        m_presenter->mnuTestMessage_Click([this](AfterRun after) { finishRun(after); });
    });
    connect(m_mnuTessaroHelp, &QAction::triggered, this, [this] { mnuTessaroHelp_Click(); });
    connect(m_mnuHelpabout, &QAction::triggered, this, [this] { mnuHelpabout_Click(); });
}

// The toolbar gets its own actions rather than sharing the menu's. Enabling or disabling a command
// therefore has to be done separately for its menu entry, its toolbar button and its push button.
void QuorvelForm::buildToolbar() {
    m_toolbar = addToolBar(QStringLiteral("Toolbar1"));
    m_toolbar->setObjectName(QStringLiteral("Toolbar1"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setIconSize(QSize(16, 16));
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);

    struct Button {
        // Becomes the action's data, which the click dispatch receives, and the end of its
        // objectName. A key changed here must be changed in Toolbar1_ButtonClick as well, or the
        // button does nothing.
        const char* key;
        const char* caption;
        const char* toolTip;
        const char* description;
        int picture;  // in ImageList1, from 1
    };
    // The order here is the order on the toolbar. The picture numbers do not follow it: MailSetup
    // comes fifth but uses picture 8.
    const Button buttons[] = {
        {"Open", "Open", "Open PDF ", "Opens PDF File Only", 1},
        {"Close", "Close PDF", "Close ", "Close Tessaro", 2},
        {"Print", "Print PDF", "Print Process", "Process Print", 3},
        {"Process", "Process PDF", "Process PDF", "Process", 4},
        {"MailSetup", "MailSetup", "Setup Your Mail Client", "Mail Setup", 8},
        {"Help", "Help", "Help on Tessaro", "Help on Tessaro", 5},
        {"Exit", "Exit", "Exit Tessaro", "Exit Application", 7},
    };
    // Must hold at least eight pictures, since at() does not tolerate an index beyond the end.
    const QList<QIcon> imageList1 = toolbarPictures();
    for (const Button& button : buttons) {
        // Picture numbers start at 1 and list indexes at 0, so MailSetup's picture 8 is read from
        // index 7.
        QAction* action = m_toolbar->addAction(imageList1.at(button.picture - 1),
                                               QString::fromLatin1(button.caption));
        action->setObjectName(QStringLiteral("Toolbar1_") + QString::fromLatin1(button.key));
        action->setData(QString::fromLatin1(button.key));
        action->setToolTip(QString::fromLatin1(button.toolTip));
        action->setStatusTip(QString::fromLatin1(button.description));
        action->setWhatsThis(QString::fromLatin1(button.description));
    }
    // One connection serves the whole toolbar; the key stored in the action tells the buttons
    // apart.
    connect(m_toolbar, &QToolBar::actionTriggered, this,
            [this](QAction* action) { Toolbar1_ButtonClick(action->data().toString()); });
}

// Creates the controls first, then lays them out, and connects their signals last, so the initial
// texts and states trigger no handler. Labels kept only in local variables can be reached later
// only by objectName.
void QuorvelForm::buildControls() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    // The document's controls scroll when the screen is too small for them;
    // the status line, the review banner and the buttons stay in view below
    // them at any size.
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("controlsPage"));
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(0, 0, 0, 0);

    m_nohdrcheck = named(new QCheckBox(tr("No Header")), "nohdrcheck");
    setTextColour(m_nohdrcheck, kGreen);
    m_label4 = label("Label4", tr("Select a Template :"));
    m_file1 = named(new QListWidget, "File1");
    m_file1->setSelectionMode(QAbstractItemView::SingleSelection);
    m_file1->setMaximumHeight(90);
    m_manualLabel = label("manualLabel", QString());
    auto* label3 = label("Label3", tr("Select an Email :"));
    m_emaillist = named(new QComboBox, "emaillist");
    m_emaillist->setEditable(false);
    m_emaillist->setToolTip(tr("Select Email Address"));
    auto* label1 = label("Label1", tr("Email Subject :"));
    // This is real text in the box, not a Qt placeholder: it stays until it is edited or replaced.
    // The same holds for the body text below.
    m_emailText = named(new QLineEdit(tr("enter your email subject.")), "EmailText");
    m_emailText->setToolTip(tr("Please Enter A Subject "));
    auto* label2 = label("Label2", tr("Email Body :"));
    m_emailbody = named(new QPlainTextEdit(tr("enter your e-mail message.\n")), "emailbody");
    // Tab moves on to the next control, as in a text box of the window
    // design; a tab typed into a body would be mailed with it.
    m_emailbody->setTabChangesFocus(true);
    auto* picture1 = label("Picture1", QString());
    picture1->setPixmap(productLogo());
    picture1->setFixedSize(202, 96);
    auto* label5 = label("Label5", tr("current file processing :"));
    m_pdfName = named(new ElidedLabel, "pdfName");
    setTextColour(m_pdfName, kBlue);
    setBackColour(m_pdfName, kLightGrey);
    auto* lblemail = label("lblemail", tr("current email processing :"));
    m_inputText = named(new QLineEdit, "InputText");
    setTextColour(m_inputText, kBlue);
    // font() gives read-only access, so a copy is made bold and set back.
    QFont bold = m_inputText->font();
    bold.setBold(true);
    m_inputText->setFont(bold);
    m_labelInfo = named(new ElidedLabel, "LabelInfo");
    setTextColour(m_labelInfo, kDarkGreen);
    setBackColour(m_labelInfo, kLightGrey);
    // Keeps room for one line plus 6 pixels even when the caption is empty: a font height of 15
    // gives 21.
    m_labelInfo->setMinimumHeight(m_labelInfo->fontMetrics().height() + 6);
    m_runProgress = named(new QProgressBar, "runProgress");
    m_runProgress->setTextVisible(true);
    // Hidden explicitly, so it stays hidden when the window is shown; a hidden widget takes up no
    // room in its row.
    m_runProgress->hide();
    m_runTime = label("runTime", QString());
    m_runTime->hide();
    m_runTimer = new QTimer(this);
    // Ticks once a second to refresh the run time, but is not started here.
    m_runTimer->setInterval(1000);
    connect(m_runTimer, &QTimer::timeout, this, [this] { showRunTime(); });

    m_openFileBtn = named(new QPushButton(tr("Open PDF File")), "OpenFileBtn");
    m_openFileBtn->setToolTip(tr("Select PDF File"));
    m_findBtn = named(new QPushButton(QString::fromLatin1(kProcessCaption)), "FindBtn");
    m_printpdf = named(new QPushButton(tr("Print PDF")), "printpdf");
    m_emailCheck = named(new QCheckBox(tr("Manual Email Process")), "Email_check");
    m_lblReview = named(new QLabel(QString::fromLatin1(kReviewBanner)), "lblReview");
    m_lblReview->setWordWrap(true);
    m_lblReview->setContentsMargins(6, 3, 6, 3);
    setTextColour(m_lblReview, Qt::black);
    setBackColour(m_lblReview, kBannerYellow);
    // Matches the review action, which starts unticked and so emits no toggled signal that would
    // hide the banner.
    m_lblReview->hide();
    m_closeBtn = named(new QPushButton(tr("Close")), "CloseBtn");
    m_closeBtn->setEnabled(false);
    m_stopBtn = named(new QPushButton(tr("Stop")), "StopBtn");
    m_stopBtn->setEnabled(false);

    // The numbers are row, column, row span and column span. The logo fills column 2 of rows 0 to
    // 3, so fields in those rows end at column 1, and those from row 4 down span columns 1 and 2.
    grid->addWidget(m_nohdrcheck, 0, 0, 1, 2);
    grid->addWidget(picture1, 0, 2, 4, 1, Qt::AlignRight | Qt::AlignTop);
    grid->addWidget(m_label4, 1, 0, Qt::AlignTop);
    grid->addWidget(m_file1, 1, 1);
    grid->addWidget(m_manualLabel, 2, 0, 1, 2);
    grid->addWidget(label3, 3, 0);
    grid->addWidget(m_emaillist, 3, 1);
    grid->addWidget(label1, 4, 0);
    grid->addWidget(m_emailText, 4, 1, 1, 2);
    grid->addWidget(label2, 5, 0, Qt::AlignTop);
    m_lblHtml = named(new QLabel, "lblHtml");
    m_lblHtml->hide();
    // The HTML note shares the body's grid cell. While it is hidden, the body takes the whole
    // height.
    auto* bodyColumn = new QVBoxLayout;
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->addWidget(m_emailbody, 1);
    bodyColumn->addWidget(m_lblHtml);
    grid->addLayout(bodyColumn, 5, 1, 1, 2);
    grid->addWidget(label5, 6, 0);
    grid->addWidget(m_pdfName, 6, 1, 1, 2);
    grid->addWidget(lblemail, 7, 0);
    grid->addWidget(m_inputText, 7, 1, 1, 2);
    // Spare width goes to the fields and spare height to row 5, the body; the other rows keep
    // their natural height.
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(5, 1);

    auto* scroll = named(new QScrollArea, "controlsArea");
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the page grow with the scroll area. Without it the page would keep its own size and the
    // stretches above would have no effect.
    scroll->setWidgetResizable(true);
    scroll->setWidget(page);
    auto* column = new QVBoxLayout(central);
    // Only the scroll area stretches, so a low window shrinks it and leaves the rows below at full
    // height.
    column->addWidget(scroll, 1);
    column->addWidget(m_labelInfo);
    auto* progressRow = new QHBoxLayout;
    progressRow->addWidget(m_runProgress, 1);
    progressRow->addWidget(m_runTime);
    column->addLayout(progressRow);
    column->addWidget(m_lblReview);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_openFileBtn);
    buttons->addWidget(m_findBtn);
    buttons->addWidget(m_printpdf);
    buttons->addWidget(m_emailCheck);
    buttons->addStretch(1);
    buttons->addWidget(m_closeBtn);
    buttons->addWidget(m_stopBtn);
    column->addLayout(buttons);
    setCentralWidget(central);
    // Several lines of the body stay in view at the window's minimum size;
    // measured once the body has the window's font.
    m_emailbody->setMinimumHeight(m_emailbody->fontMetrics().lineSpacing() * kBodyMinimumLines +
                                  2 * m_emailbody->frameWidth() +
                                  static_cast<int>(2 * m_emailbody->document()->documentMargin()));

    connect(m_openFileBtn, &QPushButton::clicked, this, [this] { OpenFileBtn_Click(); });
    connect(m_findBtn, &QPushButton::clicked, this, [this] { FindBtn_Click(); });
    connect(m_printpdf, &QPushButton::clicked, this, [this] { printpdf_Click(); });
    connect(m_closeBtn, &QPushButton::clicked, this, [this] { CloseBtn_Click(); });
    connect(m_stopBtn, &QPushButton::clicked, this, [this] { StopBtn_Click(); });
    // Runs for ticks set by code as well as for clicks.
    connect(m_emailCheck, &QCheckBox::toggled, this, [this] { Email_check_Click(); });
    // Fires for typing and for text set by code alike, so loading a template also brings the HTML
    // note up to date.
    connect(m_emailbody, &QPlainTextEdit::textChanged, this, [this] { showHtmlPart(); });
    connect(m_file1, &QListWidget::currentRowChanged, this, [this] {
        // The signal also comes when code moves the current row, for example to -1 when the list
        // is cleared. While m_filling is set, such changes do not count as the user choosing a
        // template.
        if (!m_filling) {
            File1_Click();
        }
    });
}

}  // namespace tessaro::app
