// Day statistics: the day key, the word count, counting a round, publishing to personal sync and folding in
// what other devices published.
#include "history/HistoryStore.h"

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "base/ThreadCheck.h"
#include "personal/PersonalRecord.h"

#include <QDateTime>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <limits>

namespace {

// The largest value one published record may carry; keeps sums of ordinary data far from the 64-bit limit.
constexpr qint64 recordValueLimit = 922'337'203'685'477;

// Han characters in the range count one word apiece. Kana, Hangul and ideographs above 0xFFFF lie
// outside it, so countWords takes those as letters of a run.
bool isIdeograph(char32_t scalar) {
    return scalar >= 0x3400 && scalar <= 0x9FFF;
}

// Joins a surrogate pair into one code point, so a character above 0xFFFF is classified as itself
// and not as two halves. Empty text gives 0, which is no letter.
char32_t firstScalar(QStringView text) {
    if (text.size() >= 2 && QChar::isHighSurrogate(text[0].unicode()) &&
        QChar::isLowSurrogate(text[1].unicode())) {
        return QChar::surrogateToUcs4(text[0], text[1]);
    }
    return text.isEmpty() ? 0 : text[0].unicode();
}

// Sums stop at the 64-bit limit instead of wrapping into negative counts.
qint64 saturatingAdd(qint64 a, qint64 b) {
    qint64 sum = 0;
    // A sum can overflow only when both numbers have the same sign, so the sign of b alone tells
    // which limit was passed: the maximum plus 1 stays at the maximum.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    return sum;
}

// The three totals saturate separately, so one that reaches its limit leaves the other two exact.
void addInto(HistoryDay& day, const HistoryDay& more) {
    day.words = saturatingAdd(day.words, more.words);
    day.audioMs = saturatingAdd(day.audioMs, more.audioMs);
    day.count = saturatingAdd(day.count, more.count);
}

// An absent field gives nothing, and nothing equals no string: in mergedDays a record without
// "type" is skipped, while one without "component" counts as another device's.
std::optional<QString> stringField(const PersonalRecord& record, const QString& name) {
    const auto it = record.fields.constFind(name);
    return it == record.fields.constEnd() ? std::nullopt : it->value.stringValue();
}

} // namespace

// The day is taken in local time, so it turns at local midnight. Zero padding (month 3 becomes
// "03") makes the keys of a QMap sort by date.
QString HistoryStore::dayKey(qint64 msSince1970) {
    // QDate is the proleptic Gregorian calendar whatever the locale; the digits are written here, never
    // through the locale.
    const QDate date = QDateTime::fromMSecsSinceEpoch(msSince1970).date();
    return QString::asprintf("%04d-%02d-%02d", date.year(), date.month(), date.day());
}

// Adds one for each ideograph and one for each unbroken run of letters or digits. "我用Qt 6" gives
// 4: two ideographs, then the runs "Qt" and "6", which the space separates. "don't" gives 2,
// because the apostrophe ends a run.
qint64 HistoryStore::countWords(const QString& text) {
    qint64 ideographs = 0;
    qint64 runs = 0;
    bool inRun = false;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = finder.toNextBoundary();
        // The finder answers -1 when it has no further boundary. Taking the rest of the text then
        // keeps the loop moving forward and lets it end.
        if (end <= start) {
            end = text.size();
        }
        // Only the first code point of a grapheme decides its kind, so a combining accent after a
        // letter does not break the run.
        const char32_t scalar = firstScalar(QStringView(text).sliced(start, end - start));
        const bool ideograph = isIdeograph(scalar);
        if (ideograph) {
            ++ideographs;
        }
        const bool separator = ideograph || !QChar::isLetterOrNumber(scalar);
        if (separator) {
            inRun = false;
        } else if (!inRun) {
            inRun = true;
            ++runs;
        }
        start = end;
    }
    return ideographs + runs;
}

// One set of callbacks serves every store. They start out empty, so callers test them before use.
HistoryStore::StatisticsBinding& HistoryStore::statisticsBinding() {
    static StatisticsBinding binding;
    return binding;
}

void HistoryStore::countRound(const QString& clean, qint64 audioMs) {
    VELMORA_ASSERT_MAIN_THREAD();
    const QString key = dayKey(Clock::current().nowMs());
    HistoryDay day = m_statisticState.days.value(key);
    day.words = saturatingAdd(day.words, countWords(clean));
    day.audioMs = saturatingAdd(day.audioMs, audioMs);
    day.count = saturatingAdd(day.count, 1);
    // A merge still on the queue was computed from totals without this round; the new generation
    // makes it drop its result.
    m_statisticsGeneration = QUuid::createUuid();
    // Taken again: a round counted across midnight belongs to the day it ends on.
    const QString now = dayKey(Clock::current().nowMs());
    m_statisticState.days.insert(now, day);
    QMap<QString, Day> days = m_days;
    days.insert(now, day);
    setDays(std::move(days));
    saveStatistics();
    // Waits for the next turn of the event loop, so the caller finishes first. The day set above
    // holds this device's total alone, and the merge adds the other devices' share to it.
    QTimer::singleShot(0, this, [this] {
        publishStatistics();
        const StatisticsBinding& binding = statisticsBinding();
        mergeSyncedStatistics(binding.records ? binding.records() : QList<PersonalRecord>());
    });
}

void HistoryStore::publishStatistics() {
    VELMORA_ASSERT_MAIN_THREAD();
    const StatisticsBinding& binding = statisticsBinding();
    // The callbacks are tested for presence here, before the next condition calls two of them.
    // Statistics loaded for another owner are held back as well.
    if (!m_statisticsReady || m_statisticOwner != ownerID() || !binding.owner ||
        !binding.learningHistoryAllowed || !binding.recordLearningHistory) {
        return;
    }
    // Nobody signed in publishes nothing.
    if (binding.owner() != m_statisticOwner || m_statisticOwner == QStringLiteral("local") ||
        !binding.learningHistoryAllowed()) {
        return;
    }
    // Hands over the whole day map and not just the latest change, so a publication that was
    // skipped earlier is made up for by the next one.
    binding.recordLearningHistory(m_statisticState.component, m_statisticState.days, m_statisticOwner);
}

// Touches no member, which lets it run on the queue. With 100 words published by another device
// and 20 counted here, the day comes out as 120.
QMap<QString, HistoryDay> HistoryStore::mergedDays(const QList<PersonalRecord>& records,
                                                   const QString& component,
                                                   const QMap<QString, Day>& ownDays) {
    QMap<QString, Day> result;
    for (const PersonalRecord& record : records) {
        if (record.deleted || record.category != PersonalCategory::LearningHistory ||
            stringField(record, QStringLiteral("type")) != QStringLiteral("historyStats")) {
            continue;
        }
        // This device's own records are already counted by its local days.
        if (stringField(record, QStringLiteral("component")) == component) {
            continue;
        }
        const std::optional<QString> date = stringField(record, QStringLiteral("date"));
        const std::optional<QString> metric = stringField(record, QStringLiteral("metric"));
        const auto valueField = record.fields.constFind(QStringLiteral("value"));
        qint64 value = -1; // absent or not a number: out of range
        if (valueField != record.fields.constEnd()) {
            value = valueField->value.numberValue().value_or(-1);
        }
        // Each record carries one metric of one day. Even ten thousand records at the upper limit
        // still add up without reaching the 64-bit maximum.
        if (!date || !metric || value < 0 || value > recordValueLimit) {
            continue;
        }
        HistoryDay add;
        if (*metric == QStringLiteral("words")) {
            add.words = value;
        } else if (*metric == QStringLiteral("audioMs")) {
            add.audioMs = value;
        } else if (*metric == QStringLiteral("count")) {
            add.count = value;
        } else {
            continue;
        }
        addInto(result[*date], add);
    }
    // Own days come from the local state, so a day that no record mentions still appears in the
    // result.
    for (auto it = ownDays.cbegin(); it != ownDays.cend(); ++it) {
        addInto(result[it.key()], it.value());
    }
    return result;
}

void HistoryStore::mergeSyncedStatistics(const QList<PersonalRecord>& records) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_statisticsReady || m_statisticOwner != ownerID()) {
        return;
    }
    const QUuid generation = QUuid::createUuid();
    // A later merge, round or change of account replaces this generation, so only the newest
    // result can be published.
    m_statisticsGeneration = generation;
    const QString owner = m_statisticOwner;
    // The queue works on copies taken here on the main thread; the members may change while it
    // sums.
    m_io->async([this, records, component = m_statisticState.component, own = m_statisticState.days,
                 generation, owner] {
        QMap<QString, Day> days = mergedDays(records, component, own);
        runOn(this, [this, days = std::move(days), generation, owner]() mutable {
            // The owner is compared twice: with the owner whose statistics are loaded and with the
            // one signed in now, as either may have changed during the merge.
            if (m_statisticsGeneration != generation || m_statisticOwner != owner || ownerID() != owner) {
                return;
            }
            setDays(std::move(days));
        });
    });
}
