#pragma once

#include <QObject>
#include <functional>
#include <memory>

// The login session's events: the computer going to sleep and waking, and the session being locked or
// losing the seat (another user switched in). Signals are delivered on the thread the object lives on, so a
// watcher on a thread of its own hears them while the main thread is busy.
class LoginSession : public QObject {
    Q_OBJECT

public:
    using Factory = std::function<std::unique_ptr<LoginSession>()>;

    // A new watcher of this login session (on Linux, logind on the system bus); one that never signals when
    // the desktop has none.
    static std::unique_ptr<LoginSession> open();
    // Tests: what open() makes (none restores the desktop's).
    static void setFactory(Factory factory);

Q_SIGNALS:
    // true just before the computer sleeps, false once it woke.
    void prepareForSleep(bool sleeping);
    // The screen was locked.
    void locked();
    // The session gained or lost the seat.
    void activeChanged(bool active);

protected:
    using QObject::QObject;
};
