/*
 * Checks the local side of the history store: opening and reopening, saving entries with their
 * encrypted recordings, account switches, retention, permissions and recovery from damaged files.
 * The fixture wires a store to the settings and pumps its queue and the main thread until it is
 * idle, because the store answers most calls later. Tests reach behind the store by reading or
 * changing the database with SQL and by editing the files in the account folder, then open a new
 * store on the same folder to see what survives. Where a race matters, the cipher factory is used
 * as a gate that holds an open at a known point.
 */
#include "HistoryTestSupport.h"

#include "base/Crypto.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "history/HistoryStore.h"
#include "learning/ContextualCorrectionStore.h"
#include "platform/Defaults.h"
#include "support/LoggedRecords.h"
#include "support/TestClock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include <sys/stat.h>

namespace {

// Without a sign-in the stores here belong to the owner \"local\". Tests that need an account sign
// in first or switch while a store is alive.
class HistoryStoreTest : public HistoryTest {
protected:
    // Saving is on, there is no age limit and AI access is off, so a test that changes one of
    // these sees the effect of that setting alone.
    HistoryStoreTest() {
        settings.setSaveHistory(true);
        settings.setHistoryDays(0);
        settings.setAiHistory(false);
    }

    // The store is the context object of both connections, so they end when it is destroyed and
    // the captured pointer is not used afterwards. Passing false returns while the open is still
    // in flight, for tests of what happens in that time.
    std::unique_ptr<HistoryStore> makeStore(bool settle = true) {
        auto store = std::make_unique<HistoryStore>(dir(), &HistoryTest::makeCipher, false, settings);
        // The store follows the settings as the application wires it.
        QObject::connect(&settings, &AppState::historySettingsChanged, store.get(),
                         [s = store.get()] { s->applySettings(); });
        QObject::connect(&settings, &AppState::historyRetentionChanged, store.get(),
                         [s = store.get()] { s->applyRetention(); });
        if (settle) {
            settleStore(*store);
        }
        return store;
    }

    // Runs the queue and the main thread until the store is idle and no hop is left in flight.
    static void settleStore(HistoryStore& store) {
        // Queue and events are run twice per round, since a finished job may post a result that
        // queues more work. The idle state is accepted in the fifth round at the earliest, when
        // the counter is above 3, and after 2000 rounds the test fails instead of hanging.
        for (int round = 0; round < 2000; ++round) {
            store.io().drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            store.io().drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (!store.isBusy() && round > 3) {
                return;
            }
        }
        ADD_FAILURE() << "the store stayed busy";
    }

    static HistoryStore::NewEntry round(const QString& text, std::optional<QByteArray> audio = std::nullopt) {
        HistoryStore::NewEntry made;
        made.id = QUuid::createUuid();
        // This is the system's time, so entries stay recent even while a TestClock is installed.
        made.date = QDateTime::currentMSecsSinceEpoch();
        made.raw = text;
        made.clean = text;
        // Thirty-two bytes count as one millisecond, so 3200 bytes are 100 ms and 48,000 bytes are
        // 1500 ms. The size has to be read before the next line moves the recording away.
        made.audioMs = audio ? audio->size() / 32 : 0;
        made.audio = std::move(audio);
        return made;
    }

    // The token is the same for every address, so the account changes through the email value. A
    // running store does not hear of this by itself; it has to be told or has to check.
    void signIn(const QString& email) {
        keychain.add(QStringLiteral("app.velmora.auth"), QStringLiteral("session"), "token",
                     Keychain::Accessibility::AfterFirstUnlock);
        Defaults::standard().set(QStringLiteral("email"), email);
    }

    static QStringList texts(const HistoryStore& store) {
        QStringList list;
        for (const HistoryEntry& entry : store.entries()) {
            list << entry.raw;
        }
        return list;
    }

    // Recordings are named by the upper-case id, while the database and the spool files use the
    // lower-case one. A lookup with the wrong case would miss the file on a case-sensitive file
    // system.
    QString audioFile(const QString& owner, const QUuid& id) const {
        return accountFolder(owner) + QStringLiteral("/audio/") + HistoryIds::upper(id) +
               QStringLiteral(".vlha");
    }

    // As a member this outlives the stores that the tests hold as local variables and that keep
    // using it.
    AppState settings{Defaults::standard()};
};

TEST_F(HistoryStoreTest, AnAddDuringTheOpenIsAppliedAfterIt) {
    auto store = makeStore(false);
    // The open has not finished, so the adds have no database yet. They wait, the list stays
    // empty, and they are applied in the order in which they were made.
    EXPECT_TRUE(store->isBusy());
    store->addEntry(round(QStringLiteral("first")));
    store->addEntry(round(QStringLiteral("second")));
    EXPECT_TRUE(store->entries().isEmpty());
    settleStore(*store);
    // The list puts the newest entry first, so the second add comes out on top.
    EXPECT_EQ(texts(*store), (QStringList{QStringLiteral("second"), QStringLiteral("first")}));
    EXPECT_FALSE(store->storageFailed());
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT count(*) FROM records")).toLongLong(), 2);
}

TEST_F(HistoryStoreTest, ANewStoreInTheSameHomeListsTheEntriesAndTheirRecordings) {
    const QByteArray pcm(32'000, '\x05');
    HistoryStore::NewEntry withAudio = round(QStringLiteral("spoken"), pcm);
    {
        auto store = makeStore();
        HistoryStore::NewEntry older = round(QStringLiteral("older"));
        // A full second between the two dates fixes their order after the reopen, which could be
        // open if both fell into the same millisecond.
        older.date -= 1000;
        store->addEntry(older);
        store->addEntry(withAudio);
        settleStore(*store);
        EXPECT_EQ(store->entries().size(), 2);
    }
    // Without this the second store could use the key still in memory. Now it has to get the key
    // again, as after a restart.
    HistoryLocalCipher::forgetCachedKeys();
    auto reopened = makeStore();
    EXPECT_EQ(texts(*reopened), (QStringList{QStringLiteral("spoken"), QStringLiteral("older")}));
    EXPECT_TRUE(reopened->hasAudio(withAudio.id));
    // The recording is encrypted on disk and comes back as a complete WAV file around the original
    // samples, so it is compared with that and not with the bare samples.
    EXPECT_EQ(reopened->audioData(withAudio.id), HistoryStore::wavFileData(pcm));
    EXPECT_FALSE(reopened->hasAudio(reopened->entries().last().id));
    // An entry without a recording is no empty result: asking for its audio throws, so callers
    // check hasAudio first.
    EXPECT_THROW(reopened->audioData(reopened->entries().last().id), std::exception);
}

TEST_F(HistoryStoreTest, WithHistorySavingOffOnlyRetryableFailuresAreKept) {
    settings.setSaveHistory(false);
    auto store = makeStore();
    const QByteArray pcm(3200, '\x02');
    HistoryStore::NewEntry done = round(QStringLiteral("done"), pcm);
    HistoryStore::NewEntry silent = round(QStringLiteral("silent"), pcm);
    // Of these entries only the silent one is kept with saving off, since its recording can be
    // tried again. A failed cleanup is not enough for that, and the cancelled entry is dropped
    // although it carries a failure too.
    silent.failure = HistoryFailureStage::silence;
    HistoryStore::NewEntry cleanupFailed = round(QStringLiteral("cleanup"), pcm);
    cleanupFailed.failure = HistoryFailureStage::cleanup;
    HistoryStore::NewEntry cancelled = round(QStringLiteral("cancelled"), pcm);
    cancelled.cancelled = true;
    cancelled.failure = HistoryFailureStage::interrupted;
    for (const auto& r : {done, silent, cleanupFailed, cancelled}) {
        store->addEntry(r);
    }
    settleStore(*store);
    EXPECT_EQ(texts(*store), QStringList{QStringLiteral("silent")});
    EXPECT_TRUE(QFileInfo::exists(audioFile(QStringLiteral("local"), silent.id)));
    // A dropped entry must not leave its recording behind either, since no entry would lead to
    // that file any more.
    for (const auto& r : {done, cleanupFailed, cancelled}) {
        EXPECT_FALSE(QFileInfo::exists(audioFile(QStringLiteral("local"), r.id))) << r.raw.toStdString();
    }
}

TEST_F(HistoryStoreTest, AddingAnExistingIdChangesNothingAndDeletingLeavesATombstone) {
    auto store = makeStore();
    HistoryStore::NewEntry first = round(QStringLiteral("first"));
    store->addEntry(first);
    // The copy keeps the id and changes the text. The first version wins, so adding a round twice
    // neither duplicates nor overwrites it.
    HistoryStore::NewEntry again = first;
    again.raw = QStringLiteral("changed");
    store->addEntry(again);
    settleStore(*store);
    EXPECT_EQ(texts(*store), QStringList{QStringLiteral("first")});

    // The corrections learned from history are reloaded once.
    const qint64 epoch = ContextualCorrectionStore::shared().epoch();
    store->deleteEntry(first.id);
    settleStore(*store);
    EXPECT_EQ(ContextualCorrectionStore::shared().epoch(), epoch + 1);
    EXPECT_TRUE(store->entries().isEmpty());
    // The record goes, but a row marked as deleted stays under the lower-case id. It is what
    // refuses the same round when it is added again below.
    EXPECT_EQ(
        peek(databasePath(),
             QStringLiteral("SELECT deleted FROM operations WHERE id='%1'").arg(HistoryIds::lower(first.id)))
            .toLongLong(),
        1);
    // The round cannot come back.
    store->addEntry(first);
    settleStore(*store);
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT count(*) FROM records")).toLongLong(), 0);
}

TEST_F(HistoryStoreTest, AnAccountSwitchDropsTheOldOwnersLateResults) {
    // Both permissions are switched on for the old owner, so that their loss after the switch can
    // be seen.
    settings.setAiHistory(true);
    settings.setSyncHistory(true);
    auto store = makeStore();
    store->applySettings();
    settleStore(*store);
    // Holding this pointer keeps the old database object alive across the switch, while its last
    // save is still running.
    const std::shared_ptr<HistoryDatabase> old = store->database();
    store->addEntry(round(QStringLiteral("local words"))); // its save is in flight
    EXPECT_TRUE(store->isBusy());

    signIn(QStringLiteral("  New@Example.com "));
    store->ensureOwner();
    // These checks come before the store settles: list, permissions and link of the old owner are
    // gone as soon as ensureOwner returns, not only after the new database has opened.
    EXPECT_TRUE(store->entries().isEmpty());
    EXPECT_FALSE(settings.aiHistory());
    EXPECT_FALSE(settings.syncHistory());
    EXPECT_FALSE(QFileInfo(dir() + QStringLiteral("/history.sqlite")).isSymLink());
    settleStore(*store);

    ASSERT_TRUE(store->database());
    EXPECT_EQ(store->database()->owner(), QStringLiteral("new@example.com"));
    EXPECT_TRUE(store->entries().isEmpty()); // the old save's result did not land here
    EXPECT_FALSE(store->storageFailed());
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT value FROM meta WHERE key='aiAllowed'")).toString(),
              QStringLiteral("0"));
    // The save still in flight is not thrown away. It ends in the old owner's database, which now
    // holds one record, and only its result is kept from the new owner's list.
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT count(*) FROM records")).toLongLong(), 1);

    // A second notice of the same account opens nothing more.
    store->ensureOwner();
    EXPECT_FALSE(store->isBusy());
}

// A recording is read with the folder and the key of the database that holds it, taken together on the main
// thread: not with whatever account the keyring names at the moment of the read.
TEST_F(HistoryStoreTest, RecordingsAreReadWithTheirOwnDatabasesFolderAndKey) {
    auto store = makeStore();
    const QByteArray pcm(3200, '\x02');
    const HistoryStore::NewEntry made = round(QStringLiteral("with audio"), pcm);
    store->addEntry(made);
    settleStore(*store);
    ASSERT_TRUE(store->hasAudio(made.id));
    // The reader is taken while the local database is open and keeps that database's folder and
    // key, which is why it can be used after the switch.
    const std::optional<HistoryStore::RecordingReader> reader = store->recordingReader();
    ASSERT_TRUE(reader);

    // Signed in elsewhere, not yet noticed by the store: the open database is still the local one.
    signIn(QStringLiteral("b@example.com"));
    // The sign-in alone changes nothing for the open database. If the read asked for the current
    // account's key here, it would fail to open the local file.
    EXPECT_EQ(store->audioData(made.id), HistoryStore::wavFileData(pcm));

    // Once the store has switched, a read that began before still opens the local recording.
    store->ensureOwner();
    settleStore(*store);
    ASSERT_EQ(store->database()->owner(), QStringLiteral("b@example.com"));
    // The reader taken earlier still finds the local recording. The store itself now looks in b's
    // folder, where this id has no file, and throws.
    EXPECT_EQ(reader->audioData(made.id), HistoryStore::wavFileData(pcm));
    EXPECT_THROW(store->audioData(made.id), std::exception);
    ASSERT_TRUE(store->recordingReader());
    EXPECT_THROW(store->recordingReader()->audioData(made.id), std::exception);
}

// An entry made for one account never lands in another's history: neither when the other is open already
// nor when it waits behind the other's open.
TEST_F(HistoryStoreTest, AnEntryOfAnotherOwnerIsNotStored) {
    auto store = makeStore();
    QList<bool> reports;
    // Each entry names the owner it was made for and brings a report that tells whether it was
    // stored, so the tests can tell a refusal from a save that is merely late.
    const auto madeFor = [&](const QString& owner, const QString& text) {
        HistoryStore::NewEntry made = round(text, QByteArray(3200, '\x01'));
        made.owner = owner;
        made.stored = HistoryStoredReport(store.get(), [&](bool stored) { reports << stored; });
        return made;
    };
    // The open database belongs to \"local\" and the entry to a, so it is refused at once and
    // reported as not stored.
    store->addEntry(madeFor(QStringLiteral("a@example.com"), QStringLiteral("a's words")));
    settleStore(*store);
    EXPECT_TRUE(store->entries().isEmpty());
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT count(*) FROM records")).toLongLong(), 0);
    EXPECT_EQ(reports, QList<bool>{false});

    // The switch to b is seen by the add itself, which then waits behind b's open.
    signIn(QStringLiteral("b@example.com"));
    // This entry was made for \"local\", but the account is b by the time it is added. It waits
    // for b's open and is checked against the owner again after that, because the database it
    // lands in is only then known.
    const HistoryStore::NewEntry late = madeFor(QStringLiteral("local"), QStringLiteral("local words"));
    store->addEntry(late);
    settleStore(*store);
    ASSERT_TRUE(store->database());
    EXPECT_EQ(store->database()->owner(), QStringLiteral("b@example.com"));
    EXPECT_TRUE(store->entries().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(audioFile(QStringLiteral("b@example.com"), late.id)));
    EXPECT_EQ(
        peek(databasePath(QStringLiteral("b@example.com")), QStringLiteral("SELECT count(*) FROM records"))
            .toLongLong(),
        0);
    EXPECT_EQ(reports, (QList<bool>{false, false}));

    // The matching owner shows that the refusals above were due to the owner and not to a store
    // that had stopped saving.
    store->addEntry(madeFor(QStringLiteral("b@example.com"), QStringLiteral("b's words")));
    settleStore(*store);
    EXPECT_EQ(texts(*store), QStringList{QStringLiteral("b's words")});
    EXPECT_EQ(reports, (QList<bool>{false, false, true}));
}

TEST_F(HistoryStoreTest, AnObservingStoreFollowsTheAccountNotification) {
    // The true argument subscribes this store to the account notification. No one calls
    // ensureOwner here, so the switch can come only from the posted notice.
    HistoryStore store(dir(), &HistoryTest::makeCipher, true, settings);
    settleStore(store);
    EXPECT_EQ(store.database()->owner(), QStringLiteral("local"));
    signIn(QStringLiteral("b@example.com"));
    NotificationCenter::instance().post(Notifications::historyAccountChanged);
    settleStore(store);
    ASSERT_TRUE(store.database());
    EXPECT_EQ(store.database()->owner(), QStringLiteral("b@example.com"));
}

TEST_F(HistoryStoreTest, SampleEntriesOnlyOnAnEmptyStore) {
    auto store = makeStore();
    // Once the samples are shown the store is in demo mode, and a later add is kept out of the
    // database, so samples and real history never mix on disk.
    store->seedDemoEntries();
    EXPECT_TRUE(store->demoOnly());
    ASSERT_EQ(store->entries().size(), 4);
    EXPECT_EQ(store->entries()[1].cancelled, true);
    EXPECT_EQ(store->entries()[2].app, QStringLiteral("Slack"));
    store->addEntry(round(QStringLiteral("not stored")));
    settleStore(*store);
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT count(*) FROM records")).toLongLong(), 0);

    auto other = makeStore();
    other->addEntry(round(QStringLiteral("real")));
    settleStore(*other);
    // The list already holds a real entry, so the call adds nothing and does not switch to demo
    // mode.
    other->seedDemoEntries();
    EXPECT_FALSE(other->demoOnly());
    EXPECT_EQ(texts(*other), QStringList{QStringLiteral("real")});
}

// The first open is held inside its work until the account has changed. What it read, the previous owner's
// history, is never shown: neither when the account observer has asked for the new owner meanwhile nor when
// the store learns of the change only as the open ends.
TEST_F(HistoryStoreTest, AStaleOpenIsDroppedWhenTheAccountChangesWhileOpening) {
    // Holds the first cipher request, made inside the open's work on the store's queue, until released.
    struct HeldOpen {
        // The mutex guards both flags, which are used by two threads: the store's queue enters and
        // waits, the main thread watches and releases.
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;

        // Only the first call waits; a later one finds entered already set and goes straight on.
        // The wait gives up the mutex, so release can take it, and it ends by itself after 60
        // seconds so that a failing test cannot hang.
        void pass() {
            std::unique_lock lock(mutex);
            if (entered) {
                return;
            }
            entered = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
        }
        // Returns false if the open has not reached its cipher within 30 seconds. Changing the
        // account before that point could let the open begin with the new owner.
        bool waitUntilEntered() {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(30), [this] { return entered; });
        }
        // The flag is changed under the mutex, so the change cannot fall between the waiting
        // thread's look at the flag and its going to sleep.
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    // In the first case a second open is asked for while the first is held. In the second the
    // store has to notice by itself, when the open ends, that the account is another one.
    const struct {
        const char* name;
        QString from;
        QString to;
        bool told; // the account observer asks for the new owner while the first open is held
    } cases[] = {
        {"told while opening", QStringLiteral("local"), QStringLiteral("a@example.com"), true},
        {"not told", QStringLiteral("a@example.com"), QStringLiteral("b@example.com"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.from != QStringLiteral("local")) {
            signIn(c.from);
        }
        const QString oldWords = c.from + QStringLiteral("'s words");
        {
            // This store writes the words that must not appear later and is gone before the held
            // one opens the same folder.
            auto store = makeStore();
            ASSERT_TRUE(store->database());
            ASSERT_EQ(store->database()->owner(), c.from);
            store->addEntry(round(oldWords));
            settleStore(*store);
            ASSERT_EQ(texts(*store), QStringList{oldWords});
        }

        auto held = std::make_shared<HeldOpen>();
        // Released on every way out, so that the store's queue can finish before the store goes.
        const std::shared_ptr<void> release(nullptr, [held](void*) { held->release(); });
        auto store = std::make_unique<HistoryStore>(
            dir(),
            [held](const QString& owner, bool create) {
                // The factory waits before it makes the cipher, so the open has already settled on
                // its owner when the account changes.
                held->pass();
                return HistoryTest::makeCipher(owner, create);
            },
            false, settings);
        // Every list the store announces is collected. Old entries that appeared for a moment and
        // were then replaced would be missed by a look at the final list.
        QStringList shown;
        QObject::connect(store.get(), &HistoryStore::entriesChanged, store.get(),
                         [&] { shown += texts(*store); });
        ASSERT_TRUE(held->waitUntilEntered());
        EXPECT_EQ(store->openingOwner(), c.from);
        signIn(c.to);
        // When told, the store takes the new owner as the one being opened at once, although the
        // earlier open still occupies the queue.
        if (c.told) {
            store->ensureOwner();
            EXPECT_EQ(store->openingOwner(), c.to);
        }
        held->release();
        settleStore(*store);
        ASSERT_TRUE(store->database());
        EXPECT_EQ(store->database()->owner(), c.to);
        EXPECT_TRUE(store->entries().isEmpty());
        EXPECT_FALSE(shown.contains(oldWords));
    }
}

// The account changes while the store opens and comes back before that open ends: the first open is stale
// though its owner is current again. It is dropped; only the latest one shows its database and entries, and
// an entry added before that one ends waits for it instead of going to the stale database.
TEST_F(HistoryStoreTest, AnOpenOvertakenByALaterOneForTheSameAccountIsDropped) {
    // Holds the cipher requests of chosen opens (by their order, 0 for the first) until released.
    struct HeldOpens {
        // One mutex guards the call counter and both sets. The set of held calls is filled before
        // the store exists, so that write needs no lock.
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
        std::set<int> held;
        std::set<int> released;

        // Each request takes the next number under the lock and announces itself, which lets the
        // test wait for a certain open. It then stops only if its number is among the held ones.
        void pass() {
            std::unique_lock lock(mutex);
            const int call = calls++;
            changed.notify_all();
            if (held.count(call) > 0) {
                changed.wait_for(lock, std::chrono::seconds(60), [&] { return released.count(call) > 0; });
            }
        }
        bool waitForCalls(int count) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls >= count; });
        }
        void release(int call) {
            std::lock_guard lock(mutex);
            released.insert(call);
            changed.notify_all();
        }
    };
    const QString a = QStringLiteral("a@example.com");
    signIn(a);
    {
        auto store = makeStore();
        store->addEntry(round(QStringLiteral("a's words")));
        settleStore(*store);
        ASSERT_EQ(texts(*store), QStringList{QStringLiteral("a's words")});
    }

    auto held = std::make_shared<HeldOpens>();
    // Request 0 is the first open for a, 1 the one for b and 2 the later one for a. The middle one
    // is not held and runs through as soon as the first is released.
    held->held = {0, 2};
    // Released on every way out, so that the store's queue can finish before the store goes.
    const std::shared_ptr<void> release(nullptr, [held](void*) {
        held->release(0);
        held->release(2);
    });
    auto store = std::make_unique<HistoryStore>(
        dir(),
        [held](const QString& owner, bool create) {
            held->pass();
            return HistoryTest::makeCipher(owner, create);
        },
        false, settings);
    ASSERT_TRUE(held->waitForCalls(1));
    // The account goes to b and back to a, and each notice asks for another open. In the end the
    // wanted owner equals that of the first open, so comparing owners cannot show that the first
    // one is stale.
    signIn(QStringLiteral("b@example.com"));
    store->ensureOwner();
    signIn(a);
    store->ensureOwner();
    EXPECT_EQ(store->openingOwner(), a);

    // The first open and the one for b end and hand their results over; the latest waits at its cipher.
    held->release(0);
    // The queue works in order, so a third request means that the work of the first two opens is
    // over and their results have been handed to the main thread.
    ASSERT_TRUE(held->waitForCalls(3));
    // Just the posted results are delivered here. The queue is not drained, because its current
    // job is the third open, which is still held.
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(store->database());
    EXPECT_EQ(store->openingOwner(), a);
    // There is still no database, so this entry waits for the latest open. It must then appear
    // together with the entry that was stored before.
    store->addEntry(round(QStringLiteral("added meanwhile")));

    held->release(2);
    settleStore(*store);
    ASSERT_TRUE(store->database());
    EXPECT_EQ(store->database()->owner(), a);
    EXPECT_EQ(texts(*store), (QStringList{QStringLiteral("added meanwhile"), QStringLiteral("a's words")}));
}

TEST_F(HistoryStoreTest, AFailedOpenKeepsTheDataAndARetryForTheSameOwnerOnlyReopens) {
    TestClock clock;
    {
        auto store = makeStore();
        store->addEntry(round(QStringLiteral("kept")));
        settleStore(*store);
    }
    // The changed mark makes the next open fail without damaging any records, and setting it back
    // later repairs it completely.
    poke(databasePath(), QStringLiteral("UPDATE meta SET value='0' WHERE key='migrationReady'"));
    QFile db(databasePath());
    db.open(QIODevice::ReadOnly);
    // The hash is taken after the mark was changed, so it shows whether the failed open or its
    // retry writes anything to the file.
    const QByteArray before = Crypto::sha256(db.readAll());
    db.close();
    settings.setAiHistory(true);

    auto store = makeStore();
    EXPECT_TRUE(store->storageFailed());
    EXPECT_EQ(store->syncMessage(),
              QStringLiteral("History could not be opened. Original data was preserved."));
    EXPECT_TRUE(store->entries().isEmpty());
    // A failed open is followed by a wait. Once it is over, the next use of the store opens again,
    // here an add and further down a sync start.
    clock.advance(HistoryStore::openRetryFirstMs);
    store->addEntry(round(QStringLiteral("while failed"))); // starts the retry
    settleStore(*store);
    EXPECT_TRUE(store->storageFailed());
    // A retry for the same owner is no account change, so the AI permission the user gave stays
    // on.
    EXPECT_TRUE(settings.aiHistory());
    db.open(QIODevice::ReadOnly);
    EXPECT_EQ(Crypto::sha256(db.readAll()), before);
    db.close();

    poke(databasePath(), QStringLiteral("UPDATE meta SET value='1' WHERE key='migrationReady'"));
    // After the second failure the wait is twice as long, so the clock has to move by double the
    // first wait before the next try is made.
    clock.advance(2 * HistoryStore::openRetryFirstMs);
    store->startSync();
    settleStore(*store);
    EXPECT_FALSE(store->storageFailed());
    // The entry added while the history was shut is not in the list: it was not kept for later.
    EXPECT_EQ(texts(*store), QStringList{QStringLiteral("kept")});
}

TEST_F(HistoryStoreTest, AHistoryThatCannotBeOpenedIsTriedAgainOnlyAfterAWaitAndLoggedOnce) {
    TestClock clock;
    {
        auto store = makeStore();
        store->addEntry(round(QStringLiteral("kept")));
        settleStore(*store);
    }
    const QString database = databasePath();
    const QString lock = accountFolder() + QStringLiteral("/history.lock");
    const QString moved = database + QStringLiteral(".kept");
    // Each case brings its damage and the exact way back, so the next one starts from the intact
    // history again.
    const struct {
        const char* name;
        std::function<void()> damage;
        std::function<void()> repair;
    } cases[] = {
        {"empty database file",
         [&] {
             // The real database is put aside, not deleted, and an empty file takes its name. The
             // open must not take that for a new history and start from nothing.
             ASSERT_TRUE(QFile::rename(database, moved));
             QFile empty(database);
             ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
         },
         [&] {
             ASSERT_TRUE(QFile::remove(database));
             ASSERT_TRUE(QFile::rename(moved, database));
         }},
        {"folder in place of the database",
         [&] {
             ASSERT_TRUE(QFile::rename(database, moved));
             ASSERT_TRUE(QDir().mkpath(database));
         },
         [&] {
             ASSERT_TRUE(QDir().rmdir(database));
             ASSERT_TRUE(QFile::rename(moved, database));
         }},
        {"folder in place of the lock",
         [&] {
             // A folder cannot be made where a file has the name, so the lock goes first. Whether
             // it existed does not matter, so the result is not checked.
             QFile::remove(lock);
             ASSERT_TRUE(QDir().mkpath(lock));
         },
         [&] {
             ASSERT_TRUE(QDir().rmdir(lock));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Records from earlier cases are still in the log, so each case counts from here.
        const qsizetype logged = loggedRecords(QStringLiteral("history_open_failed")).size();
        c.damage();
        HistoryLocalCipher::forgetCachedKeys();
        auto store = makeStore();
        // What would open it again at once: a dictation, a settings change, a sync start, each while failed.
        for (int i = 0; i < 3; ++i) {
            store->addEntry(round(QStringLiteral("while failed")));
            // The value differs from the current one each time, going 1, 2, 3 and back to 1 in the
            // next case, so the setting really changes.
            settings.setHistoryDays(i + 1);
            store->startSync();
            settleStore(*store);
        }
        EXPECT_TRUE(store->storageFailed());
        EXPECT_EQ(store->syncMessage(),
                  QStringLiteral("History could not be opened. Original data was preserved."));
        EXPECT_TRUE(store->entries().isEmpty());
        EXPECT_EQ(loggedRecords(QStringLiteral("history_open_failed")).size(), logged + 1);

        // After the wait the next trigger opens again; the same cause is not logged again.
        clock.advance(HistoryStore::openRetryFirstMs);
        store->startSync();
        // The open has begun again and names its owner until it ends. The same check after the
        // next failure finds none, because that start falls into the longer wait.
        EXPECT_TRUE(store->openingOwner().has_value());
        settleStore(*store);
        EXPECT_TRUE(store->storageFailed());
        store->startSync();
        EXPECT_FALSE(store->openingOwner().has_value()) << "the wait doubles";
        EXPECT_EQ(loggedRecords(QStringLiteral("history_open_failed")).size(), logged + 1);

        c.repair();
        clock.advance(2 * HistoryStore::openRetryFirstMs);
        store->startSync();
        settleStore(*store);
        EXPECT_FALSE(store->storageFailed());
        // Only the entry from before the damage is there; those added while the open failed were
        // not stored.
        EXPECT_EQ(texts(*store), QStringList{QStringLiteral("kept")});
    }
    settings.setHistoryDays(0);
}

TEST_F(HistoryStoreTest, ADamagedStatisticsFileIsSetAsideAndRebuiltFromTheEntries) {
    const QString stats = HistoryStore::statisticsFile(dir(), QStringLiteral("local"));
    {
        auto store = makeStore();
        // The text has two words and 48,000 bytes make 1500 ms, which are the numbers the rebuilt
        // statistics have to show.
        store->addEntry(round(QStringLiteral("two words"), QByteArray(48'000, '\x01')));
        settleStore(*store);
    }
    QFile file(stats);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const HistoryStatisticState saved = HistoryStatisticState::decode(file.readAll());
    file.close();
    // Thirty-six characters are the length of a UUID written with hyphens, and it has to be in
    // lower case.
    EXPECT_EQ(saved.component.size(), 36);
    EXPECT_EQ(saved.component, saved.component.toLower());
    const auto aside = [&] {
        return QDir(dir()).entryList({QStringLiteral("stats-*.damaged-*")}, QDir::Files);
    };

    // The contents fail in different ways: JSON that breaks off, an array where an object belongs,
    // a day entry that does not fit, and 9 MiB of blanks.
    const QByteArray damaged[] = {"{\"component\":", "[1,2]", "{\"component\":\"c\",\"days\":{\"x\":{}}}",
                                  QByteArray(9 << 20, ' ')};
    for (const QByteArray& content : damaged) {
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        HistoryLocalCipher::forgetCachedKeys();
        auto store = makeStore();
        EXPECT_FALSE(store->storageFailed());
        EXPECT_EQ(texts(*store), QStringList{QStringLiteral("two words")});
        const HistoryDay today =
            store->days().value(HistoryStore::dayKey(QDateTime::currentMSecsSinceEpoch()));
        // The day shows 2 words, 1500 ms and 1 entry. The damaged file cannot have supplied these
        // numbers, so they were counted again from the stored entries.
        EXPECT_EQ(today, (HistoryDay{2, 1500, 1}));
        store->addEntry(round(QStringLiteral("more")));
        settleStore(*store);
        EXPECT_FALSE(store->storageFailed());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // A save after the rebuild must leave a file that decodes again, or the next open would
        // set that one aside too.
        EXPECT_NO_THROW(HistoryStatisticState::decode(file.readAll()));
        file.close();
        store.reset();
        // Back to one entry for the next case.
        auto cleanup = makeStore();
        ASSERT_FALSE(cleanup->entries().isEmpty());
        // The newest entry comes first, so this deletes \"more\" and keeps \"two words\".
        // Otherwise the next case would count two entries.
        cleanup->deleteEntry(cleanup->entries().first().id);
        settleStore(*cleanup);
    }
    EXPECT_EQ(aside().size(), qsizetype(std::size(damaged)));
    QFile first(dir() + u'/' + aside().first());
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    // Setting aside moves the file as it is, so its bytes can still be looked at afterwards.
    EXPECT_EQ(first.readAll(), damaged[0]);

    // A file that cannot be read is no damage: it stays, and the open fails.
    ASSERT_TRUE(QFile::remove(stats));
    // A folder under the file's name makes reading fail instead of giving bad content. Nothing is
    // known about the data then, so it must not be replaced by a rebuilt file.
    ASSERT_TRUE(QDir().mkpath(stats));
    auto store = makeStore();
    EXPECT_TRUE(store->storageFailed());
    EXPECT_TRUE(QFileInfo(stats).isDir());
}

TEST_F(HistoryStoreTest, ADamagedRecordingIsSetAsideAndItsEntryKept) {
    const QByteArray pcm(32'000, '\x05');
    HistoryStore::NewEntry flipped = round(QStringLiteral("flipped"), pcm);
    HistoryStore::NewEntry cut = round(QStringLiteral("cut"), pcm);
    HistoryStore::NewEntry intact = round(QStringLiteral("intact"), pcm);
    // The dates lie a second apart, so the list order checked below is certain.
    flipped.date -= 2000;
    cut.date -= 1000;
    {
        auto store = makeStore();
        store->addEntry(flipped);
        store->addEntry(cut);
        store->addEntry(intact);
        settleStore(*store);
    }
    {
        QFile file(audioFile(QStringLiteral("local"), flipped.id));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        // One bit changes in the middle and the length stays the same, so this damage shows only
        // when the encrypted content is checked. The second file is cut to 1000 bytes and stands
        // for a lost end.
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x40);
        file.seek(0);
        file.write(bytes);
    }
    ASSERT_TRUE(QFile::resize(audioFile(QStringLiteral("local"), cut.id), 1000));

    HistoryLocalCipher::forgetCachedKeys();
    auto store = makeStore();
    EXPECT_FALSE(store->storageFailed());
    EXPECT_EQ(texts(*store),
              (QStringList{QStringLiteral("intact"), QStringLiteral("cut"), QStringLiteral("flipped")}));
    EXPECT_FALSE(store->hasAudio(flipped.id));
    EXPECT_FALSE(store->hasAudio(cut.id));
    // This recording still opens, which proves the key right and the other two files damaged. That
    // proof is what allows them to be moved.
    EXPECT_EQ(store->audioData(intact.id), HistoryStore::wavFileData(pcm));
    const QStringList aside = QDir(accountFolder() + QStringLiteral("/audio"))
                                  .entryList({QStringLiteral("*.damaged-*")}, QDir::Files);
    EXPECT_EQ(aside.size(), 2);
    // The moved files keep the upper-case id at the start of their names, so each can still be
    // matched to its entry.
    for (const QString& name : aside) {
        EXPECT_TRUE(name.startsWith(HistoryIds::upper(flipped.id)) ||
                    name.startsWith(HistoryIds::upper(cut.id)))
            << name.toStdString();
    }
    // Saving goes on, and the files set aside are left alone by the sweep.
    store->addEntry(round(QStringLiteral("next"), pcm));
    settleStore(*store);
    EXPECT_FALSE(store->storageFailed());
    EXPECT_EQ(store->entries().size(), 4);
    EXPECT_EQ(
        QDir(accountFolder() + QStringLiteral("/audio")).entryList({QStringLiteral("*.damaged-*")}).size(),
        2);
}

TEST_F(HistoryStoreTest, ARecordingThatDoesNotOpenWithoutAnyProofOfTheKeyKeepsTheHistoryShut) {
    {
        auto store = makeStore();
        store->addEntry(round(QStringLiteral("gone"), QByteArray(3200, '\x01')));
        settleStore(*store);
        // Deleting the single entry leaves a history with nothing encrypted in it that could
        // confirm the key.
        store->deleteEntry(store->entries().first().id);
        settleStore(*store);
    }
    // No record and no other recording opens: the key may be the fault, so nothing is moved.
    const QString stray = audioFile(QStringLiteral("local"), QUuid::createUuid());
    QFile file(stray);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The bytes begin like an encrypted file but do not decrypt. Unlike in the test before, a
    // wrong key would look just the same.
    file.write("VLHL1" + QByteArray(60, '\x02'));
    file.close();
    HistoryLocalCipher::forgetCachedKeys();
    auto store = makeStore();
    EXPECT_TRUE(store->storageFailed());
    EXPECT_TRUE(QFileInfo::exists(stray));
}

TEST_F(HistoryStoreTest, FoldersStandingWhereHistoryFilesBelongKeepTheirModes) {
    {
        auto store = makeStore();
        store->addEntry(round(QStringLiteral("spoken"), QByteArray(3200, '\x01')));
        settleStore(*store);
    }
    // These names start like history files or lie among the recordings, so a rule that goes by
    // name alone would treat them as such.
    const QString folders[] = {accountFolder() + QStringLiteral("/history-notes"),
                               accountFolder() + QStringLiteral("/audio/old"),
                               dir() + QStringLiteral("/stats-notes")};
    for (const QString& folder : folders) {
        ASSERT_TRUE(QDir().mkpath(folder));
        // The mode is set explicitly because mkpath leaves it to the process's umask. If the store
        // gave folders the mode of a private file, they would lose the right to be entered.
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    }
    HistoryLocalCipher::forgetCachedKeys();
    auto store = makeStore();
    EXPECT_FALSE(store->storageFailed());
    for (const QString& folder : folders) {
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
        // The mask drops the file type bits from st_mode, so only the permissions are compared.
        EXPECT_EQ(info.st_mode & 0777, 0755u) << folder.toStdString();
    }
}

TEST_F(HistoryStoreTest, TheAudioSweepSkipsFilesItDoesNotOwnAndStopsOnADamagedRecording) {
    auto store = makeStore();
    HistoryStore::NewEntry spoken = round(QStringLiteral("spoken"), QByteArray(3200, '\x01'));
    store->addEntry(spoken);
    settleStore(*store);
    const QString audio = accountFolder() + QStringLiteral("/audio/");
    // The sweep may delete a file only if its name is an id, it ends in .vlha and no entry has
    // that id. The first file fails on the ending, the second on the name, and the third meets all
    // of it.
    const QString strayWav = audio + HistoryIds::upper(QUuid::createUuid()) + QStringLiteral(".wav");
    const QString strayName = audio + QStringLiteral("notes.vlha");
    const QString orphan = audio + HistoryIds::upper(QUuid::createUuid()) + QStringLiteral(".vlha");
    QFile(strayWav).open(QIODevice::WriteOnly);
    QFile(strayName).open(QIODevice::WriteOnly);
    // The orphan is written with the store's own cipher, so it opens properly and can be
    // recognised as one of the store's recordings before it is deleted.
    HistoryStore::writeAudio(HistoryStore::wavFileData("x"),
                             HistoryIds::parse(QFileInfo(orphan).completeBaseName()).value(), audio,
                             store->database()->cipher());

    store->addEntry(round(QStringLiteral("next"))); // a save plans a sweep
    settleStore(*store);
    EXPECT_FALSE(store->storageFailed());
    EXPECT_TRUE(QFileInfo::exists(strayWav));
    EXPECT_TRUE(QFileInfo::exists(strayName));
    EXPECT_FALSE(QFileInfo::exists(orphan));
    EXPECT_TRUE(QFileInfo::exists(audioFile(QStringLiteral("local"), spoken.id)));

    const QString damaged = audio + HistoryIds::upper(QUuid::createUuid()) + QStringLiteral(".vlha");
    QFile file(damaged);
    file.open(QIODevice::WriteOnly);
    // Name and ending make this a file to sweep, but it does not decrypt. The sweep leaves it in
    // place and reports a storage failure instead of deleting something it cannot identify.
    file.write("VLHL1 not really an envelope of ours at all");
    file.close();
    // Access is granted first, so that the missing link and the stored \"0\" at the end show that
    // the storage failure took it back.
    settings.setAiHistory(true);
    settleStore(*store);
    store->addEntry(round(QStringLiteral("third")));
    settleStore(*store);
    EXPECT_TRUE(store->storageFailed());
    EXPECT_TRUE(QFileInfo::exists(damaged));
    EXPECT_FALSE(QFileInfo(dir() + QStringLiteral("/history.sqlite")).isSymLink());
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT value FROM meta WHERE key='aiAllowed'")).toString(),
              QStringLiteral("0"));
}

TEST_F(HistoryStoreTest, TheSweepReadsOnlyTheRecordingsItDeletes) {
    auto store = makeStore();
    HistoryStore::NewEntry kept = round(QStringLiteral("kept"), QByteArray(3200, '\x01'));
    store->addEntry(kept);
    settleStore(*store);
    // A kept recording whose bytes changed after the open is not the sweep's business: it is never read.
    {
        QFile file(audioFile(QStringLiteral("local"), kept.id));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // One byte inside the encrypted file is overwritten. If the sweep read it, the storage
        // would fail as in the test before, so the absence of a failure shows that it was not
        // read.
        file.seek(40);
        file.write("\xff");
    }
    const QString audio = accountFolder() + QStringLiteral("/audio");
    const QUuid orphan = QUuid::createUuid();
    // The orphan makes sure that there is something to sweep. Its removal proves that the sweep
    // ran and did not merely skip the changed file.
    HistoryStore::writeAudio(HistoryStore::wavFileData("x"), orphan, audio, store->database()->cipher());

    store->addEntry(round(QStringLiteral("next")));
    settleStore(*store);
    EXPECT_FALSE(store->storageFailed());
    EXPECT_TRUE(store->hasAudio(kept.id));
    EXPECT_FALSE(QFileInfo::exists(audioFile(QStringLiteral("local"), orphan)));
}

TEST_F(HistoryStoreTest, AIAccessFollowsTheSetting) {
    auto store = makeStore();
    const QString link = dir() + QStringLiteral("/history.sqlite");
    settings.setAiHistory(true);
    settleStore(*store);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    // The link at the fixed place leads to the database of the current account, and the permission
    // is written into that database as well. Both have to follow the setting.
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), databasePath());
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT value FROM meta WHERE key='aiAllowed'")).toString(),
              QStringLiteral("1"));
    settings.setAiHistory(false);
    settleStore(*store);
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(peek(databasePath(), QStringLiteral("SELECT value FROM meta WHERE key='aiAllowed'")).toString(),
              QStringLiteral("0"));

    // A dangling link is reported, not replaced.
    QFile::link(dir() + QStringLiteral("/nowhere"), link);
    settings.setAiHistory(true);
    settleStore(*store);
    EXPECT_EQ(store->syncMessage(), QStringLiteral("History permission could not be saved."));
}

TEST_F(HistoryStoreTest, RetentionChangesApplyAfterTheRunningPass) {
    {
        auto store = makeStore();
        HistoryStore::NewEntry old = round(QStringLiteral("old"));
        // Forty days is past the limit of 30 set below, but the entry is kept as long as the
        // setting is 0.
        old.date -= 40 * day;
        store->addEntry(old);
        store->addEntry(round(QStringLiteral("new")));
        settleStore(*store);
        EXPECT_EQ(store->entries().size(), 2);
        // The setter starts the retention pass directly, so the next add arrives while the pass is
        // running. It must neither be lost nor bring the old entry back.
        settings.setHistoryDays(30);
        store->addEntry(round(QStringLiteral("during")));
        settleStore(*store);
        EXPECT_EQ(texts(*store), (QStringList{QStringLiteral("during"), QStringLiteral("new")}));
    }
    // A fresh store reads from the database, so this shows that the old entry was deleted there
    // and not only hidden from the list.
    auto reopened = makeStore();
    EXPECT_EQ(texts(*reopened), (QStringList{QStringLiteral("during"), QStringLiteral("new")}));
}

TEST_F(HistoryStoreTest, ARecoveredRoundIsStoredWithItsRecordingThenReported) {
    auto store = makeStore();
    HistoryStore::NewEntry cancelled = round(QStringLiteral(""));
    cancelled.cancelled = true;
    settings.setSaveHistory(true);
    store->addEntry(cancelled);
    settleStore(*store);

    QStringList reported;
    // The recovered round has the id of the cancelled one. An id already listed is normally left
    // unchanged, but here the cancelled entry has to give way to the recovered words.
    HistoryStore::NewEntry recovered = cancelled;
    recovered.cancelled = false;
    recovered.raw = QStringLiteral("recovered words");
    recovered.audio = QByteArray(6400, '\x03');
    recovered.audioMs = 200;
    recovered.failure = HistoryFailureStage::interrupted;
    // The completion receives the path of the round's spool file, which has the lower-case id. It
    // is called with it exactly once.
    recovered.completion = [&](const QString& file) {
        reported << file;
    };
    store->addEntry(recovered);
    settleStore(*store);
    ASSERT_EQ(store->entries().size(), 1);
    EXPECT_EQ(store->entries().first().raw, QStringLiteral("recovered words"));
    // The mark is absent after the recovery, not stored as false.
    EXPECT_FALSE(store->entries().first().cancelled.has_value());
    EXPECT_EQ(store->entries().first().failure, HistoryFailureStage::interrupted);
    // The 6400 bytes of audio are 200 ms at 32 bytes each, matching the length given with the
    // entry.
    EXPECT_EQ(store->entries().first().audioMs, 200);
    EXPECT_EQ(reported, QStringList{accountFolder() + QStringLiteral("/spool/") +
                                    HistoryIds::lower(cancelled.id) + QStringLiteral(".spool")});
    EXPECT_TRUE(store->hasAudio(cancelled.id));
}

TEST_F(HistoryStoreTest, TextUpdatesReachTheDatabase) {
    auto store = makeStore();
    HistoryStore::NewEntry r = round(QStringLiteral("raw"));
    store->addEntry(r);
    settleStore(*store);
    store->updateTexts(r.id, QStringLiteral("local"), QStringLiteral("new raw"), QStringLiteral("new clean"),
                       HistoryFailureStage::cleanup);
    // An id that no entry has is ignored, so the update creates no second record.
    store->updateTexts(QUuid::createUuid(), QStringLiteral("local"), QStringLiteral("x"), QStringLiteral("y"),
                       std::nullopt);
    settleStore(*store);
    HistoryLocalCipher::forgetCachedKeys();
    // The records are read through a separate database object with a freshly loaded key, so they
    // come from the disk and not from the store's list.
    const auto database = openDatabase();
    const QList<HistoryEntry> stored = database->loadRecords();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().clean, QStringLiteral("new clean"));
    EXPECT_EQ(stored.first().failure, HistoryFailureStage::cleanup);
}

TEST_F(HistoryStoreTest, HistoryKeyItemsMustHold64HexDigits) {
    const QString account = HistoryStore::historyKeyAccount();
    // Without a sign-in the item's name is built from the owner \"local\".
    EXPECT_EQ(account, QStringLiteral("history-key.") + Crypto::sha256Hex("local"));
    const QString good = QString(64, QLatin1Char('a'));
    HistoryStore::storeHistoryKey(good);
    // Each pair of digits \"aa\" becomes one byte 0xaa, so 64 digits give 32 bytes.
    EXPECT_EQ(HistoryStore::historyKey(), QByteArray(32, char(0xaa)));
    for (const QString& bad : QStringList{QString(63, QLatin1Char('a')), QString(65, QLatin1Char('a')),
                                          QStringLiteral("zz") + QString(62, QLatin1Char('a')),
                                          QStringLiteral("+a") + QString(62, QLatin1Char('a'))}) {
        // Storing takes the text as it is; the check sits in the read. A bad item therefore counts
        // as no key, whichever way it got into the keychain.
        HistoryStore::storeHistoryKey(bad);
        EXPECT_FALSE(HistoryStore::historyKey().has_value()) << bad.toStdString();
    }
}

} // namespace

namespace {

TEST_F(HistoryStoreTest, TheStoredReportSaysWhetherTheEntryReachedTheDatabase) {
    auto store = makeStore();
    QList<bool> reports;
    // The entry is taken by value and given its report, which adds one answer to the list. The
    // list shows both the outcome and that no add answers twice.
    const auto reported = [&](HistoryStore::NewEntry made) {
        made.stored = HistoryStoredReport(store.get(), [&](bool stored) { reports << stored; });
        return made;
    };
    store->addEntry(reported(round(QStringLiteral("kept"))));
    settleStore(*store);
    EXPECT_EQ(reports, QList<bool>{true});

    // Not listed with history saving off: nothing stored, and said so.
    settings.setSaveHistory(false);
    settleStore(*store);
    store->addEntry(reported(round(QStringLiteral("not kept"))));
    settleStore(*store);
    EXPECT_EQ(reports, (QList<bool>{true, false}));
    settings.setSaveHistory(true);
    settleStore(*store);

    // A recording that cannot be written: the entry's record alone is not the round stored.
    const QString audio = store->audioFolder();
    ASSERT_TRUE(QDir(audio).removeRecursively());
    // A plain file now has the folder's name, so the recording cannot be written. The report is
    // false even if the entry's text has been saved, because the round is only complete with its
    // audio.
    ASSERT_TRUE(QFile(audio).open(QIODevice::WriteOnly));
    store->addEntry(reported(round(QStringLiteral("no room for its audio"), QByteArray(32'000, '\1'))));
    settleStore(*store);
    EXPECT_EQ(reports, (QList<bool>{true, false, false}));
    EXPECT_TRUE(store->storageFailed());
    // The blocking file goes away so that the next store finds the place free again.
    QFile::remove(audio);

    // An add waiting behind an open that an account switch then drops.
    auto opening = makeStore(false);
    // The add comes before the open has finished, so it waits. The account switch drops that open,
    // and the waiting add must still get its answer, false, instead of none.
    opening->addEntry([&] {
        HistoryStore::NewEntry made = round(QStringLiteral("waiting"));
        made.stored = HistoryStoredReport(opening.get(), [&](bool stored) { reports << stored; });
        return made;
    }());
    signIn(QStringLiteral("someone@example.com"));
    opening->ensureOwner();
    settleStore(*opening);
    QCoreApplication::processEvents();
    EXPECT_EQ(reports, (QList<bool>{true, false, false, false}));
}

} // namespace
