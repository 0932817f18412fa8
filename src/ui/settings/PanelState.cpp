/*
 * Keeps whether the settings panel is open and at which section, and decides what Escape does
 * meanwhile. The route is never stored whole: it is put together from the open flag and the
 * section kept in AppState. Changes from either side end in routeDidChange(), which installs or
 * removes the Escape filter and announces the route only if it really changed. The filter hands
 * each Escape press to handleEscape(), which closes the panel unless something else has a claim on
 * the key.
 */
#include "ui/settings/PanelState.h"

#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "desktop/ShortcutMonitor.h"
#include "round/DictationResultPanel.h"
#include "ui/kit/WindowSheet.h"
#include "ui/onboarding/Onboarding.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace {

// Counts the Escape filters now alive, over all panel states.
int monitorCount = 0;

// Read-only fields do not count, so Escape pressed in one can still close the panel. A null widget
// fails every cast and gives false.
bool isTextField(const QWidget* widget) {
    if (const auto* line = qobject_cast<const QLineEdit*>(widget)) {
        return !line->isReadOnly();
    }
    if (const auto* text = qobject_cast<const QTextEdit*>(widget)) {
        return !text->isReadOnly();
    }
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) {
        return !plain->isReadOnly();
    }
    if (const auto* spin = qobject_cast<const QAbstractSpinBox*>(widget)) {
        return !spin->isReadOnly();
    }
    return false;
}

// A dialog shown over `window` (a sheet or alert of ours), or any application-modal one.
bool dialogUp(const QWidget* window) {
    // An open popup, such as a menu, is included because Escape should close that first.
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) {
        return true;
    }
    if (!window) {
        return false;
    }
    if (qobject_cast<const QDialog*>(window)) {
        return true;
    }
    // The search covers all descendants of the window, and a dialog may stay there hidden after
    // use, so only visible dialogs and open sheets count.
    const auto dialogs = window->findChildren<QDialog*>();
    const auto sheets = window->findChildren<WindowSheet*>();
    return std::any_of(dialogs.begin(), dialogs.end(),
                       [](const QDialog* dialog) { return dialog->isVisible(); }) ||
           std::any_of(sheets.begin(), sheets.end(),
                       [](const WindowSheet* sheet) { return sheet->isOpen(); });
}

bool resultCapsuleShowing() {
    const auto windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(), [](QWidget* window) {
        return window->isVisible() && dynamic_cast<DictationResultPanel::ResultWindow*>(window);
    });
}

} // namespace

// The application event filter of an open panel. It holds the state weakly: a state that is gone passes
// every key on.
class SettingsPanelState::EscMonitor : public QObject {
public:
    explicit EscMonitor(SettingsPanelState* state)
        : m_state(state) {
        ++monitorCount;
        qApp->installEventFilter(this);
    }
    ~EscMonitor() override {
        // qApp is null once the application object is gone, and a state may be destroyed after it.
        if (qApp) {
            qApp->removeEventFilter(this);
        }
        --monitorCount;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !m_state ||
            static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape) {
            return false;
        }
        // An application filter also sees events sent to objects that are not widgets. The focus
        // widget is therefore asked first, and the watched object serves only when nothing has the
        // focus; the target may still be null.
        QWidget* target = QApplication::focusWidget();
        if (!target) {
            target = qobject_cast<QWidget*>(watched);
        }
        return m_state->handleEscape(target);
    }

private:
    QPointer<SettingsPanelState> m_state;
};

SettingsPanelState& SettingsPanelState::shared() {
    // Made on first use and never deleted, so it does not depend on the order in which statics are
    // destroyed at exit.
    static auto* state = new SettingsPanelState(AppState::shared());
    return *state;
}

SettingsPanelState::SettingsPanelState(AppState& state, QObject* parent)
    : QObject(parent)
    , onboardingNeeded([] { return Onboarding::isNeeded(); })
    , showOnboarding([] { Onboarding::shared().showWindow(); })
    , context{&state}
    , recorderRecording([this] { return context.shortcutMonitor().paused(); })
    , m_state(state) {
    // Follows a section change made elsewhere while the panel is open. While closed, the stored
    // section is only remembered.
    connect(&m_state, &AppState::settingsSectionChanged, this, [this] {
        if (m_open) {
            routeDidChange();
        }
    });
}

SettingsPanelState::~SettingsPanelState() {
    delete m_monitor;
}

int SettingsPanelState::installedMonitors() {
    return monitorCount;
}

// A stored value that names no known section reads as general, so an open panel always has a
// section to show.
std::optional<SettingsPage::Section> SettingsPanelState::route() const {
    if (!m_open) {
        return std::nullopt;
    }
    return SettingsPage::sectionFromRawValue(m_state.settingsSection())
        .value_or(SettingsPage::Section::general);
}

void SettingsPanelState::setRoute(std::optional<SettingsPage::Section> section) {
    VELMORA_ASSERT_MAIN_THREAD();
    // The flag is set first because storing the section may signal at once, and the handler looks
    // at the flag. If it has already announced the new route, the call below finds nothing changed
    // and stays silent.
    m_open = section.has_value();
    if (section) {
        m_state.setSettingsSection(SettingsPage::rawValue(*section));
    }
    routeDidChange();
}

void SettingsPanelState::routeDidChange() {
    const auto now = route();
    // Closing counts as leaving uploads too, since an empty route differs from every section. An
    // interceptor thus never outlives the uploads page it was set for.
    if (now != SettingsPage::Section::uploads) {
        escapeInterceptor = nullptr;
    }
    if (!now) {
        delete std::exchange(m_monitor, nullptr);
    } else if (!m_monitor) {
        m_monitor = new EscMonitor(this);
    }
    if (now != m_announced) {
        // Noted before the signal, so a slot that changes the route again is compared with the
        // route being announced and not with the one before.
        m_announced = now;
        Q_EMIT routeChanged();
    }
}

SettingsPage::Section SettingsPanelState::rememberedSection() const {
    const auto last = SettingsPage::sectionFromRawValue(m_state.settingsSection());
    if (!last) {
        return SettingsPage::Section::general;
    }
    // Both sections show the same page, so a remembered cloudSync reopens as privacy.
    return *last == SettingsPage::Section::cloudSync ? SettingsPage::Section::privacy : *last;
}

void SettingsPanelState::open(std::optional<SettingsPage::Section> section) {
    VELMORA_ASSERT_MAIN_THREAD();
    // While onboarding is needed, it is shown instead, and neither the stored section nor the
    // route changes.
    if (onboardingNeeded && onboardingNeeded()) {
        if (showOnboarding) {
            showOnboarding();
        }
        return;
    }
    const SettingsPage::Section target = section.value_or(rememberedSection());
    m_state.setSettingsSection(SettingsPage::rawValue(target));
    m_state.refreshAccount();
    setRoute(target);
    if (showMainWindow) {
        showMainWindow();
    }
}

// Returns true only when the key was used here; false lets it travel on to whoever has the better
// claim. The checks run from the most local claim outwards: a dialog or popup, an editable field,
// a running shortcut recording, a visible result window, then the interceptor.
bool SettingsPanelState::handleEscape(QWidget* target) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!route()) {
        return false;
    }
    QWidget* window = target ? target->window() : nullptr;
    if (dialogUp(window)) {
        return false;
    }
    if (window && isTextField(QApplication::focusWidget())) {
        return false;
    }
    if (recorderRecording && recorderRecording()) {
        return false;
    }
    if (resultCapsuleShowing()) {
        return false;
    }
    // An interceptor that returns true has used the key and the panel stays open; false lets the
    // panel close.
    if (escapeInterceptor && escapeInterceptor()) {
        return true;
    }
    close();
    return true;
}
