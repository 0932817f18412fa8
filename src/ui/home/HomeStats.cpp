/*
 * Turns a map of per-day totals into the statistics and chart bars of a home page, and formats
 * minutes and bar heights for display. Dates are handled as day numbers since 1970, so week,
 * streak and bar steps are plain additions, and text keys are made again to look up the input map.
 * `compute` adds up the totals, finds today in the wanted time zone, then derives the week, the
 * streaks, the savings and the bars. The state that calls share and change is a cache of date
 * patterns behind a lock.
 */
#include "ui/home/HomeStats.h"

#include <QHash>
#include <QSet>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unordered_set>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 typingWordsPerMinute = 40;
constexpr qint64 msPerMinute = 60'000;
constexpr qint64 msPerDay = 86'400'000;
constexpr qint64 qint64Max = std::numeric_limits<qint64>::max();

// Tests against the maximum before adding, because a signed overflow would be undefined. Only the
// upper end is guarded; the callers pass a `b` of zero or more.
qint64 addClamped(qint64 a, qint64 b) {
    return b > 0 && a > qint64Max - b ? qint64Max : a + b;
}

qint64 positive(qint64 value) {
    return value > 0 ? value : 0;
}

// Days since 1970-01-01 of a proleptic Gregorian civil date, and back (H. Hinnant's algorithms).
qint64 daysFromCivil(int y, int m, int d) {
    // January and February count as the end of the year before, which puts the leap day last in
    // the shifted year. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080,
    // and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Integer division truncates towards zero; taking off 399 first makes it round down for
    // negative years, so `yoe` stays within 0 to 399.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

HomeDays::Civil civilFromDays(qint64 z) {
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 doe = z - era * 146097;
    // The terms remove the leap days passed so far, so that dividing by 365 gives whole years. On
    // the last day of an era, 146096, they leave 145999 and year 399; without the last term it
    // would be 146000 and year 400.
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March here: 0 is March, and 10 and 11 are January and February,
    // which belong to the next civil year.
    const qint64 mp = (5 * doy + 2) / 153;
    const int d = int(doy - (153 * mp + 2) / 5 + 1);
    const int m = int(mp < 10 ? mp + 3 : mp - 9);
    return {int(yoe + era * 400 + (m <= 2)), m, d};
}

const qint64 firstDay = daysFromCivil(1, 1, 1);
const qint64 lastDay = daysFromCivil(9999, 12, 31);

// A day number moved by `delta`; none when it leaves the years a key can name.
std::optional<qint64> moved(qint64 day, qint64 delta) {
    const qint64 result = day + delta;
    if (result < firstDay || result > lastDay) {
        return std::nullopt;
    }
    return result;
}

QString keyOf(qint64 day) {
    return HomeDays::key(civilFromDays(day));
}

// The locale's "Md" pattern, made once per locale: a pattern generator is slow to build.
QString monthDayPattern(const QString& locale) {
    static std::mutex lock;
    static QHash<QString, QString> patterns;
    // Held while the generator runs too, so threads asking for the same locale at once build its
    // pattern a single time; a call for another locale waits as well.
    std::lock_guard guard(lock);
    auto found = patterns.constFind(locale);
    if (found != patterns.constEnd()) {
        return *found;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale(locale.toUtf8().constData());
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icuLocale, status));
    QString pattern = u"M/d"_s;
    if (U_SUCCESS(status) && generator) {
        const icu::UnicodeString best = generator->getBestPattern(icu::UnicodeString(u"Md"), status);
        if (U_SUCCESS(status)) {
            // The length is passed along because an ICU string's buffer need not end in a zero.
            pattern = QString(reinterpret_cast<const QChar*>(best.getBuffer()), best.length());
        }
    }
    // The "M/d" fallback is stored like a found pattern, so a locale that failed is not tried
    // again.
    patterns.insert(locale, pattern);
    return pattern;
}

// Formats civil dates with a locale's month-and-day pattern, or "M/d" without a locale.
class LabelFormatter {
public:
    // On a failure `m_format` stays null, and the call operator then writes "M/d" just as it does
    // without a locale.
    explicit LabelFormatter(const std::optional<QString>& locale) {
        if (!locale) {
            return;
        }
        UErrorCode status = U_ZERO_ERROR;
        const QString pattern = monthDayPattern(*locale);
        const icu::Locale icuLocale(locale->toUtf8().constData());
        auto format = std::make_unique<icu::SimpleDateFormat>(
            icu::UnicodeString(reinterpret_cast<const UChar*>(pattern.utf16()), int32_t(pattern.size())),
            icuLocale, status);
        if (U_FAILURE(status)) {
            return;
        }
        // Civil dates are formatted as UTC midnights, so no zone can move them to another day.
        auto* calendar = new icu::GregorianCalendar(icu::TimeZone::getGMT()->clone(), icuLocale, status);
        if (U_FAILURE(status)) {
            // Until `adoptCalendar` takes it over, the calendar belongs to this function, so this
            // early return has to delete it.
            delete calendar;
            return;
        }
        format->adoptCalendar(calendar);
        m_format = std::move(format);
    }

    QString operator()(qint64 day) const {
        if (!m_format) {
            const HomeDays::Civil c = civilFromDays(day);
            return QString::number(c.month) + u'/' + QString::number(c.day);
        }
        icu::UnicodeString text;
        // ICU wants milliseconds: day 1 becomes 86,400,000, which is midnight UTC on 1970-01-02.
        m_format->format(UDate(double(day) * double(msPerDay)), text);
        return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
    }

private:
    std::unique_ptr<icu::SimpleDateFormat> m_format;
};

struct Today {
    qint64 day = 0;  // days since 1970 of today's date in the zone
    int weekday = 1; // 1 Sunday … 7 Saturday
};

Today todayIn(qint64 now, const QByteArray& timeZone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone* zone =
        timeZone.isEmpty()
            ? icu::TimeZone::createDefault()
            : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone.constData()));
    // The calendar takes ownership of `zone`, so it is not deleted here.
    icu::GregorianCalendar calendar(zone, icu::Locale::getRoot(), status);
    calendar.setFirstDayOfWeek(UCAL_MONDAY);
    calendar.setTime(UDate(double(now)), status);
    const int year = calendar.get(UCAL_EXTENDED_YEAR, status);
    // ICU numbers months from 0, while the civil date functions expect 1 to 12.
    const int month = calendar.get(UCAL_MONTH, status) + 1;
    const int day = calendar.get(UCAL_DATE, status);
    const int weekday = calendar.get(UCAL_DAY_OF_WEEK, status);
    if (U_FAILURE(status)) {
        return {now / msPerDay, 5};
    }
    // A clock beyond the years a key can name counts as the nearest day that it can.
    const qint64 civil = std::clamp(daysFromCivil(year, month, day), firstDay, lastDay);
    return {civil, weekday};
}

QList<DesktopHomeBar> makeBars(int count, qint64 today, const QMap<QString, DesktopHomeDayInput>& days,
                               const LabelFormatter& label, bool zh) {
    static const QSet<int> labels14{0, 3, 6, 9, 13};
    static const QSet<int> labels30{0, 6, 12, 18, 24, 29};
    const QString todayLabel = zh ? u"今天"_s : u"Today"_s;
    QList<DesktopHomeBar> bars;
    bars.reserve(count);
    qint64 maxWords = 0;
    // Runs from the oldest day up to today: 14 bars take the offsets -13 to 0, so the last index
    // is today's.
    for (int i = -(count - 1); i <= 0; ++i) {
        const qint64 day = moved(today, i).value_or(today);
        DesktopHomeBar bar;
        bar.dateKey = keyOf(day);
        bar.label = i == 0 ? todayLabel : label(day);
        const auto input = days.constFind(bar.dateKey);
        bar.words = input == days.constEnd() ? 0 : positive(input->words);
        bar.isToday = i == 0;
        maxWords = std::max(maxWords, bar.words);
        bars.append(bar);
    }
    // The positions are indexes into the bars. Both sets include the first and the last index, so
    // the oldest day and today have an axis label.
    const QSet<int>& axis = count == 14 ? labels14 : labels30;
    // Needs a second pass, since the largest count is known only after all bars are filled.
    // Today's words raise that maximum, but its own bar is not marked high. With a maximum of
    // 1000, an earlier day of 700 words is high and one of 699 is not.
    for (int j = 0; j < bars.size(); ++j) {
        DesktopHomeBar& bar = bars[j];
        bar.isHigh =
            bar.words >= 1 && !bar.isToday && maxWords >= 1 && double(bar.words) >= 0.7 * double(maxWords);
        bar.showAxisLabel = axis.contains(j);
    }
    return bars;
}

} // namespace

namespace HomeDays {

std::optional<Civil> parseKey(const QString& key) {
    if (key.size() != 10 || key.at(4) != u'-' || key.at(7) != u'-') {
        return std::nullopt;
    }
    // Returns -1 on anything but the digits 0 to 9, which the range checks below then reject along
    // with zero.
    const auto number = [&key](int from, int length) -> int {
        int value = 0;
        for (int i = from; i < from + length; ++i) {
            const char16_t c = key.at(i).unicode();
            if (c < u'0' || c > u'9') {
                return -1;
            }
            value = value * 10 + (c - u'0');
        }
        return value;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1) {
        return std::nullopt;
    }
    // The day must exist in its month: the formatter of the keys does not roll 02-30 over into March.
    const int next = month == 12 ? 1 : month + 1;
    // The month's length is the distance between its first day and the next month's, so leap years
    // need no table: February 2024 gives 29. December measures up to January of the following
    // year.
    const qint64 length =
        daysFromCivil(month == 12 ? year + 1 : year, next, 1) - daysFromCivil(year, month, 1);
    if (day > length) {
        return std::nullopt;
    }
    return Civil{year, month, day};
}

QString key(const Civil& date) {
    return QString::asprintf("%04d-%02d-%02d", date.year, date.month, date.day);
}

} // namespace HomeDays

std::optional<DesktopHomeRange> homeRangeFromRawValue(int raw) {
    switch (raw) {
    case 14:
        return DesktopHomeRange::days14;
    case 30:
        return DesktopHomeRange::days30;
    default:
        return std::nullopt;
    }
}

// The overall totals take in whatever the map holds, without looking at keys or at `count`. The
// streaks are stricter: they need a well-formed key and a `count` of at least 1.
DesktopHomeStats DesktopHomeStats::compute(const QMap<QString, DesktopHomeDayInput>& days, qint64 now,
                                           const QByteArray& timeZone, bool zh,
                                           const std::optional<QString>& locale) {
    DesktopHomeStats stats;
    qint64 totalAudioMs = 0;
    for (const DesktopHomeDayInput& day : days) {
        if (day.words >= 1) {
            stats.totalWords = addClamped(stats.totalWords, day.words);
        }
        if (day.audioMs >= 1) {
            totalAudioMs = addClamped(totalAudioMs, day.audioMs);
        }
    }

    const Today today = todayIn(now, timeZone);
    // Maps Sunday-first numbering to days since Monday: Monday is 2 and gives 0, Sunday is 1 and
    // gives 6. The loop below ends at today, so later days of this week are left out.
    const int sinceMonday = (today.weekday + 5) % 7;
    const qint64 weekStart = moved(today.day, -sinceMonday).value_or(today.day);
    for (int k = 0; k <= sinceMonday; ++k) {
        const std::optional<qint64> day = moved(weekStart, k);
        if (!day) {
            continue;
        }
        const auto input = days.constFind(keyOf(*day));
        if (input != days.constEnd()) {
            stats.weekWords = addClamped(stats.weekWords, positive(input->words));
        }
    }

    const QString todayKey = keyOf(today.day);
    const auto todayInput = days.constFind(todayKey);
    qint64 todayAudioMinutes = 0;
    if (todayInput != days.constEnd()) {
        stats.todayWords = positive(todayInput->words);
        todayAudioMinutes = positive(todayInput->audioMs) / msPerMinute;
    }

    if (totalAudioMs >= 1) {
        const double wpm = double(stats.totalWords) / (double(totalAudioMs) / 60000.0);
        // Truncated towards zero; a speed beyond what an integer holds is clamped, never undefined.
        stats.wpm = std::isfinite(wpm) && wpm < 9.0e18 ? qint64(wpm) : qint64Max;
    }

    // The active days (a dictation or more) by day number: a key names its day exactly when it is the
    // day's own "yyyy-MM-dd" text, so the streaks need no texts.
    std::unordered_set<qint64> activeDays;
    activeDays.reserve(size_t(days.size()));
    for (auto it = days.constBegin(); it != days.constEnd(); ++it) {
        if (it->count < 1) {
            continue;
        }
        if (const std::optional<HomeDays::Civil> civil = HomeDays::parseKey(it.key())) {
            activeDays.insert(daysFromCivil(civil->year, civil->month, civil->day));
        }
    }
    const auto isActive = [&activeDays](qint64 day) {
        return activeDays.count(day) > 0;
    };

    qint64 cursor = today.day;
    // A day without a dictation yet does not end the streak: counting then starts from yesterday.
    // With today 11 and active days 8, 9 and 10 it is 3; without day 10 it is 0.
    if (!isActive(cursor)) {
        cursor = moved(cursor, -1).value_or(cursor);
    }
    while (isActive(cursor)) {
        ++stats.currentStreak;
        const std::optional<qint64> previous = moved(cursor, -1);
        if (!previous) {
            break;
        }
        cursor = *previous;
    }

    qint64 longest = stats.currentStreak;
    // A run is walked only from its first day, so the work grows with the number of active days
    // and the set's order does not matter. For days 5, 6, 7 and 10, the walks start at 5 and 10
    // and find 3 and 1.
    for (const qint64 start : activeDays) {
        const std::optional<qint64> previous = moved(start, -1);
        if (!previous || isActive(*previous)) {
            continue; // not the first day of its run
        }
        qint64 run = 0;
        std::optional<qint64> day = start;
        while (day && isActive(*day)) {
            ++run;
            day = moved(*day, 1);
        }
        longest = std::max(longest, run);
    }
    stats.longestStreak = longest;

    stats.typingMultiplier = stats.wpm >= 1 ? double(stats.wpm) / 40.0 : 0.0;
    // Typing and speaking minutes are cut to whole minutes separately, then subtracted: 400 words
    // and 3 min 59 s of audio give 10 - 3 = 7. Speech slower than typing counts as 0, not as a
    // loss.
    stats.todaySavedMinutes =
        std::max<qint64>(0, stats.todayWords / typingWordsPerMinute - todayAudioMinutes);
    stats.totalSavedMinutes =
        std::max<qint64>(0, stats.totalWords / typingWordsPerMinute - totalAudioMs / msPerMinute);

    // Built once for both charts, as making the formatter costs more than using it.
    const LabelFormatter label(locale);
    stats.bars14 = makeBars(14, today.day, days, label, zh);
    stats.bars30 = makeBars(30, today.day, days, label, zh);
    return stats;
}

// The unit is chosen before rounding: 59 stays "59", 60 becomes "1.0" and 119 becomes "2.0".
// Negative minutes show as 0.
std::pair<QString, QString> homeMinutesText(qint64 minutes, bool zh) {
    if (minutes < 60) {
        return {QString::number(positive(minutes)), zh ? u"分钟"_s : u"min"_s};
    }
    return {QString::asprintf("%.1f", double(minutes) / 60.0), zh ? u"小时"_s : u"hr"_s};
}

double homeBarHeight(qint64 words, qint64 maxWords, double available) {
    double h = available >= 12 ? available : 12; // also when it is not a number
    if (words <= 0) {
        return 4;
    }
    // A maximum below 1 counts as 1, which avoids dividing by zero. In an area of 100 with a
    // maximum of 100, 50 words give 50, while 5 words give 5 and are raised to 12.
    const double r = double(words) / double(maxWords < 1 ? 1 : maxWords);
    if (r < 1) {
        h *= r;
    }
    return std::max(h, 12.0);
}
