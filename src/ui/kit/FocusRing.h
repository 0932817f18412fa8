#pragma once

class QPainter;
class QRectF;
class QWidget;

// The ring a control of the kit draws around itself while it has the keyboard focus: the palette's accent,
// two points wide, with a thin line of the window background inside it so that it shows on any fill (the
// amber of a selected segment too). Drawn inside the control's own rectangle, along its shape.
namespace FocusRing {

// Whether `widget` shows its ring now: it has the focus, and the keyboard has moved the focus in its window.
bool shows(const QWidget* widget);
// From now on, a window that becomes active while the user works with the keyboard (a key was the last thing
// pressed, not a mouse button) shows the ring of the control its focus lands on at once: a keyboard user
// reaching a new window (the main window after signing in) sees where the focus is. Idempotent.
void followKeyboardIntoNewWindows();
// Gives the keyboard focus to the first control of `area`, a page that has just replaced another in its
// window, unless the focus is inside it already; when the user's last press was a key (as followed above),
// the window shows the ring on it at once, as a new window does. Nothing while the window is hidden: it
// focuses its first control as it opens.
void focusFirstControl(QWidget* area);
// Strokes the ring along the rounded rectangle `shape` (radius `radius`, a capsule or circle when it is half
// the shorter side) while `widget` has the focus; nothing otherwise.
void paint(QPainter& painter, const QWidget* widget, const QRectF& shape, double radius);
// The same, unconditionally: a box around a text field, which shows its ring whenever the field has the
// focus, however it got it.
void paint(QPainter& painter, const QRectF& shape, double radius);

} // namespace FocusRing
