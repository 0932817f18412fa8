/*
 * Tests the home page: its layout arithmetic, statistic cards, bar chart, recent entries, shortcut
 * hint and update footer. Most tests go through the fixture's page(), which feeds a real page with
 * days and entries and returns once its statistics are computed; the widgets are then read or
 * clicked. The page keeps following the fixture's AppState, so a test can change settings after
 * building it. The number locale and the current GlobalShortcuts are process-wide and have to be
 * put back after use.
 */
#include "ui/home/HomePage.h"

#include "core/AppState.h"
#include "core/AppUpdate.h"
#include "core/Shortcut.h"
#include "platform/Defaults.h"
#include "platform/GlobalShortcuts.h"
#include "support/EventLoopWait.h"
#include "support/LoggedRecords.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"
#include "ui/history/HistoryLabels.h"
#include "ui/home/HomeModel.h"
#include "ui/home/HomeParts.h"
#include "ui/kit/FormControls.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/kit/Palette.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QTimeZone>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;

namespace {

// The date is in milliseconds since the epoch. Tests that need a cancelled or translated entry set
// the flag on the returned value.
HistoryEntry homeEntry(const QString& raw, const QString& clean, qint64 date) {
    HistoryEntry e;
    e.id = QUuid::createUuid();
    e.raw = raw;
    e.clean = clean;
    e.date = date;
    return e;
}

// The constructor pins number grouping to US English, so that 12,345 reads the same on any
// machine, and the destructor lifts this for later tests. Many tests name their page `home`, which
// hides the member of that name.
class HomePageTest : public ::testing::Test {
protected:
    HomePageTest() { HomeFormat::setNumberLocale(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~HomePageTest() override { HomeFormat::setNumberLocale(std::nullopt); }

    // A page fed `days` and `entries`, laid out at 980 × 660, its statistics computed.
    std::unique_ptr<DesktopHomePage> page(const QMap<QString, HistoryDay>& days,
                                          const QList<HistoryEntry>& entries = {}) {
        auto made = std::make_unique<DesktopHomePage>(state, nullptr);
        // The generation is read before setInputs, so the wait below can't be satisfied by
        // statistics that were there earlier. Taking it afterwards could miss a result that had
        // already arrived and wait in vain.
        const quint64 before = made->model().generation();
        made->model().setInputs(entries, days);
        OffscreenRender::settle(*made, {980, 660});
        EXPECT_TRUE(waitUntil([&] {
            return made->model().generation() > before && made->model().stats().bars14.size() == 14;
        }));
        // The condition never holds, so this runs to its limit and its false result is ignored. It
        // gives the page time to take in the new statistics before the test reads it.
        waitUntil([] { return false; }, 50);
        return made;
    }

    // Members are built in this order and destroyed in reverse, so `home` and `permissions` exist
    // before the AppState and outlive it.
    TempHome home;
    TestPermissions permissions;
    AppState state{Defaults::standard()};
};

// Uses the local date, in the key format of the days map, so an entry under this key counts as
// today.
QString today() {
    return QDate::currentDate().toString(u"yyyy-MM-dd"_s);
}

} // namespace

// Content width is the viewport minus 56, at least 560: 1000 gives 944 and 500 is raised to 560.
// The chart row gets the height left after the measured rows and another 92, at least 248: 800 −
// 180 − 92 = 528. After a gap of 14, the chart takes 59 % of the width and the recent card the
// rest: (944 − 14) × 0.59 = 548.7, leaving 381.3.
TEST(HomeLayout, SizesFromTheViewportAndTheMeasuredRows) {
    struct Case {
        QSizeF viewport;
        double fixed;
        double content, chartRow, chart, recent;
    };
    const Case cases[] = {
        {{1000, 800}, 180, 944, 528, 548.7, 381.3},  {{500, 800}, 180, 560, 528, 322.14, 223.86},
        {{1000, 400}, 180, 944, 248, 548.7, 381.3}, // short: the chart row keeps 248 and the page scrolls
        {{1000, 800}, 0, 944, 546, 548.7, 381.3},   // before measuring, 162 stands for the rows
        {{616, 600}, 100, 560, 408, 322.14, 223.86},
    };
    for (const Case& c : cases) {
        const DesktopHomePage::Layout layout = DesktopHomePage::layoutFor(c.viewport, c.fixed);
        EXPECT_DOUBLE_EQ(layout.contentWidth, c.content) << c.viewport.width();
        EXPECT_DOUBLE_EQ(layout.chartRowHeight, c.chartRow) << c.viewport.height();
        EXPECT_NEAR(layout.chartWidth, c.chart, 1e-9) << c.viewport.width();
        EXPECT_NEAR(layout.recentWidth, c.recent, 1e-9) << c.viewport.width();
    }
    // A new measurement that differs by 0.4 is ignored and one that differs by 0.6 is taken, so
    // tiny changes in the rows cause no new layout.
    EXPECT_FALSE(DesktopHomePage::takesMeasurement(180, 180.4));
    EXPECT_TRUE(DesktopHomePage::takesMeasurement(180, 180.6));
    EXPECT_TRUE(DesktopHomePage::takesMeasurement(0, 162));
}

TEST_F(HomePageTest, CardsShowGroupedNumbersInEitherLanguage) {
    // 12,345 words in 61 minutes of audio. Typing them at 40 words a minute takes 308.6 minutes,
    // so about 247 are saved, or 4.1 hours. The speed is 12,345 / 61 = 202 words a minute, just
    // over five times typing speed.
    const QMap<QString, HistoryDay> days{{today(), {12'345, 60'000 * 61, 3}}};
    struct Case {
        AppLanguage language;
        QStringList words, saved, wpm, streak;
    };
    const Case cases[] = {
        {AppLanguage::en,
         {u"Total words"_s, u"12,345"_s, u"words"_s, u"+12,345 this week"_s},
         {u"Time saved"_s, u"4.1"_s, u"hr"_s, u"Saved 247 min today"_s},
         {u"Average speed"_s, u"202"_s, u"WPM"_s, u"5.0x typing speed"_s},
         {u"Streak"_s, u"1"_s, u"days"_s, u"Longest 1 days"_s}},
        {AppLanguage::zh,
         {u"累计字数"_s, u"12,345"_s, u"字"_s, u"本周 +12,345 字"_s},
         {u"累计省时"_s, u"4.1"_s, u"小时"_s, u"今日省 247 分钟"_s},
         {u"平均语速"_s, u"202"_s, u"字/分"_s, u"打字速度的 5.0 倍"_s},
         {u"连续使用"_s, u"1"_s, u"天"_s, u"最长连续 1 天"_s}},
    };
    for (const Case& c : cases) {
        state.setLanguage(c.language);
        const auto home = page(days);
        const QList<HomeStatCard*> cards = home->statCards();
        // Must be an ASSERT, because the loop below indexes four cards.
        ASSERT_EQ(cards.size(), 4);
        const QStringList expected[] = {c.words, c.saved, c.wpm, c.streak};
        const char* ids[] = {"home-stat-words", "home-stat-saved", "home-stat-wpm", "home-stat-streak"};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(cards[i]->objectName(), QLatin1String(ids[i]));
            EXPECT_EQ(
                QStringList({cards[i]->title(), cards[i]->value(), cards[i]->unit(), cards[i]->subtitle()}),
                expected[i]);
        }
    }
    state.setLanguage(AppLanguage::en);
    // Below one word a minute the speed card compares with typing instead.
    const auto quiet = page({{today(), {0, 60'000, 1}}});
    // No words in one minute of audio would save 0 − 1 minutes. The card shows 0 instead of a
    // negative number, and its unit is minutes rather than hours.
    EXPECT_EQ(quiet->statCards()[2]->subtitle(), u"Compared with typing"_s);
    EXPECT_EQ(quiet->statCards()[1]->value(), u"0"_s);
    EXPECT_EQ(quiet->statCards()[1]->unit(), u"min"_s);
}

TEST_F(HomePageTest, BarsStandOnOneBaselineWithTodayInAmber) {
    HomeChartCard chart;
    DesktopHomeStats stats;
    for (int i = 0; i < 14; ++i) {
        DesktopHomeBar bar;
        bar.dateKey = QString::asprintf("2024-06-%02d", i + 1);
        // Days 4, 8 and 14 get 10, 40 and 40 words and the others none. Today ties with the high
        // day, so the two differ only in colour, not in height.
        bar.words = i == 3 ? 10 : i == 7 ? 40 : i == 13 ? 40 : 0;
        bar.isToday = i == 13;
        bar.isHigh = i == 7;
        stats.bars14.append(bar);
    }
    chart.setStats(stats);
    // A bar area of 222 leaves 200 for the bars.
    chart.resize(560, 18 + 34 + 14 + 222 + 18);
    OffscreenRender::settle(chart, chart.size());
    // Bar heights scale with the largest day, here 40 words over 200: 10 words give 10 / 40 × 200
    // = 50. A day without words still gets a stub of 4.
    ASSERT_EQ(chart.available(), 200);
    const QList<HomeChartCard::Bar>& bars = chart.bars();
    ASSERT_EQ(bars.size(), 14);
    EXPECT_DOUBLE_EQ(bars[0].rect.height(), 4);
    EXPECT_DOUBLE_EQ(bars[3].rect.height(), 50);
    EXPECT_DOUBLE_EQ(bars[7].rect.height(), 200);
    EXPECT_DOUBLE_EQ(bars[13].rect.height(), 200);
    EXPECT_EQ(bars[13].fill, Palette::brandAmber());
    EXPECT_EQ(bars[7].fill, Palette::chartBarHigh.color());
    EXPECT_EQ(bars[0].fill, Palette::chartBar.color());
    for (const HomeChartCard::Bar& bar : bars) {
        EXPECT_DOUBLE_EQ(bar.rect.bottom(), bars[0].rect.bottom());
        EXPECT_LE(bar.rect.width(), 28);
    }
    EXPECT_TRUE(bars[0].tooltip.endsWith(u" · 0"_s));
    EXPECT_TRUE(bars[7].tooltip.startsWith(u"Jun 8, 2024"_s)) << bars[7].tooltip.toStdString();

    // Thirty days: narrower bars, and the available height never below 80.
    stats.bars30 = stats.bars14 + stats.bars14 + stats.bars14.mid(0, 2);
    chart.setStats(stats);
    chart.setRange(DesktopHomeRange::days30);
    chart.resize(300, 100);
    OffscreenRender::settle(chart, {300, 100});
    // Without its other parts, 18 + 34 + 14 + 18 = 84, a height of 100 would leave 16 for the bar
    // area. The expected area is 166, less the same 22 as above, so the bars keep 144.
    EXPECT_EQ(chart.available(), 166 - 22);
    for (const HomeChartCard::Bar& bar : chart.bars()) {
        EXPECT_LE(bar.rect.width(), 14);
    }
    DesktopHomeBar odd;
    // A key that can't be read as a date is shown unchanged, while the word count is still
    // grouped.
    odd.dateKey = u"not-a-date"_s;
    odd.words = 1234;
    EXPECT_EQ(HomeChartCard::barTooltip(odd), u"not-a-date · 1,234"_s);
}

// Of the four entries only the first three get rows. Row text follows the same choice as the
// history preview: raw where clean is empty, clean for a translation, raw for a cancelled entry,
// with line feeds turned into spaces.
TEST_F(HomePageTest, RecentRowsShowTheirTextDayAndKind) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    HistoryEntry dictation = homeEntry(u"first line\nsecond line"_s, u""_s, now);
    HistoryEntry translated = homeEntry(u"raw"_s, u"Translated text"_s, now - 86'400'000);
    translated.translated = true;
    HistoryEntry cancelled = homeEntry(u"what was said"_s, u"Cleaned text"_s, now - 5 * 86'400'000);
    cancelled.cancelled = true;
    HistoryEntry older = homeEntry(u"fourth"_s, u""_s, now - 9 * 86'400'000);
    const auto home = page({}, {dictation, translated, cancelled, older});
    const QList<QAbstractButton*> rows = home->recentCard()->rows();
    ASSERT_EQ(rows.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i]->objectName(), u"home-recent-row-"_s + QString::number(i));
    }
    EXPECT_EQ(rows[0]->text(), u"first line second line"_s);
    EXPECT_EQ(rows[1]->text(), u"Translated text"_s);
    EXPECT_EQ(rows[2]->text(), u"what was said"_s);
    EXPECT_TRUE(HomeRecentCard::rowSubtitle(dictation, now).startsWith(u"Today "_s));
    EXPECT_TRUE(HomeRecentCard::rowSubtitle(dictation, now).endsWith(u" · Dictation"_s));
    EXPECT_TRUE(HomeRecentCard::rowSubtitle(translated, now).startsWith(u"Yesterday "_s));
    // The subtitle says Translate here, while HistoryRowTexts::statusText says Translated; the two
    // wordings are separate.
    EXPECT_TRUE(HomeRecentCard::rowSubtitle(translated, now).endsWith(u" · Translate"_s));
    EXPECT_TRUE(HomeRecentCard::rowSubtitle(cancelled, now).endsWith(u" · Cancelled"_s));

    // Yesterday at 09:41 in a 24-hour English interface.
    const QDateTime morning(QDate::currentDate().addDays(-1), QTime(9, 41));
    const HistoryEntry yesterday = homeEntry(u"x"_s, u""_s, morning.toMSecsSinceEpoch());
    EXPECT_EQ(HomeRecentCard::rowSubtitle(yesterday, now), u"Yesterday 09:41 · Dictation"_s);

    const auto empty = page({}, {});
    EXPECT_TRUE(empty->recentCard()->rows().isEmpty());
    const auto* none = empty->recentCard()->findChild<QLabel*>(u"home-recent-empty"_s);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->text(), u"No recordings yet"_s);
    // The button for all entries doesn't open anything itself here; its effect is seen in the tab
    // held by the AppState.
    QTest::mouseClick(empty->recentCard()->allButton(), Qt::LeftButton);
    EXPECT_EQ(state.tab(), AppState::Tab::history);
}

TEST_F(HomePageTest, CopyingARowShowsTheToastUntilAfterTheLastCopy) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    HistoryEntry multiLine = homeEntry(u"raw"_s, u"one\ntwo"_s, now);
    HistoryEntry cancelled = homeEntry(u"spoken words"_s, u"Cleaned"_s, now - 1000);
    cancelled.cancelled = true;
    HistoryEntry blank = homeEntry(u"  "_s, u"\n"_s, now - 2000);
    const auto home = page({}, {multiLine, cancelled, blank});
    // isVisible() is false for any child of a hidden window, so the toast checks need the page
    // shown.
    home->show();
    ASSERT_EQ(home->recentCard()->rows().size(), 3);
    const auto click = [&](int row) {
        QTest::mouseClick(home->recentCard()->rows()[row], Qt::LeftButton);
    };

    click(0);
    EXPECT_EQ(QApplication::clipboard()->text(), u"one\ntwo"_s); // the copy keeps the line feeds
    EXPECT_TRUE(home->toast()->isVisible());
    EXPECT_EQ(home->toast()->text(), u"Copied"_s);
    // The toast lets mouse events through, so it can't swallow a click meant for a row beneath it.
    EXPECT_TRUE(home->toast()->testAttribute(Qt::WA_TransparentForMouseEvents));
    const QTimer* timer = &home->toastTimer();
    EXPECT_EQ(timer->interval(), 1500);
    EXPECT_TRUE(timer->isActive());
    QTest::qWait(300);
    QElapsedTimer clicking;
    clicking.start();
    click(1);
    const int left = timer->remainingTime();
    const qint64 clickTook = clicking.elapsed();
    // As in the row text, a cancelled entry copies what was spoken, not the clean text.
    EXPECT_EQ(QApplication::clipboard()->text(), u"spoken words"_s);
    // Started over by the second copy: what is left and what the click took make up the whole 1.5 s (a coarse
    // timer may end 5 % early), while the first copy's timer had at most 1.3 s left when the click began.
    EXPECT_GT(left + clickTook, 1300);
    // Returns as soon as the toast is hidden; the 30 s is only an upper limit for slow machines.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !home->toast()->isVisible(); }, 30'000));

    // An entry without a display text copies nothing and shows no toast.
    QApplication::clipboard()->setText(u"kept"_s);
    click(2);
    EXPECT_EQ(QApplication::clipboard()->text(), u"kept"_s);
    EXPECT_FALSE(home->toast()->isVisible());
    // Two clicks copied something and were logged; the click on the blank entry leaves no record.
    EXPECT_EQ(loggedRecords(u"action_copy"_s).size(), 2);
}

// The hint joins the key names of the first shortcut with " + ". With no shortcut, or one whose
// key has no label, it falls back to Right Ctrl.
TEST_F(HomePageTest, TheHintNamesTheFirstDictateShortcut) {
    state.setDictateShortcuts({});
    EXPECT_EQ(DesktopHomePage::shortcutKeyText(state), u"Right Ctrl"_s);
    Shortcut outside;
    outside.keys = {0}; // the A key: no label of its own
    state.setDictateShortcuts({outside});
    EXPECT_EQ(DesktopHomePage::shortcutKeyText(state), u"Right Ctrl"_s);
    Shortcut chord;
    chord.keys = {55, 56};
    state.setDictateShortcuts({chord, outside});
    EXPECT_EQ(DesktopHomePage::shortcutKeyText(state), Shortcut::keyNames(chord).join(u" + "_s));
    const auto home = page({});
    EXPECT_EQ(home->shortcutHint()->keyText(), Shortcut::keyNames(chord).join(u" + "_s));
    Shortcut fn;
    fn.keys = {63};
    // Set after the page was built: the hint has to follow the change without a new page.
    state.setDictateShortcuts({fn});
    EXPECT_EQ(home->shortcutHint()->keyText(), u"Right Ctrl"_s);
}

// On Wayland without a shortcuts portal the hint names the command to bind, with the how-to as its tooltip.
TEST_F(HomePageTest, OnWaylandTheHintNamesTheToggleCommand) {
    // Set before page() so that the hint is already built under the Wayland block.
    permissions.block = Permissions::AccessibilityBlock::wayland;
    const auto home = page({});
    HomeShortcutHint* hint = home->shortcutHint();
    EXPECT_TRUE(hint->showsCommand());
    EXPECT_TRUE(hint->keyText().endsWith(u" --toggle-dictation"_s)) << hint->keyText().toStdString();
    EXPECT_TRUE(hint->toolTip().contains(u"Custom Shortcuts"_s));
    EXPECT_TRUE(hint->accessibleName().startsWith(u"Bind "_s)) << hint->accessibleName().toStdString();
    EXPECT_LE(hint->sizeHint().width(), 700) << "it fits beside the title";
}

// With the desktop's shortcuts portal bound, the hint names the trigger the desktop reports.
TEST_F(HomePageTest, WithThePortalTheHintNamesItsTrigger) {
    // Stands in for a desktop portal that has accepted the shortcuts. Only the id "dictate" gets a
    // trigger, so a hint that asked for another id would receive an empty string.
    class BoundShortcuts final : public GlobalShortcuts {
    public:
        void bind(const QList<Shortcut>&) override {}
        State state() const override { return State::bound; }
        QString triggerDescription(const QString& id) const override {
            return id == u"dictate"_s ? u"Ctrl+Alt+D"_s : QString();
        }
        bool canConfigure() const override { return true; }
        void configure() override {}
    } portal;
    GlobalShortcuts::setCurrent(&portal);
    // Same block as in the test before; only the bound portal makes the hint show a trigger
    // instead of a command.
    permissions.block = Permissions::AccessibilityBlock::wayland;
    const auto home = page({});
    EXPECT_FALSE(home->shortcutHint()->showsCommand());
    EXPECT_EQ(home->shortcutHint()->keyText(), u"Ctrl+Alt+D"_s);
    // `portal` lives on this test's stack, so the process-wide pointer has to be cleared before it
    // goes out of scope.
    GlobalShortcuts::setCurrent(nullptr);
}

TEST_F(HomePageTest, TheFooterShowsTheVersionAndChecksForUpdates) {
    const auto home = page({});
    HomeUpdateRow* footer = home->updateRow();
    EXPECT_EQ(footer->versionLabel()->text(), u"Version v0.1.0"_s);
    EXPECT_FALSE(footer->messageLabel()->isVisible()); // idle: no status
    EXPECT_TRUE(footer->checkButton()->isEnabled());
    int checks = 0;
    // Replaces the footer's callback, so the click is counted here and starts no real update
    // check.
    footer->checkForUpdates = [&] {
        ++checks;
    };
    QTest::mouseClick(footer->checkButton(), Qt::LeftButton);
    EXPECT_EQ(checks, 1);
}

// Feeds extreme sizes, scripts and numbers through the same path as ordinary data: a million
// characters without a break, long runs of combined emoji, right-to-left text, and dates from the
// epoch to the year 9999.
TEST_F(HomePageTest, HostileHistoryLaysOutWithoutFailing) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QList<HistoryEntry> entries{
        homeEntry(QString(1'000'000, u'x'), u""_s, now),
        homeEntry(QString::fromUtf8("👩‍👩‍👧‍👦🇨🇳e\u0301").repeated(2000), u""_s, 0),
        homeEntry(u"\n\n\n\n"_s, u"مرحبا بالعالم"_s,
                  QDateTime(QDate(9999, 12, 31), QTime(23, 0)).toMSecsSinceEpoch()),
    };
    QMap<QString, HistoryDay> days;
    for (int i = 0; i < 3650; ++i) {
        // Ten years of days with growing word counts and negative audio lengths; the counts of 0
        // to 2 leave every third day at zero.
        days.insert(QDate(2015, 1, 1).addDays(i).toString(u"yyyy-MM-dd"_s), {i * 1000, -i, i % 3});
    }
    // The key is no date and the values are the limits of qint64: adding this day's words to the
    // others, or subtracting its audio from them, would overflow.
    days.insert(u"bogus"_s, {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min(), 1});
    const auto home = page(days, entries);
    EXPECT_EQ(home->recentCard()->rows().size(), 3);
    // This entry has the latest date but is expected in the last row, so rows keep the order of
    // the input and are not sorted by date.
    EXPECT_EQ(home->recentCard()->rows()[2]->text(), u"مرحبا بالعالم"_s);
    const QImage image = OffscreenRender::render(*home, {760, 540});
    EXPECT_FALSE(image.isNull());
}
