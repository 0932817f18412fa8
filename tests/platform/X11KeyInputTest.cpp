#include "platform/linux/X11KeyInput.h"
#include "platform/linux/X11KeyEvents.h"

#include <gtest/gtest.h>

#include <QScopeGuard>

#include "support/X11TestDesktop.h"

using Event = KeyInput::Event;
using Kind = KeyInput::EventKind;

// Found by GoogleTest next to the type.
void PrintTo(const Event& event, std::ostream* out);
void PrintTo(const Event& event, std::ostream* out) {
    *out << "{kind " << int(event.kind) << ", code " << event.keyCode << ", flags 0x" << std::hex
         << event.flags << std::dec << (event.isRepeat ? ", repeat" : "") << "}";
}

namespace {

// The real X server of the test desktop, with keys driven through XTest.
class X11KeyInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!X11TestDesktop::available()) {
            GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
        }
        ASSERT_NE(desktop.display, nullptr);
    }

    // Feed events until `count` arrived (or a time-out).
    QList<Event> collect(qsizetype count) {
        processEventsUntil([&] { return events.size() >= count; });
        return std::exchange(events, {});
    }

    X11TestDesktop desktop;
    X11KeyInput input;
    QList<Event> events;
};

} // namespace

TEST_F(X11KeyInputTest, TheFeedSeesKeysWithVirtualCodesAndModifierFlags) {
    ASSERT_EQ(input.startFeed([this](const Event& event) { events.append(event); }), std::nullopt);
    desktop.openFocusedWindow(); // another client has the focus

    // Right Ctrl is Fn: the Function flag only.
    desktop.tap(XK_Control_R);
    desktop.press(XK_Control_L);
    desktop.press(XK_Shift_L);
    desktop.tap(XK_a);
    desktop.release(XK_Shift_L);
    desktop.release(XK_Control_L);
    desktop.press(XK_Super_L);
    desktop.press(XK_Alt_R);
    desktop.release(XK_Alt_R);
    desktop.release(XK_Super_L);
    desktop.tap(XK_Escape);
    desktop.click();
    EXPECT_EQ(collect(15), (QList<Event>{
                               {Kind::flagsChanged, 63, 0x800000, false},
                               {Kind::flagsChanged, 63, 0, false},
                               {Kind::flagsChanged, 59, 0x40001, false},
                               {Kind::flagsChanged, 56, 0x60003, false},
                               {Kind::keyDown, 0, 0x60003, false},
                               {Kind::keyUp, 0, 0x60003, false},
                               {Kind::flagsChanged, 56, 0x40001, false},
                               {Kind::flagsChanged, 59, 0, false},
                               {Kind::flagsChanged, 55, 0x100008, false},
                               {Kind::flagsChanged, 61, 0x180048, false},
                               {Kind::flagsChanged, 61, 0x100008, false},
                               {Kind::flagsChanged, 55, 0, false},
                               {Kind::keyDown, 53, 0, false},
                               {Kind::keyUp, 53, 0, false},
                               {Kind::pointerDown, 0, 0, false},
                           }));

    // A key pressed again while down is an auto-repeat.
    desktop.press(XK_b);
    desktop.press(XK_b);
    desktop.release(XK_b);
    EXPECT_EQ(collect(3), (QList<Event>{
                              {Kind::keyDown, 11, 0, false},
                              {Kind::keyDown, 11, 0, true},
                              {Kind::keyUp, 11, 0, false},
                          }));

    input.stopFeed();
    desktop.tap(XK_Control_R);
    desktop.tap(XK_Escape); // a key the feed would report
    processEventsUntil([] { return false; }, 100);
    EXPECT_TRUE(events.isEmpty());
}

// What this process posts comes back through the feed as anybody's keys would: it is dropped there, so the
// user's held talk key stays held through a Return posted meanwhile (which lifts Ctrl around it and presses
// it again), and typed characters, borrowed keycodes and Shift count as no key of the user's.
TEST_F(X11KeyInputTest, KeysThisProcessPostsNeverReachTheFeed) {
    ASSERT_EQ(input.startFeed([this](const Event& event) { events.append(event); }), std::nullopt);
    desktop.openFocusedWindow();
    X11KeyEvents keys;
    const auto restore = qScopeGuard([&keys] { keys.restoreBorrowedKeys(); });
    constexpr int returnKey = 36, aKey = 0;

    desktop.press(XK_Control_R);
    ASSERT_TRUE(keys.postKey(returnKey, true, 0));
    ASSERT_TRUE(keys.postKey(returnKey, false, 0));
    ASSERT_TRUE(keys.typeCharacter(U'A'));
    ASSERT_TRUE(keys.typeCharacter(U'新'));
    // A release of a key that is not down, which the server may drop: it hides no later key of the user's.
    keys.postKey(aKey, false, 0);
    desktop.release(XK_Control_R);
    desktop.tap(XK_a);
    EXPECT_EQ(collect(4), (QList<Event>{
                              {Kind::flagsChanged, 63, 0x800000, false},
                              {Kind::flagsChanged, 63, 0, false},
                              {Kind::keyDown, 0, 0, false},
                              {Kind::keyUp, 0, 0, false},
                          }));
    processEventsUntil([] { return false; }, 100);
    EXPECT_TRUE(events.isEmpty()) << events.size() << " more";
    // The posts did happen: the focused window got them while the user held Ctrl.
    const QList<unsigned> presses = desktop.receivedPresses();
    EXPECT_TRUE(presses.contains(desktop.keycode(XK_Return)));
    EXPECT_TRUE(presses.contains(desktop.keycode(XK_Shift_L)));
}

TEST_F(X11KeyInputTest, InterceptedKeysNeverReachTheFocusedWindow) {
    desktop.openFocusedWindow();
    const unsigned escape = desktop.keycode(XK_Escape);
    const unsigned returnKey = desktop.keycode(XK_Return);
    ASSERT_EQ(input.startIntercepting({53, 36, 76}, [this](const Event& event) { events.append(event); }),
              std::nullopt);

    desktop.tap(XK_Escape);
    {
        // Held until the server's auto-repeat sends it again (sooner than the server's default delay).
        const X11TestDesktop::FastAutoRepeat fast(desktop);
        desktop.press(XK_Return);
        processEventsUntil([&] { return !events.isEmpty() && events.last().isRepeat; });
        desktop.release(XK_Return);
    }
    desktop.tap(XK_KP_Enter);
    desktop.tap(XK_x);
    // Caps Lock and Num Lock on do not let a key through.
    desktop.tap(XK_Num_Lock);
    desktop.tap(XK_Caps_Lock);
    desktop.tap(XK_Escape);
    desktop.tap(XK_Num_Lock);
    desktop.tap(XK_Caps_Lock);
    QList<Event> taken = collect(5);
    ASSERT_GE(taken.size(), 5);
    EXPECT_EQ(taken.takeFirst(), (Event{Kind::keyDown, 53, 0, false}));
    EXPECT_EQ(taken.takeFirst(), (Event{Kind::keyDown, 36, 0, false}));
    while (taken.size() > 2) {
        EXPECT_EQ(taken.takeFirst(), (Event{Kind::keyDown, 36, 0, true}));
    }
    EXPECT_EQ(taken, (QList<Event>{{Kind::keyDown, 76, 0, false}, {Kind::keyDown, 53, 0, false}}));
    const unsigned x = desktop.keycode(XK_x);
    const unsigned numLock = desktop.keycode(XK_Num_Lock);
    const unsigned capsLock = desktop.keycode(XK_Caps_Lock);
    EXPECT_EQ(desktop.receivedPresses(), (QList<unsigned>{x, numLock, capsLock, numLock, capsLock}));

    input.stopIntercepting();
    desktop.tap(XK_Escape);
    desktop.tap(XK_Return);
    EXPECT_EQ(desktop.receivedPresses(), (QList<unsigned>{escape, returnKey}));
    EXPECT_TRUE(events.isEmpty());
}

// A press the grab took that was not handled yet when the interception stopped goes with it: the next
// interception would take an old Return for one pressed in its own time.
TEST_F(X11KeyInputTest, APressLeftUnhandledWhenInterceptionStopsNeverReachesTheNextOne) {
    desktop.openFocusedWindow();
    ASSERT_EQ(input.startIntercepting({53, 36, 76}, [this](const Event& event) { events.append(event); }),
              std::nullopt);
    desktop.tap(XK_Return); // taken by the grab; no event has been handled since
    input.stopIntercepting();

    QList<Event> later;
    ASSERT_EQ(input.startIntercepting({53, 36, 76}, [&](const Event& event) { later.append(event); }),
              std::nullopt);
    // Heard after anything that was still waiting on the connection.
    desktop.tap(XK_Escape);
    processEventsUntil([&] { return !later.isEmpty(); });
    EXPECT_EQ(later, (QList<Event>{{Kind::keyDown, 53, 0, false}}));
    EXPECT_TRUE(events.isEmpty());
    EXPECT_TRUE(desktop.receivedPresses().isEmpty()) << "both presses were the grabs'";
}

TEST_F(X11KeyInputTest, KeysAnotherClientHoldsAreRefusedAndNoneIsTaken) {
    // Another application holds Return (without lock modifiers).
    X11TestDesktop other;
    const Window root = DefaultRootWindow(other.display);
    XGrabKey(other.display, int(other.keycode(XK_Return)), 0, root, False, GrabModeAsync, GrabModeAsync);
    XSync(other.display, False);

    const auto failure =
        input.startIntercepting({53, 36, 76}, [this](const Event& event) { events.append(event); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, QStringLiteral("another application holds the keys"));

    // All or nothing: Escape was let go again and reaches the focused window.
    desktop.openFocusedWindow();
    desktop.tap(XK_Escape);
    EXPECT_EQ(desktop.receivedPresses(), QList<unsigned>{desktop.keycode(XK_Escape)});

    // Once the other application lets go, the keys can be taken.
    XUngrabKey(other.display, int(other.keycode(XK_Return)), 0, root);
    XSync(other.display, False);
    EXPECT_EQ(input.startIntercepting({53, 36, 76}, [this](const Event& event) { events.append(event); }),
              std::nullopt);
    desktop.tap(XK_Return);
    EXPECT_EQ(collect(1), (QList<Event>{{Kind::keyDown, 36, 0, false}}));
    EXPECT_TRUE(desktop.receivedPresses().isEmpty());
}

TEST(X11KeyInputWithoutDisplay, NoDisplayIsAReportedFailure) {
    const std::optional<QByteArray> saved =
        qEnvironmentVariableIsSet("DISPLAY") ? std::optional(qgetenv("DISPLAY")) : std::nullopt;
    qputenv("DISPLAY", ":nowhere");
    X11KeyInput input;
    EXPECT_EQ(input.startFeed([](const Event&) {}), QStringLiteral("no X display"));
    EXPECT_EQ(input.startIntercepting({53}, [](const Event&) {}), QStringLiteral("no X display"));
    if (saved) {
        qputenv("DISPLAY", *saved);
    } else {
        qunsetenv("DISPLAY");
    }
}
