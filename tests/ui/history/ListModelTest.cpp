/*
 * Checks how history entries become a list: day and clock labels, the text shown, filter, search,
 * order, day sections and pages. The entries are made in memory and handed to the model's builders
 * together with a time zone, so the results do not depend on the machine's own zone. Most
 * expectations are small tables of input and result. The last test works out its expectations by a
 * slower, simpler method and compares both the full model and the one for the first page with
 * them.
 */
#include "ui/history/ListModel.h"

#include "core/AppState.h"
#include "platform/Defaults.h"
#include "support/TempHome.h"
#include "ui/history/HistoryLabels.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <numeric>
#include <random>

using namespace Qt::Literals::StringLiterals;

namespace {

// Has to name the same zone as the calendar below: at() builds times with this one, and the label
// functions read them back through the other.
const QTimeZone berlin("Europe/Berlin");
const InterfaceLanguage::Calendar berlinCalendar{u"gregorian"_s, "Europe/Berlin"};

qint64 at(int year, int month, int day, int hour, int minute) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute), berlin).toMSecsSinceEpoch();
}

// Without a raw text both texts are the same, so a search hit does not tell which one matched.
// Pass raw where that matters. An empty raw cannot be made this way.
HistoryEntry entry(const QString& clean, qint64 date, const QString& raw = {}) {
    HistoryEntry e;
    e.id = QUuid::createUuid();
    e.clean = clean;
    e.raw = raw.isEmpty() ? clean : raw;
    e.date = date;
    return e;
}

// Goes from order through find(), so it also needs each listed id to be found. The ids are random,
// so the clean texts are what tests compare.
QStringList cleans(const HistoryListModel& model) {
    QStringList out;
    for (const QUuid& id : model.order) {
        out.append(model.find(id)->clean);
    }
    return out;
}

} // namespace

TEST(HistoryLabels, DayAndDateLabelsFollowTheInterfaceLanguage) {
    TempHome home;
    AppState state{Defaults::standard()};
    // Half past midnight on New Year's Day brings the day and year limits close together. Labels
    // go by calendar day, not by hours passed, and the year is written only when it differs from
    // this one.
    const qint64 now = at(2026, 1, 1, 0, 30);
    struct Case {
        AppLanguage language;
        qint64 date;
        QString header, title, clock;
    };
    // The header puts the date after the day word, while the title is the word alone. From two
    // days back there is no word, and both are just the date.
    const Case cases[] = {
        // Less than an hour ago, but on the day before and in the year before.
        {AppLanguage::en, at(2025, 12, 31, 23, 45), u"Yesterday · Dec 31, 2025"_s, u"Yesterday"_s,
         u"23:45"_s},
        {AppLanguage::en, at(2026, 1, 1, 0, 10), u"Today · Jan 1"_s, u"Today"_s, u"00:10"_s},
        // Two calendar days back, though less than 48 hours ago.
        {AppLanguage::en, at(2025, 12, 30, 23, 59), u"Dec 30, 2025"_s, u"Dec 30, 2025"_s, u"23:59"_s},
        {AppLanguage::zh, at(2025, 12, 31, 23, 45), u"昨天 · 2025年12月31日"_s, u"昨天"_s, u"23:45"_s},
        {AppLanguage::zh, at(2026, 1, 1, 0, 10), u"今天 · 1月1日"_s, u"今天"_s, u"00:10"_s},
        {AppLanguage::zh, at(2025, 6, 3, 8, 5), u"2025年6月3日"_s, u"2025年6月3日"_s, u"08:05"_s},
        // No German catalog: the English day word with the German date.
        {AppLanguage::de, at(2026, 1, 1, 0, 10), u"Today · 1. Jan."_s, u"Today"_s, u"00:10"_s},
        {AppLanguage::de, at(2025, 6, 3, 8, 5), u"3. Juni 2025"_s, u"3. Juni 2025"_s, u"08:05"_s},
    };
    for (const Case& c : cases) {
        // The label functions below take no language, so this setting has to reach them through
        // shared state.
        state.setLanguage(c.language);
        SCOPED_TRACE(c.header.toStdString());
        EXPECT_EQ(HistoryPage::formatDayHeader(c.date, now, berlinCalendar), c.header);
        EXPECT_EQ(HistoryPage::dayTitle(c.date, now, berlinCalendar), c.title);
        EXPECT_EQ(HistoryPage::formatClockTime(c.date, berlinCalendar), c.clock);
    }
    // That shared state outlives this test, so English is put back for the ones that follow.
    state.setLanguage(AppLanguage::en);
}

TEST(HistoryLabels, DisplayTextPrefersCleanUnlessCancelledOrBlank) {
    struct Case {
        QString raw, clean;
        bool cancelled;
        std::optional<QString> expected;
    };
    // The clean text wins if it holds more than white space, otherwise raw is used. A cancelled
    // entry uses raw only: with a blank raw it has no text at all, even if clean has words. The
    // chosen text keeps its padding.
    const Case cases[] = {
        {u"raw"_s, u"clean"_s, false, u"clean"_s},
        {u"raw"_s, u"   \n"_s, false, u"raw"_s},
        {u"raw words"_s, u"clean"_s, true, u"raw words"_s},
        {u" \n"_s, u"\t"_s, false, std::nullopt},
        {u" \n"_s, u"clean"_s, true, std::nullopt},
        {u"raw"_s, u"  padded  "_s, false, u"  padded  "_s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(historyDisplayText(c.raw, c.clean, c.cancelled), c.expected) << c.raw.toStdString();
    }
}

TEST(HistoryListModel, FiltersSearchesAndOrdersNewestFirst) {
    // The dates are bare millisecond values, as only their order counts here.
    HistoryEntry spoken = entry(u"hello world"_s, 300);
    HistoryEntry translated = entry(u"bonjour"_s, 200);
    translated.translated = true;
    HistoryEntry rawOnly = entry(u"Tidy text"_s, 100, u"the HeLLo-raw"_s);
    HistoryEntry accented = entry(u"café STRASSE"_s, 50);
    // Same date as the next one, so these two must keep the order they have in the store, a before
    // b.
    HistoryEntry tieA = entry(u"tie a"_s, 10);
    HistoryEntry tieB = entry(u"tie b"_s, 10);
    // The store's order is not the date order.
    const QList<HistoryEntry> store{tieA, rawOnly, spoken, tieB, accented, translated};
    using HistoryPage::Filter;
    struct Case {
        QString search;
        Filter filter;
        QStringList expected;
    };
    // A search is plain text looked for in both the clean and the raw text, and it must pass
    // together with the filter: HELLO matches two entries, but neither is translated. It is not
    // trimmed, so two spaces are a real search that finds nothing, and "world " fails because the
    // text ends after the d. A pattern such as .* has no special meaning.
    const Case cases[] = {
        {{},
         Filter::all,
         {u"hello world"_s, u"bonjour"_s, u"Tidy text"_s, u"café STRASSE"_s, u"tie a"_s, u"tie b"_s}},
        {{}, Filter::translate, {u"bonjour"_s}},
        {{}, Filter::dictate, {u"hello world"_s, u"Tidy text"_s, u"café STRASSE"_s, u"tie a"_s, u"tie b"_s}},
        {u"HELLO"_s, Filter::all, {u"hello world"_s, u"Tidy text"_s}}, // the second through its raw text
        {u"hello "_s, Filter::all, {u"hello world"_s}},                // the space is searched for
        {u"world "_s, Filter::all, {}},
        {u"  "_s, Filter::all, {}},
        {u"HELLO"_s, Filter::translate, {}},
        {u"Straße"_s, Filter::all, {u"café STRASSE"_s}}, // full case folding
        {u"cafe"_s, Filter::all, {}},                    // diacritics count
        {u"CAFÉ"_s, Filter::all, {u"café STRASSE"_s}},
        {u".*"_s, Filter::all, {}},
        {QString(10'000, u'a'), Filter::all, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cleans(HistoryListModel::build(store, c.search, c.filter, berlin)), c.expected)
            << c.search.left(20).toStdString() << " / " << HistoryPage::rawValue(c.filter).toStdString();
    }
    // Stored filter names are matched with their case, and an unknown one gives no value instead
    // of a default.
    EXPECT_EQ(HistoryPage::filterFromRawValue(u"translate"_s), Filter::translate);
    EXPECT_EQ(HistoryPage::filterFromRawValue(u"Translate"_s), std::nullopt);
}

TEST(HistoryListModel, GroupsByDayAcrossMidnight) {
    // The first two are two minutes apart but fall on different days. The store lists the oldest
    // first, so the model has to turn the order round.
    const QList<HistoryEntry> store{entry(u"late"_s, at(2026, 3, 4, 23, 59)),
                                    entry(u"early"_s, at(2026, 3, 5, 0, 1)),
                                    entry(u"noon"_s, at(2026, 3, 5, 12, 0))};
    const HistoryListModel model = HistoryListModel::build(store, {}, HistoryPage::Filter::all, berlin);
    ASSERT_EQ(model.sections.size(), 2);
    // A section's date is the start of its day in the given zone, not the time of an entry. Its
    // first is an index into the model's order, so it leads to the newest entry of that day.
    EXPECT_EQ(model.sections[0].date, at(2026, 3, 5, 0, 0));
    EXPECT_EQ(model.sections[0].count, 2);
    EXPECT_EQ(model.at(model.sections[0].first).clean, u"noon"_s);
    EXPECT_EQ(model.sections[1].date, at(2026, 3, 4, 0, 0));
    EXPECT_EQ(model.at(model.sections[1].first).clean, u"late"_s);
}

TEST(HistoryListModel, PagesCutDaysAtThePageBoundary) {
    // 61 entries: 0-28 on day one, 29-32 on day two, the rest on day three.
    QList<HistoryEntry> store;
    for (int i = 0; i < 61; ++i) {
        // Each entry is a second older than the one before within its day, and the days run
        // backwards, so the list order is simply 0 to 60.
        const int day = i < 29 ? 20 : (i < 33 ? 19 : 18);
        store.append(entry(QString::number(i), at(2026, 2, day, 12, 0) - i * 1000));
    }
    const HistoryListModel model = HistoryListModel::build(store, {}, HistoryPage::Filter::all, berlin);
    EXPECT_EQ(model.pageCount(), 3);
    const auto sizes = [&](qint64 page) {
        QList<qsizetype> out;
        for (const HistoryDaySection& section : HistoryPage::pageSections(model, page)) {
            out.append(section.entries.size());
        }
        return out;
    };
    // Pages hold 30 entries. The first has 0 to 29, which is all 29 of day one and one of day two.
    // The second has 30 to 59: the three left of day two, then 27 of day three. Entry 60 is alone
    // on the third.
    EXPECT_EQ(sizes(0), (QList<qsizetype>{29, 1}));
    EXPECT_EQ(sizes(1), (QList<qsizetype>{3, 27}));
    EXPECT_EQ(sizes(2), (QList<qsizetype>{1}));
    // A page past the end shows the last one.
    EXPECT_EQ(sizes(7), sizes(2));
    // A day continued from the page before keeps its own start as its date.
    EXPECT_EQ(HistoryPage::pageSections(model, 1)[0].date, at(2026, 2, 19, 0, 0));

    const HistoryListModel empty;
    // An empty list still counts as one page, so a page number of 0 stays valid, but that page has
    // no sections.
    EXPECT_EQ(empty.pageCount(), 1);
    EXPECT_TRUE(HistoryPage::pageSections(empty, 0).isEmpty());
}

TEST(HistoryListModel, SearchFoldsCaseFullyInEveryScript) {
    const QStringList texts{u"Straße am Meer"_s,  u"ISTANBUL İzmir"_s, u"ﬁle report"_s, u"ΣΊΣΥΦΟΣ ends"_s,
                            u"会议总结 已发送"_s, u"𐐀 Deseret"_s,      u"👍 done"_s};
    QList<HistoryEntry> store;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        // Falling dates keep the list in the order of texts, so the expected lists below can be
        // written in that order.
        store.append(entry(texts[i], 1000 - i));
    }
    // The only entry whose raw text differs, and the oldest, so it comes last. It is not in texts,
    // which leaves it out of the single text check below.
    store.append(entry(u"Tidy"_s, 1, u"the CAFÉ crème"_s));
    const QStringList all = cleans(HistoryListModel::build(store, {}, HistoryPage::Filter::all, berlin));
    struct Case {
        QString search;
        QStringList expected;
    };
    // Folding can change the length: ß becomes ss and the ligature ﬁ becomes fi, so either form
    // finds the other. The Deseret letters take two UTF-16 units each, so folding has to work on
    // whole code points. The search for e finds Tidy through its raw text.
    const Case cases[] = {
        {u"STRASSE"_s, {u"Straße am Meer"_s}},
        {u"ß"_s, {u"Straße am Meer"_s}},
        {u"ss"_s, {u"Straße am Meer"_s}},
        {u"istanbul"_s, {u"ISTANBUL İzmir"_s}},
        {u"i\u0307zmir"_s, {u"ISTANBUL İzmir"_s}}, // İ folds to i and a combining dot
        {u"izmir"_s, {}},
        {u"FILE"_s, {u"ﬁle report"_s}},
        {u"σίσυφος"_s, {u"ΣΊΣΥΦΟΣ ends"_s}}, // final and medial sigma fold alike
        {u"议总"_s, {u"会议总结 已发送"_s}},
        {u"会议 "_s, {}},
        {u"𐐨"_s, {u"𐐀 Deseret"_s}},
        {u"𐐀 d"_s, {u"𐐀 Deseret"_s}},
        {u"👍"_s, {u"👍 done"_s}},
        {u"café"_s, {u"Tidy"_s}},
        {u"CRÈME"_s, {u"Tidy"_s}},
        {u"cafe"_s, {}},
        {u"e"_s,
         {u"Straße am Meer"_s, u"ﬁle report"_s, u"ΣΊΣΥΦΟΣ ends"_s, u"𐐀 Deseret"_s, u"👍 done"_s, u"Tidy"_s}},
        {QString(1, QChar(0xD800)), {}}, // a lone surrogate is a text like any other
        {{}, all},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cleans(HistoryListModel::build(store, c.search, HistoryPage::Filter::all, berlin)),
                  c.expected)
            << c.search.toStdString();
        // The check of a single text has to agree with the list built above. An empty search
        // matches every text.
        for (const QString& text : texts) {
            EXPECT_EQ(HistoryPage::matchesSearch(text, c.search),
                      c.expected.contains(text) || c.search.isEmpty())
                << c.search.toStdString() << " in " << text.toStdString();
        }
    }
}

// Days, order and the first page against the plain rule (each date converted, a stable sort of the whole
// list) over clock changes, one of them at midnight, with the store out of order and dates repeated.
TEST(HistoryListModel, DaysOrderAndFirstPageHoldAcrossClockChanges) {
    const QTimeZone saoPaulo("America/Sao_Paulo");
    ASSERT_TRUE(saoPaulo.isValid());
    QList<qint64> dates;
    // Adds 25 moments, 20 minutes apart, from four hours before the middle to four hours after it,
    // so both sides of a clock change and of a nearby midnight are covered.
    const auto around = [&](const QDateTime& middle) {
        for (int step = -12; step <= 12; ++step) {
            dates.append(middle.toMSecsSinceEpoch() + step * 20 * 60'000);
        }
    };
    around(QDateTime(QDate(2018, 2, 18), QTime(0, 0), QTimeZone::utc())
               .addSecs(2 * 3600)); // 00:00 back to 23:00
    around(QDateTime(QDate(2018, 11, 4), QTime(0, 0), QTimeZone::utc()).addSecs(3 * 3600)); // no midnight
    // Berlin changes its clocks at 01:00 UTC: here 02:00 jumps to 03:00, and on the October date
    // below 03:00 goes back to 02:00.
    around(QDateTime(QDate(2026, 3, 29), QTime(1, 0), QTimeZone::utc()));
    around(QDateTime(QDate(2026, 10, 25), QTime(1, 0), QTimeZone::utc()));
    QList<HistoryEntry> made;
    for (qsizetype i = 0; i < dates.size(); ++i) {
        made.append(entry(QString::number(i), dates[i]));
        // Has to come before the append below, as last() would then be the twin. Twins stay
        // untranslated, so the filters can part a pair: 21 is translated, "21=" is not. Of the 115
        // entries 34 are translated, which leaves both parts longer than a page of 30.
        made.last().translated = i % 3 == 0;
        if (i % 7 == 0) {
            made.append(entry(QString::number(i) + u"="_s, dates[i])); // the same date again
        }
    }
    QList<qsizetype> places(made.size());
    std::iota(places.begin(), places.end(), 0);
    // The fixed seed repeats the same shuffle on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(7);
    std::shuffle(places.begin(), places.end(), random);
    QList<HistoryEntry> store;
    for (qsizetype place : places) {
        store.append(made[place]);
    }

    // All dates are tried in both zones. What is a clock change in one is an ordinary hour in the
    // other.
    for (const QTimeZone& zone : {saoPaulo, berlin}) {
        for (HistoryPage::Filter filter : HistoryPage::allFilters()) {
            SCOPED_TRACE(zone.id().toStdString() + " " + HistoryPage::rawValue(filter).toStdString());
            QList<HistoryEntry> kept;
            std::copy_if(store.cbegin(), store.cend(), std::back_inserter(kept),
                         [&](const HistoryEntry& e) { return HistoryPage::admits(filter, e); });
            // A stable sort by date, newest first, as a merge of runs by insertion.
            QList<HistoryEntry> sorted;
            for (const HistoryEntry& e : kept) {
                qsizetype at = sorted.size();
                // Only strictly older entries are passed, so an equal date stops the walk and the
                // later entry in the store goes after the earlier one. With 5 and 3 in place,
                // another 5 passes the 3 and stops behind the first 5.
                while (at > 0 && sorted[at - 1].date < e.date) {
                    --at;
                }
                sorted.insert(at, e);
            }
            kept = sorted;
            QList<std::pair<qint64, QStringList>> days;
            QDate lastDay;
            for (const HistoryEntry& e : kept) {
                const QDate day = QDateTime::fromMSecsSinceEpoch(e.date, zone).date();
                // Days are told apart by their local date, not by 24 hour steps. In São Paulo 17
                // February 2018 has 25 hours, as the hour from 23:00 runs twice, and both runs
                // belong to one section.
                if (days.isEmpty() || day != lastDay) {
                    // On 4 November 2018 the day in São Paulo begins at 01:00, so its start has to
                    // come from the zone's rules and not from an assumed 00:00.
                    days.append(std::pair<qint64, QStringList>(day.startOfDay(zone).toMSecsSinceEpoch(), {}));
                    lastDay = day;
                }
                days.last().second.append(e.clean);
            }
            // Reads each section as the range from first up to first + count in the model's order,
            // so a wrong start or count shows up as missing, repeated or misplaced texts.
            const auto daysOf = [](const HistoryListModel& model) {
                QList<std::pair<qint64, QStringList>> out;
                for (const HistoryListModel::Day& day : model.sections) {
                    out.append(std::pair<qint64, QStringList>(day.date, {}));
                    for (qsizetype p = day.first; p < day.first + day.count; ++p) {
                        out.last().second.append(model.at(p).clean);
                    }
                }
                return out;
            };

            const HistoryListModel model = HistoryListModel::build(store, {}, filter, zone);
            EXPECT_EQ(daysOf(model), days);
            EXPECT_TRUE(model.isComplete());

            // The first page alone: its days cut where the page ends, the count of the whole list.
            const HistoryListModel first = HistoryListModel::buildFirstPage(store, filter, zone);
            // The total is known although only the first page is held, and the page count follows
            // from it, not from the length of order.
            EXPECT_EQ(first.listed, kept.size());
            EXPECT_EQ(first.pageCount(), model.pageCount());
            EXPECT_EQ(first.order, model.order.first(std::min<qsizetype>(30, model.order.size())));
            QList<std::pair<qint64, QStringList>> firstDays;
            // Taken from the full model, whose days were compared with the plain rule above, so it
            // can serve as the expectation for the short one.
            for (const HistoryDaySection& section : HistoryPage::pageSections(model, 0)) {
                firstDays.append(std::pair<qint64, QStringList>(section.date, {}));
                for (const HistoryEntry& e : section.entries) {
                    firstDays.last().second.append(e.clean);
                }
            }
            // The last day's count has to be cut at the page end. A count of the whole day would
            // make daysOf() read past the entries held.
            EXPECT_EQ(daysOf(first), firstDays);
        }
    }
}
