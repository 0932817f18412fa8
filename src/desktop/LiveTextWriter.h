#pragma once

#include "platform/Accessibility.h"

#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class LiveTextField;

// Whether the round's text is in the field. Only `written` lets the round press Return; after
// `writtenUnverified` the text may already be in the field, so nothing else may write it again (no paste).
enum class WriteOutcome { notWritten, written, writtenUnverified };

// Remembers where the round's text must go in the captured field (the selection at capture, the anchor),
// keeps the length and selection the field should have, and performs the round's one write. Every call is
// made under the owning target's lock.
class LiveTextWriter {
public:
    using EventHook = std::function<void(const QString& event, const QVariantMap& fields)>;

    struct Snapshot {
        qint64 count = 0;
        TextRange selection;
        std::optional<QString> value; // empty when the count came from the character count
    };
    struct Edited {};
    struct Lost {};
    using Check = std::variant<Snapshot, Edited, Lost>;

    LiveTextWriter(std::shared_ptr<LiveTextField> field, bool writesSelectedText, const QString& value,
                   TextRange selection);

    // The round's one write of `text` into the field.
    WriteOutcome finish(const QString& text);
    // False once a failure is recorded or when the field lost focus.
    bool checkFocus();
    // True while the field has focus, is writable, shows exactly the expected length and selection, and no
    // failure or pending rebase is recorded.
    bool isIntact();

    // Records `reason` unless a failure is already recorded (the first one is final).
    void recordFailure(const QString& reason);

    const std::optional<QString>& failureReason() const { return m_failureReason; }
    const std::optional<QString>& pendingRebase() const { return m_pendingRebase; }
    bool readsRanges() const { return m_readsRanges; }
    bool writesSelectedText() const { return m_writesSelectedText; }
    // How often the writer moved its anchor to where the user had moved the caret.
    int rebaseCount() const { return m_rebaseCount; }
    qint64 anchor() const { return m_anchor; }
    qint64 expectedCount() const { return m_expectedCount; }
    TextRange expectedSelection() const { return m_expectedSelection; }
    const std::shared_ptr<LiveTextField>& field() const { return m_field; }

    EventHook onEvent;

    // True when (location, length) lies inside `text` and neither end splits a surrogate pair.
    static bool isValidTextRange(qint64 location, qint64 length, const QString& text);

private:
    bool checkAnchor();
    Check snapshot();
    std::optional<qint64> currentCount();
    std::optional<std::pair<qint64, QString>> readRange(qint64 location, qint64 length);
    bool textLanded(const QString& text, qint64 newCount);
    void emitEvent(const QString& event, const QVariantMap& fields);

    std::shared_ptr<LiveTextField> m_field;
    std::optional<QString> m_failureReason;
    std::optional<QString> m_pendingRebase;
    bool m_readsRanges = false;
    bool m_writesSelectedText = false;
    qint64 m_anchor = 0;
    qint64 m_replaceLength = 0;
    qint64 m_expectedCount = 0;
    TextRange m_expectedSelection;
    int m_rebaseCount = 0;
};
