#include "RoundControllerFixture.h"

#include "support/TestClock.h"

#include <QDateTime>

using namespace Qt::StringLiterals;

namespace {

// Onboarding's two gates in front of the round, as stand-in parts that count their calls.
class RoundGateTest : public ControllerTest {
protected:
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
    const Case cases[] = {
        {"override while idle", false, true, true, false, 0, 0},
        {"override while recording", true, true, false, true, 0, 0},
        {"not allowed while idle opens onboarding", false, false, false, false, 1, 1},
        {"not allowed while recording still stops", true, false, false, false, 0, 0},
        {"allowed while idle starts", false, false, true, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        overrideSet = false;
        allowed = true;
        if (c.recording) {
            controller().handleShortcut(ShortcutAction::dictate);
            ASSERT_TRUE(controller().isRecording());
        }
        overrideSet = c.overrideSet;
        allowed = c.allowed;
        overrideCalls = allowsCalls = onboardingShown = 0;

        controller().handleShortcut(ShortcutAction::dictate);
        EXPECT_EQ(overrideCalls, 1);
        EXPECT_EQ(controller().isRecording(), c.recordingAfter);
        EXPECT_EQ(allowsCalls, c.allowsAsked);
        EXPECT_EQ(onboardingShown, c.shown);

        // Back to idle for the next case.
        overrideSet = false;
        if (controller().isRecording()) {
            controller().cancel(false);
        }
        for (int step = 0; step < 200 && controller().busy(); ++step) {
            clock.advance(100);
            waitUntil([&] { return !controller().busy(); }, 20);
        }
        ASSERT_FALSE(controller().busy());
    }
}
