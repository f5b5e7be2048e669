/*
 * Builds a fixed-size modal dialog from labels and two buttons, and reaches the outside world only
 * through the Seams it was given. The buttons' clicks go through connected lambdas to their
 * handlers, while the address label, which has no click signal, is watched by an event filter that
 * calls Label8_Click. System Info walks a table of programs in order and falls back to a message.
 * The layouts own no widgets; all of them are children of the dialog and are deleted with it.
 */
#include "app/frmAbout.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/Look.h"
#include "common/AppInfo.h"

namespace tessaro::app {

namespace {

// The object name lets a widget be found with findChild, so the names passed in should stay as
// they are.
QLabel* namedLabel(QWidget* parent, const char* name, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

// argument is null for a program that is started without any.
struct SysInfoTool {
    const char* program;
    const char* argument;
};
// Order is preference: StartSysInfo takes the first entry that is found, so an entry placed
// earlier wins over those after it.
constexpr SysInfoTool kSysInfoTools[] = {
    {"kinfocenter", nullptr},
    {"hardinfo2", nullptr},
    {"hardinfo", nullptr},
    {"gnome-control-center", "info-overview"},
};

}  // namespace

// The dialog keeps a reference to seams, not a copy, so that object must outlive the dialog.
// CustomizeWindowHint turns off the default title bar hints, leaving just the title and close
// button asked for here.
frmAbout::frmAbout(const Seams& seams, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::CustomizeWindowHint),
      m_seams(seams) {
    setObjectName(QStringLiteral("frmAbout"));
    setModal(true);
    const QString title = QString::fromStdString(appTitle());
    setWindowTitle(QStringLiteral("About ") + title);
    setFixedSize(567, 327);

    auto* picture = namedLabel(this, "Picture1", QString());
    picture->setPixmap(productLogo());
    picture->setFixedSize(202, 96);
    auto* lblTitle = namedLabel(this, "lblTitle", title);
    QFont bold = lblTitle->font();
    bold.setBold(true);
    lblTitle->setFont(bold);
    auto* lblVersion = namedLabel(this, "lblVersion",
                                  QStringLiteral("Version %1.%2.%3")
                                      .arg(kVersionMajor)
                                      .arg(kVersionMinor)
                                      .arg(kVersionRevision));
    auto* label10 = namedLabel(
        this, "Label10",
        QStringLiteral("Tessaro can burst Pdf files into PDF pages and then automatically send "
                       "your PDF pages via email using a mail client or SMTP. Tessaro can also "
                       "assist you in faxing multiple PDF pages."));
    label10->setWordWrap(true);

    auto* contacts = new QGridLayout;
    contacts->addWidget(namedLabel(this, "Label1", QStringLiteral("Contact us:")), 0, 0);
    contacts->addWidget(namedLabel(this, "Label7", QString::fromLatin1(kInfoEmail)), 0, 1);
    contacts->addWidget(namedLabel(this, "Label2", QStringLiteral("Visit us:")), 1, 0);
    m_label8 = namedLabel(this, "Label8", QString::fromLatin1(kWebAddress));
    setTextColour(m_label8, Qt::blue);
    QFont underlined = m_label8->font();
    underlined.setUnderline(true);
    m_label8->setFont(underlined);
    m_label8->setCursor(Qt::PointingHandCursor);
    // The filter is installed after m_label8 is set, since eventFilter compares the watched object
    // with that member.
    m_label8->installEventFilter(this);
    contacts->addWidget(m_label8, 1, 1);
    contacts->addWidget(namedLabel(this, "Label6", QStringLiteral("Support:")), 2, 0);
    contacts->addWidget(namedLabel(this, "Label9", QString::fromLatin1(kSupportEmail)), 2, 1);
    contacts->setColumnStretch(1, 1);

    auto* cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    cmdOK->setAutoDefault(true);
    auto* cmdSysInfo = new QPushButton(QStringLiteral("&System Info..."), this);
    cmdSysInfo->setObjectName(QStringLiteral("cmdSysInfo"));
    // Enter presses System Info while it has the focus, and OK otherwise.
    cmdSysInfo->setAutoDefault(true);

    auto* top = new QHBoxLayout;
    auto* heading = new QVBoxLayout;
    heading->addWidget(lblTitle);
    heading->addWidget(lblVersion);
    heading->addStretch(1);
    top->addLayout(heading, 1);
    top->addWidget(picture, 0, Qt::AlignRight | Qt::AlignTop);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdSysInfo);
    auto* bottom = new QHBoxLayout;
    bottom->addLayout(contacts, 1);
    bottom->addLayout(buttons);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(label10);
    layout->addStretch(1);
    layout->addLayout(bottom);

    connect(cmdOK, &QPushButton::clicked, this, [this] { cmdOK_Click(); });
    connect(cmdSysInfo, &QPushButton::clicked, this, [this] { cmdSysInfo_Click(); });
}

void frmAbout::cmdOK_Click() {
    accept();
}

void frmAbout::cmdSysInfo_Click() {
    StartSysInfo();
}

void frmAbout::StartSysInfo() {
    // Stops at the first program found, whether or not it starts. If kinfocenter is missing and
    // hardinfo2 is found, hardinfo2 is launched and the method returns; should that launch fail,
    // hardinfo is not tried and the message appears.
    for (const SysInfoTool& tool : kSysInfoTools) {
        const QString program =
            m_seams.processStarter->findExecutable(QString::fromLatin1(tool.program));
        if (program.isEmpty()) {
            continue;
        }
        QStringList arguments;
        // QString::fromLatin1 would turn a null argument into an empty string, and the program
        // would then receive one empty argument; the check keeps the list empty instead.
        if (tool.argument != nullptr) {
            arguments << QString::fromLatin1(tool.argument);
        }
        if (m_seams.processStarter->startDetached(program, arguments)) {
            return;
        }
        break;
    }
    // Reached in two ways: no entry was found, or the one found did not start.
    m_seams.prompt->message("System Information Is Unavailable At This Time", "");
}

void frmAbout::Label8_Click() {
    // The label's own hand pointer would hide a window pointer where the user
    // clicked, so the busy pointer overrides every pointer meanwhile.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Calling an empty std::function throws, so a Seams without openUrl makes the click do
    // nothing.
    if (m_seams.openUrl) {
        // The label's text is the address itself, shown without a scheme; the prefix makes it a
        // URL the desktop can open.
        m_seams.openUrl(QUrl(QStringLiteral("http://") + m_label8->text()));
    }
    // Override cursors form a stack, so each set needs its own restore, or the busy pointer would
    // stay over the whole application.
    QApplication::restoreOverrideCursor();
}

// The event type is tested before the cast, because only then is the event known to be a
// QMouseEvent. Returning true ends the handling of that release; everything else goes on to
// QDialog.
bool frmAbout::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_label8 && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Label8_Click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace tessaro::app
