#include "platform/KeyInput.h"

#include "platform/linux/X11KeyInput.h"

#include <atomic>

namespace {

std::atomic<KeyInput*> installed{nullptr};

struct ModifierBits {
    quint16 code;
    quint64 deviceBit;
    quint64 kindBit;
};

constexpr ModifierBits modifierBits[] = {
    {63, 0, KeyInput::functionFlag},     // Fn carries only the Function bit
    {59, 0x1, KeyInput::controlFlag},    // left Control
    {62, 0x2000, KeyInput::controlFlag}, // right Control
    {58, 0x20, KeyInput::optionFlag},    // left Option
    {61, 0x40, KeyInput::optionFlag},    // right Option
    {55, 0x8, KeyInput::commandFlag},    // left Command
    {54, 0x10, KeyInput::commandFlag},   // right Command
    {56, 0x2, KeyInput::shiftFlag},      // left Shift
    {60, 0x4, KeyInput::shiftFlag},      // right Shift
};

} // namespace

bool KeyInput::isModifierKey(quint16 keyCode) {
    for (const ModifierBits& bits : modifierBits) {
        if (bits.code == keyCode) {
            return true;
        }
    }
    return false;
}

quint64 KeyInput::modifierFlags(const QSet<quint16>& held) {
    quint64 flags = 0;
    for (const ModifierBits& bits : modifierBits) {
        if (held.contains(bits.code)) {
            flags |= bits.deviceBit | bits.kindBit;
        }
    }
    return flags;
}

KeyInput& KeyInput::current() {
    // Never destroyed: at exit its socket notifiers would outlive the application's event dispatcher.
    static X11KeyInput* const desktop = new X11KeyInput;
    KeyInput* input = installed.load(std::memory_order_acquire);
    return input ? *input : *desktop;
}

void KeyInput::setCurrent(KeyInput* input) {
    installed.store(input, std::memory_order_release);
}
