#pragma once

#include "ui/settings/SettingsContext.h"
#include "ui/settings/SettingsPage.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

class AppState;
class QKeyEvent;
class QWidget;

// Whether the in-window settings panel is open and at which section. The section is
// `AppState::settingsSection` (one vocabulary): the section shown last, which the panel opens at when no
// section is named. While the panel is open one application event filter watches for Esc and closes it,
// unless something else has the better claim on the key (see `handleEscape`). Main thread only.
class SettingsPanelState : public QObject {
    Q_OBJECT

public:
    // The one state of the process, over the shared AppState; made on first use.
    static SettingsPanelState& shared();

    explicit SettingsPanelState(AppState& state, QObject* parent = nullptr);
    ~SettingsPanelState() override;

    // None while the panel is closed, else the open section.
    std::optional<SettingsPage::Section> route() const;
    // Closes the panel with none; otherwise shows `section` (also recorded as the last shown). Then
    // `routeDidChange`.
    void setRoute(std::optional<SettingsPage::Section> section);
    // Re-establishes what follows from the route: the Esc filter installed exactly while the panel is open,
    // and the interceptor dropped on every section but uploads.
    void routeDidChange();
    // The section `open` takes when none is named: the one shown last (cloudSync gives privacy; an unknown
    // one gives general).
    SettingsPage::Section rememberedSection() const;

    // While onboarding is unfinished it brings the onboarding window forward and does nothing else. Without
    // a section it takes `rememberedSection`. Records the section, refreshes the account, sets the route and
    // brings the main window forward.
    void open(std::optional<SettingsPage::Section> section);
    void close() { setRoute(std::nullopt); }

    // Offered by the page in the panel that wants Esc for itself (the uploads page): true when it used the
    // key. Dropped whenever the route leaves uploads.
    std::function<bool()> escapeInterceptor;

    // Decides an Esc press that reached `target` (the focused widget, or the window the key went to): true
    // when the panel consumed it. In order, it passes the key on when the panel is closed, when a modal
    // dialog or a sheet of the window is up, when a text field has the focus, when a shortcut recorder
    // records, or when the dictation result capsule shows (the capsule floats above everything and takes
    // Esc first); then the interceptor may take it; else the panel closes.
    bool handleEscape(QWidget* target);
    // Whether the Esc filter is installed, and how many the process has (tests).
    bool monitorInstalled() const { return m_monitor != nullptr; }
    static int installedMonitors();

    // Set by the application: brings the main window forward. And whether onboarding still stands in front of
    // the windows; tests replace both.
    std::function<void()> showMainWindow;
    std::function<bool()> onboardingNeeded;
    std::function<void()> showOnboarding;
    // What the pages in the panel work on (the shared stores unless a test gives its own).
    SettingsContext context;
    // Whether a shortcut recorder records now (the shortcut monitor is paused); tests replace it.
    std::function<bool()> recorderRecording;

Q_SIGNALS:
    void routeChanged();

private:
    class EscMonitor;

    AppState& m_state;
    bool m_open = false;
    std::optional<SettingsPage::Section> m_announced;
    EscMonitor* m_monitor = nullptr;
};
