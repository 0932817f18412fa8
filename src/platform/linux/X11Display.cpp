#include "platform/linux/X11Display.h"

#include <X11/Xlib.h>

namespace {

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
    }
    return display;
}
