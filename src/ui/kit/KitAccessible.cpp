/*
 * Gives chosen widgets an accessibility role, and a selected state, without subclassing them. Both
 * are stored as dynamic properties on the widget; the factory, installed by the first `setRole`,
 * reads the role when Qt asks for an interface and makes one that also derives names, states and
 * actions from the widget. A role should therefore be set while the widget is being built, and
 * selection changes go through `setSelected` so that they are announced.
 */
#include "ui/kit/KitAccessible.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QLabel>
#include <QVariant>
#include <QWidget>

namespace {

constexpr char roleProperty[] = "velmoraAccessibleRole";
constexpr char selectedProperty[] = "velmoraAccessibleSelected";

class KitWidgetAccessible : public QAccessibleWidget {
public:
    KitWidgetAccessible(QWidget* widget, QAccessible::Role role)
        : QAccessibleWidget(widget, role) {}

    QString text(QAccessible::Text t) const override {
        QString text = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && text.isEmpty()) {
            // A button or label without a name of its own is named by what it shows.
            if (const auto* button = qobject_cast<const QAbstractButton*>(widget())) {
                text = button->text();
            } else if (const auto* label = qobject_cast<const QLabel*>(widget())) {
                text = label->text();
            }
        }
        return text;
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        const auto* button = qobject_cast<const QAbstractButton*>(widget());
        // The role decides, not the button's own checkable flag, so a button with another role
        // gets no check state from here.
        if (button && (role() == QAccessible::CheckBox || role() == QAccessible::RadioButton)) {
            state.checkable = true;
            state.checked = button->isChecked();
        }
        // Only a widget that has been through `setSelected` at least once, even with false, is
        // reported as selectable.
        if (widget()->property(selectedProperty).isValid()) {
            state.selectable = true;
            state.selected = KitAccessible::isSelected(widget());
        }
        return state;
    }

    QStringList actionNames() const override {
        QStringList names;
        if (clickable()) {
            names << pressAction();
            if (role() == QAccessible::CheckBox || role() == QAccessible::RadioButton) {
                names << toggleAction();
            }
        }
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& name) override {
        if (clickable() && (name == pressAction() || name == toggleAction())) {
            // A disabled widget ignores the action, but it still counts as handled and doesn't
            // reach the base class.
            if (widget()->isEnabled()) {
                click();
            }
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    // Apart from buttons, a widget takes part by having a slot or invokable method `activate()`
    // without arguments, found by name at run time.
    bool clickable() const {
        return qobject_cast<QAbstractButton*>(widget()) ||
               widget()->metaObject()->indexOfMethod("activate()") >= 0;
    }
    void click() const {
        if (auto* button = qobject_cast<QAbstractButton*>(widget())) {
            button->click(); // what the page reacts to runs, as for a click
        } else {
            QMetaObject::invokeMethod(widget(), "activate");
        }
    }
};

QAccessibleInterface* kitFactory(const QString&, QObject* object) {
    if (!object || !object->isWidgetType()) {
        return nullptr;
    }
    const QVariant role = object->property(roleProperty);
    // Returning null for a widget without a role lets Qt go on to its other factories, so such
    // widgets keep their usual interface.
    if (!role.isValid()) {
        return nullptr;
    }
    return new KitWidgetAccessible(static_cast<QWidget*>(object), QAccessible::Role(role.toInt()));
}

void installOnce() {
    // The static's initialiser runs once, however many widgets get a role.
    static const bool installed = [] {
        QAccessible::installFactory(kitFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace

namespace KitAccessible {

void setRole(QWidget* widget, QAccessible::Role role) {
    installOnce();
    widget->setProperty(roleProperty, int(role));
    // Setting a label's text or a name announces the change, which makes (and keeps) the stock interface even
    // while no assistive technology listens: it goes, and the next ask makes ours. The widget is still being
    // built, so nothing has seen the old one.
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
    if (made && made->role() != role) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
}

void setSelected(QWidget* widget, bool selected) {
    const QVariant before = widget->property(selectedProperty);
    // Stored before the event goes out, so a listener that asks for the state in response gets the
    // new value.
    widget->setProperty(selectedProperty, selected);
    // A first call passes this check even with false, because the widget becomes selectable by it.
    if (before.isValid() && before.toBool() == selected) {
        return;
    }
    QAccessible::State changed;
    // The event names the flags that changed, not their new values, so this is true for a
    // deselection as well.
    changed.selected = true;
    QAccessibleStateChangeEvent event(widget, changed);
    QAccessible::updateAccessibility(&event);
}

bool isSelected(const QWidget* widget) {
    return widget->property(selectedProperty).toBool();
}

} // namespace KitAccessible
