#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QList>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <string>
#include <string_view>

class QWidget;

namespace tessaro::app {

// Gives a widget or action the control name the tests and the window design use.
template <class W>
W* named(W* object, const char* name) {
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

// A UTF-8 text for a widget.
inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Text from a page, a file or a server as a widget shows it: every control
// character and every invisible format character (bidi controls, zero-width
// characters) written as <U+XXXX>, so nothing in it can reorder, hide or
// steer what is shown around it. A widget holds the text it was given
// elsewhere (item data) when that text is used again.
QString shown(std::string_view text);
// The same for a text of several lines: CR, LF and TAB stay as they are.
QString shownLines(std::string_view text);

// The windows' default font: Courier New 9 point bold where installed, else the
// system's monospace font at 9 point bold.
QFont windowFont();

// The old system colours the windows name, mapped to the nearest palette roles:
// index 10 (active border, the grey of a window frame) is QPalette::Button and
// index 9 (caption text, drawn on the title bar) is QPalette::HighlightedText.
inline constexpr QPalette::ColorRole kActiveBorderRole = QPalette::Button;
inline constexpr QPalette::ColorRole kCaptionTextRole = QPalette::HighlightedText;

// Fixed colours of the main window's labels and boxes.
inline const QColor kGreen{0x00, 0x80, 0x00};
inline const QColor kDarkGreen{0x00, 0x40, 0x00};
inline const QColor kBlue{0x00, 0x00, 0xFF};
inline const QColor kLightGrey{0xE0, 0xE0, 0xE0};
inline const QColor kBannerYellow{0xFF, 0xF4, 0xC0};

// Sets the back colour of a text box, list or label from a palette role of the
// application.
void setBackColour(QWidget* widget, QPalette::ColorRole systemRole);
void setBackColour(QWidget* widget, const QColor& colour);
void setTextColour(QWidget* widget, const QColor& colour);

// The typeface of the splash and the product logo: Liberation Sans (metric
// compatible with Arial), bundled with the program so that they look the
// same whichever fonts the system has. Bold, italic when asked, at that
// point size.
QFont brandFont(qreal points, bool italic);
// The family the bundled typeface registered as.
QString brandFamily();

// The product logo, 202 by 96 pixels, drawn at run time.
QPixmap productLogo();

// A toolbar picture: the desktop theme's icon when there is one, else a small
// picture drawn at run time.
QIcon toolbarIcon(const QString& themeName, QColor colour, const QString& glyph);

// ImageList1, the eight toolbar pictures: picture n is at index n - 1 (open,
// close, print, process, help, stop, exit, mail setup). No button uses
// picture 6.
QList<QIcon> toolbarPictures();

// A one-line label for texts that can be far longer than the window is wide
// (a document's name or path): it shows the text elided in the middle, with
// the whole text as its tool tip, and its size hints never ask for the
// text's full width, so a long text cannot widen the window. text() is the
// whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT

  public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setText(const QString& text);
    void clear() { setText(QString()); }
    // The text as it is drawn at the label's present width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void updateToolTip();
};

}  // namespace tessaro::app
