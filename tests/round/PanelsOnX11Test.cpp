#include "round/DictationResultPanel.h"
#include "round/SubtitlePanel.h"
#include "round/VoiceLevel.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "support/X11TestDesktop.h"

using namespace Qt::Literals::StringLiterals;

// Under the real X server: showing the panels leaves the keyboard focus where it was. Runs in a child process
// on the xcb platform.
TEST(PanelsOnX11, ChildShowsPanelsWithoutTakingFocus) {
    if (!isChildRun()) {
        GTEST_SKIP() << "runs in a child process";
    }
    X11TestDesktop desktop;
    ASSERT_TRUE(desktop.display);
    desktop.openFocusedWindow();
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(desktop.display, &focused, &revert);
    const Window before = focused;
    ASSERT_NE(before, 0u);

    SubtitlePanel pill;
    pill.showRecording();
    DictationResultPanel capsule;
    capsule.show(u"text"_s, u"Text preserved"_s);
    processEventsFor(300);
    ASSERT_TRUE(pill.isVisible());
    ASSERT_TRUE(capsule.window()->isVisible());
    XGetInputFocus(desktop.display, &focused, &revert);
    EXPECT_EQ(focused, before);
    EXPECT_EQ(QApplication::activeWindow(), nullptr);
    // Keys still go to the window that had the focus.
    desktop.tap(XK_a);
    EXPECT_EQ(desktop.receivedPresses().size(), 1);
    capsule.showRetry(u"failed"_s, [] {});
    pill.showStatus(VoiceLevel::shared(), false, true, false);
    processEventsFor(300);
    XGetInputFocus(desktop.display, &focused, &revert);
    EXPECT_EQ(focused, before);
}

TEST(PanelsOnX11, ShowingPanelsKeepsTheFocusOfAnotherWindow) {
    if (!X11TestDesktop::available()) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the window tests on the X server of scripts/with-desktop.sh";
        }
        GTEST_SKIP() << "no test desktop";
    }
    const ChildRun child = runTestInChild(u"PanelsOnX11.ChildShowsPanelsWithoutTakingFocus"_s,
                                          {{u"VELMORA_TEST_QPA"_s, u"xcb"_s}});
    EXPECT_EQ(child.exitCode, 0) << qPrintable(child.output);
    EXPECT_TRUE(child.output.contains(u"[  PASSED  ] 1 test"_s)) << qPrintable(child.output);
}
