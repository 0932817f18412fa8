/*
 * Decides whether the settings panel is open and at which section. Only the open flag lives here;
 * the section is text in `AppState`, so `route` is worked out from both each time. `open` is the
 * guarded way in, with the onboarding check and the choice of section, and ends in `setRoute`.
 */
#include "ui/SettingsPanelState.h"

#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "ui/Onboarding.h"

SettingsPanelState& SettingsPanelState::shared() {
    static auto* state = new SettingsPanelState(AppState::shared());
    return *state;
}

SettingsPanelState::SettingsPanelState(AppState& state, QObject* parent)
    : QObject(parent)
    , onboardingNeeded([] { return Onboarding::isNeeded(); })
    , showOnboarding([] { Onboarding::shared().showWindow(); })
    , m_state(state) {
    connect(&m_state, &AppState::settingsSectionChanged, this, [this] {
        // While the panel is closed the route is none whatever the section, so there is nothing to
        // signal.
        if (m_open) {
            Q_EMIT routeChanged();
        }
    });
}

std::optional<SettingsPage::Section> SettingsPanelState::route() const {
    if (!m_open) {
        return std::nullopt;
    }
    return SettingsPage::sectionFromRawValue(m_state.settingsSection())
        .value_or(SettingsPage::Section::general);
}

void SettingsPanelState::setRoute(std::optional<SettingsPage::Section> section) {
    VELMORA_ASSERT_MAIN_THREAD();
    const std::optional<SettingsPage::Section> before = route();
    if (section) {
        // Written before `m_open` changes: on opening, the handler in the constructor still sees a
        // closed panel, and the signal comes from below.
        m_state.setSettingsSection(SettingsPage::rawValue(*section));
    }
    m_open = section.has_value();
    if (route() != before) {
        Q_EMIT routeChanged();
    }
}

void SettingsPanelState::open(std::optional<SettingsPage::Section> section) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (onboardingNeeded && onboardingNeeded()) {
        if (showOnboarding) {
            showOnboarding();
        }
        return;
    }
    SettingsPage::Section target = SettingsPage::Section::general;
    if (section) {
        target = *section;
    } else if (const auto last = SettingsPage::sectionFromRawValue(m_state.settingsSection())) {
        // Only a remembered `cloudSync` is turned into `privacy`; a caller that names it gets it.
        target = *last == SettingsPage::Section::cloudSync ? SettingsPage::Section::privacy : *last;
    }
    m_state.refreshAccount();
    setRoute(target);
    if (showMainWindow) {
        showMainWindow();
    }
}
