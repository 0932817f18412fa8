#include "cleanup/CleanupText.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace CleanupText {

namespace {

// The calling thread's character break iterator; nothing when ICU cannot make one (never expected).
icu::BreakIterator* characterBreaks() {
    thread_local const std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_FAILURE(status) ? nullptr : std::move(made);
    }();
    return breaks.get();
}

} // namespace

QStringList graphemes(const QString& text) {
    const GraphemeIndex index(text);
    QStringList result;
    result.reserve(index.count());
    for (qsizetype i = 0; i < index.count(); ++i) {
        result.append(text.mid(index.offset(i), index.offset(i + 1) - index.offset(i)));
    }
    return result;
}

void GraphemeIndex::update(const QString& text, qsizetype unchanged) {
    unchanged = std::clamp<qsizetype>(unchanged, 0, std::min(m_text.size(), text.size()));
    m_text = text;
    // A boundary before an unchanged unit stays one: whether a character ends there depends on what comes
    // before and the unit itself, never on what follows.
    while (!m_starts.isEmpty() && m_starts.last() >= unchanged) {
        m_starts.removeLast();
    }
    // The last character left may have grown: the walk starts again at its start.
    const qsizetype from = m_starts.isEmpty() ? 0 : m_starts.takeLast();
    const qsizetype size = m_text.size();
    if (from >= size) {
        return;
    }
    icu::BreakIterator* breaks = characterBreaks();
    if (!breaks || size > INT32_MAX) {
        // Without the break rules every UTF-16 unit stands alone.
        for (qsizetype at = from; at < size; ++at) {
            m_starts.append(at);
        }
        return;
    }
    const icu::UnicodeString input(false, reinterpret_cast<const UChar*>(m_text.utf16()), int32_t(size));
    breaks->setText(input);
    m_starts.append(from);
    for (int32_t end = breaks->following(int32_t(from)); end != icu::BreakIterator::DONE && end < size;
         end = breaks->next()) {
        m_starts.append(end);
    }
    // The iterator refers to the text it was given, which goes with this call.
    static const icu::UnicodeString nothing;
    breaks->setText(nothing);
}

QString GraphemeIndex::mid(qsizetype from, qsizetype to) const {
    const qsizetype begin = offset(std::clamp<qsizetype>(from, 0, count()));
    const qsizetype end = offset(std::clamp<qsizetype>(to, 0, count()));
    if (begin == 0 && end == m_text.size()) {
        return m_text;
    }
    return end > begin ? m_text.mid(begin, end - begin) : QString();
}

} // namespace CleanupText
