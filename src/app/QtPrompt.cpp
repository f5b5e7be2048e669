#include "app/QtPrompt.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>

#include "common/AppInfo.h"
#include "common/Text.h"

namespace tessaro::app {

namespace {

// What a box shows beside its text, each part left out when empty.
struct BoxParts {
    std::string details;
    std::string checkBoxText;
};

struct BoxAnswer {
    int button = 0;
    bool ticked = false;
};

BoxAnswer showBox(QWidget* parent, const std::string& text, const std::string& title,
                  QMessageBox::StandardButtons buttons, const BoxParts& parts = {}) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(QString::fromStdString(title.empty() ? appTitle() : title));
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(crToNewline(text)));
    box.setStandardButtons(buttons);
    if (!parts.details.empty()) {
        box.setDetailedText(QString::fromStdString(crToNewline(parts.details)));
    }
    QCheckBox* check = nullptr;
    if (!parts.checkBoxText.empty()) {
        check = new QCheckBox(QString::fromStdString(parts.checkBoxText), &box);
        check->setObjectName(QStringLiteral("boxCheckBox"));
        box.setCheckBox(check);
    }
    // A box asks for the user: the normal pointer while it is up, whatever
    // wait pointer a run or a mail channel has set.
    const bool overridden = QApplication::overrideCursor() != nullptr;
    if (overridden) {
        QApplication::setOverrideCursor(Qt::ArrowCursor);
    }
    BoxAnswer answer;
    answer.button = box.exec();
    answer.ticked = check != nullptr && check->isChecked();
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
    return questionWithDetails(text, title, "");
}

bool QtPrompt::messageWithCheckBox(const std::string& text, const std::string& title,
                                   const std::string& checkBoxText) {
    return showBox(m_parent, text, title, QMessageBox::Ok, {"", checkBoxText}).ticked;
}

Answer QtPrompt::questionWithDetails(const std::string& text, const std::string& title,
                                     const std::string& details) {
    const BoxAnswer answer =
        showBox(m_parent, text, title, QMessageBox::Yes | QMessageBox::No, {details, ""});
    return answer.button == QMessageBox::Yes ? Answer::Yes : Answer::No;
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
