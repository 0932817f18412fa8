#include "platform/linux/X11Display.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

// Xlib's own report of a lost connection; it ends the process.
extern "C" int _XDefaultIOError(Display* display);

namespace {

std::mutex ownLock;
std::vector<Display*> ownDisplays; // guarded by ownLock
XIOErrorHandler previousHandler = nullptr;

// The I/O error handler is one for the whole process, and the toolkit's (set when its own connection opens)
// ends the process whichever connection failed: one of ours may notice a dead server before the toolkit does,
// on any thread. Ours are left to their exit handlers; the toolkit's own loss still reaches the toolkit.
int onConnectionLost(Display* display) {
    {
        std::lock_guard lock(ownLock);
        if (std::find(ownDisplays.cbegin(), ownDisplays.cend(), display) != ownDisplays.cend()) {
            return 0;
        }
    }
    return previousHandler ? previousHandler(display) : _XDefaultIOError(display);
}

void keepRunning(Display*, void*) {}

} // namespace

bool X11Display::canOpen() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    XCloseDisplay(display);
    return true;
}

_XDisplay* X11Display::open() {
    Display* display = XOpenDisplay(nullptr);
    if (display) {
        XSetIOErrorExitHandler(display, &keepRunning, nullptr);
        adopt(display);
    }
    return display;
}

void X11Display::adopt(_XDisplay* display) {
    std::lock_guard lock(ownLock);
    ownDisplays.push_back(display);
    // Set again at each adoption: the toolkit may have set its own since the last one.
    const XIOErrorHandler previous = XSetIOErrorHandler(&onConnectionLost);
    if (previous != &onConnectionLost) {
        previousHandler = previous;
    }
}

void X11Display::close(_XDisplay* display) {
    // Still ours while it closes: closing waits for the server, which may be gone.
    XCloseDisplay(display);
    std::lock_guard lock(ownLock);
    ownDisplays.erase(std::remove(ownDisplays.begin(), ownDisplays.end(), display), ownDisplays.end());
}
