#pragma once

#include <QAccessible>

class QWidget;

// What assistive technology sees of the kit's custom controls: a role that does not change at run time
// (a sidebar tab is a page tab, a filter pill a radio button, a page title a heading), the selected state
// where the control shows one, and actions that do what a click does. Role and selection are kept on the
// widget; the interface made for it reads them. Main thread only.
namespace KitAccessible {

// Gives `widget` its role. Call it in the widget's constructor, before anything asks for its interface (an
// interface, once made, keeps the role it was made with). A button with the role CheckBox or RadioButton
// reports its checked state; every button presses (and toggles) by clicking, and any other widget with an
// invokable `activate()` presses by calling it.
void setRole(QWidget* widget, QAccessible::Role role);
// The selected state (a tab, rail entry or list row that is the chosen one); announced when it changes.
void setSelected(QWidget* widget, bool selected);
bool isSelected(const QWidget* widget);

} // namespace KitAccessible
