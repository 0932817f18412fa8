#include "ui/kit/ButtonKeys.h"

#include <QAbstractButton>
#include <QEvent>
#include <QKeyEvent>

namespace {

// Lives as a child of its button and watches its key presses.
class ReturnPress : public QObject {
public:
    explicit ReturnPress(QAbstractButton* button)
        : QObject(button) {
        button->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
            return false;
        }
        auto* button = static_cast<QAbstractButton*>(watched);
        if (!button->isEnabled()) {
            return false;
        }
        // A held key presses once: repeating would run a deletion or a sign-out again and again.
        if (!key->isAutoRepeat()) {
            button->click();
        }
        return true;
    }
};

} // namespace

namespace ButtonKeys {

void pressOnReturn(QAbstractButton* button) {
    new ReturnPress(button);
}

} // namespace ButtonKeys
