#pragma once

#include <QString>

// The design's macOS folders mapped to the XDG ones. Read from the environment on every call, so tests can
// point HOME and the XDG variables at a temporary folder.
namespace Paths {

QString home();
// "Library/Application Support/Velmora": $XDG_DATA_HOME/Velmora (default ~/.local/share/Velmora).
QString appSupport();
// "Library/Logs/Velmora": $XDG_STATE_HOME/Velmora/Logs (default ~/.local/state/Velmora/Logs).
QString logs();
// $XDG_CACHE_HOME/Velmora (default ~/.cache/Velmora).
QString caches();
// $XDG_CONFIG_HOME/Velmora (default ~/.config/Velmora): the user-defaults suites.
QString config();
// $XDG_RUNTIME_DIR (falls back to the caches folder when the session has none).
QString runtime();

// Creates a folder and its missing parents with mode 0700 for the new ones. False on failure.
bool ensurePrivateFolder(const QString& path);

} // namespace Paths
