#include "platform/linux/PortalRemoteDesktop.h"

#include "platform/Defaults.h"
#include "support/EventLoopWait.h"
#include "support/StandInRemoteDesktopPortal.h"
#include "support/TempHome.h"
#include "support/TextPrinting.h"

#include <gtest/gtest.h>

#include <QDBusConnection>

using namespace Qt::Literals::StringLiterals;

// The desktop's remote keyboard through the RemoteDesktop portal, against a stand-in portal on the test
// session bus: the session's start, the paste chord in order, the restore token kept for the next session
// and kept private, and every kind of answer a declining, faulty or hostile portal could give.
namespace {

// postKey takes the first two, which are key codes; the portal receives X11 keysyms, the last
// three. The two kinds of number must not be mixed: V is posted as 9 and arrives as 0x76.
constexpr int vKey = 9;
constexpr int returnKey = 36;
constexpr int controlL = 0xffe3;
constexpr int shiftL = 0xffe1;
constexpr int vKeysym = 0x76;
using Keysyms = QList<std::pair<int, uint>>;

class RemoteDesktopPortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) {
            GTEST_SKIP() << "needs a session bus (scripts/with-desktop.sh)";
        }
    }

    // Returns whatever state the client is in when the wait ends. If 30 s pass without an answer
    // that is still starting, which the callers' comparisons then report.
    static RemoteKeyboard::State start(PortalRemoteDesktop& keyboard) {
        keyboard.start();
        waitUntil([&] { return keyboard.state() != RemoteKeyboard::State::starting; }, 30'000);
        return keyboard.state();
    }

    // Reads the stored value itself and not the client's view of it; nullopt means no token is
    // kept.
    static std::optional<QString> storedToken() {
        return Defaults::standard().textValue(PortalRemoteDesktop::restoreTokenKey);
    }

    // Each test gets a home of its own; the first test counts on no token being kept when it
    // begins.
    TempHome home;
};

} // namespace

TEST_F(RemoteDesktopPortalTest, PastesThroughItsSessionAndKeepsTheRestoreTokenForTheNext) {
    StandInRemoteDesktopPortal portal;
    portal.nextToken = u"4f1c0e0e-first"_s;
    ASSERT_TRUE(portal.start());
    {
        // The scope ends this client before the next one is built, so that only the stored token
        // can link the two, as between two runs of the program.
        PortalRemoteDesktop keyboard;
        EXPECT_FALSE(keyboard.postKey(vKey, true, KeyEvents::controlFlag)) << "no key before the session";
        ASSERT_EQ(start(keyboard), RemoteKeyboard::State::started);
        EXPECT_EQ(portal.selectOptions.value(u"types"_s).toUInt(), PortalRemoteDesktop::keyboardDevice);
        EXPECT_EQ(portal.selectOptions.value(u"persist_mode"_s).toUInt(), 2u);
        EXPECT_FALSE(portal.selectOptions.contains(u"restore_token"_s)) << "none kept yet";
        EXPECT_EQ(storedToken(), u"4f1c0e0e-first"_s);

        ASSERT_TRUE(keyboard.postKey(vKey, true, KeyEvents::controlFlag));
        ASSERT_TRUE(keyboard.postKey(vKey, false, KeyEvents::controlFlag));
        // Two posted events become four: the control flag adds a press of Control before V goes
        // down and a release after V comes up. In each pair 1 is a press and 0 a release.
        ASSERT_TRUE(waitUntil([&] { return portal.keysyms.size() == 4; }));
        EXPECT_EQ(portal.keysyms, (Keysyms{{controlL, 1}, {vKeysym, 1}, {vKeysym, 0}, {controlL, 0}}));

        // A terminal's paste (Ctrl+Shift+V) lets the modifiers go in reverse; Return goes alone.
        portal.keysyms.clear();
        keyboard.postKey(vKey, true, KeyEvents::controlFlag | KeyEvents::shiftFlag);
        keyboard.postKey(vKey, false, KeyEvents::controlFlag | KeyEvents::shiftFlag);
        keyboard.postKey(returnKey, true, 0);
        keyboard.postKey(returnKey, false, 0);
        // Six events for the chord with its two modifiers, and two for Return, which has no flags
        // and so brings no modifier along.
        ASSERT_TRUE(waitUntil([&] { return portal.keysyms.size() == 8; }));
        EXPECT_EQ(portal.keysyms, (Keysyms{{controlL, 1},
                                           {shiftL, 1},
                                           {vKeysym, 1},
                                           {vKeysym, 0},
                                           {shiftL, 0},
                                           {controlL, 0},
                                           {0xff0d, 1},
                                           {0xff0d, 0}}));
        EXPECT_EQ(portal.foreignKeysyms, 0);
    }

    // The next run hands the token back, and keeps the one that replaces it.
    portal.nextToken = u"4f1c0e0e-second"_s;
    PortalRemoteDesktop next;
    ASSERT_EQ(start(next), RemoteKeyboard::State::started);
    EXPECT_EQ(portal.selectOptions.value(u"restore_token"_s).toString(), u"4f1c0e0e-first"_s);
    EXPECT_EQ(storedToken(), u"4f1c0e0e-second"_s);
}

TEST_F(RemoteDesktopPortalTest, TheDesktopEndingTheSessionStopsTheKeysUntilItIsStartedAgain) {
    StandInRemoteDesktopPortal portal;
    portal.nextToken = u"kept"_s;
    ASSERT_TRUE(portal.start());
    PortalRemoteDesktop keyboard;
    ASSERT_EQ(start(keyboard), RemoteKeyboard::State::started);
    const QString first = portal.session;
    portal.closeSession();
    // A session ended by the desktop leads back to idle, not to refused. The difference matters:
    // from idle start() asks again, while a refused client stays refused, as the last test checks.
    ASSERT_TRUE(waitUntil([&] { return keyboard.state() == RemoteKeyboard::State::idle; }));
    EXPECT_FALSE(keyboard.postKey(vKey, true, KeyEvents::controlFlag));

    ASSERT_EQ(start(keyboard), RemoteKeyboard::State::started);
    EXPECT_NE(portal.session, first);
    EXPECT_EQ(portal.selectOptions.value(u"restore_token"_s).toString(), u"kept"_s);
    ASSERT_TRUE(keyboard.postKey(vKey, true, KeyEvents::controlFlag));
    // Only a press is posted here, so two events are due, Control and V. The press turned down
    // above must have added none.
    ASSERT_TRUE(waitUntil([&] { return portal.keysyms.size() == 2; }));
    EXPECT_EQ(portal.foreignKeysyms, 0);
}

// What a declining, dated or faulty portal leaves: never a started session built on an answer it did not
// give, never a key, and never a second question in the same run.
TEST_F(RemoteDesktopPortalTest, DeclinedAbsentAndMalformedAnswersSendNoKey) {
    // The token column follows one rule. A failure before Start gives a readable answer leaves the
    // old token, as the user has decided nothing about it. Once Start has answered, the old token
    // is gone, whether the answer was a refusal, lacked the keyboard or brought an unusable token.
    // Version 1 leaves the stored token untouched.
    struct Case {
        const char* name;
        std::function<void(StandInRemoteDesktopPortal&)> setUp;
        RemoteKeyboard::State state;
        std::optional<QString> token; // what is kept afterwards, from "old-token" before
    };
    // One character over the limit, the shortest token that has to be dropped for its length.
    const QString longToken(PortalRemoteDesktop::maxTokenLength + 1, u'a');
    // Device types are bits, and 2 is the pointer without the keyboard, both as what the portal
    // offers and as what it grants. Offering no keyboard makes the client unavailable; granting
    // none makes it refused.
    const Case cases[] = {
        {"no portal at all", nullptr, RemoteKeyboard::State::unavailable, u"old-token"_s},
        {"no keyboard among its devices", [](auto& p) { p.availableTypes = 2; },
         RemoteKeyboard::State::unavailable, u"old-token"_s},
        {"properties of the wrong types", [](auto& p) { p.badProperties = true; },
         RemoteKeyboard::State::unavailable, u"old-token"_s},
        {"the session is declined", [](auto& p) { p.sessionResponse = 2; }, RemoteKeyboard::State::refused,
         u"old-token"_s},
        {"the devices are declined", [](auto& p) { p.selectResponse = 2; }, RemoteKeyboard::State::refused,
         u"old-token"_s},
        {"the user says no", [](auto& p) { p.startResponse = 1; }, RemoteKeyboard::State::refused,
         std::nullopt},
        {"only a pointer granted", [](auto& p) { p.grantedDevices = 2; }, RemoteKeyboard::State::refused,
         std::nullopt},
        {"devices of the wrong type", [](auto& p) { p.badStartResults = true; },
         RemoteKeyboard::State::refused, std::nullopt},
        {"a response of the wrong type", [](auto& p) { p.wrongResponseType = true; },
         RemoteKeyboard::State::refused, u"old-token"_s},
        {"no answer to Start", [](auto& p) { p.silentStart = true; }, RemoteKeyboard::State::refused,
         u"old-token"_s},
        {"a token of the wrong type", [](auto& p) { p.nextToken = 42u; }, RemoteKeyboard::State::started,
         std::nullopt},
        {"a token too long", [&](auto& p) { p.nextToken = longToken; }, RemoteKeyboard::State::started,
         std::nullopt},
        {"a token with a line break", [](auto& p) { p.nextToken = u"abc\ndef"_s; },
         RemoteKeyboard::State::started, std::nullopt},
        {"version 1 keeps no session", [](auto& p) { p.version = 1; }, RemoteKeyboard::State::started,
         u"old-token"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, since several of them remove it.
        Defaults::standard().set(PortalRemoteDesktop::restoreTokenKey, u"old-token"_s);
        StandInRemoteDesktopPortal portal;
        if (c.setUp) {
            c.setUp(portal);
            ASSERT_TRUE(portal.start());
        }
        PortalRemoteDesktop keyboard({}, 500);
        keyboard.start();
        // When Start gets no answer, the client has to give up by itself, well before these 30 s
        // are over.
        ASSERT_TRUE(waitUntil([&] { return keyboard.state() != RemoteKeyboard::State::starting; }, 30'000));
        EXPECT_EQ(keyboard.state(), c.state);
        EXPECT_EQ(storedToken(), c.token);
        // The rest is about clients that may send nothing; in a started session the key would
        // rightly go out.
        if (c.state == RemoteKeyboard::State::started) {
            continue;
        }
        EXPECT_FALSE(keyboard.postKey(vKey, true, KeyEvents::controlFlag));
        // Taken before the second start(), as some cases have created a session by now and others
        // none. The state is compared right after that call, without waiting, so even a brief
        // return to starting would show.
        const int sessions = portal.sessionsCreated;
        keyboard.start();
        EXPECT_EQ(keyboard.state(), c.state) << "asked once";
        waitUntil([] { return false; }, 50);
        EXPECT_EQ(portal.sessionsCreated, sessions);
        EXPECT_TRUE(portal.keysyms.isEmpty());
    }
}
