// A minimal system tray for the start-up benchmark: owns the X tray selection, takes in every icon that asks
// to dock and prints "docked <CLOCK_MONOTONIC ns>" for each, the moment the request arrives.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <ctime>

namespace {

// Xlib ignores the returned value; what counts is that the handler returns, so the program goes
// on.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0; // an icon whose program has already gone
}

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The long long factor keeps the product in 64 bits: 12 s and 345 ns give 12000000345.
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

} // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "tray host: no display\n");
        return 1;
    }
    // Xlib's default handler ends the process, so without this one an icon window destroyed before
    // it is reparented would stop the host.
    XSetErrorHandler(ignoreErrors);
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const Window tray = XCreateSimpleWindow(display, root, 0, 0, 400, 32, 0, 0, 0);
    char selectionName[32];
    // The selection belongs to one screen: screen 0 gives "_NET_SYSTEM_TRAY_S0".
    std::snprintf(selectionName, sizeof selectionName, "_NET_SYSTEM_TRAY_S%d", screen);
    const Atom selection = XInternAtom(display, selectionName, False);
    const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom manager = XInternAtom(display, "MANAGER", False);
    const Atom orientation = XInternAtom(display, "_NET_SYSTEM_TRAY_ORIENTATION", False);
    // Xlib takes format 32 data as an array of long, even where long has 64 bits.
    long horizontal = 0;
    XChangeProperty(display, tray, orientation, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&horizontal), 1);
    XMapWindow(display, tray);
    XSetSelectionOwner(display, selection, tray, CurrentTime);
    // XSetSelectionOwner reports no result, so the owner is read back.
    if (XGetSelectionOwner(display, selection) != tray) {
        std::fprintf(stderr, "tray host: another tray runs\n");
        return 1;
    }
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = manager;
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = long(selection);
    announce.xclient.data.l[2] = long(tray);
    // Tells programs already waiting for a tray that one has come, which is why it follows the
    // taking of the selection.
    XSendEvent(display, root, False, StructureNotifyMask, &announce);
    XFlush(display);
    std::printf("ready\n");
    // Into a pipe stdout is block buffered, so the line would stay here unseen without the flush.
    std::fflush(stdout);

    int x = 0;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == opcode &&
            event.xclient.data.l[1] == 0) {
            // Taken before the printing and the X calls, so that their time is not counted.
            const long long at = monotonicNs();
            const Window icon = Window(event.xclient.data.l[2]);
            std::printf("docked %lld\n", at);
            std::fflush(stdout);
            XReparentWindow(display, icon, tray, x, 0);
            XResizeWindow(display, icon, 24, 24);
            XMapRaised(display, icon);
            XFlush(display);
            // Slots are 24 pixels wide and start at 0, 24, up to 360; then (360 + 24) % 384 is 0,
            // so a seventeenth icon covers the first.
            x = (x + 24) % 384;
        }
    }
}
