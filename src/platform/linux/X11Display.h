#pragma once

struct _XDisplay;

// A connection to the X server named by $DISPLAY.
namespace X11Display {

// Whether a connection can be made now; it is closed again at once.
bool canOpen();

// A new connection (null when none can be made) whose loss never ends the process, as Xlib's default would
// from whatever thread made the failing call: once the server is gone its calls fail, and the toolkit's own
// connection decides how the program ends.
_XDisplay* open();

} // namespace X11Display
