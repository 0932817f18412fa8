#include "round/DictationResultPanel.h"
#include "round/SubtitlePanel.h"
#include "round/VoiceLevel.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "support/X11TestDesktop.h"

#include <X11/Xatom.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// The names of the atoms a window carries in an ATOM-list property.
QStringList atomNames(Display* display, Window window, const char* property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    QStringList names;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False, XA_ATOM,
                           &type, &format, &count, &remaining, &data) == Success &&
        data) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(display, atoms[i]);
            names << QString::fromLatin1(name);
            XFree(name);
        }
        XFree(data);
    }
    return names;
}

} // namespace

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
    // Neither panel is a window of its own to the taskbar or the pager; both stay shown again after a hide.
    const std::initializer_list<QWidget*> panels{&pill, capsule.window()};
    for (int shown = 0; shown < 2; ++shown) {
        for (QWidget* panel : panels) {
            const Window window = panel->winId();
            const QStringList state = atomNames(desktop.display, window, "_NET_WM_STATE");
            EXPECT_TRUE(state.contains(u"_NET_WM_STATE_SKIP_TASKBAR"_s))
                << panel->objectName().toStdString() << ": " << state.join(u' ').toStdString();
            EXPECT_TRUE(state.contains(u"_NET_WM_STATE_SKIP_PAGER"_s))
                << panel->objectName().toStdString() << ": " << state.join(u' ').toStdString();
            EXPECT_TRUE(atomNames(desktop.display, window, "_NET_WM_WINDOW_TYPE")
                            .contains(u"_NET_WM_WINDOW_TYPE_UTILITY"_s));
        }
        if (shown == 0) {
            // A window manager drops the state of a window it unmaps: it must come back with the next show.
            for (QWidget* panel : panels) {
                panel->hide();
                XDeleteProperty(desktop.display, panel->winId(),
                                XInternAtom(desktop.display, "_NET_WM_STATE", False));
                XSync(desktop.display, False);
                panel->show();
            }
            XSync(desktop.display, False);
            processEventsFor(200);
        }
    }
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
