#pragma once

#include <QWidget>

class QFrame;
class QTimer;

namespace tessaro::app {

// The start-up window: no title bar, centred, 521 by 270 pixels. A key that
// gives a character (letters, digits, Enter, Esc, Backspace; not Delete or an
// Alt chord), a click on the bare background or the first tick of its
// two-second timer dismisses it; only the first of them counts.
class frmSplash : public QWidget {
    Q_OBJECT

  public:
    explicit frmSplash(QWidget* parent = nullptr);

    bool isDismissed() const { return m_dismissed; }
    QTimer* timer() const { return m_timer; }

  signals:
    // Emitted once, on the first dismissing event: the cue for ShowMainWindow.
    void dismissed();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void dismiss();

    QFrame* m_frame = nullptr;
    QTimer* m_timer = nullptr;
    bool m_dismissed = false;
};

}  // namespace tessaro::app
