/*
 * Turns outside text into a form fit for widgets, and supplies the fonts, colours, pictures and
 * eliding label the windows share. The logo takes its font from brandFont, which asks brandFamily,
 * where the bundled files are registered on first use. The toolbar list is built from toolbarIcon
 * one entry at a time. Fonts, palettes and pixmaps need the application object, so apart from the
 * two text functions this is for use after it has been made.
 */
#include "app/Look.h"

#include <algorithm>

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QStyle>
#include <QWidget>

#include "common/Text.h"

// The resources of a static library are registered by name, from outside
// any namespace.
static void registerFontResources() {
    Q_INIT_RESOURCE(fonts);
}

namespace tessaro::app {

QString shown(std::string_view text) {
    return QString::fromStdString(visibleForm(text));
}

QString shownLines(std::string_view text) {
    // The line breaks and tabs are ASCII, so the pieces between them split
    // no character.
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    // The index runs one past the last character so that the final piece is flushed too: "a\tb"
    // adds "a" and the tab at 1, then "b" at 3, where there is no break left to copy.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\r' || text[i] == '\n' || text[i] == '\t') {
            out += visibleForm(text.substr(start, i - start));
            if (i < text.size()) {
                out.push_back(text[i]);
            }
            start = i + 1;
        }
    }
    return QString::fromStdString(out);
}

QString brandFamily() {
    // A static local, so the files are registered once however often a font is asked for, and the
    // name found then stays for the whole run.
    static const QString family = [] {
        registerFontResources();
        QString registered;
        for (const char* file : {":/tessaro/fonts/LiberationSans-Bold.ttf",
                                 ":/tessaro/fonts/LiberationSans-BoldItalic.ttf"}) {
            const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(file));
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            // addApplicationFont gives -1 for a file it cannot load. One loaded file is enough for
            // a name; if both load, the later one's is kept.
            if (id >= 0 && !families.isEmpty()) {
                registered = families.front();
            }
        }
        return registered.isEmpty() ? QStringLiteral("Arial") : registered;
    }();
    return family;
}

QFont brandFont(qreal points, bool italic) {
    QFont font(brandFamily());
    font.setPointSizeF(points);
    font.setBold(true);
    font.setItalic(italic);
    return font;
}

QFont windowFont() {
    QFont font;
    // Asked for by name, a missing family would be silently replaced, perhaps by a proportional
    // font, so the list is checked first.
    if (QFontDatabase::families().contains(QStringLiteral("Courier New"))) {
        font = QFont(QStringLiteral("Courier New"));
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setStyleHint(QFont::TypeWriter);
        font.setFixedPitch(true);
    }
    font.setPointSize(9);
    font.setBold(true);
    return font;
}

void setBackColour(QWidget* widget, QPalette::ColorRole systemRole) {
    // The role is resolved to a colour now; a later change of the application's palette is not
    // followed.
    setBackColour(widget, QApplication::palette().color(systemRole));
}

void setBackColour(QWidget* widget, const QColor& colour) {
    // Starts from the widget's own palette, so a colour set earlier by setTextColour survives;
    // that function does the same for the back colour.
    QPalette palette = widget->palette();
    // Which role paints the background depends on the widget: text boxes and lists use Base,
    // labels Window, buttons Button. All three are set so that one call suits each kind.
    palette.setColor(QPalette::Base, colour);
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::Button, colour);
    widget->setPalette(palette);
    // Without this a plain label would let its parent's background show through.
    widget->setAutoFillBackground(true);
}

void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

QPixmap productLogo() {
    QPixmap logo(202, 96);
    logo.fill(Qt::white);
    QPainter painter(&logo);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0xC0, 0x00, 0x00), 3));
    painter.setBrush(QColor(0xFF, 0xF0, 0xF0));
    // The 3 pixel pen is centred on the edge, so the border reaches from 2.5 to 5.5 and stays
    // inside the picture.
    painter.drawRoundedRect(QRectF(4, 4, 194, 88), 12, 12);
    QFont font = brandFont(10, true);
    // Pixels replace the point size given above, so the lettering fits the fixed picture at any
    // screen resolution.
    font.setPixelSize(40);
    painter.setFont(font);
    painter.setPen(QColor(0xC0, 0x00, 0x00));
    painter.drawText(QRectF(0, 8, 202, 56), Qt::AlignCenter, QStringLiteral("Tessaro"));
    font.setPixelSize(12);
    font.setItalic(false);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QRectF(0, 60, 202, 26), Qt::AlignCenter, QStringLiteral("PDF burst and mail"));
    return logo;
}

QIcon toolbarIcon(const QString& themeName, QColor colour, const QString& glyph) {
    // With a theme icon, the colour and glyph go unused.
    if (QIcon::hasThemeIcon(themeName)) {
        return QIcon::fromTheme(themeName);
    }
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(colour.darker(150));
    painter.setBrush(colour);
    // The half-pixel inset puts the 1 pixel outline exactly on the outermost pixels, 0 and 15,
    // instead of smearing it over two.
    painter.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
    QFont font(QStringLiteral("Sans"));
    font.setPixelSize(11);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, glyph);
    return QIcon(picture);
}

QList<QIcon> toolbarPictures() {
    struct Picture {
        const char* theme;
        QColor colour;
        const char* glyph;
    };
    const Picture pictures[] = {
        {"document-open", QColor(0x30, 0x70, 0xC0), "O"},
        {"document-close", QColor(0x80, 0x80, 0x80), "C"},
        {"document-print", QColor(0x40, 0x40, 0x40), "P"},
        {"system-run", QColor(0x20, 0x90, 0x30), ">"},
        {"help-contents", QColor(0x20, 0x60, 0xA0), "?"},
        {"process-stop", QColor(0xA0, 0x40, 0x00), "S"},
        {"application-exit", QColor(0xC0, 0x20, 0x20), "X"},
        {"mail-send", QColor(0xD0, 0x90, 0x10), "@"},
    };
    QList<QIcon> icons;
    for (const Picture& picture : pictures) {
        // Callers find pictures by position, so the order of the table above must be kept.
        icons.append(toolbarIcon(QString::fromLatin1(picture.theme), picture.colour,
                                 QString::fromLatin1(picture.glyph)));
    }
    return icons;
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    // A document name containing something like <b> must appear as typed, not be read as markup.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

// QLabel's setText is not virtual: a call through a QLabel pointer bypasses this one and leaves
// the old tool tip.
void ElidedLabel::setText(const QString& text) {
    QLabel::setText(text);
    updateToolTip();
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

QSize ElidedLabel::sizeHint() const {
    // Room for about forty characters at most: the layout gives the label
    // what its row has, and a longer text is elided into it.
    QSize hint = QLabel::sizeHint();
    // With an average width of 7 pixels the cap is 280: a hint of 500 becomes 280, one of 100
    // stays.
    hint.setWidth(std::min(hint.width(), fontMetrics().averageCharWidth() * 40));
    return hint;
}

QSize ElidedLabel::minimumSizeHint() const {
    QSize hint = QLabel::minimumSizeHint();
    // The layout may squeeze the label to about eight characters, but a shorter text asks for
    // less.
    hint.setWidth(std::min(hint.width(), fontMetrics().averageCharWidth() * 8));
    return hint;
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The base class's painting is replaced, not extended, so the frame has to be drawn here.
    drawFrame(&painter);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(),
                          isEnabled(), shownText(), foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // A new width can start or end the eliding although the text is unchanged.
    updateToolTip();
}

void ElidedLabel::updateToolTip() {
    // An empty tool tip shows nothing, so one appears just when part of the text is cut.
    setToolTip(shownText() == text() ? QString() : text());
}

}  // namespace tessaro::app
