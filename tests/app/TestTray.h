#pragma once

#include <QByteArray>
#include <QList>

#include <X11/Xlib.h>

// The desktop's tray, as little as a panel does it: owns the XEmbed tray selection and docks every icon that
// asks, side by side from the top left corner. Docking happens in pump().
class TestTray {
public:
    TestTray()
        : m_display(XOpenDisplay(nullptr)) {
        if (!m_display) {
            return;
        }
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }); // an icon whose program has gone
        const int screen = DefaultScreen(m_display);
        const Window root = RootWindow(m_display, screen);
        m_tray = XCreateSimpleWindow(m_display, root, 0, 0, 400, 32, 0, 0, 0);
        const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
        const Atom selection = XInternAtom(m_display, name.constData(), False);
        m_opcode = XInternAtom(m_display, "_NET_SYSTEM_TRAY_OPCODE", False);
        XMapWindow(m_display, m_tray);
        XSetSelectionOwner(m_display, selection, m_tray, CurrentTime);
        XEvent announce{};
        announce.xclient.type = ClientMessage;
        announce.xclient.window = root;
        announce.xclient.message_type = XInternAtom(m_display, "MANAGER", False);
        announce.xclient.format = 32;
        announce.xclient.data.l[0] = CurrentTime;
        announce.xclient.data.l[1] = long(selection);
        announce.xclient.data.l[2] = long(m_tray);
        XSendEvent(m_display, root, False, StructureNotifyMask, &announce);
        XFlush(m_display);
    }
    ~TestTray() {
        if (m_display) {
            XDestroyWindow(m_display, m_tray);
            XCloseDisplay(m_display);
        }
    }
    TestTray(const TestTray&) = delete;
    TestTray& operator=(const TestTray&) = delete;

    // Docks the icons that asked so far; how many are docked.
    int pump() {
        while (m_display && XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == ClientMessage && event.xclient.message_type == m_opcode &&
                event.xclient.data.l[1] == 0) {
                const Window icon = Window(event.xclient.data.l[2]);
                XReparentWindow(m_display, icon, m_tray, iconSize * int(m_icons.size()), 0);
                m_icons.append(icon);
                XResizeWindow(m_display, icon, iconSize, iconSize);
                XMapRaised(m_display, icon);
                XFlush(m_display);
            }
        }
        return int(m_icons.size());
    }

    // Where the center of the docked icon `index` is on the screen (the tray sits in the top left corner).
    static int iconCenterX(int index) { return iconSize * index + iconSize / 2; }
    static int iconCenterY() { return iconSize / 2; }
    // The docked icon `index`, or 0.
    Window icon(int index) const { return index < m_icons.size() ? m_icons[index] : 0; }

private:
    static constexpr int iconSize = 24;

    Display* m_display;
    Window m_tray = 0;
    Atom m_opcode = 0;
    QList<Window> m_icons;
};
