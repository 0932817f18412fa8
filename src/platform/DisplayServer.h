#pragma once

#include <QString>
#include <optional>

// The display the windows, the tray icon and the key events go to. Asked before the application object is
// made: the toolkit ends the process with an abort when it cannot open one.
namespace DisplayServer {

// The toolkit platform the windows use: the user's own choice (QT_QPA_PLATFORM), else "xcb". The shortcut and
// the key events work through X11 (XWayland on a Wayland desktop), so the windows live there too.
QString platform();

// One line for the user when no display can be opened for that platform; none when one can, or when the
// platform needs none (such as "offscreen").
std::optional<QString> openFailure();

// Whether the toolkit's connection to the display has broken (the X server, or the Wayland compositor that
// ran it, went away). Once it has, the toolkit ends the process as soon as its event loop turns again. False
// on a platform without a connection to watch. Main thread.
bool connectionLost();

} // namespace DisplayServer
