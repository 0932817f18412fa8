#include "core/AppState.h"
#include "desktop/EscInterceptor.h"
#include "desktop/ShortcutMonitor.h"
#include "platform/Defaults.h"
#include "platform/linux/X11KeyInput.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"

#include <gtest/gtest.h>

#include "support/X11TestDesktop.h"

namespace {

// The monitor and the interceptor over the real X server of the test desktop, with keys driven through XTest
// while another client's window has the focus.
class ShortcutsOnX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!X11TestDesktop::available()) {
            GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
        }
        ASSERT_NE(desktop.display, nullptr);
        desktop.openFocusedWindow();
    }

    TempHome home;
    TestPermissions permissions;
    X11TestDesktop desktop;
    X11KeyInput keys;
};

} // namespace

TEST_F(ShortcutsOnX11Test, ChordsOfTheRealKeyboardFireTheirActions) {
    AppState state(Defaults::standard());
    state.setDictateShortcuts({{{63}}});       // Right Ctrl, playing Fn
    state.setTranslateShortcuts({{{59, 56}}}); // Left Ctrl + Left Shift
    ShortcutMonitor monitor(state, keys);
    QList<ShortcutAction> taps;
    monitor.onTap = [&](ShortcutAction action) {
        taps.append(action);
    };
    monitor.start();
    ASSERT_TRUE(monitor.available());

    desktop.tap(XK_Control_R);
    ASSERT_TRUE(processEventsUntil([&] { return !taps.isEmpty(); }));
    EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::dictate});

    taps.clear();
    desktop.press(XK_Control_L);
    desktop.press(XK_Shift_L);
    desktop.release(XK_Control_L);
    desktop.release(XK_Shift_L);
    ASSERT_TRUE(processEventsUntil([&] { return !taps.isEmpty(); }));
    EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::translate});

    // A letter typed in between: nothing. The clean tap after it shows every earlier event was handled.
    taps.clear();
    desktop.press(XK_Control_R);
    desktop.tap(XK_a);
    desktop.release(XK_Control_R);
    desktop.tap(XK_Control_R);
    ASSERT_TRUE(processEventsUntil([&] { return !taps.isEmpty(); }));
    EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::dictate});
}

TEST_F(ShortcutsOnX11Test, TheInterceptorKeepsEscapeFromTheFocusedWindowWhileActive) {
    EscInterceptor interceptor(keys);
    int escs = 0;
    interceptor.onEsc = [&] {
        ++escs;
    };
    const unsigned escape = desktop.keycode(XK_Escape);

    interceptor.setActive(true);
    ASSERT_EQ(interceptor.failureReason(), std::nullopt);
    desktop.tap(XK_Escape);
    ASSERT_TRUE(processEventsUntil([&] { return escs > 0; }));
    EXPECT_EQ(escs, 1);
    EXPECT_TRUE(desktop.receivedPresses().isEmpty());

    interceptor.setActive(false);
    desktop.tap(XK_Escape);
    EXPECT_EQ(desktop.receivedPresses(), QList<unsigned>{escape});
    processEventsFor(50);
    EXPECT_EQ(escs, 1);
}
