#pragma once

#include "platform/KeyEvents.h"

// Key events posted through XTest, as far as pasting needs them: V and Return with Shift, Control, Option
// (Alt) and Command (Super), and the modifiers held now. Right Control reads as Fn.
class XTestKeyEvents final : public KeyEvents {
public:
    XTestKeyEvents();
    ~XTestKeyEvents() override;
    XTestKeyEvents(const XTestKeyEvents&) = delete;
    XTestKeyEvents& operator=(const XTestKeyEvents&) = delete;

    bool postKey(int virtualKey, bool down, quint64 flags) override;
    bool typeCharacter(char32_t character) override;
    quint64 heldModifiers() override;

private:
    void* m_display; // Display*
};
