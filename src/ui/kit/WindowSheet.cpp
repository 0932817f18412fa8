/*
 * Shows a modal card over its host's window, inside the same window. The sheet covers the whole
 * parent, dims it and keeps keys and clicks from it, while the focus trap holds the focus. open()
 * starts this once and finish() ends it once, with m_open guarding both; a finished sheet deletes
 * itself, so it cannot be opened again.
 */
#include "ui/kit/WindowSheet.h"

#include "ui/kit/FocusTrap.h"
#include "ui/kit/KitAccessible.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int cardRadius = 12;

} // namespace

WindowSheet::WindowSheet(const QString& title, int width, QWidget* host)
    : QWidget(host ? host->window() : nullptr)
    , m_title(title)
    , m_card(new QWidget(this))
    , m_trap(new FocusTrap(this)) {
    KitAccessible::setRole(this, QAccessible::Dialog);
    setAccessibleName(title);
    setWindowTitle(title);
    m_card->setObjectName(u"sheet-card"_s);
    m_card->setFixedWidth(width);
    // An explicit hide keeps Qt from showing this child along with its parent; only open() shows
    // it.
    hide();
    if (parentWidget()) {
        parentWidget()->installEventFilter(this);
    }
}

WindowSheet::~WindowSheet() {
    // Deleted with its window, or while still open: the focus goes back all the same.
    m_trap->leave();
}

QRect WindowSheet::cardRect() const {
    // Leaves 20 points clear on each side, and the inner max stops a tiny window from giving a
    // negative size. In an 800 by 600 window, a card 420 wide that wants 700 in height gets 420 by
    // 560 at (190, 20).
    const int h = std::min(m_card->sizeHint().height(), std::max(height() - 40, 0));
    const int w = std::min(m_card->width(), std::max(width() - 40, 0));
    return {(width() - w) / 2, (height() - h) / 2, w, h};
}

void WindowSheet::open(QWidget* first) {
    if (m_open) {
        return;
    }
    m_open = true;
    cover();
    show();
    raise();
    m_trap->enter(first);
}

void WindowSheet::finish(bool accepted) {
    if (!m_open) {
        return;
    }
    // Cleared first, so a finish() called again from a handler below returns at once. The focus is
    // released before the signal, so handlers can move it themselves, and deleteLater keeps the
    // sheet alive until the calling event handler has returned.
    m_open = false;
    hide();
    m_trap->leave();
    Q_EMIT finished(accepted);
    deleteLater();
}

void WindowSheet::cover() {
    if (parentWidget()) {
        setGeometry(parentWidget()->rect());
    } else if (!isVisible()) {
        resize(m_card->width() + 40, m_card->sizeHint().height() + 40);
    }
    // Needed besides resizeEvent, which does not come when the size is unchanged.
    m_card->setGeometry(cardRect());
}

bool WindowSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        cover();
    }
    return QWidget::eventFilter(watched, event);
}

bool WindowSheet::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride && m_open) {
        // Every key stays with the sheet: none reaches a shortcut of the window beneath.
        event->accept();
        return true;
    }
    // The card is placed by hand, so it is centred again when its contents change its size hint.
    if (event->type() == QEvent::LayoutRequest) {
        m_card->setGeometry(cardRect());
    }
    return QWidget::event(event);
}

bool WindowSheet::focusNextPrevChild(bool next) {
    if (m_open && FocusTrap::cycle(this, next)) {
        return true;
    }
    return QWidget::focusNextPrevChild(next);
}

void WindowSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        reject();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        // A disabled button swallows Enter, and a focused button outside the sheet is never
        // clicked.
        if (button && isAncestorOf(button)) {
            if (button->isEnabled()) {
                button->click();
            }
            return;
        }
    }
    event->accept(); // nothing beneath acts on a key while the sheet is open
}

void WindowSheet::mousePressEvent(QMouseEvent* event) {
    event->accept(); // the window beneath takes no clicks while the sheet is open
}

void WindowSheet::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_card->setGeometry(cardRect());
}

void WindowSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor(0, 0, 0, 64));
    // The panel's shadow: black at 0.25, 30 soft, 10 down; drawn in a few widening rings.
    const QRectF card(cardRect());
    const QRectF shadow = card.translated(0, 10);
    for (int ring = 0; ring < 10; ++ring) {
        // The rings grow from 3 to 30 points and overlap, so the shadow is darkest near the card
        // and fades outwards. The radius grows by the same amount, 15 to 42, which keeps the
        // corners parallel.
        const double grow = 3.0 * (ring + 1);
        painter.fillPath(roundedRect(shadow.adjusted(-grow, -grow, grow, grow), cardRadius + grow),
                         QColor(0, 0, 0, 6));
    }
    painter.fillPath(roundedRect(card, cardRadius), Palette::settingsPanelBackground.color());
}
