#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>
#include <utility>

// The home page's numbers, computed from the history store's per-day totals: words in all, this week and
// today, typing time saved, speaking speed and its multiple of typing (40 words a minute), the current and
// longest streak of active days, and the bars of the last 14 and 30 days. Pure: safe on any thread.

// One day's totals, keyed by its "yyyy-MM-dd" text.
struct DesktopHomeDayInput {
    qint64 words = 0;
    qint64 audioMs = 0;
    qint64 count = 0;
    bool operator==(const DesktopHomeDayInput&) const = default;
};

// One bar of the chart, oldest day first.
struct DesktopHomeBar {
    QString dateKey;
    QString label;
    qint64 words = 0;
    bool isToday = false;
    bool isHigh = false;
    bool showAxisLabel = false;
    bool operator==(const DesktopHomeBar&) const = default;
};

enum class DesktopHomeRange { days14 = 14, days30 = 30 };
std::optional<DesktopHomeRange> homeRangeFromRawValue(int raw);

struct DesktopHomeStats {
    qint64 totalWords = 0;
    qint64 weekWords = 0;
    qint64 totalSavedMinutes = 0;
    qint64 todayWords = 0;
    qint64 todaySavedMinutes = 0;
    qint64 wpm = 0;
    double typingMultiplier = 0;
    qint64 currentStreak = 0;
    qint64 longestStreak = 0;
    QList<DesktopHomeBar> bars14;
    QList<DesktopHomeBar> bars30;
    bool operator==(const DesktopHomeStats&) const = default;

    // `now` in ms since 1970; `timeZone` an IANA id (empty: the system's); `zh` whether the interface is
    // Chinese; `locale` an ICU locale id for the axis labels (none: "M/d"). The calendar is Gregorian with
    // Monday as the first day of the week. Values out of range (negative, beyond what adds up) are clamped.
    static DesktopHomeStats compute(const QMap<QString, DesktopHomeDayInput>& days, qint64 now,
                                    const QByteArray& timeZone, bool zh,
                                    const std::optional<QString>& locale);
};

// A number of minutes as a value and a unit: below an hour the minutes ("min" / "分钟"), else hours with one
// decimal ("hr" / "小时").
std::pair<QString, QString> homeMinutesText(qint64 minutes, bool zh);

// The drawn height of a bar of `words` where the largest bar has `maxWords` and the bar area is `available`
// high: 4 for no words, else at least 12 and at most the area (itself at least 12).
double homeBarHeight(qint64 words, qint64 maxWords, double available);

// The "yyyy-MM-dd" key of a civil date and back; none for a text that is not exactly such a date of the
// years 1 to 9999.
namespace HomeDays {
struct Civil {
    int year = 1970;
    int month = 1;
    int day = 1;
};
std::optional<Civil> parseKey(const QString& key);
QString key(const Civil& date);
} // namespace HomeDays
