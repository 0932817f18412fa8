#pragma once

#include "platform/KeyEvents.h"

#include <QList>
#include <QString>
#include <functional>

// Key events that go nowhere: it records what would have been typed and pressed, with the clock's uptime of
// each, and installs itself as the current key events for its lifetime.
class RecordingKeyEvents final : public KeyEvents {
public:
    struct Action {
        enum Kind { Key, Character };
        Kind kind = Key;
        int virtualKey = -1;    // Key
        bool down = false;      // Key
        quint64 flags = 0;      // Key
        char32_t character = 0; // Character: one press and release typing it
        qint64 uptimeMs = 0;

        friend bool operator==(const Action&, const Action&) = default;
    };

    RecordingKeyEvents();
    ~RecordingKeyEvents() override;
    RecordingKeyEvents(const RecordingKeyEvents&) = delete;
    RecordingKeyEvents& operator=(const RecordingKeyEvents&) = delete;

    bool postKey(int virtualKey, bool down, quint64 flags) override;
    bool typeCharacter(char32_t character) override;
    quint64 heldModifiers() override { return m_held; }

    void setHeldModifiers(quint64 flags) { m_held = flags; }

    QList<Action> actions() const { return m_actions; }
    int actionCount() const { return int(m_actions.size()); }
    // The characters typed, in order, as text.
    QString actionChars() const;
    void clearActions() { m_actions.clear(); }
    // Runs as each action is recorded (a test's chance to look at the desktop at that moment).
    std::function<void(const Action&)> onAction;

private:
    QList<Action> m_actions;
    quint64 m_held = 0;
};
