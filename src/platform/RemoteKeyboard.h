#pragma once

#include "platform/KeyEvents.h"

#include <QObject>

// Key events that the desktop itself delivers to the focused application (the RemoteDesktop portal of
// Wayland desktops), where the display server keeps X11 key events away from other applications. The
// desktop asks the user once, with its own dialog, when the session starts; until it has started (and after
// the user declined) no key is posted. Where the desktop offers no such service the state becomes
// `unavailable` and stays so. Modifier flags are pressed around the key; the held modifiers cannot be read
// and count as none. Main thread only.
class RemoteKeyboard : public QObject, public KeyEvents {
    Q_OBJECT

public:
    enum class State {
        idle,        // nothing asked yet, or the desktop ended the session
        starting,    // asked, no answer yet (the desktop's dialog may be waiting on the user)
        started,     // keys go to the focused application
        refused,     // the desktop or the user declined, or the answer was unusable: not asked again
        unavailable, // no such service on this desktop
    };

    ~RemoteKeyboard() override = default;

    virtual State state() const = 0;
    // Starts the session when it is idle; does nothing in any other state.
    virtual void start() = 0;

    static RemoteKeyboard& current();
    static void setCurrent(RemoteKeyboard* keyboard); // nullptr restores the desktop's

Q_SIGNALS:
    void stateChanged();

protected:
    RemoteKeyboard() = default;
};
