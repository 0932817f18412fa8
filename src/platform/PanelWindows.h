#pragma once

class QWindow;

// Floating panels (the status pill, the result capsule): tool windows that are no window of their own to the
// desktop's taskbar, pager or window switcher.
namespace PanelWindows {

// Marks `window` so on every show, before it is mapped (a window manager drops these marks when it unmaps a
// window). Does nothing on a platform without such marks. Main thread.
void keepOffTaskbar(QWindow* window);

} // namespace PanelWindows
