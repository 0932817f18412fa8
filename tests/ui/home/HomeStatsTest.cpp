/*
 * Checks the home page figures in two layers: the plain calculation from day totals to words,
 * speed, streaks and chart bars, and the model that runs it when new inputs come in. The
 * calculation tests go through one helper that fixes the clock and the time zone, so a date key
 * means the same day on whatever machine runs them. Day totals are keyed by ISO date and hold
 * words, spoken milliseconds and number of dictations, in that order. The model test uses the same
 * clock and zone, then waits on the event loop, because its result arrives later through a signal.
 */
#include "ui/home/HomeStats.h"

#include "support/EventLoopWait.h"
#include "ui/home/HomeModel.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QSignalSpy>
#include <QTimeZone>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

// Must stay above wednesday: both are set up at start-up in the order they are written, and
// wednesday is computed with this zone.
const QByteArray zone = "Europe/Berlin";

// 15:00 in Berlin on the given day.
qint64 statsAt(int year, int month, int day, int hour = 15) {
    // The hour is local to the zone, so summer time counts: 15:00 on 12 June is 13:00 UTC, and
    // midnight on 10 June is still 9 June in UTC.
    return QDateTime(QDate(year, month, day), QTime(hour, 0), QTimeZone(zone)).toMSecsSinceEpoch();
}

// 2024-06-12 is a Wednesday.
const qint64 wednesday = statsAt(2024, 6, 12);

using Days = QMap<QString, DesktopHomeDayInput>;

// The defaults let a test name just what it varies. With no locale given and zh off, dates come
// out month first, such as 6/2.
DesktopHomeStats compute(const Days& days, qint64 now = wednesday, bool zh = false,
                         std::optional<QString> locale = std::nullopt) {
    return DesktopHomeStats::compute(days, now, zone, zh, locale);
}

} // namespace

TEST(HomeStats, NoHistoryGivesZerosAndEmptyBarsAtTheFixedLabels) {
    const DesktopHomeStats stats = compute({});
    EXPECT_EQ(stats.totalWords, 0);
    EXPECT_EQ(stats.wpm, 0);
    EXPECT_EQ(stats.typingMultiplier, 0.0);
    EXPECT_EQ(stats.currentStreak, 0);
    EXPECT_EQ(stats.longestStreak, 0);
    ASSERT_EQ(stats.bars14.size(), 14);
    ASSERT_EQ(stats.bars30.size(), 30);
    EXPECT_EQ(stats.bars14.first().dateKey, u"2024-05-30"_s);
    EXPECT_EQ(stats.bars14.last().dateKey, u"2024-06-12"_s);
    EXPECT_EQ(stats.bars14.last().label, u"Today"_s);
    EXPECT_TRUE(stats.bars14.last().isToday);
    // Three days after 30 May, across the end of a month of 31 days, is 2 June.
    EXPECT_EQ(stats.bars14[3].label, u"6/2"_s);
    QList<int> axis14;
    QList<int> axis30;
    for (int i = 0; i < 30; ++i) {
        if (i < 14 && stats.bars14[i].showAxisLabel) {
            axis14.append(i);
        }
        if (stats.bars30[i].showAxisLabel) {
            axis30.append(i);
        }
        EXPECT_FALSE(stats.bars30[i].isHigh);
        EXPECT_EQ(stats.bars30[i].words, 0);
    }
    // The short chart labels bars in steps of three, but 12 gives way to 13, the last bar. In the
    // long chart the steps of six end at 24, and the last bar, 29, is added.
    EXPECT_EQ(axis14, QList<int>({0, 3, 6, 9, 13}));
    EXPECT_EQ(axis30, QList<int>({0, 6, 12, 18, 24, 29}));
}

TEST(HomeStats, TotalsSpeedAndSavedTime) {
    struct Case {
        const char* name;
        Days days;
        qint64 total, week, today, wpm;
        double multiplier;
        qint64 todaySaved, totalSaved;
    };
    // The expected values follow from a typing pace of 40 words a minute: 120 words in one spoken
    // minute is 120 / 40 = 3 times as fast, and typing them would take 3 minutes, so 2 are saved.
    // For 30 words in 2 minutes the saving would be 0.75 - 2, which is held at 0. 400 words with
    // no spoken time save 10 minutes but have speed 0, as there is nothing to divide by.
    const Case cases[] = {
        {"only today", {{u"2024-06-12"_s, {120, 60'000, 2}}}, 120, 120, 120, 120, 3.0, 2, 2},
        {"audio without words", {{u"2024-06-12"_s, {0, 60'000, 1}}}, 0, 0, 0, 0, 0.0, 0, 0},
        {"20 a minute", {{u"2024-06-10"_s, {20, 60'000, 1}}}, 20, 20, 0, 20, 0.5, 0, 0},
        {"1 a minute", {{u"2024-06-10"_s, {1, 60'000, 1}}}, 1, 1, 0, 1, 0.025, 0, 0},
        {"saved never below zero", {{u"2024-06-12"_s, {30, 120'000, 1}}}, 30, 30, 30, 15, 0.375, 0, 0},
        {"negative values add nothing",
         {{u"2024-06-12"_s, {-50, -1000, 1}}, {u"2024-06-11"_s, {80, 120'000, 1}}},
         80,
         80,
         0,
         40,
         1.0,
         0,
         0},
        {"last week is not this week", {{u"2024-06-09"_s, {400, 0, 1}}}, 400, 0, 0, 0, 0.0, 0, 10},
    };
    // In the row with negative values a plain sum would give 80 - 50 = 30 words; the expected 80
    // shows that the bad day counts as zero.
    for (const Case& c : cases) {
        const DesktopHomeStats stats = compute(c.days);
        EXPECT_EQ(stats.totalWords, c.total) << c.name;
        EXPECT_EQ(stats.weekWords, c.week) << c.name;
        EXPECT_EQ(stats.todayWords, c.today) << c.name;
        EXPECT_EQ(stats.wpm, c.wpm) << c.name;
        EXPECT_DOUBLE_EQ(stats.typingMultiplier, c.multiplier) << c.name;
        EXPECT_EQ(stats.todaySavedMinutes, c.todaySaved) << c.name;
        EXPECT_EQ(stats.totalSavedMinutes, c.totalSaved) << c.name;
    }
}

TEST(HomeStats, TheWeekStartsOnMonday) {
    Days days;
    for (int d = 3; d <= 16; ++d) {
        // A day's word count is its own number, so a sum tells which days went into it.
        days.insert(QString::asprintf("2024-06-%02d", d), {qint64(d), 0, 1});
    }
    // Monday 10 June: that day alone; Sunday 16 June: the seven days from the 10th.
    EXPECT_EQ(compute(days, statsAt(2024, 6, 10)).weekWords, 10);
    // The sum is 91. A week that began on Sunday would give 16 here, and 9 + 10 = 19 for the
    // Monday above.
    EXPECT_EQ(compute(days, statsAt(2024, 6, 16)).weekWords, 10 + 11 + 12 + 13 + 14 + 15 + 16);
    // Just after midnight in Berlin is already the next day there.
    EXPECT_EQ(compute(days, statsAt(2024, 6, 10, 0) + 60'000).todayWords, 10);
}

TEST(HomeStats, StreaksCountActiveDaysOnly) {
    struct Case {
        const char* name;
        QStringList active;
        qint64 current, longest;
    };
    // A current streak may end yesterday, so a day without a dictation so far does not break it. A
    // run that ended on 3 June is over by 12 June: it counts for the longest streak and leaves the
    // current one at 0.
    const Case cases[] = {
        {"today alone", {u"2024-06-12"_s}, 1, 1},
        {"yesterday and the day before", {u"2024-06-11"_s, u"2024-06-10"_s}, 2, 2},
        {"an older run only", {u"2024-06-01"_s, u"2024-06-02"_s, u"2024-06-03"_s}, 0, 3},
        {"a gap splits a run",
         {u"2024-06-12"_s, u"2024-06-11"_s, u"2024-06-09"_s, u"2024-06-08"_s, u"2024-06-07"_s},
         2,
         3},
        {"across a month end", {u"2024-05-30"_s, u"2024-05-31"_s, u"2024-06-01"_s}, 0, 3},
    };
    for (const Case& c : cases) {
        Days days;
        for (const QString& key : c.active) {
            days.insert(key, {10, 1000, 1});
        }
        // Words without a dictation do not make a day active.
        days.insert(u"2024-06-06"_s, {500, 0, 0});
        // The gap case is the one that would notice 6 June: counted as active, it would join 7, 8
        // and 9 June into a run of 4 instead of 3.
        const DesktopHomeStats stats = compute(days);
        EXPECT_EQ(stats.currentStreak, c.current) << c.name;
        EXPECT_EQ(stats.longestStreak, c.longest) << c.name;
    }
}

TEST(HomeStats, HighBarsAreAtLeastSevenTenthsOfTheLargestExceptToday) {
    // The limit is 0.7 of 100, so 70 is high and 69 is not. 9 June equals today's 100, which keeps
    // the largest at 100 whether or not today takes part in it.
    const Days days{{u"2024-06-12"_s, {100, 0, 1}},
                    {u"2024-06-11"_s, {70, 0, 1}},
                    {u"2024-06-10"_s, {69, 0, 1}},
                    {u"2024-06-09"_s, {100, 0, 1}}};
    const DesktopHomeStats stats = compute(days);
    // A key outside the chart gives a default bar, so the dates asked for must lie between 30 May
    // and 12 June.
    const auto bar = [&](const QString& key) {
        for (const DesktopHomeBar& b : stats.bars14) {
            if (b.dateKey == key) {
                return b;
            }
        }
        return DesktopHomeBar{};
    };
    EXPECT_FALSE(bar(u"2024-06-12"_s).isHigh); // today, though the largest
    EXPECT_TRUE(bar(u"2024-06-11"_s).isHigh);  // exactly 0.7
    EXPECT_FALSE(bar(u"2024-06-10"_s).isHigh);
    EXPECT_TRUE(bar(u"2024-06-09"_s).isHigh);
}

TEST(HomeStats, LabelsFollowTheLocaleAndTheLanguage) {
    // The zh flag picks the word for today, while the locale sets the form of the numeric dates.
    EXPECT_EQ(compute({}, wednesday, true).bars14.last().label, u"今天"_s);
    const DesktopHomeStats german = compute({}, wednesday, false, u"de_DE"_s);
    // Index 12 of 14 is yesterday, 11 June: day first with dots in German, month first with a
    // slash in American English.
    EXPECT_EQ(german.bars14[12].label, u"11.6."_s);
    const DesktopHomeStats american = compute({}, wednesday, false, u"en_US"_s);
    EXPECT_EQ(american.bars14[12].label, u"6/11"_s);
}

TEST(HomeStats, HostileInputIsClampedAndNeverFails) {
    constexpr qint64 huge = std::numeric_limits<qint64>::max();
    const Days days{
        {u"2024-06-12"_s, {huge, 1, 1}}, {u"2024-06-11"_s, {huge, huge, huge}},
        {u"2024-02-30"_s, {5, 5, 1}}, // no such day
        {u"garbage"_s, {5, 5, 1}},       {u"0000-01-01"_s, {5, 5, 1}},
        {u"9999-12-31"_s, {5, 5, 1}},    {u"1970-01-01"_s, {5, 5, -3}},
    };
    const DesktopHomeStats stats = compute(days);
    // Adding two such days would overflow a signed 64-bit sum, so the total stops at the largest
    // value instead of turning negative.
    EXPECT_EQ(stats.totalWords, huge);
    EXPECT_GE(stats.wpm, 0);
    // 12 and 11 June make the run of 2; the keys that are no real dates and the day with -3
    // dictations do not lengthen it.
    EXPECT_EQ(stats.currentStreak, 2);
    EXPECT_EQ(stats.longestStreak, 2);
    // Clocks at the ends of the calendar still give a full chart.
    for (const qint64 now : {qint64(0), statsAt(9999, 12, 31), std::numeric_limits<qint64>::min() / 4,
                             std::numeric_limits<qint64>::max() / 4}) {
        const DesktopHomeStats edge = compute(days, now);
        EXPECT_EQ(edge.bars14.size(), 14);
        EXPECT_EQ(edge.bars30.size(), 30);
    }
}

TEST(HomeStats, MinutesTextAndBarHeight) {
    // From 60 minutes on the text turns to hours with one decimal, so 90 gives 1.5. A negative
    // value reads as 0 minutes.
    const std::tuple<qint64, bool, QString, QString> minutes[] = {
        {59, false, u"59"_s, u"min"_s}, {60, false, u"1.0"_s, u"hr"_s},  {90, false, u"1.5"_s, u"hr"_s},
        {-5, false, u"0"_s, u"min"_s},  {90, true, u"1.5"_s, u"小时"_s}, {3, true, u"3"_s, u"分钟"_s},
    };
    for (const auto& [value, zh, text, unit] : minutes) {
        EXPECT_EQ(homeMinutesText(value, zh), std::make_pair(text, unit)) << value;
    }
    // The columns are words, largest, available height and expected height. A bar takes words /
    // largest of the room, so 10 / 40 of 200 is 50. A day without words keeps a stub of 4, and one
    // with words gets at least 12, even where the room is 3 or not a number. With a largest of 0,
    // five words fill the whole height.
    const std::tuple<qint64, qint64, double, double> heights[] = {
        {0, 1000, 500, 4},      {-3, 10, 100, 4},  {1, 1000, 100, 12},
        {1000, 1000, 100, 100}, {10, 40, 200, 50}, {40, 40, 200, 200},
        {5, 0, 100, 100},       {5, 10, 3, 12},    {5, 10, std::numeric_limits<double>::quiet_NaN(), 12},
    };
    for (const auto& [words, largest, available, height] : heights) {
        EXPECT_DOUBLE_EQ(homeBarHeight(words, largest, available), height) << words << " " << available;
    }
    EXPECT_EQ(homeRangeFromRawValue(14), DesktopHomeRange::days14);
    EXPECT_EQ(homeRangeFromRawValue(30), DesktopHomeRange::days30);
    EXPECT_EQ(homeRangeFromRawValue(7), std::nullopt);
}

TEST(HomeModel, OnlyTheLatestComputationIsPublished) {
    DesktopHomeModel model;
    model.now = [] {
        return wednesday;
    };
    model.timeZone = [] {
        return zone;
    };
    // Connected before the inputs go in, so that even an early signal is counted.
    QSignalSpy published(&model, &DesktopHomeModel::statsChanged);
    QList<HistoryEntry> entries;
    for (int i = 0; i < 5; ++i) {
        HistoryEntry entry;
        entry.raw = QString::number(i);
        entries.append(entry);
    }
    model.setInputs(entries, {{u"2024-06-12"_s, {100, 60'000, 1}}});
    model.setInputs(entries, {{u"2024-06-12"_s, {300, 60'000, 1}}});
    // Read before any waiting: the recent list is ready when setInputs returns, cut from five
    // entries to three.
    EXPECT_EQ(model.recent().size(), 3);
    ASSERT_TRUE(waitUntil([&] { return published.count() >= 1; }));
    // A condition that stays false uses up the whole wait, which gives an outdated second result
    // time to arrive and be counted.
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(published.count(), 1);
    // The 300 comes from the second call. The first call's 100 is not published, yet it still
    // counts in the generation.
    EXPECT_EQ(model.stats().totalWords, 300);
    EXPECT_EQ(model.generation(), 2u);
}
