/*
 * Writes a text into a field at the captured selection and tells whether it landed. The writer
 * keeps the length and selection it expects; a check compares them with the field and, if the user
 * typed or moved the caret, takes the current selection as the new anchor. The write replaces the
 * selection or the whole value, then the text is read back and the caret placed behind it. The
 * first recorded failure sticks and blocks later writes. The outcome keeps text that did not land
 * apart from text that may have, so that nothing is written twice.
 */
#include "desktop/LiveTextWriter.h"

#include "desktop/LiveTextField.h"

#include <algorithm>
#include <utility>

namespace {

// Also recorded when the field can no longer be written or read, not only when the focus leaves.
const QString focusChanged = QStringLiteral("focus_changed");

bool isHighSurrogate(QChar c) {
    return c.unicode() >= 0xD800 && c.unicode() <= 0xDBFF;
}
bool isLowSurrogate(QChar c) {
    return c.unicode() >= 0xDC00 && c.unicode() <= 0xDFFF;
}
// True between the two halves of a surrogate pair. In a letter, an emoji of two units and a
// letter, position 2 splits the pair while 1 and 3 do not; the ends of the text split nothing.
bool splitsPair(qint64 p, const QString& text) {
    return p > 0 && p < text.size() && isHighSurrogate(text.at(p - 1)) && isLowSurrogate(text.at(p));
}

} // namespace

LiveTextWriter::LiveTextWriter(std::shared_ptr<LiveTextField> field, bool writesSelectedText,
                               const QString& value, TextRange selection)
    : m_field(std::move(field))
    , m_writesSelectedText(writesSelectedText)
    , m_anchor(selection.location)
    , m_replaceLength(selection.length)
    , m_expectedCount(value.size())
    , m_expectedSelection(selection) {
    const qint64 count = value.size();
    const std::optional<qint64> characters = m_field->numberOfCharacters();
    // Range reads are used only after the field proves that it counts as we do: its length must
    // match, and up to 16 units around the anchor must equal the same part of the value. With 100
    // units and the anchor at 98, units 90 to 99 are compared.
    if (characters && *characters == count) {
        // An empty field has nothing to compare, so the matching count is enough.
        if (count == 0) {
            m_readsRanges = true;
        } else {
            const qint64 start = std::max<qint64>(0, std::min(count, m_anchor) - 8);
            const qint64 length = std::min<qint64>(count - start, 16);
            const std::optional<QString> probe = m_field->stringForRange(TextRange{start, length});
            m_readsRanges = probe && *probe == value.mid(start, length);
        }
    }
}

bool LiveTextWriter::isValidTextRange(qint64 location, qint64 length, const QString& text) {
    const qint64 total = text.size();
    // The length is compared with what remains after the location, so a huge length cannot
    // overflow a sum. A caret at the very end is valid.
    if (location < 0 || length < 0 || location > total || length > total - location) {
        return false;
    }
    return !splitsPair(location, text) && !splitsPair(location + length, text);
}

void LiveTextWriter::recordFailure(const QString& reason) {
    // The first reason is kept, so a later failure that follows from it does not hide the cause.
    if (!m_failureReason) {
        m_failureReason = reason;
    }
}

void LiveTextWriter::emitEvent(const QString& event, const QVariantMap& fields) {
    if (onEvent) {
        onEvent(event, fields);
    }
}

std::optional<qint64> LiveTextWriter::currentCount() {
    // Asking for the count spares fetching the whole text; if that fails, the value is still
    // tried.
    if (m_readsRanges) {
        if (const std::optional<qint64> characters = m_field->numberOfCharacters()) {
            return characters;
        }
    }
    if (const std::optional<QString> value = m_field->value()) {
        return value->size();
    }
    return std::nullopt;
}

// Returns the length of the whole field together with the text of the range, so a caller can
// verify both. A failed range read falls back to the full value, where the range is checked before
// it is cut out.
std::optional<std::pair<qint64, QString>> LiveTextWriter::readRange(qint64 location, qint64 length) {
    if (m_readsRanges) {
        if (const std::optional<qint64> characters = m_field->numberOfCharacters()) {
            if (length == 0) {
                return std::make_pair(*characters, QString());
            }
            if (const std::optional<QString> text = m_field->stringForRange(TextRange{location, length})) {
                return std::make_pair(*characters, *text);
            }
        }
    }
    const std::optional<QString> value = m_field->value();
    if (value && isValidTextRange(location, length, *value)) {
        return std::make_pair(static_cast<qint64>(value->size()), value->mid(location, length));
    }
    return std::nullopt;
}

// Compares the field with the expectations without changing them: Lost when it cannot be read,
// Edited when it differs, otherwise the readings.
LiveTextWriter::Check LiveTextWriter::snapshot() {
    const std::optional<TextRange> selection = m_field->selectedRange();
    if (!selection) {
        return Lost{};
    }
    Snapshot shot;
    shot.selection = *selection;
    std::optional<qint64> characters;
    // A count suffices when only the selection will be replaced. The other way of writing needs
    // the full value, which is then kept in the snapshot for it.
    if (m_readsRanges && m_writesSelectedText) {
        characters = m_field->numberOfCharacters();
    }
    if (characters) {
        shot.count = *characters;
    } else {
        shot.value = m_field->value();
        if (!shot.value) {
            return Lost{};
        }
        shot.count = shot.value->size();
    }
    // A pending rebase counts as an edit even if length and selection match, since an earlier
    // write left the field's state in doubt.
    if (m_pendingRebase || shot.count != m_expectedCount || shot.selection != m_expectedSelection) {
        return Edited{};
    }
    return shot;
}

// Returns false only with a failure recorded. An edit by the user is not one: the anchor and the
// expectations move to the present selection, so the text goes where the caret is now.
bool LiveTextWriter::checkAnchor() {
    if (!m_field->isFocused() || !m_field->isWritable()) {
        recordFailure(focusChanged);
        return false;
    }
    const Check check = snapshot();
    if (std::holds_alternative<Lost>(check)) {
        recordFailure(focusChanged);
        return false;
    }
    if (std::holds_alternative<Edited>(check)) {
        // An Edited result carries no readings, so both are fetched again.
        const std::optional<TextRange> selection = m_field->selectedRange();
        const std::optional<qint64> count = currentCount();
        // A selection of 4 units at 5 in a field of 7 cannot be used as an anchor.
        if (!selection || !count || selection->location < 0 || selection->length < 0 ||
            *count < selection->location + selection->length) {
            recordFailure(QStringLiteral("caret_unreadable"));
            return false;
        }
        m_anchor = selection->location;
        m_replaceLength = selection->length;
        m_expectedCount = *count;
        m_expectedSelection = *selection;
        ++m_rebaseCount;
        emitEvent(QStringLiteral("voice_anchor_moved"),
                  {{QStringLiteral("reason"), QStringLiteral("content_or_caret_changed")},
                   {QStringLiteral("caret"), selection->location}});
    }
    return true;
}

// After a refused set the field may still have taken the text (a call that timed out, a field that went away
// mid-write); only an unchanged field proves that nothing landed.
bool LiveTextWriter::textLanded(const QString& text, qint64 newCount) {
    const std::optional<qint64> count = currentCount();
    // The expected count is still the one from before the write, so a different or unreadable
    // count means that the text may be there.
    if (!count || *count != m_expectedCount) {
        return true;
    }
    // The write would have changed the length, and the length is unchanged.
    if (newCount != m_expectedCount) {
        return false;
    }
    // When "cat" is replaced by "dog" the length tells nothing, so the text itself is read. An
    // unreadable range counts as landed.
    const std::optional<std::pair<qint64, QString>> read = readRange(m_anchor, text.size());
    return !read || read->second == text;
}

WriteOutcome LiveTextWriter::finish(const QString& text) {
    if (m_failureReason || !checkAnchor()) {
        return WriteOutcome::notWritten;
    }
    // Write.
    if (m_failureReason) {
        return WriteOutcome::notWritten;
    }
    if (!m_field->isFocused() || !m_field->isWritable()) {
        recordFailure(focusChanged);
        return WriteOutcome::notWritten;
    }
    // Nothing to write counts as success, but only after the focus and writability checks.
    if (text.isEmpty()) {
        return WriteOutcome::written;
    }
    // Read once more right before the write. An edit found at this point stops the write without
    // recording a failure.
    const Check check = snapshot();
    if (std::holds_alternative<Edited>(check)) {
        return WriteOutcome::notWritten;
    }
    if (std::holds_alternative<Lost>(check)) {
        recordFailure(focusChanged);
        return WriteOutcome::notWritten;
    }
    const Snapshot& shot = std::get<Snapshot>(check);
    const qint64 textLength = text.size();
    // With 20 units in the field, 3 selected at 5 and a text of 8, the new length is 25 and the
    // caret belongs at 13.
    const qint64 newCount = shot.count - m_replaceLength + textLength;
    const qint64 caret = m_anchor + textLength;
    bool accepted = false;
    if (m_writesSelectedText) {
        accepted = m_field->setSelectedText(text);
    } else {
        if (!shot.value || !isValidTextRange(m_anchor, m_replaceLength, *shot.value)) {
            recordFailure(QStringLiteral("range_invalid"));
            return WriteOutcome::notWritten;
        }
        QString replaced = *shot.value;
        // The new value is built from the snapshot, so everything around the selection goes back
        // as it was read.
        replaced.replace(m_anchor, m_replaceLength, text);
        accepted = m_field->setValue(replaced);
    }
    if (!accepted) {
        // Recorded whether or not the text landed, so this writer does not try again.
        recordFailure(QStringLiteral("write_rejected"));
        if (textLanded(text, newCount)) {
            m_pendingRebase = QStringLiteral("write_unverified");
            emitEvent(QStringLiteral("voice_write_unverified"), {{QStringLiteral("chars"), textLength}});
            return WriteOutcome::writtenUnverified;
        }
        return WriteOutcome::notWritten;
    }

    // Verify. From here on the text may be in the field, so no failure may let the round write it again.
    if (!m_field->isFocused()) {
        recordFailure(focusChanged);
        m_pendingRebase = QStringLiteral("write_unverified");
        return WriteOutcome::writtenUnverified;
    }
    const std::optional<std::pair<qint64, QString>> read = readRange(m_anchor, textLength);
    // The total length is compared too: the text may stand at the anchor while the rest of the
    // field is not as expected.
    if (!read || read->first != newCount || read->second != text) {
        m_pendingRebase = QStringLiteral("write_unverified");
        emitEvent(QStringLiteral("voice_write_unverified"), {{QStringLiteral("chars"), textLength}});
        return WriteOutcome::writtenUnverified;
    }
    // Updated before the caret is dealt with, so the returns below leave the expectations
    // describing the field after the write.
    m_expectedCount = newCount;
    m_expectedSelection = TextRange{caret, 0};

    // Place the caret after the text.
    const std::optional<TextRange> selection = m_field->selectedRange();
    if (!selection) {
        // The text is already verified, so trouble with the caret does not change the outcome; it
        // is only noted for later checks.
        m_pendingRebase = QStringLiteral("caret_unreadable");
        return WriteOutcome::written;
    }
    if (*selection == TextRange{caret, 0}) {
        return WriteOutcome::written;
    }
    // A selection that covers the new text, or is still the old one, is the field not having moved
    // its caret, and is corrected below. Anything else is taken for the user's own move and left
    // alone. After a whole-value write the caret is corrected wherever it is.
    if (m_writesSelectedText && *selection != TextRange{m_anchor, textLength} &&
        *selection != TextRange{m_anchor, m_replaceLength}) {
        m_pendingRebase = QStringLiteral("caret_moved");
        return WriteOutcome::written;
    }
    const bool placed = m_field->setSelectedRange(TextRange{caret, 0});
    // The selection is read back because an accepted call does not prove that the caret moved.
    if (!placed || m_field->selectedRange() != TextRange{caret, 0}) {
        m_pendingRebase = QStringLiteral("caret_moved");
    }
    return WriteOutcome::written;
}

// Asks only for the focus, not the content, so an edit by the user passes.
bool LiveTextWriter::checkFocus() {
    if (m_failureReason) {
        return false;
    }
    if (m_field->isFocused()) {
        return true;
    }
    recordFailure(focusChanged);
    return false;
}

// Stricter than checkAnchor: an edit gives false instead of moving the anchor, though only lost
// focus or writability is recorded as a failure.
bool LiveTextWriter::isIntact() {
    if (m_failureReason) {
        return false;
    }
    if (!m_field->isFocused() || !m_field->isWritable()) {
        recordFailure(focusChanged);
        return false;
    }
    if (m_pendingRebase) {
        return false;
    }
    const std::optional<qint64> count = currentCount();
    if (!count || *count != m_expectedCount) {
        return false;
    }
    // An unreadable selection is unequal to the expected one and gives false.
    return m_field->selectedRange() == m_expectedSelection;
}
