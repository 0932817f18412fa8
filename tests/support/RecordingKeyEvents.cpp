/*
 * Appends each key event or typed character to one list, stamped with the current clock's uptime,
 * then hands the new entry to the test's hook.
 */
#include "support/RecordingKeyEvents.h"

#include "base/Clock.h"

RecordingKeyEvents::RecordingKeyEvents() {
    KeyEvents::setCurrent(this);
}

RecordingKeyEvents::~RecordingKeyEvents() {
    KeyEvents::setCurrent(nullptr);
}

bool RecordingKeyEvents::postKey(int virtualKey, bool down, quint64 flags) {
    m_actions.append({Action::Key, virtualKey, down, flags, 0, Clock::current().uptimeMs()});
    if (onAction) {
        // The hook receives a reference into the list, so it must not use it after clearing the
        // actions.
        onAction(m_actions.last());
    }
    return true;
}

bool RecordingKeyEvents::typeCharacter(char32_t character) {
    m_actions.append({Action::Character, -1, false, 0, character, Clock::current().uptimeMs()});
    if (onAction) {
        onAction(m_actions.last());
    }
    return true;
}

QString RecordingKeyEvents::actionChars() const {
    QString text;
    for (const Action& action : m_actions) {
        // Key events are skipped; only typed characters make up the text.
        if (action.kind == Action::Character) {
            const char32_t character = action.character;
            text += QString::fromUcs4(&character, 1);
        }
    }
    return text;
}
