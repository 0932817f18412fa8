#include "RoundControllerFixture.h"

#include "round/RoundInputWatch.h"

#include "support/TestClock.h"

#include <QDateTime>

using namespace Qt::StringLiterals;

namespace {

// Onboarding's two gates in front of the round, as stand-in parts that count their calls.
class RoundGateTest : public ControllerTest {
protected:
    // Both members are set here because the controller reads them when it is first made. The
    // lambdas read the flags at call time, so a test can open or close a gate between two presses
    // of the same controller.
    RoundGateTest() {
        manual = std::make_shared<ManualCapture>();
        adjustParts = [this](RoundParts& parts) {
            parts.shortcutOverride = [this] {
                ++overrideCalls;
                return overrideSet;
            };
            parts.allowsDictation = [this] {
                ++allowsCalls;
                return allowed;
            };
            parts.showOnboarding = [this] {
                ++onboardingShown;
            };
        };
    }

    bool overrideSet = false;
    bool allowed = true;
    int overrideCalls = 0;
    int allowsCalls = 0;
    int onboardingShown = 0;
    TestClock clock{QDateTime::currentMSecsSinceEpoch()};
};

} // namespace

TEST_F(RoundGateTest, TheOverrideComesFirstAndAStopIsNeverRefused) {
    struct Case {
        const char* name;
        bool recording; // a round is recording when the press comes
        bool overrideSet;
        bool allowed;
        bool recordingAfter;
        int allowsAsked;
        int shown;
    };
    // For "not allowed while recording still stops", the override is asked once and declines. The
    // running round then makes the press a stop, so allowsDictation is not asked, onboarding stays
    // closed and recording ends. The same flags while idle ask once and show onboarding once.
    const Case cases[] = {
        {"override while idle", false, true, true, false, 0, 0},
        {"override while recording", true, true, false, true, 0, 0},
        {"not allowed while idle opens onboarding", false, false, false, false, 1, 1},
        {"not allowed while recording still stops", true, false, false, false, 0, 0},
        {"allowed while idle starts", false, false, true, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The gates are opened first so that the set-up press can start a round whatever the case
        // tests.
        overrideSet = false;
        allowed = true;
        if (c.recording) {
            controller().handleShortcut(ShortcutAction::dictate);
            ASSERT_TRUE(controller().isRecording());
        }
        overrideSet = c.overrideSet;
        allowed = c.allowed;
        // Cleared after the set-up press, so that the counts belong to the press under test alone.
        overrideCalls = allowsCalls = onboardingShown = 0;

        controller().handleShortcut(ShortcutAction::dictate);
        EXPECT_EQ(overrideCalls, 1);
        EXPECT_EQ(controller().isRecording(), c.recordingAfter);
        EXPECT_EQ(allowsCalls, c.allowsAsked);
        EXPECT_EQ(onboardingShown, c.shown);

        // Back to idle for the next case.
        overrideSet = false;
        // Recording is still on after the second and the last case; the others are idle or already
        // finishing.
        if (controller().isRecording()) {
            controller().cancel(false);
        }
        // Work can depend on both the test clock and real threads, so each step moves the clock
        // 100 ms and then waits up to 20 ms of real time. The limit is 20 seconds of test time,
        // and the assertion below catches a round that is still busy.
        for (int step = 0; step < 200 && controller().busy(); ++step) {
            clock.advance(100);
            waitUntil([&] { return !controller().busy(); }, 20);
        }
        ASSERT_FALSE(controller().busy());
    }
}

TEST_F(RoundGateTest, OtherInputDuringARoundDropsTheReturnAndEscClosesTheCapsule) {
    // Attached once, outside the loop, to the controller that all the cases share.
    watchOtherInput(*monitor, controller());
    struct Case {
        const char* name;
        KeyInput::Event event;
        bool sendAfterKept;
    };
    // A click or a letter means the user has moved on, so the pending Return is dropped. Return
    // and Esc are keys with their own meaning for the round and leave it set.
    const Case cases[] = {
        {"click", {KeyInput::EventKind::pointerDown, 0, 0, false}, false},
        {"letter", {KeyInput::EventKind::keyDown, 0, 0, false}, false},
        {"Return", {KeyInput::EventKind::keyDown, KeyInput::returnKeyCode, 0, false}, true},
        {"Esc", {KeyInput::EventKind::keyDown, KeyInput::escapeKeyCode, 0, false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller().handleShortcut(ShortcutAction::dictate);
        ASSERT_TRUE(controller().isRecording());
        controller().sendAfterPaste(); // Return during the round: send after the text
        ASSERT_TRUE(controller().sendAfter());
        // Runs the handlers directly, so the cases test the decision itself without the key feed.
        monitor->otherInput.run(c.event);
        EXPECT_EQ(controller().sendAfter(), c.sendAfterKept);
        controller().cancel(false);
        for (int step = 0; step < 200 && controller().busy(); ++step) {
            clock.advance(100);
            waitUntil([&] { return !controller().busy(); }, 20);
        }
        ASSERT_FALSE(controller().busy());
    }
    // Through the real feed: a click anywhere reaches the round.
    controller().handleShortcut(ShortcutAction::dictate);
    controller().sendAfterPaste();
    keyInput.click();
    EXPECT_FALSE(controller().sendAfter());
    controller().cancel(false);
    for (int step = 0; step < 200 && controller().busy(); ++step) {
        clock.advance(100);
        waitUntil([&] { return !controller().busy(); }, 20);
    }

    // Esc pressed in another application closes a capsule shown while no round is busy.
    surface->showResult(u"kept text"_s, u"Text preserved"_s, true, false);
    ASSERT_TRUE(surface->capsule);
    keyInput.tap(KeyInput::escapeKeyCode);
    EXPECT_FALSE(surface->capsule);
}

TEST_F(RoundGateTest, ALostKeyFeedMakesTheShortcutsUnavailable) {
    // Called for its side effect: making the controller also starts the monitor, which the next
    // check relies on.
    controller();
    ASSERT_TRUE(monitor->available());
    int changes = 0;
    QObject::connect(monitor.get(), &ShortcutMonitor::availabilityChanged, [&] { ++changes; });
    keyInput.loseFeed(u"the X connection was lost"_s);
    EXPECT_FALSE(monitor->available());
    EXPECT_EQ(monitor->unavailableReason(), u"the X connection was lost"_s);
    // Checked before the restart below, so the count covers the loss alone.
    EXPECT_EQ(changes, 1);
    // Starting again (a trust change) tries the feed anew.
    monitor->start();
    EXPECT_TRUE(monitor->available());
}
