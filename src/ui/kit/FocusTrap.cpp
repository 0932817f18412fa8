#include "ui/kit/FocusTrap.h"

#include <QApplication>
#include <QDialog>
#include <QFocusEvent>
#include <QHash>
#include <QTimer>
#include <QWidget>

FocusTrap::FocusTrap(QWidget* surface)
    : QObject(surface)
    , m_surface(surface) {}

namespace {

bool takesTabFocus(const QWidget* widget) {
    return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && widget->isEnabled() &&
           widget->isVisible() && !widget->focusProxy();
}

// Whether `widget` lies in another surface that keeps the focus for itself now (a sheet opened over the
// settings panel): that one's trap holds it, not this one.
bool inOtherOpenSurface(const QWidget* widget, const QWidget* surface) {
    for (const QWidget* at = widget; at && at != surface; at = at->parentWidget()) {
        const auto* trap = at->findChild<FocusTrap*>(QString(), Qt::FindDirectChildrenOnly);
        if (trap && trap->isActive()) {
            return true;
        }
    }
    return false;
}

bool canTakeFocusBack(const QWidget* widget) {
    return widget && widget->isVisible() && widget->isEnabled() && widget->focusPolicy() != Qt::NoFocus;
}

// Remembers, for each sheet on screen, what had the focus when it appeared.
class SheetFocus : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Show && type != QEvent::Hide) || !watched->isWidgetType()) {
            return false;
        }
        auto* sheet = qobject_cast<QDialog*>(watched);
        if (!sheet || !sheet->isWindow() || sheet->windowModality() == Qt::NonModal) {
            return false;
        }
        if (type == QEvent::Show) {
            QWidget* focused = QApplication::focusWidget();
            if (focused && focused->window() != sheet && !m_before.contains(sheet)) {
                m_before.insert(sheet, focused);
                connect(sheet, &QObject::destroyed, this, [this, sheet] { m_before.remove(sheet); });
            }
            return false;
        }
        const QPointer<QWidget> back = m_before.take(sheet);
        if (back) {
            QTimer::singleShot(0, back, [back] {
                QWidget* active = QApplication::activeWindow();
                // Only into a window that nothing else has taken over meanwhile.
                if (!canTakeFocusBack(back) || (active && active != back->window())) {
                    return;
                }
                back->window()->activateWindow();
                back->setFocus(Qt::OtherFocusReason);
            });
        }
        return false;
    }

private:
    QHash<QObject*, QPointer<QWidget>> m_before;
};

} // namespace

void FocusTrap::returnFocusAfterSheets() {
    static SheetFocus* keeper = [] {
        auto* made = new SheetFocus(qApp);
        qApp->installEventFilter(made);
        return made;
    }();
    Q_UNUSED(keeper);
}

QList<QWidget*> FocusTrap::chain(QWidget* surface) {
    QList<QWidget*> controls;
    // The window's focus chain is one ring; the surface's controls are the ones of it inside the surface.
    QWidget* widget = surface;
    do {
        widget = widget->nextInFocusChain();
        if (widget != surface && surface->isAncestorOf(widget) && takesTabFocus(widget)) {
            controls.append(widget);
        }
    } while (widget && widget != surface);
    return controls;
}

bool FocusTrap::cycle(QWidget* surface, bool next) {
    const QList<QWidget*> controls = chain(surface);
    if (controls.isEmpty()) {
        return false;
    }
    QWidget* current = QApplication::focusWidget();
    qsizetype at = controls.indexOf(current);
    if (at < 0) {
        // The focus sits on something inside that Tab does not reach (or outside): start at an end.
        at = next ? -1 : controls.size();
    }
    const qsizetype size = controls.size();
    const qsizetype to = ((next ? at + 1 : at - 1) % size + size) % size;
    controls[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void FocusTrap::enter(QWidget* first) {
    if (!m_active) {
        m_active = true;
        QWidget* focused = QApplication::focusWidget();
        m_previous = focused && !m_surface->isAncestorOf(focused) ? focused : nullptr;
        m_previousName = m_previous ? m_previous->objectName() : QString();
        qApp->installEventFilter(this);
    }
    QWidget* focus = first && takesTabFocus(first) ? first : nullptr;
    if (!focus) {
        const QList<QWidget*> controls = chain(m_surface);
        focus = controls.isEmpty() ? nullptr : controls.first();
    }
    if (focus) {
        focus->setFocus(Qt::OtherFocusReason);
    }
}

void FocusTrap::leave() {
    if (!m_active) {
        return;
    }
    m_active = false;
    qApp->removeEventFilter(this);
    QWidget* back = m_previous;
    if (!back && !m_previousName.isEmpty()) {
        // The window was rebuilt meanwhile (a new interface language): the control of the same name.
        for (QWidget* candidate : m_surface->window()->findChildren<QWidget*>(m_previousName)) {
            if (takesTabFocus(candidate)) {
                back = candidate;
                break;
            }
        }
    }
    if (canTakeFocusBack(back)) {
        back->setFocus(Qt::OtherFocusReason);
    }
    m_previous = nullptr;
    m_previousName.clear();
}

bool FocusTrap::eventFilter(QObject* watched, QEvent* event) {
    if (m_active && !m_pulling && event->type() == QEvent::FocusIn && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (widget != m_surface && widget->window() == m_surface->window() &&
            !m_surface->isAncestorOf(widget) && !inOtherOpenSurface(widget, m_surface)) {
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            // Something beneath took the focus (a shortcut, a timer, a path Tab took around the surface):
            // the focus goes back in once this event has been delivered.
            QTimer::singleShot(0, this,
                               [this, forward = reason != Qt::BacktabFocusReason] { pullBack(forward); });
        }
    }
    return QObject::eventFilter(watched, event);
}

void FocusTrap::pullBack(bool forward) {
    if (!m_active) {
        return;
    }
    QWidget* focused = QApplication::focusWidget();
    if (focused && (focused == m_surface || m_surface->isAncestorOf(focused))) {
        return;
    }
    const QList<QWidget*> controls = chain(m_surface);
    if (controls.isEmpty()) {
        return;
    }
    m_pulling = true;
    (forward ? controls.first() : controls.last())
        ->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    m_pulling = false;
}
