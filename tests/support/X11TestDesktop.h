#pragma once

// The X server of the test desktop (scripts/with-desktop.sh), driven and watched by a test: keys pressed by
// exact keycode through XTest, and a plain window that holds the focus and records the keys it receives.
// Header only, for the test programs that link X11; include it last, since the X headers define macros
// (None, Bool, KeyPress...) that other headers must not see.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QStandardPaths>
#include <QThread>
#include <QtGlobal>
#include <functional>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

class X11TestDesktop {
public:
    // Tests that need the desktop skip without it.
    static bool available() {
        return qEnvironmentVariableIsSet("VELMORA_TEST_DESKTOP") && qEnvironmentVariableIsSet("DISPLAY");
    }

    X11TestDesktop()
        : display(XOpenDisplay(nullptr)) {}
    ~X11TestDesktop() {
        if (!display) {
            return;
        }
        // A failed test must not leave keys held for the next one.
        for (unsigned keycode : std::as_const(m_down)) {
            XTestFakeKeyEvent(display, keycode, False, 0);
        }
        if (m_window) {
            XDestroyWindow(display, m_window);
        }
        XSync(display, False);
        XCloseDisplay(display);
    }
    X11TestDesktop(const X11TestDesktop&) = delete;
    X11TestDesktop& operator=(const X11TestDesktop&) = delete;

    unsigned keycode(KeySym keysym) const { return XKeysymToKeycode(display, keysym); }

    // Each returns once the server has handled the event.
    void press(KeySym keysym) { key(keysym, true); }
    void release(KeySym keysym) { key(keysym, false); }
    void tap(KeySym keysym) {
        press(keysym);
        release(keysym);
    }
    void click(unsigned button = 1) {
        XTestFakeButtonEvent(display, button, True, 0);
        XTestFakeButtonEvent(display, button, False, 0);
        XSync(display, False);
    }

    // While it lives, a held key repeats after 50 ms (every 20 ms); the server's settings come back after.
    class FastAutoRepeat {
    public:
        explicit FastAutoRepeat(X11TestDesktop& desktop)
            : m_display(desktop.display) {
            XkbGetAutoRepeatRate(m_display, XkbUseCoreKbd, &m_delay, &m_interval);
            XkbSetAutoRepeatRate(m_display, XkbUseCoreKbd, 50, 20);
            XSync(m_display, False);
        }
        ~FastAutoRepeat() {
            XkbSetAutoRepeatRate(m_display, XkbUseCoreKbd, m_delay, m_interval);
            XSync(m_display, False);
        }
        FastAutoRepeat(const FastAutoRepeat&) = delete;
        FastAutoRepeat& operator=(const FastAutoRepeat&) = delete;

    private:
        Display* m_display;
        unsigned m_delay = 660;
        unsigned m_interval = 40;
    };

    // Maps a window and gives it the keyboard focus. Under a window manager (XWayland's, in the Wayland test
    // desktop) the window becomes viewable only once the manager has framed it, and focusing a window that
    // is not viewable fails: the focus waits for that (a few seconds at most in all).
    void openFocusedWindow() {
        const Window root = DefaultRootWindow(display);
        m_window = XCreateSimpleWindow(display, root, 0, 0, 100, 100, 0, 0, 0);
        XSelectInput(display, m_window, KeyPressMask | KeyReleaseMask);
        XMapWindow(display, m_window);
        XSync(display, False);
        QDeadlineTimer deadline(30'000);
        XWindowAttributes attributes{};
        while (XGetWindowAttributes(display, m_window, &attributes) && attributes.map_state != IsViewable &&
               !deadline.hasExpired()) {
            QThread::msleep(10);
        }
        XSetInputFocus(display, m_window, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
        // The manager may still take the focus away once (ending that of a window that just closed): it must
        // stay here for a moment.
        if (hasWindowManager()) {
            for (int held = 0; held < 5 && !deadline.hasExpired();) {
                QThread::msleep(40);
                Window focus = 0;
                int revert = 0;
                XGetInputFocus(display, &focus, &revert);
                if (focus == m_window) {
                    ++held;
                } else {
                    held = 0;
                    XSetInputFocus(display, m_window, RevertToPointerRoot, CurrentTime);
                    XSync(display, False);
                }
            }
        }
    }

    // The keycodes of the key presses the window received since the last call. The server delivered every
    // event of the keys sent before (XSync above), so a round trip here has them all.
    QList<unsigned> receivedPresses() {
        XSync(display, False);
        QList<unsigned> presses;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress && event.xkey.window == m_window) {
                presses.append(event.xkey.keycode);
            }
        }
        return presses;
    }

    Display* display;

private:
    bool hasWindowManager() {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const bool found =
            XGetWindowProperty(display, DefaultRootWindow(display),
                               XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                               XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
            data && items == 1;
        if (data) {
            XFree(data);
        }
        return found;
    }

    void key(KeySym keysym, bool down) {
        const unsigned code = keycode(keysym);
        XTestFakeKeyEvent(display, code, down ? True : False, 0);
        XSync(display, False);
        if (down) {
            m_down.insert(code);
        } else {
            m_down.remove(code);
        }
    }

    Window m_window = 0;
    QSet<unsigned> m_down;
};

// Runs the event loop until `condition` holds or `ms` milliseconds passed; whether it holds.
inline bool processEventsUntil(const std::function<bool()>& condition, int ms = 30'000) {
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Runs the event loop for `ms` milliseconds, for the checks that something did not happen.
inline void processEventsFor(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

// A viewable top-level window of the process `pid`, found by the _NET_WM_PID Qt sets on its windows; at least
// `minimumWidth` wide, so that the toolkit's small helper windows do not count.
inline Window viewableWindowOf(Display* display, qint64 pid, int minimumWidth = 100) {
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == 0) {
        return 0;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        return 0;
    }
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable ||
            attributes.width < minimumWidth) {
            continue;
        }
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &after, &data) == Success &&
            data) {
            if (items == 1 && format == 32 && qint64(*reinterpret_cast<unsigned long*>(data)) == pid) {
                found = children[i];
            }
            XFree(data);
        }
    }
    if (children) {
        XFree(children);
    }
    return found;
}

// Asks the window to close as a window manager does when its close button is clicked (WM_DELETE_WINDOW).
inline void closeAsWindowManager(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

// A real xterm on the test desktop holding the keyboard focus. Its shell copies every byte that reaches the
// terminal (typed keys, pasted text) into a file at once: raw mode, no echo, no line editing, so Return
// arrives as "\r" and a control character as itself.
class XtermWindow {
public:
    explicit XtermWindow(const QString& outputPath)
        : m_path(outputPath)
        , m_display(XOpenDisplay(nullptr)) {
        QFile::remove(m_path);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(QStringLiteral("xterm"),
                        {QStringLiteral("-u8"), QStringLiteral("-e"), QStringLiteral("sh"),
                         QStringLiteral("-c"),
                         QStringLiteral("stty raw -echo && touch \"$0\" && exec cat > \"$0\""), m_path});
    }
    ~XtermWindow() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        if (m_display) {
            XCloseDisplay(m_display);
        }
    }
    XtermWindow(const XtermWindow&) = delete;
    XtermWindow& operator=(const XtermWindow&) = delete;

    static bool installed() { return !QStandardPaths::findExecutable(QStringLiteral("xterm")).isEmpty(); }

    qint64 pid() const { return m_process.processId(); }
    unsigned long window() const { return m_window; }

    // Waits until the terminal runs its copying shell and its window has the keyboard focus.
    bool focus(int ms = 30'000) {
        QDeadlineTimer deadline(ms);
        m_process.waitForStarted(ms);
        while (!deadline.hasExpired() && m_display && m_process.state() == QProcess::Running) {
            if (!m_window) {
                m_window = viewableWindowOf(m_display, pid());
            }
            if (m_window && QFile::exists(m_path)) {
                XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
                XSync(m_display, False);
                Window focus = 0;
                int revert = 0;
                XGetInputFocus(m_display, &focus, &revert);
                if (focus == m_window) {
                    return true;
                }
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(10);
        }
        return false;
    }

    QByteArray received() const {
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Waits until what the terminal received ends with `tail`; all of it.
    QByteArray receivedUntil(const QByteArray& tail, int ms = 30'000) {
        processEventsUntil([&] { return received().endsWith(tail); }, ms);
        return received();
    }

private:
    QString m_path;
    Display* m_display;
    QProcess m_process;
    unsigned long m_window = 0;
};
