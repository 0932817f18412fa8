#pragma once

#include "core/Shortcut.h"

#include <QSet>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class ShortcutMonitor;
class ShortcutRecorderCoordinator;

// The control that sets a global shortcut: a 196 by 34 box showing the chord as key caps. A click starts
// recording; the user holds the wanted modifier keys and lets go, and the chord (every key held at some
// moment) is saved when the last key is released. Other keys show a warning; Esc, a click elsewhere, a click
// on the box, another box starting or the box going away cancel. While it records the shortcut monitor is
// paused and hands it every modifier change, which is how it tells the right Ctrl key (Fn) from the left.
// Main thread only.
class ShortcutRecorderBox : public QWidget {
    Q_OBJECT

public:
    struct Options {
        std::optional<Shortcut> shortcut; // shown while not recording
        bool autoStartRecording = false;  // start as soon as the box is shown
        QString removeHelpText;           // tooltip and accessible name of the clear button
        // A text rejects the recorded chord and is shown as the error; recording goes on.
        std::function<std::optional<QString>(const Shortcut&)> validate;
        std::function<void(const Shortcut&)> onSave;
        std::function<void()> onClearOrRemove;  // given: a clear button shows beside a set shortcut
        std::function<void()> onCancel;         // a recording ended without a saved chord
        std::optional<QString> accessibilityId; // of the box button; "shortcut-recorder-button" when absent
    };

    explicit ShortcutRecorderBox(Options options, QWidget* parent = nullptr);
    // For tests: a monitor and coordinator of their own.
    ShortcutRecorderBox(Options options, ShortcutMonitor& monitor, ShortcutRecorderCoordinator& coordinator,
                        QWidget* parent = nullptr);
    ~ShortcutRecorderBox() override;

    std::optional<Shortcut> shortcut() const { return m_options.shortcut; }
    void setShortcut(const std::optional<Shortcut>& shortcut);

    QString id() const { return m_id; }
    bool recording() const { return m_recording; }
    QSet<quint16> held() const { return m_held; }
    std::optional<QString> inlineWarning() const { return m_inlineWarning; }
    std::optional<QString> inlineError() const { return m_inlineError; }

    void startRecording();
    void stopRecording(bool notify);
    // A modifier change while recording (key code and the new modifier flags).
    void handleFlags(quint16 keyCode, quint64 flags);

    QAbstractButton* boxButton() const;
    QAbstractButton* clearButton() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    class BoxButton;
    class ClearButton;
    friend class BoxButton;

    void refresh();

    Options m_options;
    ShortcutMonitor& m_monitor;
    ShortcutRecorderCoordinator& m_coordinator;
    const QString m_id;
    bool m_recording = false;
    QSet<quint16> m_held;
    QSet<quint16> m_pressed;
    std::optional<QString> m_inlineWarning;
    std::optional<QString> m_inlineError;
    BoxButton* m_box;
    ClearButton* m_clear;
    QLabel* m_message;
};
