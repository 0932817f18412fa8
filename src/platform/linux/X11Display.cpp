#include "platform/linux/X11Display.h"

#include <X11/Xlib.h>

bool X11Display::canOpen() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    XCloseDisplay(display);
    return true;
}
