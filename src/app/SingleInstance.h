#pragma once

#include <QString>

// Refuses a second copy of the application for the same user: a lock keyed by the bundle identifier in
// $XDG_RUNTIME_DIR, held for the life of the process (the system drops it when the process ends, however it
// ends). Without a usable runtime folder there is nowhere per-user to lock and the check is skipped.
namespace SingleInstance {

inline const QString bundleIdentifier = QStringLiteral("app.velmora.mac");

// What a refused copy writes to standard error (80 bytes).
inline constexpr char alreadyRunningMessage[] =
    "Velmora is already running. Quit the existing app before starting this version.\n";

// The lock file, or empty when $XDG_RUNTIME_DIR is unset or not an absolute folder.
QString lockPath();

// Takes the lock for this process; false when another process holds it. Repeated calls keep the lock.
bool acquire();

// Whether another process holds the lock now: an application that runs, or one still launching. Takes nor
// creates nothing that lasts.
bool heldElsewhere();

} // namespace SingleInstance
