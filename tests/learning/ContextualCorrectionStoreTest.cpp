/*
 * Runs the correction store against sealed files in a temporary home. A test writes a Saved list,
 * configures the store with an owner and a deletion stamp, drains the store's serial queue and
 * then compares the installed index with what the file holds. Configure and reload only hand work
 * to that queue, so results count after a drain. Tests about overlapping calls first park a job on
 * the queue that waits for a promise, which fixes the order of events without any sleeping.
 */
#include "CorrectionEvents.h"

#include "backend/Backend.h"
#include "base/AtomicFile.h"
#include "base/SerialQueue.h"
#include "learning/ContextualCorrectionStore.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <future>

using namespace Qt::Literals::StringLiterals;

namespace {

using Saved = ContextualCorrectionStore::Saved;

const QString owner = u"acct-1"_s;

// The members are constructed in the order they are declared, so the temporary home and the
// keychain exist before the store and outlive it. A store declared first would be built without
// them.
class ContextualCorrectionStoreTest : public ::testing::Test {
protected:
    static void save(const Saved& saved) {
        PersonalSealedFile::save(saved, ContextualCorrectionStore::fileName, owner);
    }
    static std::optional<Saved> saved() {
        return PersonalSealedFile::load<Saved>(ContextualCorrectionStore::fileName, owner);
    }
    // Gives the path of the sealed file itself, for tests that write or read raw bytes around
    // PersonalSealedFile. The name on disk comes from PersonalSealedFile::fileName, not directly
    // from the store's constant.
    static QString savedPath() {
        return PersonalStorage::folder(owner) + u"/"_s +
               PersonalSealedFile::fileName(ContextualCorrectionStore::fileName);
    }
    // False both when no index is installed and when the index lacks 天起. Tests that need to tell
    // the two apart check store.index() as well.
    static bool learnedWeather(const ContextualCorrectionStore& store) {
        const auto index = store.index();
        return index && index->wrong.contains(u"天起"_s);
    }

    TempHome home;
    InMemoryKeychain keychain;
    ContextualCorrectionStore store;
};

} // namespace

TEST_F(ContextualCorrectionStoreTest, ALoadLearnsFromTheSavedEvents) {
    save(Saved{weatherTrio(), u"d1"_s, u"0"_s});
    store.configure(owner, u"d1"_s, {}, {});
    EXPECT_TRUE(store.isLoading());
    store.io().drain();
    EXPECT_FALSE(store.isLoading());
    ASSERT_TRUE(learnedWeather(store));
    EXPECT_EQ(store.index()->account, owner);
    // The index carries the epoch it was loaded under, so an index from before a reload can be
    // told from a current one.
    EXPECT_EQ(store.index()->generation, store.epoch());
    EXPECT_EQ(saved()->events, weatherTrio());
    EXPECT_EQ(saved()->permissionRevision, u"0"_s);

    // Two of the dictations are not enough.
    save(Saved{weatherTrio().mid(0, 2), u"d2"_s, u"0"_s});
    // The changed stamp alone makes this a new set of inputs, so no reload is needed before it.
    // The load succeeds and installs an index, only without any correction in it.
    store.configure(owner, u"d2"_s, {}, {});
    store.io().drain();
    ASSERT_TRUE(store.index());
    EXPECT_TRUE(store.index()->wrong.isEmpty());
}

TEST_F(ContextualCorrectionStoreTest, EqualInputsStartOneLoad) {
    save(Saved{weatherTrio(), u"d1"_s, u"0"_s});
    std::promise<void> gate;
    // Holds the serial queue until the promise is set, so both configure calls below arrive before
    // the first load can run. share() makes the future copyable, and with it the lambda.
    store.io().async([future = gate.get_future().share()] { future.wait(); });
    store.configure(owner, u"d1"_s, {u"x"_s}, {u"y"_s});
    store.configure(owner, u"d1"_s, {u"x"_s}, {u"y"_s}); // while the first is loading
    gate.set_value();
    store.io().drain();
    store.configure(owner, u"d1"_s, {u"x"_s}, {u"y"_s}); // once its index is installed
    store.io().drain();
    // Three calls with equal inputs, one while the load waits and one after it finished, add up to
    // a single load.
    EXPECT_EQ(store.loadsRun(), 1);
    EXPECT_TRUE(learnedWeather(store));

    // After a reload the same inputs load again.
    store.reload(false);
    // The index is gone as soon as reload returns, before the queue is drained.
    EXPECT_FALSE(store.index());
    store.configure(owner, u"d1"_s, {u"x"_s}, {u"y"_s});
    store.io().drain();
    EXPECT_EQ(store.loadsRun(), 2);
    EXPECT_TRUE(learnedWeather(store));
}

TEST_F(ContextualCorrectionStoreTest, ANewDeletionStampOvertakesARunningLoad) {
    save(Saved{weatherTrio(), u"d1"_s, u"0"_s});
    std::promise<void> gate;
    store.io().async([future = gate.get_future().share()] { future.wait(); });
    store.configure(owner, u"d1"_s, {}, {});
    // The first load is still parked behind the gate when the stamp changes to d2. It must give
    // way, or the events saved under d1 would be learned although a newer stamp is in force.
    store.configure(owner, u"d2"_s, {}, {});
    gate.set_value();
    store.io().drain();
    // The first load gave way; the second started from nothing (other stamp) and saved under its own.
    EXPECT_EQ(store.loadsRun(), 1);
    ASSERT_TRUE(store.index());
    EXPECT_TRUE(store.index()->wrong.isEmpty());
    // The file itself moves on to the new stamp, so the three d1 events are gone from disk and not
    // merely left out of the index.
    EXPECT_EQ(saved()->deletionStamp, u"d2"_s);
    EXPECT_TRUE(saved()->events.isEmpty());
}

TEST_F(ContextualCorrectionStoreTest, SavedListsFromAnotherStampOrRevisionStartEmpty) {
    struct Case {
        const char* name;
        Saved saved;
    };
    // The first two rows have the right stamp and fail on the revision alone; the last has the
    // right revision and fails on the stamp alone. Either mismatch is enough to discard the list.
    const Case cases[] = {
        {"no permission revision", Saved{weatherTrio(), u"d1"_s, std::nullopt}},
        {"another permission revision", Saved{weatherTrio(), u"d1"_s, u"1"_s}},
        {"another deletion stamp", Saved{weatherTrio(), u"d0"_s, u"0"_s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        save(c.saved);
        // The configure inputs are the same in each round. Without the reload the second round
        // would count as already loaded and would not read the newly saved file.
        store.reload(false);
        store.configure(owner, u"d1"_s, {}, {});
        store.io().drain();
        EXPECT_FALSE(learnedWeather(store));
        EXPECT_TRUE(saved()->events.isEmpty());
        EXPECT_EQ(saved()->permissionRevision, u"0"_s);
    }
}

TEST_F(ContextualCorrectionStoreTest, UnusableEventsAreDroppedFromTheSavedList) {
    QList<ContextualCorrectionEvent> events = weatherTrio();
    // Raw, displayed and edited text are equal, so these events teach nothing themselves. The test
    // only asks whether they stay in the list.
    const auto extra = [](const QString& id, const QString& raw) {
        ContextualCorrectionEvent event = correctionEvent(id, raw, raw);
        return event;
    };
    events.append(extra(u"digit"_s, u"房间3号"_s));
    events.append(extra(u"mail"_s, u"写给a@b"_s));
    events.append(extra(u"web"_s, u"看www.example"_s));
    // 好 is one UTF-16 unit, so this text sits exactly on the limit of 600 units and stays, while
    // the next one with 601 is dropped.
    events.append(extra(u"exactly 600"_s, QString(600, u'好')));
    events.append(extra(u"601"_s, QString(601, u'好')));
    QString lone = u"孤"_s;
    // A high surrogate without its partner is malformed UTF-16, yet it is no reason to drop the
    // event.
    lone.append(QChar(0xD800));
    events.append(extra(u"lone surrogate"_s, lone));
    events.append(extra(u"combining"_s, u"e\u0301\u0302"_s));
    events.append(extra(u"right to left"_s, u"\u05E9\u05DC\u05D5\u05DD \u202Eabc"_s));
    save(Saved{events, u"d1"_s, u"0"_s});

    store.configure(owner, u"d1"_s, {}, {});
    store.io().drain();
    EXPECT_TRUE(learnedWeather(store));
    const std::optional<Saved> stored = saved();
    ASSERT_TRUE(stored);
    QStringList kept;
    for (const ContextualCorrectionEvent& event : stored->events) {
        kept.append(event.utteranceID);
    }
    // The digit, the mail address, the web address and the 601 units are gone. The rest keep their
    // order.
    EXPECT_EQ(kept, (QStringList{u"u1"_s, u"u2"_s, u"u3"_s, u"exactly 600"_s, u"lone surrogate"_s,
                                 u"combining"_s, u"right to left"_s}));
}

TEST_F(ContextualCorrectionStoreTest, RecordingAnEventReplacesItsUtteranceAndKeeps96) {
    QList<ContextualCorrectionEvent> events;
    for (int i = 0; i < 96; ++i) {
        events.append(correctionEvent(u"e"_s + QString::number(i), u"好"_s, u"好"_s));
    }
    save(Saved{events, u"d1"_s, u"0"_s});
    store.configure(owner, u"d1"_s, {}, {});
    store.io().drain();

    const auto recordOne = [&](const ContextualCorrectionEvent& event) {
        // The epoch is read before the job is queued and passed along by value, so the record call
        // names the epoch that was current when the event arose. The drain below keeps the
        // captured references valid until the job is done.
        const qint64 epoch = store.epoch();
        store.io().async([&, epoch, event] { store.record(owner, epoch, u"d1"_s, 0, event); });
        store.io().drain();
    };
    recordOne(correctionEvent(u"e5"_s, u"新"_s, u"新"_s));
    // The old e5 leaves position 5 and its replacement goes to the end, so the count stays at 96
    // and e6 moves up into position 5.
    ASSERT_EQ(saved()->events.size(), 96);
    EXPECT_EQ(saved()->events.last().raw, u"新"_s);
    EXPECT_EQ(saved()->events[5].utteranceID, u"e6"_s);

    recordOne(correctionEvent(u"new"_s, u"新"_s, u"新"_s));
    // An unknown utterance would make 97 events, so the oldest, e0, falls off the front and e1
    // becomes the first.
    ASSERT_EQ(saved()->events.size(), 96);
    EXPECT_EQ(saved()->events.first().utteranceID, u"e1"_s);
    EXPECT_EQ(saved()->events.last().utteranceID, u"new"_s);
}

TEST_F(ContextualCorrectionStoreTest, ReloadWithClearEmptiesTheSavedEvents) {
    store.reload(true); // no owner yet: nothing to write
    store.io().drain();
    EXPECT_FALSE(saved());

    save(Saved{weatherTrio(), u"d1"_s, u"0"_s});
    store.configure(owner, u"d1"_s, {}, {});
    store.io().drain();
    ASSERT_TRUE(learnedWeather(store));
    store.reload(true);
    store.io().drain();
    EXPECT_TRUE(saved()->events.isEmpty());
    // Clearing keeps the stamp but drops the permission revision. A list without a revision starts
    // empty at the next load, as the test of other stamps and revisions shows.
    EXPECT_EQ(saved()->deletionStamp, u"d1"_s);
    EXPECT_FALSE(saved()->permissionRevision);
    store.configure(owner, u"d1"_s, {}, {});
    store.io().drain();
    EXPECT_FALSE(learnedWeather(store));
}

TEST_F(ContextualCorrectionStoreTest, ReloadUnderTheAuthLockWaitsForNothing) {
    save(Saved{weatherTrio(), u"d1"_s, u"0"_s});
    store.configure(owner, u"d1"_s, {}, {});
    store.io().drain();
    const qint64 epoch = store.epoch();
    std::promise<void> gate;
    // The gate opens only after both reloads have returned. A reload that waited for the queue
    // would therefore hang here instead of passing slowly.
    store.io().async([future = gate.get_future().share()] { future.wait(); });
    keychain.failWith(Keychain::Status::Unavailable); // a keychain call would find nothing
    {
        // As the session hook runs it: the queue is busy and the keychain unusable, yet both return at once.
        std::lock_guard lock(Backend::authLock());
        store.reload(false);
        store.reload(true);
    }
    // Each of the two reloads raises the epoch by one, with or without clearing.
    EXPECT_EQ(store.epoch(), epoch + 2);
    EXPECT_FALSE(store.index());
    // The keychain has to answer again before the gate opens, because the queued clearing still
    // has to write the sealed file.
    keychain.failWith(std::nullopt);
    gate.set_value();
    store.io().drain();
    EXPECT_TRUE(saved()->events.isEmpty());
}

TEST_F(ContextualCorrectionStoreTest, ADamagedFileFailsLoadsUntilItIsCleared) {
    const QByteArray damage = "damaged";
    PersonalStorage::folder(owner);
    ASSERT_TRUE(AtomicFile::write(savedPath(), damage));
    store.configure(owner, u"d1"_s, {}, {});
    store.io().drain();
    EXPECT_FALSE(store.isLoading());
    EXPECT_FALSE(store.index());
    // A load that cannot read the file leaves its bytes as they are and does not replace them with
    // an empty list.
    EXPECT_EQ(AtomicFile::read(savedPath()), damage);

    // Clearing does not depend on reading the old content. It is queued ahead of the load that
    // configure starts, so that load finds a readable file.
    store.reload(true);
    store.configure(owner, u"d1"_s, {}, {});
    store.io().drain();
    EXPECT_TRUE(store.index());
}

TEST_F(ContextualCorrectionStoreTest, SavedListsDecodeStrictly) {
    const Saved sample{weatherTrio(), u"d"_s, u"0"_s};
    const Saved back = Saved::decode(sample.encoded());
    EXPECT_EQ(back.events, sample.events);
    // In order: no input at all, an array in place of the object, a missing event list, an event
    // with only its id, and a stamp that is a number. Decoding throws instead of filling in
    // defaults.
    const QByteArray damaged[] = {
        "",
        "[]",
        R"({"deletionStamp":"d"})",
        R"({"events":[{"utteranceID":"u"}],"deletionStamp":"d"})",
        R"({"events":[],"deletionStamp":1})",
    };
    for (const QByteArray& bytes : damaged) {
        EXPECT_ANY_THROW(Saved::decode(bytes)) << bytes.toStdString();
    }
}
