#include "desktop/ShortcutMonitor.h"

#include "core/AppState.h"
#include "platform/Defaults.h"
#include "platform/linux/PortalGlobalShortcuts.h"
#include "support/EventLoopWait.h"
#include "support/ScriptedKeyInput.h"
#include "support/StandInShortcutsPortal.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QSignalSpy>

using namespace Qt::Literals::StringLiterals;

// In a Wayland session the talk key comes through the desktop's shortcuts portal where it has one: a press
// and a release of a bound shortcut are the tap a released chord is, and the pages name the portal's trigger.
// Without the portal, or when it declines, the talk key stays with the toggle command.
namespace {

class ShortcutPortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) {
            GTEST_SKIP() << "needs a session bus (scripts/with-desktop.sh)";
        }
        permissions.block = Permissions::AccessibilityBlock::wayland;
        GlobalShortcuts::setCurrent(&client);
        monitor.onTap = [this](ShortcutAction action) {
            taps.append(action);
        };
    }
    void TearDown() override { GlobalShortcuts::setCurrent(nullptr); }

    // Starts the monitor and waits for the portal's answer.
    void start() {
        monitor.start();
        waitUntil([&] { return client.state() != GlobalShortcuts::State::binding; }, 30'000);
    }

    TempHome home;
    TestPermissions permissions;
    ScriptedKeyInput keys;
    AppState state{Defaults::standard()};
    StandInShortcutsPortal portal;
    PortalGlobalShortcuts client;
    ShortcutMonitor monitor{state, keys};
    QList<ShortcutAction> taps;
};

} // namespace

TEST_F(ShortcutPortalTest, ActivationAndDeactivationMakeTheTapOfATalkKey) {
    portal.triggers = {{u"dictate"_s, u"Ctrl+Alt+D"_s}, {u"translate"_s, u"Ctrl+Alt+T"_s}};
    ASSERT_TRUE(portal.start());
    QSignalSpy routes(&monitor, &ShortcutMonitor::routeChanged);
    start();
    ASSERT_EQ(monitor.route(), ShortcutMonitor::Route::portal);
    EXPECT_GE(routes.size(), 1);
    EXPECT_EQ(portal.boundIds, (QStringList{u"dictate"_s, u"translate"_s}));
    EXPECT_EQ(monitor.portalTrigger(ShortcutAction::dictate), u"Ctrl+Alt+D"_s);
    EXPECT_EQ(monitor.portalTrigger(ShortcutAction::translate), u"Ctrl+Alt+T"_s);

    // A tap: the press starts nothing, the release fires.
    portal.activate(u"dictate"_s);
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(taps.isEmpty()) << "a chord fires on its release";
    portal.deactivate(u"dictate"_s);
    ASSERT_TRUE(waitUntil([&] { return taps.size() == 1; }, 30'000));
    EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::dictate});

    // A hold: held a second, one action at the release.
    portal.activate(u"translate"_s);
    waitUntil([] { return false; }, 1000);
    portal.deactivate(u"translate"_s);
    ASSERT_TRUE(waitUntil([&] { return taps.size() == 2; }, 30'000));
    EXPECT_EQ(taps.last(), ShortcutAction::translate);

    // A release without its press, and a press cut by a recorder that started meanwhile, fire nothing.
    portal.deactivate(u"dictate"_s);
    portal.activate(u"dictate"_s);
    waitUntil([] { return false; }, 100);
    monitor.setPaused(true);
    monitor.setPaused(false);
    portal.deactivate(u"dictate"_s);
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(taps.size(), 2);

    // The desktop's dialog is the way to change the keys.
    ASSERT_TRUE(monitor.canChangePortalShortcuts());
    monitor.changePortalShortcuts();
    ASSERT_TRUE(waitUntil([&] { return portal.configureCalls == 1; }, 30'000));
    routes.clear();
    portal.changeTriggers({{u"dictate"_s, u"Super+D"_s}});
    ASSERT_TRUE(waitUntil([&] { return routes.size() == 1; }, 30'000));
    EXPECT_EQ(monitor.portalTrigger(ShortcutAction::dictate), u"Super+D"_s);
}

TEST_F(ShortcutPortalTest, WithoutThePortalOrWhenItDeclinesTheCommandRemains) {
    start();
    EXPECT_EQ(client.state(), GlobalShortcuts::State::unavailable);
    EXPECT_EQ(monitor.route(), ShortcutMonitor::Route::command);
    EXPECT_EQ(monitor.portalTrigger(ShortcutAction::dictate), QString());
    EXPECT_FALSE(monitor.canChangePortalShortcuts());
    monitor.trigger(ShortcutAction::dictate);
    EXPECT_EQ(taps, QList<ShortcutAction>{ShortcutAction::dictate}) << "the toggle command still works";
}

TEST_F(ShortcutPortalTest, ADecliningPortalLeavesTheCommand) {
    portal.bindResponse = 1;
    ASSERT_TRUE(portal.start());
    start();
    EXPECT_EQ(client.state(), GlobalShortcuts::State::refused);
    EXPECT_EQ(monitor.route(), ShortcutMonitor::Route::command);
    portal.activate(u"dictate"_s);
    portal.deactivate(u"dictate"_s);
    waitUntil([] { return false; }, 200);
    EXPECT_TRUE(taps.isEmpty());
}

// An X11 session never asks the portal: the key feed hears every key there.
TEST_F(ShortcutPortalTest, AnX11SessionLeavesThePortalAlone) {
    permissions.block = Permissions::AccessibilityBlock::none;
    ASSERT_TRUE(portal.start());
    monitor.start();
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(client.state(), GlobalShortcuts::State::idle);
    EXPECT_TRUE(portal.boundIds.isEmpty());
    EXPECT_EQ(monitor.route(), ShortcutMonitor::Route::keyFeed);
}
