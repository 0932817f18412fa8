/*
 * Builds a main window with its settings panel for UI tests and offers helpers that look up, click
 * and send Esc to its widgets. The constructor fills in the panel's callbacks and context before
 * it makes the view, then waits until the window is active, since focus and key tests depend on
 * that. Lookups go through panelView(), which lets replaced views go first, so a test sees the
 * current panel.
 */
#pragma once

#include "backend/AccountPairing.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "desktop/ShortcutMonitor.h"
#include "desktop/ShortcutRecorderCoordinator.h"
#include "history/HistoryStore.h"
#include "platform/Defaults.h"
#include "support/InMemoryKeychain.h"
#include "support/ScriptedKeyInput.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"
#include "support/TestSystemLocale.h"
#include "ui/MainView.h"
#include "ui/settings/PanelOverlay.h"
#include "ui/settings/PanelState.h"
#include "ui/settings/PanelView.h"
#include "ui/settings/ShortcutList.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTest>

// The main window's content over a temporary home, with a panel state, shortcut monitor (on a scripted
// keyboard) and device list of its own; onboarding is done. The window is shown and active.
class SettingsFixture : public ::testing::Test {
public:
    SettingsFixture() {
        state.setLanguage(AppLanguage::en);
        panel.onboardingNeeded = [] {
            return false;
        };
        panel.showOnboarding = [this] {
            ++onboardingShown;
        };
        panel.showMainWindow = [this] {
            ++mainWindowShown;
        };
        // These are addresses of sibling members, so the context is valid only as long as the
        // fixture is.
        panel.context = {&state, &pairing, &monitor, &coordinator};
        monitor.start();
        view = new MainView(state, panel, nullptr);
        window.setCentralWidget(view);
        window.resize(900, 640);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window, 60'000));
    }
    ~SettingsFixture() override {
        panel.close();
        QCoreApplication::processEvents();
        // The pages opened the shared history store, which opens on its own queue with this test's keychain.
        HistoryStore::shared().io().drain();
    }

    SettingsPanelView* panelView() {
        // Old views go on the next turn.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        return view->settingsOverlay()->panelView();
    }
    // Null when no panel is shown as well as when no child of that type has the name.
    template <typename T = QWidget>
    T* find(const QString& name) {
        SettingsPanelView* shown = panelView();
        return shown ? shown->findChild<T*>(name) : nullptr;
    }
    // The assertion leaves only this helper: a null widget fails the test, but the caller carries
    // on.
    void click(QWidget* widget) {
        ASSERT_TRUE(widget);
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        QCoreApplication::processEvents();
    }
    // Without a target, Esc goes to the focused widget, or to the main view when nothing has the
    // focus.
    void escape(QWidget* target = nullptr) {
        QWidget* to = target ? target : (QApplication::focusWidget() ? QApplication::focusWidget() : view);
        QTest::keyClick(to, Qt::Key_Escape);
        QCoreApplication::processEvents();
    }

    TempHome home;
    InMemoryKeychain keychain;
    TestPermissions permissions;
    TestSystemLocale locale{{QStringLiteral("en-US")}};
    ScriptedKeyInput keys;
    // Order matters from here on: the monitor and the panel refer to the state, so it is declared
    // before them and destroyed after them.
    AppState state{Defaults::standard()};
    ShortcutMonitor monitor{state, keys};
    ShortcutRecorderCoordinator coordinator;
    AccountPairing pairing;
    SettingsPanelState panel{state};
    QMainWindow window;
    // Owned by the window, which takes over its central widget; do not delete it.
    MainView* view = nullptr;
    int onboardingShown = 0;
    int mainWindowShown = 0;
};
