#include "app/QtPrompt.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <vector>

#include "app/Look.h"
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

// Makes the box wide enough for its whole title: a box no wider than a
// short text has its title cut by the window manager ("Tessaro Ver...").
void keepTitleWhole(QMessageBox& box) {
    // The title bar's font is the desktop's; the application's font in bold
    // stands in for it, with room for the bar's icon and buttons.
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    const int width = titleBarWidth(QFontMetrics(titleFont), box.windowTitle());
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
}

// The title, the text and the check box of a box; the check box, or nullptr.
QCheckBox* setUpBox(QMessageBox& box, const std::string& text, const std::string& title,
                    const std::string& checkBoxText) {
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(QString::fromStdString(title.empty() ? appTitle() : title));
    keepTitleWhole(box);
    box.setTextFormat(Qt::PlainText);
    // A box's text can quote a page, a server or a file: it is shown escaped.
    box.setText(shownLines(crToNewline(text)));
    if (checkBoxText.empty()) {
        return nullptr;
    }
    auto* check = new QCheckBox(QString::fromStdString(checkBoxText), &box);
    check->setObjectName(QStringLiteral("boxCheckBox"));
    box.setCheckBox(check);
    return check;
}

// Shows the box until it is answered; what exec returned.
int runBox(QMessageBox& box) {
    // A box asks for the user: the normal pointer while it is up, whatever
    // wait pointer a run or a mail channel has set.
    const bool overridden = QApplication::overrideCursor() != nullptr;
    if (overridden) {
        QApplication::setOverrideCursor(Qt::ArrowCursor);
    }
    const int result = box.exec();
    if (overridden) {
        QApplication::restoreOverrideCursor();
    }
    return result;
}

BoxAnswer showBox(QWidget* parent, const std::string& text, const std::string& title,
                  QMessageBox::StandardButtons buttons, const BoxParts& parts = {}) {
    QMessageBox box(parent);
    QCheckBox* check = setUpBox(box, text, title, parts.checkBoxText);
    box.setStandardButtons(buttons);
    if (!parts.details.empty()) {
        box.setDetailedText(shownLines(crToNewline(parts.details)));
    }
    BoxAnswer answer;
    answer.button = runBox(box);
    answer.ticked = check != nullptr && check->isChecked();
    return answer;
}

}  // namespace

int titleBarWidth(const QFontMetrics& titleFont, const QString& title) {
    // An icon and three buttons of about the text's height each, and a
    // margin on either side of the text.
    return titleFont.horizontalAdvance(title) + 5 * titleFont.height() + 48;
}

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

int QtPrompt::choose(const std::string& text, const std::string& title,
                     const std::vector<std::string>& buttons, int defaultButton,
                     const std::string& checkBoxText, bool* ticked) {
    QMessageBox box(m_parent);
    QCheckBox* check = setUpBox(box, text, title, checkBoxText);
    std::vector<QPushButton*> pushButtons;
    for (size_t i = 0; i < buttons.size(); ++i) {
        // The last button cancels; a box whose every button is an answer
        // could not be closed.
        const bool cancels = i + 1 == buttons.size();
        pushButtons.push_back(
            box.addButton(QString::fromStdString(buttons[i]),
                          cancels ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
    }
    if (!pushButtons.empty()) {
        box.setEscapeButton(pushButtons.back());
    }
    if (defaultButton >= 0 && static_cast<size_t>(defaultButton) < pushButtons.size()) {
        box.setDefaultButton(pushButtons[static_cast<size_t>(defaultButton)]);
    }
    runBox(box);
    if (ticked != nullptr) {
        *ticked = check != nullptr && check->isChecked();
    }
    for (size_t i = 0; i < pushButtons.size(); ++i) {
        if (box.clickedButton() == pushButtons[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::optional<std::string> QtPrompt::askText(const std::string& text, const std::string& title,
                                             const std::string& initial) {
    bool ok = false;
    const QString answer = QInputDialog::getText(
        m_parent, QString::fromStdString(title.empty() ? appTitle() : title),
        shownLines(crToNewline(text)), QLineEdit::Normal, QString::fromStdString(initial), &ok);
    if (!ok) {
        return std::nullopt;
    }
    return answer.toStdString();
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
