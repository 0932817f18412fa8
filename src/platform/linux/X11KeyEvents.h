#pragma once

#include "platform/KeyEvents.h"

#include <memory>

// Key events on an X11 desktop through the XTest extension, on a display connection of its own (opened on
// first use from $DISPLAY). A character the keyboard map has is typed on its key (with Shift for the second
// level); any other is typed on a spare keycode that is borrowed for it and put back a moment after the last
// use, since clients read the new map only when they get to the key event. The key feed (X11KeyInput) is told
// of every key event posted here, so it never takes them for the user's. Use on the main thread.
class X11KeyEvents final : public KeyEvents {
public:
    X11KeyEvents();
    ~X11KeyEvents() override;
    X11KeyEvents(const X11KeyEvents&) = delete;
    X11KeyEvents& operator=(const X11KeyEvents&) = delete;

    bool postKey(int virtualKey, bool down, quint64 flags) override;
    bool typeCharacter(char32_t character) override;
    quint64 heldModifiers() override;

    // Gives every borrowed keycode its empty mapping back at once.
    void restoreBorrowedKeys();

    // How long a borrowed keycode keeps its character after the last use.
    static constexpr qint64 restoreDelayMs = 1000;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
