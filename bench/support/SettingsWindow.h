#pragma once

#include "backend/AccountPairing.h"
#include "core/AppState.h"
#include "platform/Defaults.h"
#include "ui/MainView.h"
#include "ui/settings/PanelState.h"

#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <QCoreApplication>
#include <functional>
#include <memory>

// The main window's content, shown, over a temporary home with onboarding done. `prepare` runs before the
// view is built, for what the view should find at its start (a session in the keychain).
struct SettingsWindow {
    explicit SettingsWindow(const std::function<void()>& prepare = {}) {
        if (prepare) {
            prepare();
        }
        panel.onboardingNeeded = [] {
            return false;
        };
        panel.context.pairing = &pairing;
        view = std::make_unique<MainView>(state, panel, nullptr);
        view->resize(900, 640);
        view->show();
        QCoreApplication::processEvents();
    }
    ~SettingsWindow() { panel.close(); }

    TempHome home;
    InMemoryKeychain keychain;
    AppState state{Defaults::standard()};
    AccountPairing pairing;
    SettingsPanelState panel{state};
    std::unique_ptr<MainView> view;
};
