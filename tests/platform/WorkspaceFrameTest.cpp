/*
 * Opens a focused window on the test desktop and polls the workspace until it reports that
 * window's exact rectangle.
 */
#include "platform/linux/X11Workspace.h"

#include "support/EventLoopWait.h"

#include <gtest/gtest.h>

#include "support/X11TestDesktop.h"

TEST(X11Workspace, TheActiveWindowsFrameIsItsTopLevelGeometry) {
    if (!X11TestDesktop::available()) {
        GTEST_SKIP() << "needs the test desktop";
    }
    X11TestDesktop desktop;
    desktop.openFocusedWindow(); // at (0, 0), 100 × 100, with the focus and no window manager
    X11Workspace workspace;
    std::optional<QRect> frame;
    // An empty optional never equals a QRect, so a missing frame keeps the wait going just as a
    // wrong one does.
    EXPECT_TRUE(waitUntil([&] {
        frame = workspace.activeWindowFrame();
        return frame == QRect(0, 0, 100, 100);
    }));
}
