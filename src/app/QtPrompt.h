#pragma once

#include <QFontMetrics>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "common/Prompt.h"

namespace tessaro::app {

// The width a window needs for its whole title in a title bar of that font:
// the text, the bar's icon and buttons, and margins.
int titleBarWidth(const QFontMetrics& titleFont, const QString& title);

// Message boxes of the desktop: no icon, the application title unless another
// title is given, each CR shown as a line break. setBusy shows the wait cursor
// over the whole application.
class QtPrompt : public Prompt {
  public:
    explicit QtPrompt(QWidget* parent = nullptr);
    ~QtPrompt() override;

    // The window the boxes are centred on.
    void setParent(QWidget* parent) { m_parent = parent; }

    void message(const std::string& text, const std::string& title) override;
    Answer question(const std::string& text, const std::string& title) override;
    bool messageWithCheckBox(const std::string& text, const std::string& title,
                             const std::string& checkBoxText) override;
    Answer questionWithDetails(const std::string& text, const std::string& title,
                               const std::string& details) override;
    // A box with a push button per caption; the last is the escape button.
    int choose(const std::string& text, const std::string& title,
               const std::vector<std::string>& buttons, int defaultButton,
               const std::string& checkBoxText, bool* ticked) override;
    std::optional<std::string> askText(const std::string& text, const std::string& title,
                                       const std::string& initial) override;
    void setBusy(bool busy) override;

  private:
    QPointer<QWidget> m_parent;
    bool m_busy = false;
};

}  // namespace tessaro::app
