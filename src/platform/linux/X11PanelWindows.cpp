/*
 * Marks a window on X11 so that taskbars and pagers leave it out. An event filter parented to the
 * window adds two atoms to its state property at each show, and a window that already has a native
 * handle also gets them at once. Both paths merge into what the property holds, so repeating them
 * adds no duplicates.
 */
#include "platform/linux/X11PanelWindows.h"

#include <xcb/xcb.h>

#include <QEvent>
#include <QGuiApplication>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    // The 0 has the server create a missing atom, so XCB_ATOM_NONE comes back only when the
    // request fails.
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Merges the two states into the window's _NET_WM_STATE. The toolkit writes its own states (above, modal...)
// into that property on the way to mapping the window, keeping what is there: writing before it keeps ours.
void addSkipStates(xcb_connection_t* connection, xcb_window_t window) {
    // Looked up on the first call only: an atom keeps its value for as long as the X server runs.
    static const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    static const std::array<xcb_atom_t, 2> skips{internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                                 internAtom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    std::vector<xcb_atom_t> atoms;
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, 0, window, state, XCB_ATOM_ATOM, 0, 1024);
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
        if (reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
            const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            // The length is in bytes: 8 bytes make 2 atoms.
            atoms.assign(data, data + xcb_get_property_value_length(reply) / int(sizeof(xcb_atom_t)));
        }
        std::free(reply);
    }
    bool changed = false;
    for (const xcb_atom_t skip : skips) {
        if (skip != XCB_ATOM_NONE && std::find(atoms.begin(), atoms.end(), skip) == atoms.end()) {
            atoms.push_back(skip);
            changed = true;
        }
    }
    // With both atoms already there nothing is written, which spares clients watching the property
    // a needless change event.
    if (changed) {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32,
                            uint32_t(atoms.size()), atoms.data());
    }
}

// A window's show event comes before the toolkit maps it.
class SkipOnShow final : public QObject {
public:
    SkipOnShow(QWindow* window, xcb_connection_t* connection)
        : QObject(window)
        , m_connection(connection) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            addSkipStates(m_connection, xcb_window_t(static_cast<QWindow*>(watched)->winId()));
        }
        // False lets the show event go on to the window, which still needs it.
        return false;
    }

private:
    xcb_connection_t* m_connection;
};

} // namespace

void X11PanelWindows::keepOffTaskbar(QWindow* window) {
    // Null when Qt runs on another platform plugin, such as Wayland; the call then does nothing.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!window || !x11 || !x11->connection()) {
        return;
    }
    window->installEventFilter(new SkipOnShow(window, x11->connection()));
    // Checked first because winId() would create the native window early.
    if (window->handle()) {
        addSkipStates(x11->connection(), xcb_window_t(window->winId()));
    }
}
