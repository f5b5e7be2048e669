#include "app/frmSplash.h"

#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "app/Look.h"
#include "common/AppInfo.h"

namespace tessaro::app {

namespace {

QLabel* brandLabel(QWidget* parent, const char* name, const QString& text, qreal points,
                   bool italic, const QColor& colour) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(brandFont(points, italic));
    setTextColour(label, colour);
    return label;
}

}  // namespace

frmSplash::frmSplash(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("frmSplash"));
    setFixedSize(521, 270);
    setFocusPolicy(Qt::StrongFocus);

    m_frame = new QFrame(this);
    m_frame->setObjectName(QStringLiteral("Frame1"));
    m_frame->setFrameShape(QFrame::Box);
    m_frame->installEventFilter(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_frame);

    auto* picture = new QLabel(m_frame);
    picture->setObjectName(QStringLiteral("Picture1"));
    picture->setPixmap(productLogo());
    picture->setFixedSize(202, 96);

    // The name is one label in two colours. Two labels side by side, each
    // as wide as its italic ink, would set "aro" apart from "Tess" by the
    // overhang of the slanted "s" and lose the pair's kerning.
    auto* productName = brandLabel(m_frame, "lblProductName",
                                   QStringLiteral("<span style=\"color:#ff0000\">Tess</span>"
                                                  "<span style=\"color:#000000\">aro</span>"),
                                   18, true, Qt::black);
    productName->setTextFormat(Qt::RichText);
    auto* name = new QHBoxLayout;
    name->addWidget(productName);
    name->addStretch(1);
    auto* version = new QHBoxLayout;
    version->setSpacing(0);
    version->addWidget(
        brandLabel(m_frame, "lblVersion",
                   QStringLiteral("Version %1.%2").arg(kVersionMajor).arg(kVersionMinor), 18, true,
                   Qt::black));
    version->addWidget(brandLabel(m_frame, "lblPlatform",
                                  QStringLiteral(" For ") + QString::fromLatin1(kPlatformName),
                                  15.75, false, Qt::black));
    version->addStretch(1);
    auto* warning = brandLabel(
        m_frame, "lblWarning",
        QStringLiteral("Automaitically burst PDF Files and e-mail the results in pages or groups."),
        8.25, false, Qt::black);
    warning->setWordWrap(true);

    auto* grid = new QGridLayout(m_frame);
    grid->addWidget(picture, 0, 0, Qt::AlignLeft | Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->addLayout(name);
    texts->addLayout(version);
    grid->addLayout(texts, 0, 1, Qt::AlignTop);
    grid->addWidget(warning, 1, 0, 1, 2, Qt::AlignBottom);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(1, 1);

    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("Timer1"));
    m_timer->setSingleShot(true);
    m_timer->setInterval(2000);
    connect(m_timer, &QTimer::timeout, this, &frmSplash::dismiss);
    m_timer->start();

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area(QPoint(), size());
        area.moveCenter(screen->availableGeometry().center());
        move(area.topLeft());
    }
}

void frmSplash::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    activateWindow();
    setFocus();
}

void frmSplash::keyPressEvent(QKeyEvent* event) {
    // A key that gives a character: printable ones, and Enter, Esc and
    // Backspace, which give control characters. Arrows and Shift give none;
    // Delete gives DEL and an Alt chord gives its letter here, but on the
    // desktops the window comes from neither types a character.
    const bool alt = event->modifiers().testFlag(Qt::AltModifier);
    if (!event->text().isEmpty() && event->key() != Qt::Key_Delete && !alt) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool frmSplash::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_frame && event->type() == QEvent::MouseButtonPress) {
        // A click on a label travels up to the frame; only the bare
        // background counts, and only with the left button (a click).
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            m_frame->childAt(mouse->position().toPoint()) == nullptr) {
            dismiss();
        }
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void frmSplash::dismiss() {
    if (m_dismissed) {
        return;
    }
    m_dismissed = true;
    m_timer->stop();
    emit dismissed();
}

}  // namespace tessaro::app
