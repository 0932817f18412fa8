#pragma once

struct _XDisplay;

// A connection to the X server named by $DISPLAY.
namespace X11Display {

// Whether a connection can be made now; it is closed again at once.
bool canOpen();

// A new connection (null when none can be made) whose loss never ends the process, as Xlib's default would
// from whatever thread made the failing call: once the server is gone its calls fail, and the toolkit's own
// connection decides how the program ends. Closed with close().
_XDisplay* open();

// Makes a connection opened elsewhere one of ours: its loss is kept from the process-wide handler (the
// toolkit's, which ends the process), and its own exit handler, set by the caller, decides.
void adopt(_XDisplay* display);

// Closes a connection of ours.
void close(_XDisplay* display);

} // namespace X11Display
