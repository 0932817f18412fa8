#include "platform/linux/PortalGlobalShortcuts.h"

#include "support/EventLoopWait.h"
#include "support/StandInShortcutsPortal.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QSignalSpy>

using namespace Qt::Literals::StringLiterals;

// The client of the desktop's GlobalShortcuts portal against a stand-in portal on the test session bus: the
// request and response exchange, presses and releases of its own session's shortcuts only, and every kind of
// answer a faulty or hostile portal could give.
namespace {

const QList<GlobalShortcuts::Shortcut> talkKeys = {
    {u"dictate"_s, u"Start or stop a dictation"_s, {}},
    {u"translate"_s, u"Start or stop a translation"_s, {}},
};

class GlobalShortcutsPortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) {
            GTEST_SKIP() << "needs a session bus (scripts/with-desktop.sh)";
        }
    }

    // Binds the two talk keys and waits for the answer.
    GlobalShortcuts::State bind(PortalGlobalShortcuts& client) {
        client.bind(talkKeys);
        waitUntil([&] { return client.state() != GlobalShortcuts::State::binding; }, 30'000);
        return client.state();
    }

    StandInShortcutsPortal portal;
};

} // namespace

TEST_F(GlobalShortcutsPortalTest, BindsTheTalkKeysAndReportsTheirPressesAndReleases) {
    portal.triggers = {{u"dictate"_s, u"Ctrl+Alt+D"_s}, {u"translate"_s, u"Ctrl+Alt+T"_s}};
    ASSERT_TRUE(portal.start());
    PortalGlobalShortcuts client;
    EXPECT_EQ(client.state(), GlobalShortcuts::State::idle);
    ASSERT_EQ(bind(client), GlobalShortcuts::State::bound);
    EXPECT_EQ(portal.boundIds, (QStringList{u"dictate"_s, u"translate"_s}));
    EXPECT_EQ(portal.boundDescriptions,
              (QStringList{u"Start or stop a dictation"_s, u"Start or stop a translation"_s}));
    EXPECT_EQ(portal.clientName, QDBusConnection::sessionBus().baseService());
    EXPECT_EQ(client.triggerDescription(u"dictate"_s), u"Ctrl+Alt+D"_s);
    EXPECT_EQ(client.triggerDescription(u"translate"_s), u"Ctrl+Alt+T"_s);

    QSignalSpy pressed(&client, &GlobalShortcuts::activated);
    QSignalSpy released(&client, &GlobalShortcuts::deactivated);
    portal.activate(u"dictate"_s);
    portal.deactivate(u"dictate"_s);
    ASSERT_TRUE(waitUntil([&] { return released.size() == 1; }, 30'000));
    ASSERT_EQ(pressed.size(), 1);
    EXPECT_EQ(pressed.at(0).at(0).toString(), u"dictate"_s);
    EXPECT_EQ(released.at(0).at(0).toString(), u"dictate"_s);

    // Another session's shortcut, an id never bound and a signal of the wrong types are nothing of ours; a
    // later press of ours still comes through, after them.
    portal.activate(u"dictate"_s, u"/org/freedesktop/portal/desktop/session/1_99/other"_s);
    portal.activate(u"shutdown"_s);
    portal.activateWithWrongTypes();
    portal.activate(u"translate"_s);
    ASSERT_TRUE(waitUntil([&] { return pressed.size() == 2; }, 30'000));
    waitUntil([] { return false; }, 100);
    ASSERT_EQ(pressed.size(), 2);
    EXPECT_EQ(pressed.at(1).at(0).toString(), u"translate"_s);

    // The desktop's own dialog changes the keys; the new trigger comes with ShortcutsChanged.
    QSignalSpy triggers(&client, &GlobalShortcuts::triggersChanged);
    ASSERT_TRUE(client.canConfigure());
    client.configure();
    ASSERT_TRUE(waitUntil([&] { return portal.configureCalls == 1; }, 30'000));
    portal.changeTriggers({{u"dictate"_s, u"Super+Space"_s}});
    ASSERT_TRUE(waitUntil([&] { return triggers.size() == 1; }, 30'000));
    EXPECT_EQ(client.triggerDescription(u"dictate"_s), u"Super+Space"_s);
    EXPECT_EQ(client.triggerDescription(u"translate"_s), QString());
}

TEST_F(GlobalShortcutsPortalTest, WithoutAPortalNothingIsBound) {
    PortalGlobalShortcuts client;
    EXPECT_EQ(bind(client), GlobalShortcuts::State::unavailable);
    EXPECT_FALSE(client.canConfigure());
    client.bind(talkKeys);
    EXPECT_EQ(client.state(), GlobalShortcuts::State::unavailable) << "asked once";
}

// What a declining, dated or faulty portal leaves: never a bound state built on an answer it did not give.
TEST_F(GlobalShortcutsPortalTest, DeclinedAndMalformedAnswersAreTakenAsTheyDeserve) {
    struct Case {
        const char* name;
        std::function<void(StandInShortcutsPortal&)> setUp;
        GlobalShortcuts::State state;
        bool canConfigure;
        QString dictateTrigger;
    };
    const Case cases[] = {
        {"the user cancels the session",
         [](auto& p) { p.sessionResponse = 1; },
         GlobalShortcuts::State::refused,
         false,
         {}},
        {"the binding is declined",
         [](auto& p) { p.bindResponse = 2; },
         GlobalShortcuts::State::refused,
         false,
         {}},
        {"a version of the wrong type",
         [](auto& p) { p.badVersion = true; },
         GlobalShortcuts::State::unavailable,
         false,
         {}},
        {"version zero", [](auto& p) { p.version = 0; }, GlobalShortcuts::State::unavailable, false, {}},
        {"version 1 has no dialog", [](auto& p) { p.version = 1; }, GlobalShortcuts::State::bound, false,
         u"Ctrl+Alt+D"_s},
        {"shortcuts of the wrong type",
         [](auto& p) { p.badBindResults = true; },
         GlobalShortcuts::State::bound,
         true,
         {}},
        {"ids never asked for",
         [](auto& p) {
             p.extraBoundIds = {u"rm-rf"_s};
             p.triggers[u"rm-rf"_s] = u"A"_s;
         },
         GlobalShortcuts::State::bound, true, u"Ctrl+Alt+D"_s},
        {"a trigger of a thousand characters",
         [](auto& p) { p.triggers[u"dictate"_s] = QString(1000, u'x'); }, GlobalShortcuts::State::bound, true,
         QString(PortalGlobalShortcuts::maxTriggerLength - 1, u'x') + u'…'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInShortcutsPortal standIn;
        standIn.triggers = {{u"dictate"_s, u"Ctrl+Alt+D"_s}};
        c.setUp(standIn);
        ASSERT_TRUE(standIn.start());
        PortalGlobalShortcuts client;
        EXPECT_EQ(bind(client), c.state);
        EXPECT_EQ(client.canConfigure(), c.canConfigure);
        EXPECT_EQ(client.triggerDescription(u"dictate"_s), c.dictateTrigger);
        EXPECT_EQ(client.triggerDescription(u"rm-rf"_s), QString());
    }
}
