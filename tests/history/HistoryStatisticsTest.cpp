/*
 * Checks the per-day usage statistics of HistoryStore: how words are counted, how days are named,
 * how rounds add up in memory and on disk, and how figures from other devices are merged and
 * published. Rounds enter through addEntry(), and settle() has to run before the totals are read,
 * because the store does part of its work on a queue. A HistoryDay is written as words, audio
 * milliseconds and number of rounds, in that order. The link to synced records is the static
 * statisticsBinding(), which tests fill with their own functions and the fixture clears.
 */
#include "HistoryTestSupport.h"

#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "history/HistoryStore.h"
#include "personal/PersonalRecord.h"
#include "platform/Defaults.h"

#include "support/TestClock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QThread>
#include <QTimeZone>

#include <atomic>

namespace {
// Sets the value alone; whatever else the field carries keeps its default.
PersonalField statsField(PersonalValue value) {
    PersonalField field;
    field.value = std::move(value);
    return field;
}

class HistoryStatisticsTest : public HistoryTest {
protected:
    HistoryStatisticsTest() {
        settings.setSaveHistory(true);
        settings.setHistoryDays(0);
    }
    // The binding is static and outlives the test, while the functions put into it capture a
    // test's local variables by reference. Clearing it keeps a later store from calling them once
    // those variables are gone.
    ~HistoryStatisticsTest() override { HistoryStore::statisticsBinding() = {}; }

    std::unique_ptr<HistoryStore> makeStore() {
        auto store = std::make_unique<HistoryStore>(dir(), &HistoryTest::makeCipher, false, settings);
        settle(*store);
        return store;
    }

    // Alternates between the store's queue and the event loop, since each can hand work to the
    // other. At least seven passes run (rounds 0 to 6) before an idle store is believed, and a
    // store still busy after 200 is reported as a failure.
    static void settle(HistoryStore& store) {
        for (int round = 0; round < 200; ++round) {
            store.io().drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (!store.isBusy() && round > 5) {
                return;
            }
        }
        ADD_FAILURE() << "the store stayed busy";
    }

    static HistoryStore::NewEntry round(const QString& clean, qint64 audioMs, bool cancelled = false) {
        HistoryStore::NewEntry made;
        made.id = QUuid::createUuid();
        // Taken from the same clock the tests use to work out today's key, so a round lands on the
        // day that is checked.
        made.date = Clock::current().nowMs();
        made.raw = clean;
        made.clean = clean;
        made.audioMs = audioMs;
        made.cancelled = cancelled;
        return made;
    }

    void signIn(const QString& email) {
        keychain.add(QStringLiteral("app.velmora.auth"), QStringLiteral("session"), "token",
                     Keychain::Accessibility::AfterFirstUnlock);
        Defaults::standard().set(QStringLiteral("email"), email);
    }

    static PersonalRecord record(const QString& component, const QString& date, const QString& metric,
                                 qint64 value) {
        PersonalRecord made;
        made.category = PersonalCategory::LearningHistory;
        // Joined from all three parts, so two records share an entity only when component, date
        // and metric agree.
        made.entity = component + date + metric;
        made.fields.insert(QStringLiteral("type"),
                           statsField(PersonalValue::string(QStringLiteral("historyStats"))));
        made.fields.insert(QStringLiteral("component"), statsField(PersonalValue::string(component)));
        made.fields.insert(QStringLiteral("date"), statsField(PersonalValue::string(date)));
        made.fields.insert(QStringLiteral("metric"), statsField(PersonalValue::string(metric)));
        made.fields.insert(QStringLiteral("value"), statsField(PersonalValue::number(value)));
        return made;
    }

    TestClock clock;
    AppState settings{Defaults::standard()};
};

TEST_F(HistoryStatisticsTest, WordsCountIdeographsAndRunsOfLettersOrDigits) {
    // Each ideograph counts as one word, and so does each unbroken run of other letters or digits:
    // the mixed case is 3 ideographs + 1 name + 2 ideographs = 6. Punctuation splits a run, which
    // makes "3.14" and "don't" two words each, while an emoji counts as nothing.
    const QList<std::pair<QString, qint64>> cases = {
        {QString(), 0},
        {QStringLiteral("hello, world"), 2},
        {QStringLiteral("今天天气"), 4},
        {QStringLiteral("我们用Velmora写字"), 6},
        {QStringLiteral("3.14"), 2},
        {QStringLiteral("a-b c"), 3},
        {QStringLiteral("don't"), 2},
        {QStringLiteral("Привет мир 2026"), 3},
        {QStringLiteral("café e\u0301t\u00e9"), 2}, // a combining accent stays inside its word
        {QStringLiteral("  ...  !"), 0},
        {QStringLiteral("👍 ok"), 1},
    };
    for (const auto& [text, words] : cases) {
        EXPECT_EQ(HistoryStore::countWords(text), words) << text.toStdString();
    }
}

TEST_F(HistoryStatisticsTest, DayKeysAreLocalGregorianDatesInASCIIDigits) {
    // A default-constructed QLocale is a copy of the current default, which is what the last line
    // puts back.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    const qint64 noonUTC = QDateTime(QDate(2026, 3, 5), QTime(12, 0), QTimeZone::utc()).toMSecsSinceEpoch();
    // The key follows local time, so the expected date is converted rather than fixed: at UTC+13,
    // noon UTC on 5 March is already 01:00 on 6 March.
    const QDate local = QDateTime::fromMSecsSinceEpoch(noonUTC).date();
    EXPECT_EQ(HistoryStore::dayKey(noonUTC), local.toString(QStringLiteral("yyyy-MM-dd")));
    EXPECT_EQ(HistoryStore::dayKey(noonUTC).size(), 10);
    QLocale::setDefault(previous);
}

TEST_F(HistoryStatisticsTest, RoundsCountIntoTodayAndTheFile) {
    auto store = makeStore();
    const QString today = HistoryStore::dayKey(clock.nowMs());
    store->addEntry(round(QStringLiteral("two words"), 1500));
    settle(*store);
    EXPECT_EQ(store->days().value(today), (HistoryDay{2, 1500, 1}));
    // An empty text still counts as a round with its 700 ms, giving 1500 + 700 = 2200 and two
    // rounds. The cancelled one adds neither words, time nor a round.
    store->addEntry(round(QString(), 700));
    store->addEntry(round(QStringLiteral("not counted"), 9000, true));
    settle(*store);
    EXPECT_EQ(store->days().value(today), (HistoryDay{2, 2200, 2}));

    // History saving off still counts.
    settings.setSaveHistory(false);
    store->addEntry(round(QStringLiteral("one"), 100));
    settle(*store);
    EXPECT_EQ(store->days().value(today), (HistoryDay{3, 2300, 3}));

    // Reads the file itself, not the store's copy in memory. If it cannot be opened, empty data is
    // decoded and the comparisons below fail.
    const HistoryStatisticState saved = HistoryStatisticState::decode([&] {
        QFile file(HistoryStore::statisticsFile(dir(), QStringLiteral("local")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }());
    EXPECT_EQ(saved.days.value(today), (HistoryDay{3, 2300, 3}));
    EXPECT_EQ(saved.component, store->statisticState().component);

    // The next open reads them back under the same component.
    const QString component = store->statisticState().component;
    store.reset();
    auto reopened = makeStore();
    EXPECT_EQ(reopened->days().value(today), (HistoryDay{3, 2300, 3}));
    EXPECT_EQ(reopened->statisticState().component, component);
}

TEST_F(HistoryStatisticsTest, MergingAddsOtherDevicesOnce) {
    const QString own = QStringLiteral("own-device");
    const QMap<QString, HistoryDay> ownDays = {{QStringLiteral("2026-01-01"), {3, 300, 1}}};
    PersonalRecord deleted =
        record(QStringLiteral("c"), QStringLiteral("2026-01-01"), QStringLiteral("words"), 100);
    deleted.deleted = true;
    PersonalRecord otherCategory =
        record(QStringLiteral("c"), QStringLiteral("2026-01-01"), QStringLiteral("words"), 100);
    otherCategory.category = PersonalCategory::Words;
    PersonalRecord noComponent =
        record(QStringLiteral("x"), QStringLiteral("2026-01-02"), QStringLiteral("count"), 4);
    noComponent.fields.remove(QStringLiteral("component"));
    PersonalRecord textValue =
        record(QStringLiteral("c"), QStringLiteral("2026-01-01"), QStringLiteral("words"), 0);
    textValue.fields[QStringLiteral("value")] = statsField(PersonalValue::string(QStringLiteral("12")));

    const QList<PersonalRecord> records = {
        record(QStringLiteral("a"), QStringLiteral("2026-01-01"), QStringLiteral("words"), 10),
        record(QStringLiteral("b"), QStringLiteral("2026-01-01"), QStringLiteral("words"), 5),
        record(QStringLiteral("a"), QStringLiteral("2026-01-01"), QStringLiteral("audioMs"), 1000),
        record(QStringLiteral("a"), QStringLiteral("2026-01-01"), QStringLiteral("chars"), 99),
        record(QStringLiteral("a"), QStringLiteral("2026-01-01"), QStringLiteral("count"), -1),
        record(QStringLiteral("a"), QStringLiteral("2026-01-01"), QStringLiteral("count"),
               922'337'203'685'478),
        record(own, QStringLiteral("2026-01-01"), QStringLiteral("words"), 3),
        deleted,
        otherCategory,
        noComponent,
        textValue,
    };
    // Words are 3 own + 10 + 5 = 18, and audio is 300 + 1000 = 1300. The record under the own
    // component is skipped, as its 3 words are already in ownDays. The deleted record, the other
    // category, the unknown metric and the value given as text add nothing, and the count stays at
    // 1 despite the negative and the huge one.
    const QMap<QString, HistoryDay> merged = HistoryStore::mergedDays(records, own, ownDays);
    EXPECT_EQ(merged.value(QStringLiteral("2026-01-01")), (HistoryDay{18, 1300, 1}));
    // The record without a component is still merged; only one that names the own component is
    // left out.
    EXPECT_EQ(merged.value(QStringLiteral("2026-01-02")), (HistoryDay{0, 0, 4}));
    EXPECT_EQ(merged.size(), 2);
}

TEST_F(HistoryStatisticsTest, OnlyASignedInOwnerWithLearningHistoryOnPublishes) {
    struct Published {
        QString component;
        QMap<QString, HistoryDay> days;
        QString owner;
    };
    // These variables are declared before the stores, so they are destroyed after them and stay
    // valid for as long as a store can call the binding.
    QList<Published> published;
    bool allowed = true;
    QString bindingOwner = QStringLiteral("local");
    QList<PersonalRecord> records;
    // In order: the owner of the synced records, whether learning history may be synced, the
    // records themselves, and the function that receives what is published.
    HistoryStore::statisticsBinding() = {
        [&] { return bindingOwner; },
        [&] { return allowed; },
        [&] { return records; },
        [&](const QString& component, const QMap<QString, HistoryDay>& days, const QString& owner) {
            published.append({component, days, owner});
        },
    };
    const QString today = HistoryStore::dayKey(clock.nowMs());
    {
        auto local = makeStore();
        local->addEntry(round(QStringLiteral("counted"), 100));
        settle(*local);
        EXPECT_TRUE(published.isEmpty()); // nobody signed in
        EXPECT_EQ(local->days().value(today).count, 1);
    }

    signIn(QStringLiteral("a@example.com"));
    bindingOwner = QStringLiteral("a@example.com");
    // Stands for another device. It is in place before the store opens, so its 40 words must show
    // up in the store's totals but not in what is published: 3 words go out, while the store shows
    // 40 + 3 = 43.
    records = {record(QStringLiteral("phone"), today, QStringLiteral("words"), 40)};
    auto store = makeStore();
    store->addEntry(round(QStringLiteral("three more words"), 100));
    settle(*store);
    ASSERT_EQ(published.size(), 1);
    EXPECT_EQ(published.first().owner, QStringLiteral("a@example.com"));
    EXPECT_EQ(published.first().component, store->statisticState().component);
    EXPECT_EQ(published.first().days.value(today), (HistoryDay{3, 100, 1}));
    // The other device's words are merged in after the round.
    EXPECT_EQ(store->days().value(today), (HistoryDay{43, 100, 1}));

    allowed = false;
    store->addEntry(round(QStringLiteral("quiet"), 100));
    settle(*store);
    EXPECT_EQ(published.size(), 1);
    // Allowed again, so that the differing owner is the only thing left to stop this publication.
    allowed = true;
    bindingOwner = QStringLiteral("someone@else.com");
    store->addEntry(round(QStringLiteral("quiet"), 100));
    settle(*store);
    EXPECT_EQ(published.size(), 1);
}

TEST_F(HistoryStatisticsTest, AMergeOvertakenByARoundIsDropped) {
    auto store = makeStore();
    const QString today = HistoryStore::dayKey(clock.nowMs());
    // Hold the queue so the first merge cannot finish before the round.
    std::atomic<bool> release = false;
    // Runs on the queue's own thread and keeps it occupied until the flag is set, which is why the
    // flag is atomic. The merge requested next has to line up behind it.
    store->io().async([&] {
        while (!release) {
            QThread::msleep(1);
        }
    });
    store->mergeSyncedStatistics({record(QStringLiteral("stale"), today, QStringLiteral("words"), 1000)});
    store->addEntry(round(QStringLiteral("word"), 10));
    // Must come before settle(), whose drain would otherwise wait for a loop that never ends. Had
    // the stale merge been applied, the day would show 1001 words instead of 1.
    release = true;
    settle(*store);
    EXPECT_EQ(store->days().value(today), (HistoryDay{1, 10, 1}));
}

} // namespace
