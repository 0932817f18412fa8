#pragma once

#include "ui/SettingsPage.h"

#include <QObject>
#include <functional>
#include <optional>

class AppState;

// Whether the in-window settings panel is open and at which section. The section is
// `AppState::settingsSection` (one vocabulary): the section shown last, which the panel opens at when no
// section is named. Main thread only.
class SettingsPanelState : public QObject {
    Q_OBJECT

public:
    // The one state of the process, over the shared AppState; made on first use.
    static SettingsPanelState& shared();

    explicit SettingsPanelState(AppState& state, QObject* parent = nullptr);

    // None while the panel is closed, else the open section.
    std::optional<SettingsPage::Section> route() const;
    // Closes the panel with none; otherwise shows `section` (also recorded as the last shown).
    void setRoute(std::optional<SettingsPage::Section> section);

    // While onboarding is unfinished it brings the onboarding window forward and does nothing else. Without
    // a section it takes the one shown last (cloudSync gives privacy; an unknown one gives general). Records
    // the section, refreshes the account, sets the route and brings the main window forward.
    void open(std::optional<SettingsPage::Section> section);

    // Set by the application: brings the main window forward. And whether onboarding still stands in front of
    // the windows; tests replace both.
    std::function<void()> showMainWindow;
    std::function<bool()> onboardingNeeded;
    std::function<void()> showOnboarding;

Q_SIGNALS:
    void routeChanged();

private:
    AppState& m_state;
    bool m_open = false;
};
