#pragma once

class QAbstractButton;

// The keys that press a button of ours. Qt's buttons take Space alone; on GNOME and KDE Return and Enter
// press the focused button as well. Main thread only.
namespace ButtonKeys {

// Return and Enter (the keypad's too) press `button` while it has the focus, once a press, as Space does;
// held with a modifier they pass on (a sheet's or a window's own shortcut), and a disabled button lets them
// by. Call it once, in the button's constructor.
void pressOnReturn(QAbstractButton* button);

} // namespace ButtonKeys
