#pragma once

// A connection to the X server named by $DISPLAY.
namespace X11Display {

// Whether a connection can be made now; it is closed again at once.
bool canOpen();

} // namespace X11Display
