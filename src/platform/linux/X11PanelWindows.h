#pragma once

class QWindow;

// The skip-taskbar and skip-pager states of the Extended Window Manager Hints (EWMH) on X11 windows.
namespace X11PanelWindows {

// Adds _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER to `window`'s state at each show; nothing when
// the application does not run on X11.
void keepOffTaskbar(QWindow* window);

} // namespace X11PanelWindows
