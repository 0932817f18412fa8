#include "ui/kit/FocusRing.h"

#include "ui/kit/FocusTrap.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QWidget>

namespace {

// Marks a window that becomes active while the user's last press was a key, not a mouse button.
class KeyboardUse : public QObject {
public:
    using QObject::QObject;
    // The user's last press was a key.
    bool keyboard() const { return m_keyboard; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
            m_keyboard = true;
            break;
        case QEvent::MouseButtonPress:
            m_keyboard = false;
            break;
        case QEvent::WindowActivate:
            // Qt marks a window only once the keyboard moves the focus inside it; a window the keyboard user
            // arrives in would show nothing focused until then.
            if (auto* window = qobject_cast<QWidget*>(watched); window && window->isWindow() && m_keyboard) {
                window->setAttribute(Qt::WA_KeyboardFocusChange);
                window->update();
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    bool m_keyboard = false;
};

QPointer<KeyboardUse> keyboardUse;

} // namespace

namespace FocusRing {

void followKeyboardIntoNewWindows() {
    if (!keyboardUse) {
        keyboardUse = new KeyboardUse(qApp);
        qApp->installEventFilter(keyboardUse);
    }
}

void focusFirstControl(QWidget* area) {
    QWidget* window = area->window();
    if (!window->isVisible()) {
        return;
    }
    const QWidget* focused = QApplication::focusWidget();
    if (focused && area->isAncestorOf(focused)) {
        return;
    }
    const QList<QWidget*> controls = FocusTrap::chain(area);
    if (controls.isEmpty()) {
        return;
    }
    if (keyboardUse && keyboardUse->keyboard()) {
        window->setAttribute(Qt::WA_KeyboardFocusChange);
    }
    controls.first()->setFocus(Qt::OtherFocusReason);
}

bool shows(const QWidget* widget) {
    // Once the keyboard has moved the focus in a window (Tab, a shortcut) its controls show where it is; a
    // click alone rings nothing, as on other desktops.
    return widget && widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void paint(QPainter& painter, const QWidget* widget, const QRectF& shape, double radius) {
    if (shows(widget)) {
        paint(painter, shape, radius);
    }
}

void paint(QPainter& painter, const QRectF& shape, double radius) {
    constexpr double width = 2;
    painter.save();
    painter.setOpacity(1.0); // a dimmed or pressed control still shows where the focus is
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    const QRectF outer = shape.adjusted(width / 2, width / 2, -width / 2, -width / 2);
    painter.setPen(QPen(Palette::accentText.color(), width));
    painter.drawPath(roundedRect(outer, std::max(0.0, radius - width / 2)));
    const QRectF inner = shape.adjusted(width + 0.5, width + 0.5, -width - 0.5, -width - 0.5);
    if (inner.width() > 0 && inner.height() > 0) {
        painter.setPen(QPen(Palette::windowBackground(), 1));
        painter.drawPath(roundedRect(inner, std::max(0.0, radius - width - 0.5)));
    }
    painter.restore();
}

} // namespace FocusRing
