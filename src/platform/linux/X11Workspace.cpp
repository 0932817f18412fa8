/*
 * Finds the application and the window in front by asking the X server, and turns to the
 * accessibility bus for what X cannot tell. Both X queries take m_mutex, open the display on first
 * use, start at the window activeWindow() gives and climb the window tree: one stops at the first
 * window with a process id, the other at the child of the root. While they look they swap in an
 * error handler, and they put the old one back after a sync. Activations come from the bus alone,
 * through an object that unsubscribes when it is destroyed.
 */
#include "platform/linux/X11Workspace.h"

#include "platform/linux/AtspiBus.h"
#include "platform/linux/X11Display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <QByteArray>

namespace {

Display* asDisplay(void* display) {
    return static_cast<Display*>(display);
}

// A window property of 8- or 32-bit items, at most `maxLength` 32-bit words.
QByteArray property(Display* display, Window window, Atom name, Atom type, int* format,
                    long maxLength = 256) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // A window without the property still gives Success, but no data. Either way the result is
    // empty and `*format` keeps the value the caller had in it.
    if (XGetWindowProperty(display, window, name, 0, maxLength, False, type, &actualType, &actualFormat,
                           &items, &remaining, &data) != Success ||
        !data) {
        return QByteArray();
    }
    // Stays empty when the property exists under another type, although `*format` is then set:
    // callers have to test the size as well as the format.
    QByteArray bytes;
    // Ten 8-bit items give 10 bytes, but on 64-bit Linux a single 32-bit item gives 8, so callers
    // compare with sizeof(long) and not with 4.
    if (actualFormat == 8) {
        bytes = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(items));
    } else if (actualFormat == 32) {
        // Xlib hands 32-bit items over as longs.
        bytes = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(items * sizeof(long)));
    }
    *format = actualFormat;
    XFree(data);
    return bytes;
}

// Xlib's default handler ends the process. With this one in place a failed request only makes its
// own call report failure.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

// The window with the input focus: _NET_ACTIVE_WINDOW when a window manager keeps it, else X's focus.
Window activeWindow(Display* display, Window root) {
    Window window = None;
    int format = 0;
    const QByteArray active =
        property(display, root, XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, &format, 1);
    // Empty when no window manager keeps the property, and the stored window may itself be None:
    // both cases go on to X's own focus.
    if (format == 32 && active.size() >= static_cast<qsizetype>(sizeof(long))) {
        window = static_cast<Window>(*reinterpret_cast<const unsigned long*>(active.constData()));
    }
    if (window == None) {
        int revert = 0;
        // X may answer None or PointerRoot, which are not windows, so the callers' loops test for
        // both before they use the result.
        XGetInputFocus(display, &window, &revert);
    }
    return window;
}

// Ties a listener on the bus to the life of this object: destroying the object ends the notices.
class ActivationObservation final : public WorkspaceObservation {
public:
    explicit ActivationObservation(int id)
        : m_id(id) {}
    ~ActivationObservation() override { AtspiBus::Events::instance().removeListener(m_id); }

private:
    int m_id;
};

} // namespace

X11Workspace::~X11Workspace() {
    if (m_display) {
        X11Display::close(asDisplay(m_display));
    }
}

void* X11Workspace::openDisplay() {
    // One try per object: a failed open leaves null, and later calls return that null without
    // trying again.
    if (!m_opened) {
        m_opened = true;
        m_display = X11Display::open();
    }
    return m_display;
}

std::optional<QRect> X11Workspace::activeWindowFrame() {
    std::lock_guard lock(m_mutex);
    Display* display = asDisplay(openDisplay());
    if (!display) {
        return std::nullopt;
    }
    // The handler is set for the whole process, not for one display. The loop below is left by
    // break and not by return, so that the old handler is put back in each case.
    XErrorHandler previous = XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(display);
    Window window = activeWindow(display, root);
    std::optional<QRect> frame;
    // Up to the child of the root: the window manager's frame around the window, or the window itself.
    for (int depth = 0; depth < 32 && window != None && window != PointerRoot && window != root; ++depth) {
        Window parent = None;
        Window rootReturn = None;
        Window* children = nullptr;
        unsigned int count = 0;
        // Fails when the window has been destroyed since the step before; the frame then stays
        // empty. The limit of 32 levels bounds the climb even if windows are reparented meanwhile.
        if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) {
            break;
        }
        // Only the parent is wanted, but Xlib allocates the list of children along with it.
        if (children) {
            XFree(children);
        }
        if (parent == root) {
            XWindowAttributes attributes;
            int x = 0;
            int y = 0;
            Window child = None;
            // Translating the corner (0, 0) gives the position inside the window's border, which
            // matches width and height, as these leave the border out too. A window that is not
            // viewable, a minimized one for example, gives no frame.
            if (XGetWindowAttributes(display, window, &attributes) &&
                XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child) && attributes.width > 0 &&
                attributes.height > 0 && attributes.map_state == IsViewable) {
                frame = QRect(x, y, attributes.width, attributes.height);
            }
            break;
        }
        window = parent;
    }
    // X errors arrive asynchronously: the sync brings in those of the requests above while
    // ignoreErrors is still set.
    XSync(display, False);
    XSetErrorHandler(previous);
    return frame;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
    // Asked first in Wayland sessions too, since applications that run through XWayland do have X
    // windows.
    if (std::optional<RunningApplication> application = frontmostX11Application()) {
        return application;
    }
    // In a Wayland session one of the desktop's own applications in front has no X11 window: the
    // accessibility registry knows which window is active. Asked after the display's lock is let go.
    if (qEnvironmentVariable("XDG_SESSION_TYPE").compare(QStringLiteral("wayland"), Qt::CaseInsensitive) !=
        0) {
        return std::nullopt;
    }
    constexpr int activeLookupMs = 300;
    const std::optional<AtspiBus::ActiveApplication> active = AtspiBus::activeApplication(activeLookupMs);
    if (!active) {
        return std::nullopt;
    }
    // Only a pid and a name are taken from the bus, so the name serves as the identifier as well,
    // and x11Window tells the caller that there is no X window to work with.
    RunningApplication application;
    application.pid = active->pid;
    application.name = active->name;
    application.bundleIdentifier = active->name;
    application.x11Window = false;
    return application;
}

std::optional<RunningApplication> X11Workspace::frontmostX11Application() {
    std::lock_guard lock(m_mutex);
    Display* display = asDisplay(openDisplay());
    if (!display) {
        return std::nullopt;
    }
    // A window that goes away while we look raises BadWindow, which must not end the process.
    XErrorHandler previous = XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(display);
    Window window = activeWindow(display, root);
    int format = 0;
    std::optional<RunningApplication> result;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom applicationIdAtom = XInternAtom(display, "_GTK_APPLICATION_ID", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    // Walk up from the focused window to the application's top-level window, which carries its pid.
    for (int depth = 0; depth < 32 && window != None && window != PointerRoot && window != root; ++depth) {
        const QByteArray pid = property(display, window, pidAtom, XA_CARDINAL, &format, 1);
        if (format == 32 && pid.size() >= static_cast<qsizetype>(sizeof(long))) {
            RunningApplication application;
            application.pid = static_cast<qint64>(*reinterpret_cast<const unsigned long*>(pid.constData()));
            application.window = static_cast<quint64>(window);
            XClassHint hint{nullptr, nullptr};
            // The class serves as name and, for now, as identifier. A window without a class hint
            // is still reported, by its pid and window.
            if (XGetClassHint(display, window, &hint)) {
                application.name = QString::fromLocal8Bit(hint.res_class ? hint.res_class : "");
                application.bundleIdentifier = application.name;
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
            // Reads at most 64 words, 256 bytes. `format` still holds 32 from the pid when this
            // property is missing, so the test for 8 below also rejects a missing id.
            const QByteArray applicationId = property(display, window, applicationIdAtom, utf8, &format, 64);
            if (format == 8 && !applicationId.isEmpty()) {
                application.bundleIdentifier = QString::fromUtf8(applicationId);
            }
            result = application;
            break;
        }
        Window parent = None;
        Window rootReturn = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) {
            break;
        }
        if (children) {
            XFree(children);
        }
        window = parent;
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    return result;
}

std::unique_ptr<WorkspaceObservation>
X11Workspace::observeActivation(std::function<void(qint64 pid)> activated) {
    // Null tells the caller that no activations will be reported, since this bus is their only
    // source.
    if (!AtspiBus::connection().isConnected()) {
        return nullptr;
    }
    return std::make_unique<ActivationObservation>(
        AtspiBus::Events::instance().addActivationListener(std::move(activated)));
}
