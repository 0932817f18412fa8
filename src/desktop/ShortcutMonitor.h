#pragma once

#include "base/HookList.h"
#include "core/Shortcut.h"
#include "platform/KeyInput.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

class AppState;

// Recognises the global shortcuts whatever application is in front. It follows the modifier keys held
// together (the chord) through the desktop's key feed, and when the chord is released with no other key,
// mouse button or scroll in between, looks it up in the settings' two shortcut lists and reports the action.
// A single Shift key tapped briefly while a round records is reported on its own.
//
// While a shortcut recorder records, the monitor is paused: it recognises nothing and hands every modifier
// change to the recorder (on Linux the recorder's own window cannot tell the right Ctrl key, which plays Fn,
// from the left one). When the desktop's keys cannot be watched (no X display, no XInput2) the monitor says
// so through `available` and the log, and the rest of the application runs on without shortcuts.
// Main thread only.
class ShortcutMonitor : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool available READ available NOTIFY availabilityChanged)

public:
    // Over the settings store and the desktop's keyboard; created on first use, never destroyed.
    static ShortcutMonitor& shared();

    ShortcutMonitor(AppState& state, KeyInput& input, QObject* parent = nullptr);
    ~ShortcutMonitor() override;

    // A released chord matched a shortcut.
    std::function<void(ShortcutAction)> onTap;
    // A lone Shift key was tapped (under 0.6 s) while `isRecording` answered true.
    std::function<void()> onShiftTap;
    std::function<bool()> isRecording = [] {
        return false;
    };
    // Every key press (not a modifier) and pointer button, wherever it happens, also while paused.
    HookList<const KeyInput::Event&> otherInput;
    // Set by a recording recorder: each modifier change (key code, flags) while paused.
    std::function<void(quint16, quint64)> onCaptureFlagsChanged;

    // (Re)starts watching the keys with recognition reset; logs "shortcut_monitor_started". Called at launch
    // after the callbacks are set, and again whenever the Accessibility trust changes.
    void start();

    bool paused() const { return m_paused; }
    // Any change drops the chord under way, so it can never fire.
    void setPaused(bool paused);

    // The chord logic, for each modifier change.
    void handleFlagsChanged(quint64 flags);
    // A key press, mouse button or scroll: the chord under way can no longer fire.
    void handleOtherInput();
    // A shortcut heard by other means than the key feed (a command bound to a key by the desktop): reported
    // as a released chord of `action` is, and like one, not while paused.
    void trigger(ShortcutAction action);

    // How the talk key reaches the application in this session: the key feed sees every key (an X11 session);
    // in a Wayland session the feed sees keys only while an X11 window is in front, so the talk key comes
    // through the desktop's shortcuts portal where it offers one, and otherwise through a command that the
    // desktop's own shortcut settings bind to a key.
    enum class Route { keyFeed, portal, command };
    Route route() const;
    // On the portal's route: what the desktop says triggers `action` ("Ctrl+Alt+D"), empty when it says
    // nothing; whether the desktop has its own dialog to change it, and opening that dialog.
    QString portalTrigger(ShortcutAction action) const;
    bool canChangePortalShortcuts() const;
    void changePortalShortcuts();

    // The shortcut ids the application binds through the portal.
    static QString portalId(ShortcutAction action);

    // False once watching the keys failed; the reason says why, for the pages that explain it.
    bool available() const { return !m_unavailableReason.has_value(); }
    std::optional<QString> unavailableReason() const { return m_unavailableReason; }

Q_SIGNALS:
    void availabilityChanged();
    // The route, or what the portal says of the shortcuts, changed.
    void routeChanged();

private:
    void handleEvent(const KeyInput::Event& event);
    void feedLost(const QString& reason);
    void resetRecognition(bool otherKey);
    void bindThroughPortal();
    void portalPressed(const QString& id);
    void portalReleased(const QString& id);

    AppState& m_state;
    KeyInput& m_input;
    bool m_paused = false;
    QSet<quint16> m_pressed;
    QSet<quint16> m_chord;
    bool m_otherKey = false;
    qint64 m_chordStart = 0; // uptime ms
    std::optional<QString> m_unavailableReason;
    bool m_portalWatched = false;
    std::optional<ShortcutAction> m_portalHeld;
};
