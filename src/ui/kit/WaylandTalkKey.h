#pragma once

#include "core/Shortcut.h"

#include <QString>
#include <optional>

// What the pages say where the talk key cannot be heard in other applications (a Wayland session whose
// desktop offers no shortcuts portal): bind a key to the toggle command in the desktop's own settings.
namespace WaylandTalkKey {

// Whether the talk key reaches the application only through the toggle command.
bool commandOnly();

// The command that starts or stops a round of `action`, as a desktop's shortcut settings should run it: the
// bare name where the search path finds this program under it, else the program's own path.
QString command(ShortcutAction action);

// Where the desktop's shortcuts portal hears the talk key: the trigger it reports for `action`, or words for
// a shortcut the desktop has not given a key yet. Nothing on the other routes.
std::optional<QString> portalKey(ShortcutAction action);

// How to bind the command in GNOME and KDE Plasma, and what stops and cancels a round there; localized.
QString bindingHelp();

} // namespace WaylandTalkKey
