/*
 * Posts key presses and releases through the X server and reads which modifiers are down, on a
 * display connection that lives as long as the object. postKey() turns a virtual key into a key
 * symbol and that into a key code of the current layout, and returns false before anything is sent
 * when either step finds nothing. A keystroke takes two calls, down and then up, with the same
 * flags, or a modifier stays pressed.
 */
#include "platform/linux/XTestKeyEvents.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>

namespace {

Display* asDisplay(void* display) {
    return static_cast<Display*>(display);
}

constexpr quint64 fnFlag = 0x800000;

struct Modifier {
    quint64 flag;
    KeySym key;
};
// Pressed in this order and released in reverse: Shift and Control with a key give Shift, Control,
// key down, then key up, Control, Shift.
constexpr std::array<Modifier, 4> modifiers{{
    {KeyEvents::shiftFlag, XK_Shift_L},
    {KeyEvents::controlFlag, XK_Control_L},
    {KeyEvents::optionFlag, XK_Alt_L},
    {KeyEvents::commandFlag, XK_Super_L},
}};

KeySym keySymOf(int virtualKey) {
    switch (virtualKey) {
    case 9:
        return XK_v;
    case 36:
        return XK_Return;
    default:
        return NoSymbol;
    }
}

} // namespace

XTestKeyEvents::XTestKeyEvents()
    : m_display(XOpenDisplay(nullptr)) {}

XTestKeyEvents::~XTestKeyEvents() {
    if (m_display) {
        XCloseDisplay(asDisplay(m_display));
    }
}

bool XTestKeyEvents::postKey(int virtualKey, bool down, quint64 flags) {
    Display* display = asDisplay(m_display);
    const KeySym sym = keySymOf(virtualKey);
    if (!display || sym == NoSymbol) {
        return false;
    }
    // The key that carries a symbol depends on the layout; 0 means that no key has it.
    const KeyCode code = XKeysymToKeycode(display, sym);
    if (code == 0) {
        return false;
    }
    // The modifiers go down before the key and up after it.
    if (down) {
        for (const Modifier& modifier : modifiers) {
            if (flags & modifier.flag) {
                XTestFakeKeyEvent(display, XKeysymToKeycode(display, modifier.key), True, CurrentTime);
            }
        }
    }
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    if (!down) {
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
            if (flags & it->flag) {
                XTestFakeKeyEvent(display, XKeysymToKeycode(display, it->key), False, CurrentTime);
            }
        }
    }
    // No reply is awaited here, so without the flush the events could stay in Xlib's buffer.
    XFlush(display);
    return true;
}

bool XTestKeyEvents::typeCharacter(char32_t) {
    // Pasting never types characters one by one.
    return false;
}

quint64 XTestKeyEvents::heldModifiers() {
    Display* display = asDisplay(m_display);
    if (!display) {
        return 0;
    }
    // One bit for each of 256 key codes: code 50 is bit 2 of byte 6.
    char keys[32] = {};
    XQueryKeymap(display, keys);
    const auto isDown = [&](KeySym sym) {
        const KeyCode code = XKeysymToKeycode(display, sym);
        return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
    };
    quint64 flags = 0;
    if (isDown(XK_Shift_L) || isDown(XK_Shift_R)) {
        flags |= shiftFlag;
    }
    // Unlike the other modifiers, the left and right Control keys are reported under different
    // flags.
    if (isDown(XK_Control_L)) {
        flags |= controlFlag;
    }
    if (isDown(XK_Control_R)) {
        flags |= fnFlag;
    }
    if (isDown(XK_Alt_L) || isDown(XK_Alt_R)) {
        flags |= optionFlag;
    }
    if (isDown(XK_Super_L) || isDown(XK_Super_R)) {
        flags |= commandFlag;
    }
    return flags;
}
