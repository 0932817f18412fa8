#pragma once

#include <QtGlobal>

// Synthetic key events posted to whatever window has the keyboard focus. Key codes are macOS virtual key
// codes and flags the modifier bits that key events carry; the platform implementation translates both. On
// Linux the command flag stands for Control, the modifier of the desktop's copy and paste chords, when
// posting, while a held Super key is reported as the command flag.
class KeyEvents {
public:
    // Modifier flag bits.
    static constexpr quint64 shiftFlag = 0x20000;
    static constexpr quint64 controlFlag = 0x40000;
    static constexpr quint64 optionFlag = 0x80000;
    static constexpr quint64 commandFlag = 0x100000;

    virtual ~KeyEvents() = default;

    // Posts one press or release of `virtualKey` with exactly the modifiers in `flags`. False when the event
    // cannot be made or posted.
    virtual bool postKey(int virtualKey, bool down, quint64 flags) = 0;

    // Posts one press and one release that type the Unicode code point `character` (one pair, also for a
    // character outside the Basic Multilingual Plane). False when it cannot be typed.
    virtual bool typeCharacter(char32_t character) = 0;

    // The modifier flags of the keys held down now.
    virtual quint64 heldModifiers() = 0;

    // The desktop's implementation unless a test installed its own.
    static KeyEvents& current();
    static void setCurrent(KeyEvents* events); // nullptr restores the desktop's
};
