/*
 * Works out from one entry's fields which actions it offers and which words stand for it, keeping
 * no state. The row texts form a chain: bodyText picks raw or clean, previewLine cuts it to one
 * line, and previewText and statusText both test that line, so a failure shows in exactly one of
 * the two. Blank has two meanings here: all whitespace for choosing texts and actions, only spaces
 * and tabs for the preview line.
 */
#include "ui/history/RowTexts.h"

#include "core/InterfaceLanguage.h"

#include <QLocale>
#include <QTextBoundaryFinder>

using namespace Qt::Literals::StringLiterals;

namespace {

bool isBlank(const QString& text) {
    return text.trimmed().isEmpty();
}

// Only spaces and tabs, as the preview trims.
bool isBlankLine(const QString& text) {
    for (QChar c : text) {
        if (c != u' ' && c != u'\t') {
            return false;
        }
    }
    return true;
}

} // namespace

namespace DesktopHistoryActions {

QList<Action> available(const QString& raw, const QString& clean, bool cancelled, bool translated,
                        std::optional<HistoryFailureStage> failure, bool hasAudio) {
    QList<Action> actions;
    if (hasAudio) {
        actions << Action::play << Action::download;
    }
    if (!isBlank(raw)) {
        actions << Action::copyRaw;
    }
    // Cancelled, translated and failed entries are left out, yet with raw text they still get
    // copyRaw from the test above.
    if (!cancelled && !isBlank(clean) && !isBlank(raw) && !translated && !failure) {
        actions << Action::reclean;
    }
    return actions;
}

bool retryOffered(const HistoryEntry& entry, bool hasAudio) {
    if (!entry.failure) {
        return false;
    }
    // A cleanup failure needs only the raw text, even without a recording; the other stages need
    // the recording.
    return *entry.failure == HistoryFailureStage::cleanup ? !isBlank(entry.raw) : hasAudio;
}

bool sourceOffered(const HistoryEntry& entry, bool hasAudio) {
    // Cancelled entries and those with blank clean text already show raw as their body, so the
    // section would repeat it. The comparison is exact: texts that differ by one space count as
    // different.
    if (entry.cancelled.value_or(false) || isBlank(entry.raw) || isBlank(entry.clean) ||
        entry.raw == entry.clean) {
        return false;
    }
    return available(entry.raw, entry.clean, false, entry.translated.value_or(false), entry.failure, hasAudio)
        .contains(Action::copyRaw);
}

} // namespace DesktopHistoryActions

namespace HistoryRowTexts {

QString failureLabel(HistoryFailureStage stage) {
    switch (stage) {
    case HistoryFailureStage::recognition:
        return InterfaceLanguage::localized(u"Recognition failed"_s, u"识别失败"_s);
    case HistoryFailureStage::cleanup:
        return InterfaceLanguage::localized(u"Cleanup failed"_s, u"整理失败"_s);
    case HistoryFailureStage::silence:
        return InterfaceLanguage::localized(u"No speech detected"_s, u"无声"_s);
    case HistoryFailureStage::interrupted:
        return InterfaceLanguage::localized(u"Interrupted"_s, u"已中断"_s);
    }
    return {};
}

QString kindText(const HistoryEntry& entry) {
    if (entry.cancelled.value_or(false)) {
        return InterfaceLanguage::localized(u"Cancelled"_s, u"已取消"_s);
    }
    if (entry.translated.value_or(false)) {
        return InterfaceLanguage::localized(u"Translated"_s, u"已翻译"_s);
    }
    return InterfaceLanguage::localized(u"Dictation"_s, u"听写"_s);
}

QString bodyText(const HistoryEntry& entry) {
    if (entry.cancelled.value_or(false) || isBlank(entry.clean)) {
        return entry.raw;
    }
    return entry.clean;
}

QString leadingGraphemes(const QString& text, int count) {
    // Most texts are short; only a text longer than `count` code units can hold more clusters.
    if (text.size() <= count) {
        return text;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        // No boundary is left, so the text has fewer clusters than asked for. Four code units
        // forming two accented letters, with count 3, give 2, 4 and then -1, and the whole text is
        // returned.
        if (next < 0) {
            return text;
        }
        end = next;
    }
    return text.left(end);
}

namespace {

QString previewLine(const HistoryEntry& entry) {
    QString line = leadingGraphemes(bodyText(entry), previewLength);
    line.replace(u'\n', u' ');
    return line;
}

} // namespace

QString previewText(const HistoryEntry& entry) {
    const QString line = previewLine(entry);
    if (isBlankLine(line) && entry.failure) {
        return failureLabel(*entry.failure);
    }
    return line;
}

QString statusText(const HistoryEntry& entry) {
    if (entry.failure && !isBlankLine(previewLine(entry))) {
        return failureLabel(*entry.failure);
    }
    return kindText(entry);
}

qint64 savedMinutes(qint64 words, qint64 audioMs) {
    // Each division drops its remainder first: 1,000 words and 9 minutes of audio give 25 - 9 =
    // 16, while 79 words and 90 s give 1 - 1 = 0.
    return std::max<qint64>(0, words / 40 - audioMs / 60'000);
}

QString todayLine(qint64 words, qint64 audioMs, const QLocale& numberLocale) {
    return InterfaceLanguage::localized(u"Today %1 words, saved about %2 min"_s,
                                        u"今天说了 %1 字，省下约 %2 分钟"_s)
        .arg(numberLocale.toString(words), QString::number(savedMinutes(words, audioMs)));
}

RecheckSchedule recheckSchedule(std::optional<HistoryFailureStage> failure, qint64 ageMs) {
    // These failures get 15 looks 2 s apart, 30 s in all, at any age. Otherwise an entry younger
    // than 5 minutes gets 10 looks over 10 s, and one of exactly 300,000 ms gets none.
    if (failure && *failure != HistoryFailureStage::cleanup) {
        return {15, 2000};
    }
    return ageMs < 300'000 ? RecheckSchedule{10, 1000} : RecheckSchedule{0, 1000};
}

} // namespace HistoryRowTexts
