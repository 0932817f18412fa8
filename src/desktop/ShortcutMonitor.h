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

    // False once watching the keys failed; the reason says why, for the pages that explain it.
    bool available() const { return !m_unavailableReason.has_value(); }
    std::optional<QString> unavailableReason() const { return m_unavailableReason; }

Q_SIGNALS:
    void availabilityChanged();

private:
    void handleEvent(const KeyInput::Event& event);
    void feedLost(const QString& reason);
    void resetRecognition(bool otherKey);

    AppState& m_state;
    KeyInput& m_input;
    bool m_paused = false;
    QSet<quint16> m_pressed;
    QSet<quint16> m_chord;
    bool m_otherKey = false;
    qint64 m_chordStart = 0; // uptime ms
    std::optional<QString> m_unavailableReason;
};
