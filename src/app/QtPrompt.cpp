#include "app/QtPrompt.h"

#include <QApplication>
#include <QMessageBox>

#include "common/AppInfo.h"
#include "common/Text.h"

namespace tessaro::app {

namespace {

int showBox(QWidget* parent, const std::string& text, const std::string& title,
            QMessageBox::StandardButtons buttons) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(QString::fromStdString(title.empty() ? appTitle() : title));
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(crToNewline(text)));
    box.setStandardButtons(buttons);
    // A box asks for the user: the normal pointer while it is up, whatever
    // wait pointer a run or a mail channel has set.
    const bool overridden = QApplication::overrideCursor() != nullptr;
    if (overridden) {
        QApplication::setOverrideCursor(Qt::ArrowCursor);
    }
    const int answer = box.exec();
    if (overridden) {
        QApplication::restoreOverrideCursor();
    }
    return answer;
}

}  // namespace

QtPrompt::QtPrompt(QWidget* parent) : m_parent(parent) {}

QtPrompt::~QtPrompt() {
    setBusy(false);
}

void QtPrompt::message(const std::string& text, const std::string& title) {
    showBox(m_parent, text, title, QMessageBox::Ok);
}

Answer QtPrompt::question(const std::string& text, const std::string& title) {
    return showBox(m_parent, text, title, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes
               ? Answer::Yes
               : Answer::No;
}

void QtPrompt::setBusy(bool busy) {
    if (busy == m_busy || QApplication::instance() == nullptr) {
        return;
    }
    m_busy = busy;
    if (busy) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QApplication::restoreOverrideCursor();
    }
}

}  // namespace tessaro::app
