/*
 * Hands the window to the X11 code that marks it.
 */
#include "platform/PanelWindows.h"

#include "platform/linux/X11PanelWindows.h"

void PanelWindows::keepOffTaskbar(QWindow* window) {
    X11PanelWindows::keepOffTaskbar(window);
}
