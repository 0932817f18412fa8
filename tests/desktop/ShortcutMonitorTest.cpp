#include "desktop/ShortcutMonitor.h"

#include "ShortcutKeys.h"

#include "base/AtomicFile.h"
#include "base/SupportDiagnostics.h"
#include "core/AppState.h"
#include "platform/Defaults.h"
#include "support/ScriptedKeyInput.h"
#include "support/TempHome.h"
#include "support/TestClock.h"
#include "support/TestPermissions.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace Qt::Literals::StringLiterals;

namespace {

QByteArray logText() {
    SupportDiagnostics::flush();
    return AtomicFile::read(SupportDiagnostics::logFileURL()).value_or(QByteArray());
}

// A started monitor over a scripted keyboard and settings with Fn to dictate and Fn + Left Shift (the
// default) to translate; every action and Shift tap is recorded.
class ShortcutMonitorTest : public ::testing::Test {
protected:
    ShortcutMonitorTest() {
        state.setDictateShortcuts({{{fn}}, {{leftControl, leftOption}}});
        monitor.onTap = [this](ShortcutAction action) {
            taps.append(action);
        };
        monitor.onShiftTap = [this] {
            ++shiftTaps;
        };
        monitor.isRecording = [this] {
            return recording;
        };
        monitor.start();
    }

    TempHome home;
    TestPermissions permissions;
    TestClock clock;
    ScriptedKeyInput keys;
    AppState state{Defaults::standard()};
    ShortcutMonitor monitor{state, keys};
    QList<ShortcutAction> taps;
    int shiftTaps = 0;
    bool recording = false;
};

} // namespace

TEST_F(ShortcutMonitorTest, ReleasedChordsFireTheirAction) {
    keys.tap(fn);
    EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::dictate});

    // Fn held, Left Shift pressed and released, Fn released: the chord is everything held meanwhile.
    taps.clear();
    keys.press(fn);
    keys.press(leftShift);
    keys.release(leftShift);
    keys.release(fn);
    EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::translate});

    // Released in either order, a two-key chord fires once, on the last release.
    taps.clear();
    keys.press(leftOption);
    keys.press(leftControl);
    keys.release(leftOption);
    EXPECT_TRUE(taps.isEmpty());
    keys.release(leftControl);
    EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::dictate});

    // A chord nobody saved fires nothing.
    taps.clear();
    keys.press(leftCommand);
    keys.press(fn);
    keys.release(fn);
    keys.release(leftCommand);
    EXPECT_TRUE(taps.isEmpty());

    EXPECT_EQ(logText().count(R"("action":"dictate","event":"shortcut_recognized")"), 2);
}

TEST_F(ShortcutMonitorTest, AnotherInputDuringTheChordCancelsIt) {
    const std::function<void()> interruptions[] = {
        [this] { keys.tap(letterA); }, [this] { keys.click(); }, // a mouse button or a scroll step
    };
    for (const auto& interrupt : interruptions) {
        keys.press(fn);
        interrupt();
        keys.release(fn);
        EXPECT_TRUE(taps.isEmpty());
        // The next clean chord fires normally.
        keys.tap(fn);
        EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::dictate});
        taps.clear();
    }
}

TEST_F(ShortcutMonitorTest, TranslateWinsAChordInBothLists) {
    state.setDictateShortcuts({{{fn}}, {{fn, leftShift}}});
    keys.press(leftShift);
    keys.press(fn);
    keys.release(leftShift);
    keys.release(fn);
    EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::translate});
}

TEST_F(ShortcutMonitorTest, ShiftTapWhileRecordingIsShorterThanSixTenths) {
    const struct {
        bool recording;
        qint64 heldMs;
        int shiftTaps;
    } cases[] = {
        {true, 0, 1}, {true, 500, 1}, {true, 599, 1}, {true, 600, 0}, {true, 900, 0}, {false, 100, 0},
    };
    for (const auto& c : cases) {
        recording = c.recording;
        shiftTaps = 0;
        for (quint16 shift : {leftShift, rightShift}) {
            keys.press(shift);
            clock.advance(c.heldMs);
            keys.release(shift);
        }
        EXPECT_EQ(shiftTaps, 2 * c.shiftTaps) << c.recording << " " << c.heldMs;
    }
    EXPECT_TRUE(taps.isEmpty());

    // Both Shift keys together are no Shift tap.
    recording = true;
    shiftTaps = 0;
    keys.press(leftShift);
    keys.press(rightShift);
    keys.release(leftShift);
    keys.release(rightShift);
    EXPECT_EQ(shiftTaps, 0);

    // Left Shift saved as a shortcut fires that instead.
    state.setTranslateShortcuts({{{leftShift}}});
    keys.tap(leftShift);
    EXPECT_EQ(shiftTaps, 0);
    EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::translate});
}

TEST_F(ShortcutMonitorTest, PausedItForwardsModifierChangesAndFiresNothing) {
    QList<std::pair<quint16, quint64>> captured;
    monitor.onCaptureFlagsChanged = [&](quint16 code, quint64 flags) {
        captured.append({code, flags});
    };
    monitor.setPaused(true);
    keys.tap(fn);
    keys.press(leftShift);
    keys.tap(letterA); // no modifier change: not forwarded
    keys.release(leftShift);
    EXPECT_TRUE(taps.isEmpty());
    EXPECT_EQ(captured, (QList<std::pair<quint16, quint64>>{
                            {fn, 0x800000}, {fn, 0}, {leftShift, 0x20002}, {leftShift, 0}}));

    // A chord under way when the pause changes can never fire: here Fn goes down paused and up un-paused.
    keys.press(fn);
    monitor.setPaused(false);
    keys.release(fn);
    EXPECT_TRUE(taps.isEmpty());
    // ...and the other way round.
    keys.press(fn);
    monitor.setPaused(true);
    monitor.setPaused(false);
    keys.release(fn);
    EXPECT_TRUE(taps.isEmpty());

    // Un-paused, nothing is forwarded and chords fire again.
    captured.clear();
    keys.tap(fn);
    EXPECT_TRUE(captured.isEmpty());
    EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::dictate});
}

TEST_F(ShortcutMonitorTest, StartingAgainResetsTheChord) {
    keys.press(fn);
    monitor.start();
    EXPECT_TRUE(keys.feedRunning());
    keys.release(fn); // the release alone is no chord
    EXPECT_TRUE(taps.isEmpty());
    keys.tap(fn);
    EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::dictate});
    EXPECT_TRUE(
        logText().contains(R"("accessibility":false,"event":"shortcut_monitor_started","fn_tap":"none")"));
}

TEST_F(ShortcutMonitorTest, FlagsWithoutSidesFormNoChord) {
    // Side-less modifier flags (as a remote desktop may send) name no table key.
    keys.sendFlags(leftCommand, 0x100000);
    keys.sendFlags(leftCommand, 0);
    EXPECT_TRUE(taps.isEmpty());
    keys.sendFlags(fn, 0x800000);
    keys.sendFlags(fn, 0);
    EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::dictate});
}

TEST_F(ShortcutMonitorTest, AKeyboardThatCannotBeWatchedIsReportedAndRetried) {
    ShortcutMonitor other(state, keys);
    QSignalSpy changed(&other, &ShortcutMonitor::availabilityChanged);
    keys.feedFailure = u"no X display"_s;
    other.start();
    EXPECT_FALSE(other.available());
    EXPECT_EQ(other.unavailableReason(), u"no X display"_s);
    EXPECT_EQ(changed.count(), 1);
    const QByteArray log = logText();
    EXPECT_TRUE(log.contains(R"("message":"global shortcuts unavailable: no X display")")) << log.constData();
    EXPECT_TRUE(log.contains(R"("monitors":0)")) << log.constData();

    keys.feedFailure.reset();
    other.start();
    EXPECT_TRUE(other.available());
    EXPECT_EQ(changed.count(), 2);
}
