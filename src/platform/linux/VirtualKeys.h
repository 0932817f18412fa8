#pragma once

#include <QtGlobal>

// The macOS virtual key codes of the keys callers post (see KeyEvents), as the keysyms of the same keys on a
// PC keyboard: what X11 and the desktop's remote keyboard both take.
namespace VirtualKeys {

// The keysym, or 0 for a key code no caller posts.
quint32 keysym(int virtualKey);
// The modifier keys (Shift, Control, Alt, Super, Caps Lock and the Fn key).
bool isModifier(int virtualKey);

} // namespace VirtualKeys
