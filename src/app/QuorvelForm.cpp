#include "app/QuorvelForm.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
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
#include <QScreen>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>
#include <algorithm>
#include <utility>

#include "app/Help.h"
#include "app/Look.h"
#include "app/frmAbout.h"
#include "app/frmHistory.h"
#include "app/frmSplash.h"
#include "app/smtpfrm.h"
#include "common/AppInfo.h"
#include "common/Text.h"
#include "settings/Templates.h"
#include "settings/TextDecode.h"

namespace tessaro::app {

namespace {

const QString kNoDocumentName = QStringLiteral("<None>");

}  // namespace

QuorvelForm::QuorvelForm(RunSetup setup, Seams seams, QWidget* parent)
    : QMainWindow(parent),
      m_seams(std::move(seams)),
      m_presenter(std::make_unique<RunPresenter>(std::move(setup), *this, *m_seams.prompt)) {
    setObjectName(QStringLiteral("QuorvelForm"));
    setWindowTitle(qs(appTitle()));
    setFont(windowFont());
    buildMenus();
    buildToolbar();
    buildControls();
    setDocumentState(false);
    // 839 by 594 is the client area, which lies below the menu bar.
    resize(839, 594 + menuBar()->sizeHint().height());
}

QuorvelForm::~QuorvelForm() {
    // A run still working ends after its value in progress; its report is
    // dropped, so the pointer it set is given back here.
    m_presenter.reset();
    if (m_busyCursor) {
        QGuiApplication::restoreOverrideCursor();
    }
}

QMenu* QuorvelForm::createPopupMenu() {
    return nullptr;
}

QAction* QuorvelForm::toolbarButton(const QString& key) const {
    for (QAction* action : m_toolbar->actions()) {
        if (action->data().toString() == key) {
            return action;
        }
    }
    return nullptr;
}

void QuorvelForm::setDocumentState(bool documentOpen) {
    m_findBtn->setEnabled(documentOpen);
    // The print button stays off in manual mode, also when a further document
    // is opened while manual mode is on.
    m_printpdf->setEnabled(documentOpen && !m_emailCheck->isChecked());
    m_emailCheck->setEnabled(documentOpen);
    m_emailText->setEnabled(documentOpen);
    m_openFileBtn->setEnabled(true);
    m_mnuFile->menuAction()->setEnabled(true);
    m_mnuOpen->setEnabled(true);
    m_mnuProcess->setEnabled(documentOpen);
    m_mnuPrint->setEnabled(documentOpen);
    m_mnuProcessPDF->menuAction()->setEnabled(documentOpen);
    m_mnuClose->setEnabled(documentOpen);
    m_mnuHistory->setEnabled(documentOpen);
    m_mnuPreview->setEnabled(documentOpen);
    m_mnuTestMessage->setEnabled(documentOpen);
    for (const char* key : {"Close", "Print", "Process"}) {
        toolbarButton(QString::fromLatin1(key))->setEnabled(documentOpen);
    }
}

void QuorvelForm::showSplash(frmSplash* splash) {
    splash->setParent(this, splash->windowFlags());
    connect(splash, &frmSplash::dismissed, this, [this, splash] {
        splash->close();
        splash->deleteLater();
        ShowMainWindow();
    });
    splash->show();
}

void QuorvelForm::fitIntoScreen() {
    QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    const QRect area = screen->availableGeometry();
    // The window manager's frame is known once the window is shown; before
    // that the frame is the window itself.
    const QSize frameExtra = frameGeometry().size() - size();
    const QSize room = (area.size() - frameExtra).expandedTo(QSize(1, 1));
    if (width() > room.width() || height() > room.height()) {
        resize(size().boundedTo(room).expandedTo(minimumSizeHint().boundedTo(room)));
    }
    QRect frame = frameGeometry();
    frame.moveCenter(area.center());
    // Where the window is larger than the area after all, its top left
    // corner (title bar and menus) stays on the screen.
    frame.moveLeft(std::max(area.left(), std::min(frame.left(), area.right() - frame.width() + 1)));
    frame.moveTop(std::max(area.top(), std::min(frame.top(), area.bottom() - frame.height() + 1)));
    move(frame.topLeft());
}

void QuorvelForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!m_fittedOnShow) {
        m_fittedOnShow = true;
        // Once more when the frame is there, so that the title bar counts.
        QTimer::singleShot(0, this, [this] {
            if (isVisible() && screen() != nullptr &&
                !screen()->availableGeometry().contains(frameGeometry())) {
                fitIntoScreen();
            }
        });
    }
}

void QuorvelForm::ShowMainWindow() {
    // Fitted and centred before the load, so that a box the load shows is
    // centred over where the window comes up rather than over the screen's
    // corner.
    fitIntoScreen();
    Form_Load();
    setDocumentState(false);
    show();
    if (!m_startDocument.isEmpty()) {
        const QString path = std::exchange(m_startDocument, QString());
        openPdfFile(path);
    }
}

void QuorvelForm::setStartDocument(const QString& path) {
    m_startDocument = path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

void QuorvelForm::Form_Load() {
    m_presenter->load();

    m_inputText->clear();
    m_labelInfo->clear();
    m_manualLabel->clear();
    setBackColour(m_inputText, kActiveBorderRole);
    setBackColour(m_emaillist, kActiveBorderRole);
    m_inputText->setEnabled(false);
    m_emaillist->setEnabled(false);
    m_printpdf->setEnabled(false);
    m_pdfName->setText(kNoDocumentName);
    m_runProgress->hide();
    m_runTime->hide();

    m_emailText->setText(QString::fromLatin1(settings::kSubjectPlaceholder));
    InitTemplates();
    m_nohdrcheck->setChecked(true);
}

void QuorvelForm::InitTemplates() {
    const settings::TemplateInit init =
        settings::InitTemplates(m_presenter->setup().environment.workingFolder);
    if (!init.found) {
        // The core's reason names the folder or file it looked at.
        message(std::string(settings::kMissingTemplatesText) + "\r" + init.loaded.error().message,
                settings::kMissingTemplatesTitle);
        m_templatesHidden = true;
        m_file1->hide();
        return;
    }
    m_filling = true;
    m_file1->clear();
    for (const std::string& name : init.fileNames) {
        auto* item = new QListWidgetItem(shown(settings::decodeLine(name)), m_file1);
        // The name as the folder holds it, which need not be UTF-8 (a file
        // copied from Windows); the shown text may differ from it.
        item->setData(Qt::UserRole, QByteArray::fromStdString(name));
    }
    m_filling = false;
    m_file1->setVisible(!m_templatesHidden);
    if (init.loaded.ok()) {
        useTemplate(*init.loaded);
    } else {
        message(init.loaded.error().message, "");
    }
}

void QuorvelForm::setBodyText(const std::string& body) {
    m_emailbody->setPlainText(qs(crToNewline(body)));
}

void QuorvelForm::LoadTemplate(const std::string& fileName) {
    const std::filesystem::path file =
        settings::templatesFolder(m_presenter->setup().environment.workingFolder) / fileName;
    Result<settings::Template> loaded = settings::LoadTemplate(file);
    if (!loaded.ok()) {
        // The boxes keep what they held; the user can pick another template.
        message(loaded.error().message, "");
        return;
    }
    useTemplate(*loaded);
}

void QuorvelForm::useTemplate(const settings::Template& loaded) {
    m_emailText->setText(qs(loaded.subject));
    m_templateHtml = loaded.html;
    m_templateBody = loaded.body;
    m_lblHtml->setText(tr("With an HTML part: %1").arg(shown(loaded.htmlFile.filename().string())));
    setBodyText(loaded.body);
    showHtmlPart();
}

void QuorvelForm::showHtmlPart() {
    m_lblHtml->setVisible(!htmlBody().empty());
}

std::string QuorvelForm::htmlBody() {
    // Once the body is edited the HTML part no longer says the same.
    return body() == m_templateBody ? m_templateHtml : std::string();
}

void QuorvelForm::File1_Click() {
    QListWidgetItem* item = m_file1->currentItem();
    if (item != nullptr) {
        LoadTemplate(item->data(Qt::UserRole).toByteArray().toStdString());
    }
}

void QuorvelForm::Form_Unload() {
    if (m_unloaded) {
        return;
    }
    m_unloaded = true;
    m_presenter->closeDocument();
    if (m_smtpForm) {
        m_smtpForm->close();
    }
    if (m_seams.quit) {
        m_seams.quit();
    }
}

void QuorvelForm::closeEvent(QCloseEvent* event) {
    if (m_askingToClose) {
        event->ignore();
        return;
    }
    if (m_presenter->running()) {
        // Nothing stops without the user's word; No keeps the run working
        // and the window open.
        m_askingToClose = true;
        const Answer answer = question(kCloseDuringRun, "");
        m_askingToClose = false;
        if (answer != Answer::Yes) {
            event->ignore();
            return;
        }
        // The run may have ended while the question was up.
        if (m_presenter->running()) {
            // The recipient in progress is finished, never cut off
            // mid-message; the program ends once the run has stopped.
            m_presenter->requestStop(true);
            m_stopBtn->setEnabled(false);
            event->ignore();
            return;
        }
    }
    Form_Unload();
    event->accept();
}

void QuorvelForm::CloseBtn_Click() {
    Form_Unload();
}

void QuorvelForm::OpenFileBtn_Click() {
    const QString chosen = m_seams.fileDialog->getOpenFileName(
        this, QStringLiteral("PDF Files (*.pdf)"), QStringLiteral("pdf"));
    if (chosen.isEmpty()) {
        return;
    }
    openPdfFile(chosen);
}

void QuorvelForm::openPdfFile(const QString& path) {
    m_presenter->openDocument(toLocalPath(path), [this](const Result<std::string>& opened,
                                                        AfterRun after) {
        // The reading's progress has nothing more to say.
        m_runProgress->hide();
        m_runTime->hide();
        if (after == AfterRun::Exit) {
            Form_Unload();
            return;
        }
        if (!opened.ok()) {
            // The engine's reason names the file and what is wrong with it.
            message("Please make sure to select a valid PDF file.\r" + opened.error().message, "");
            return;
        }
        m_pdfName->setText(shown(*opened));
        setDocumentState(true);
    });
}

void QuorvelForm::mnuClose_Click() {
    const Answer answer = question(
        "You are about to close your current PDF file.\r"
        "Are you sure you want to close this file?",
        "");
    if (answer != Answer::Yes) {
        return;
    }
    m_presenter->closeDocument();
    resetToNoDocument();
}

void QuorvelForm::resetToNoDocument() {
    m_findBtn->setEnabled(false);
    m_printpdf->setEnabled(false);
    m_emailCheck->setEnabled(false);
    m_emailText->setEnabled(false);
    m_emailCheck->setChecked(false);
    setDocumentState(false);
    m_emaillist->clear();
    m_emailText->setText(QString::fromLatin1(settings::kSubjectPlaceholder));
    if (m_mnuManual->isChecked()) {
        m_manualLabel->setText(QStringLiteral(" "));
        m_emailCheck->setChecked(false);
        m_mnuManual->setChecked(false);
        m_mnuAutomatic->setChecked(true);
    }
    Form_Load();
}

void QuorvelForm::finishRun(AfterRun after) {
    switch (after) {
        case AfterRun::Stay:
            // A run that ended before its closing question has no progress
            // worth keeping on screen.
            m_runProgress->hide();
            m_runTime->hide();
            break;
        case AfterRun::Exit:
            Form_Unload();
            break;
        case AfterRun::Reset:
            resetToNoDocument();
            break;
    }
}

void QuorvelForm::FindBtn_Click() {
    m_presenter->FindBtn_Click([this](AfterRun after) { finishRun(after); });
}

void QuorvelForm::printpdf_Click() {
    m_presenter->printpdf_Click([this](AfterRun after) { finishRun(after); });
}

void QuorvelForm::StopBtn_Click() {
    if (m_presenter->running()) {
        m_presenter->requestStop();
        // Taken: the run ends once the recipient in progress is done.
        m_stopBtn->setEnabled(false);
    }
}

void QuorvelForm::holdCommands() {
    m_heldWidgets.clear();
    m_heldActions.clear();
    for (QWidget* widget : std::initializer_list<QWidget*>{
             m_openFileBtn, m_findBtn, m_printpdf, m_emailCheck, m_closeBtn, m_file1, m_emaillist,
             m_emailText, m_emailbody, m_nohdrcheck}) {
        m_heldWidgets.emplace_back(widget, widget->isEnabled());
        widget->setEnabled(false);
    }
    std::vector<QAction*> actions = {m_mnuOpen,         m_mnuProcess, m_mnuClose,
                                     m_mnuPrint,        m_mnuExit,    m_mnuProcessPDF->menuAction(),
                                     m_mnuSendReviewed, m_mnuPreview, m_mnuTestMessage};
    for (const char* key : {"Open", "Close", "Print", "Process", "Exit"}) {
        actions.push_back(toolbarButton(QString::fromLatin1(key)));
    }
    for (QAction* action : actions) {
        m_heldActions.emplace_back(action, action->isEnabled());
        action->setEnabled(false);
    }
}

void QuorvelForm::releaseCommands() {
    for (auto& [widget, enabled] : m_heldWidgets) {
        if (widget) {
            widget->setEnabled(enabled);
        }
    }
    for (auto& [action, enabled] : m_heldActions) {
        if (action) {
            action->setEnabled(enabled);
        }
    }
    m_heldWidgets.clear();
    m_heldActions.clear();
}

void QuorvelForm::showReviewMode(bool review) {
    m_presenter->setReviewBeforeSending(review);
    m_lblReview->setVisible(review);
    m_findBtn->setText(QString::fromLatin1(review ? kWriteToOutboxCaption : kProcessCaption));
}

void QuorvelForm::setRunning(bool running) {
    if (running) {
        holdCommands();
        m_stopBtn->setEnabled(true);
        m_progressClock = burst::ProgressClock();
        m_runProgress->setRange(0, 1);
        m_runProgress->setValue(0);
        m_runProgress->setFormat(QString());
        m_runProgress->show();
        m_runTime->clear();
        m_runTime->show();
        m_runTimer->start();
        // The window answers while the run works: the pointer says that work
        // goes on in the background.
        QGuiApplication::setOverrideCursor(Qt::BusyCursor);
        m_busyCursor = true;
    } else {
        if (m_busyCursor) {
            QGuiApplication::restoreOverrideCursor();
            m_busyCursor = false;
        }
        m_runTimer->stop();
        m_progressClock.finish();
        showRunTime();
        m_stopBtn->setEnabled(false);
        releaseCommands();
    }
}

void QuorvelForm::setProgress(const burst::RunProgress& progress) {
    m_progressClock.update(progress);
    m_runProgress->setRange(0, progress.total > 0 ? progress.total : 1);
    m_runProgress->setValue(progress.done);
    m_runProgress->setFormat(qs(burst::progressCount(progress)));
    showRunTime();
}

void QuorvelForm::showRunTime() {
    m_runTime->setText(qs(m_progressClock.timeText()));
}

void QuorvelForm::Build_dropdown() {
    setAddressList(m_presenter->Build_dropdown());
}

void QuorvelForm::setAddressList(const std::vector<std::string>& addresses) {
    m_emaillist->clear();
    // Each entry shows its address escaped and keeps the address as the page
    // has it, which is what a run of the chosen entry mails to.
    QStringList items;
    items.reserve(static_cast<qsizetype>(addresses.size()));
    for (const std::string& address : addresses) {
        items.append(shown(address));
    }
    // One insertion for the whole list.
    m_emaillist->addItems(items);
    for (size_t i = 0; i < addresses.size(); ++i) {
        m_emaillist->setItemData(static_cast<int>(i), QByteArray::fromStdString(addresses[i]));
    }
    // Nothing is chosen until the user picks an entry.
    m_emaillist->setCurrentIndex(-1);
}

void QuorvelForm::Email_check_Click() {
    if (m_emailCheck->isChecked()) {
        Build_dropdown();
        m_inputText->setEnabled(true);
        m_emaillist->setEnabled(true);
        setBackColour(m_emaillist, kCaptionTextRole);
        m_printpdf->setEnabled(false);
        m_emaillist->setFocus();
    } else {
        m_emaillist->clear();
        m_emaillist->setEnabled(false);
        setBackColour(m_emaillist, kActiveBorderRole);
        m_inputText->setEnabled(false);
        setBackColour(m_inputText, kActiveBorderRole);
        m_printpdf->setEnabled(true);
    }
}

void QuorvelForm::mnuManual_Click() {
    m_manualLabel->setText(tr("Manual Process ON"));
    const bool wasManual = m_emailCheck->isChecked();
    m_emailCheck->setChecked(true);
    m_mnuAutomatic->setChecked(false);
    m_mnuManual->setChecked(true);
    // Checking the box has already built the list; only an unchanged box
    // needs the handler run by hand, so the list is built once per switch.
    if (wasManual) {
        Email_check_Click();
    }
}

void QuorvelForm::mnuAutomatic_Click() {
    m_emailCheck->setChecked(false);
    m_manualLabel->setText(QStringLiteral(" "));
    m_mnuAutomatic->setChecked(true);
    m_mnuManual->setChecked(false);
}

void QuorvelForm::Toolbar1_ButtonClick(const QString& key) {
    if (key == QLatin1String("Open")) {
        OpenFileBtn_Click();
    } else if (key == QLatin1String("Close")) {
        mnuClose_Click();
    } else if (key == QLatin1String("Print")) {
        printpdf_Click();
    } else if (key == QLatin1String("Process")) {
        FindBtn_Click();
    } else if (key == QLatin1String("MailSetup")) {
        mnuSMTP_Click();
    } else if (key == QLatin1String("Help")) {
        mnuTessaroHelp_Click();
    } else if (key == QLatin1String("Exit")) {
        CloseBtn_Click();
    }
}

void QuorvelForm::mnuSMTP_Click() {
    // A dialog that was closed but not yet deleted is not brought back: it
    // goes at the next turn of the event loop, and a new one shows the file
    // as it is now.
    if (m_smtpForm && m_smtpForm->isVisible()) {
        m_smtpForm->show();
        m_smtpForm->raise();
        m_smtpForm->activateWindow();
        return;
    }
    m_smtpForm = new smtpfrm(m_presenter->setup().environment.workingFolder, *m_seams.prompt,
                             *m_seams.fileDialog, this);
    m_smtpForm->setAttribute(Qt::WA_DeleteOnClose);
    m_smtpForm->show();
}

smtpfrm* QuorvelForm::mailSetupForm() const {
    return m_smtpForm.data();
}

void QuorvelForm::mnuHistory_Click() {
    if (!m_presenter->documentOpen()) {
        return;
    }
    if (m_historyForm) {
        m_historyForm->close();
    }
    m_historyForm =
        new frmHistory(m_presenter->setup().environment.workingFolder, m_presenter->documentPath(),
                       *m_seams.prompt, *m_seams.fileDialog, this);
    m_historyForm->setAttribute(Qt::WA_DeleteOnClose);
    m_historyForm->show();
}

frmHistory* QuorvelForm::historyForm() const {
    return m_historyForm.data();
}

void QuorvelForm::mnuTessaroHelp_Click() {
    if (m_seams.openUrl) {
        m_seams.openUrl(
            helpUrl(m_presenter->setup().environment.workingFolder, installedGuidePath()));
    }
}

void QuorvelForm::mnuHelpabout_Click() {
    frmAbout about(m_seams, this);
    about.exec();
}

void QuorvelForm::message(const std::string& text, const std::string& title) {
    m_seams.prompt->message(text, title);
}

Answer QuorvelForm::question(const std::string& text, const std::string& title) {
    return m_seams.prompt->question(text, title);
}

std::string QuorvelForm::subject() {
    return m_emailText->text().toStdString();
}

void QuorvelForm::setSubject(const std::string& text) {
    m_emailText->setText(qs(text));
}

std::string QuorvelForm::body() {
    return m_emailbody->toPlainText()
        .replace(QLatin1Char('\n'), QStringLiteral("\r\n"))
        .toStdString();
}

bool QuorvelForm::noHeader() {
    return m_nohdrcheck->isChecked();
}

bool QuorvelForm::manualMode() {
    return m_emailCheck->isChecked();
}

std::string QuorvelForm::chosenAddress() {
    if (m_emaillist->currentIndex() < 0) {
        return {};
    }
    return m_emaillist->currentData().toByteArray().toStdString();
}

void QuorvelForm::setCurrentValue(const std::string& text) {
    m_inputText->setText(shown(text));
}

void QuorvelForm::setStatus(const std::string& caption) {
    m_labelInfo->setText(shownLines(caption));
    m_labelInfo->repaint();
}

void QuorvelForm::setDocumentName(const std::string& caption) {
    m_pdfName->setText(shown(caption));
}

void QuorvelForm::focusSubject() {
    m_emailText->setFocus();
}

void QuorvelForm::focusAddressList() {
    m_emaillist->setFocus();
}

}  // namespace tessaro::app
