/*
 * Checks how a history store exchanges encrypted entries with a backend: when a run may start,
 * what goes over the wire, how answers are merged and what a changed account does to a run in
 * flight. The fixture serves a local backend over real sockets and keeps session, email and
 * history key in the test keychain and defaults, which the store reads when it decides whether to
 * sync. Work passes from the store's queue to the main thread and back, so the helpers pump both
 * until a condition holds. A test opens a store, lets it settle, starts or schedules a run, then
 * inspects the recorded requests and the store's list. Pushes and pulls share one endpoint and are
 * told apart by whether their entries array is empty.
 */
#include "HistoryTestSupport.h"

#include "base/Crypto.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "history/HistoryFailure.h"
#include "history/HistoryStore.h"
#include "learning/ContextualCorrectionStore.h"
#include "platform/Defaults.h"

#include "support/StandInBackend.h"
#include "support/StandInHistory.h"
#include "support/TestClock.h"
#include "support/WaitForTask.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>

using namespace Qt::Literals::StringLiterals;
using Envelope = HistoryDatabase::Envelope;

namespace {

const QString email = u"sync@example.com"_s;
const QString token = u"token-a"_s;
// Sixty-four hex digits decode to 32 bytes of 0xaa. Tests that need an unusable key change the
// length or the digits of this one.
const QString keyHex = QString(64, u'a');

// The stores made here read the same keychain, defaults and settings as the test, so changing one
// of those while a store is alive is how a test plays a sign-out, a new key or a switched-off
// sync.
class HistoryStoreSyncTest : public HistoryTest {
protected:
    // The backend must be serving before a store opens, because opening can already start a sync.
    // Zero history days sets no age limit, so retention removes nothing unless a test asks for it.
    // The account id is cleared here and set only by the pull policy test.
    HistoryStoreSyncTest() {
        backend.serveAsBackend();
        settings.setSaveHistory(true);
        settings.setHistoryDays(0);
        settings.setAiHistory(false);
        Defaults::standard().remove(u"personalAccountID"_s);
    }

    // Removing first makes this a replacement, so a test can call it again in mid-run to swap the
    // session or the key.
    void setAuthItem(const QString& name, const QString& value) {
        keychain.remove(u"app.velmora.auth"_s, name);
        keychain.add(u"app.velmora.auth"_s, name, value.toUtf8(), Keychain::Accessibility::AfterFirstUnlock);
    }
    // Being signed in takes both parts: the session token in the keychain and the address in the
    // defaults. Passing another token keeps the address but makes a different session, which the
    // owner check treats as another sync.
    void signIn(const QString& session = token) {
        setAuthItem(u"session"_s, session);
        Defaults::standard().set(u"email"_s, email);
    }
    // The item's name carries the SHA-256 of the address, so each account has its own key item.
    // The digits are not checked here, which lets a test store 63 of them.
    void storeKey(const QString& hex = keyHex) {
        setAuthItem(u"history-key."_s + Crypto::sha256Hex(email.toUtf8()), hex);
    }
    static QByteArray key() { return QByteArray::fromHex(keyHex.toLatin1()); }
    // The id is the hash of the 32 decoded bytes, not of the hex text, so upper-case and
    // lower-case spellings of one key give the same id.
    static QString keyId() { return Crypto::sha256Hex(key()); }

    // Signed in, key stored, sync on.
    void prepareAccount() {
        signIn();
        storeKey();
        settings.setSyncHistory(true);
    }

    // The open step starts a sync of its own; unless asked for, it is kept out of the way of the test.
    std::unique_ptr<HistoryStore> makeStore(const QString& folder = {}, bool syncAtOpen = false) {
        // The wanted setting is remembered, switched off while the store opens and put back after
        // it has settled. Putting it back earlier would let the open step see sync as on and send
        // requests that the test then counts as its own.
        const bool syncOn = settings.syncHistory();
        if (!syncAtOpen) {
            settings.setSyncHistory(false);
        }
        // The false argument makes a store that does not listen for the account notification, so
        // an account change is noticed only when the store checks for itself.
        auto store = std::make_unique<HistoryStore>(folder.isEmpty() ? dir() : folder,
                                                    &HistoryTest::makeCipher, false, settings);
        settle(*store);
        settings.setSyncHistory(syncOn);
        return store;
    }

    // Runs the queue and the main thread until `done` holds (real sockets need real time).
    static bool runUntil(HistoryStore& store, const std::function<bool()>& done, int timeoutMs = 30'000) {
        // Time is measured with QElapsedTimer, so a TestClock that stands still cannot keep this
        // loop from ending. Each pass drains the queue first, then delivers the main thread's
        // events, and only then asks the condition. On a timeout the condition is asked once more
        // and its answer returned.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            store.io().drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (done()) {
                return true;
            }
        }
        return done();
    }
    static void settle(HistoryStore& store) {
        // One idle look is not enough, because a result may be between the queue and the main
        // thread. Six idle passes in a row are needed: each one raises the counter, a busy pass
        // sets it back to 0, and the sixth makes it exceed 5.
        int quiet = 0;
        runUntil(store, [&] { return store.isBusy() ? (quiet = 0, false) : ++quiet > 5; });
    }
    // Starts a run and waits for its end.
    static void sync(HistoryStore& store) {
        // A start that the store refuses leaves syncing false, so this returns after a short
        // settle and can also be used to show that nothing was sent. A failed ASSERT here leaves
        // this helper only, not the calling test.
        store.startSync();
        ASSERT_TRUE(runUntil(store, [&] { return !store.syncing(); }));
        settle(store);
    }

    // The date comes from the replaceable clock, so a TestClock decides it. The clean text gets a
    // full stop, \"one\" becoming \"one.\", so that raw and clean can be told apart.
    static HistoryStore::NewEntry round(const QString& text) {
        HistoryStore::NewEntry made;
        made.id = QUuid::createUuid();
        made.date = Clock::current().nowMs();
        made.raw = text;
        made.clean = text + u"."_s;
        return made;
    }
    static QStringList texts(const HistoryStore& store) {
        QStringList list;
        for (const HistoryEntry& entry : store.entries()) {
            list << entry.raw;
        }
        return list;
    }
    QList<StandInBackend::Request> pushes() const {
        QList<StandInBackend::Request> found;
        for (const auto& request : backend.requests(u"v1/history")) {
            // A request without an entries member gives an empty array as well, so it counts as a
            // pull, not as a push.
            if (!request.json().value(u"entries"_s).toArray().isEmpty()) {
                found.append(request);
            }
        }
        return found;
    }
    QList<StandInBackend::Request> pulls() const {
        QList<StandInBackend::Request> found;
        for (const auto& request : backend.requests(u"v1/history")) {
            if (request.json().value(u"entries"_s).toArray().isEmpty()) {
                found.append(request);
            }
        }
        return found;
    }

    // The order of these members matters: the history routes are built on the backend, so the
    // backend has to be constructed before them and destroyed after them.
    StandInBackend backend;
    StandInHistory history{backend};
    AppState settings{Defaults::standard()};
};

// Gates

TEST_F(HistoryStoreSyncTest, SchedulingWaitsForOneQuietSecondAndNeedsAFullKey) {
    prepareAccount();
    auto store = makeStore({}, true);
    // Opening the account's history started a sync of its own.
    EXPECT_EQ(pulls().size(), 1);
    EXPECT_EQ(store->syncMessage(), u"Synced"_s);
    // The opening run has been checked, so its requests are dropped and the later count covers the
    // scheduled run alone.
    backend.clearRequests();
    TestClock clock;
    // Each call restarts the wait. The calls come at 0, 300 and 600 ms, so the run is due at 1600
    // ms: after the next 999 ms the clock shows 1599 and nothing runs, and one more millisecond
    // starts it.
    store->scheduleSync(false, false);
    clock.advance(300);
    store->scheduleSync(false, false);
    clock.advance(300);
    store->scheduleSync(false, false);
    clock.advance(999);
    EXPECT_FALSE(store->syncing());
    clock.advance(1);
    EXPECT_TRUE(store->syncing());
    ASSERT_TRUE(runUntil(*store, [&] { return !store->syncing(); }));
    EXPECT_EQ(pulls().size(), 1);

    // With 63 digits the item holds no usable key. The schedule call then sets no timer at all,
    // instead of setting one whose run would fail later.
    storeKey(QString(63, u'a'));
    store->scheduleSync(false, false);
    EXPECT_FALSE(store->syncScheduled());
}

TEST_F(HistoryStoreSyncTest, AStartDuringRetentionWaitsThroughNeedsSync) {
    prepareAccount();
    auto store = makeStore();
    // The fixture's stores are not connected to the settings, so this test makes the connection
    // itself. Signal and store live on one thread, so the retention pass has begun by the time the
    // setter returns.
    QObject::connect(&settings, &AppState::historyRetentionChanged, store.get(),
                     [&] { store->applyRetention(); });
    settings.setHistoryDays(7);
    ASSERT_TRUE(store->isBusy());
    // A start while the store is busy is not lost and not run in parallel: it only sets the
    // needsSync mark.
    store->startSync();
    EXPECT_FALSE(store->syncing());
    EXPECT_TRUE(store->needsSync());
    settle(*store);
    sync(*store);
    EXPECT_EQ(store->syncMessage(), u"Synced"_s);
}

TEST_F(HistoryStoreSyncTest, AdoptingTheHistoryKey) {
    auto local = makeStore();
    // Without a signed-in account there is nobody to hold the key for, which is reported as a
    // failure of kind account. The inner catch checks the kind and throws again so that
    // EXPECT_THROW still sees the exception.
    EXPECT_THROW(
        try { local->adoptHistoryKey(keyHex); } catch (const HistoryFailure& failure) {
            EXPECT_EQ(failure.kind(), HistoryFailure::Kind::account);
            throw;
        },
        HistoryFailure);
    local.reset();

    signIn();
    auto store = makeStore();
    // Case does not matter and taking the same key twice is no error, since both spellings decode
    // to the same bytes. A different key is refused below and the stored one stays, because
    // entries sealed with it would otherwise become unreadable.
    store->adoptHistoryKey(keyHex.toUpper());
    store->adoptHistoryKey(keyHex);
    EXPECT_EQ(HistoryStore::historyKey(), key());
    try {
        store->adoptHistoryKey(QString(64, u'b'));
        ADD_FAILURE() << "another key was taken";
    } catch (const HistoryFailure& failure) {
        EXPECT_EQ(failure.kind(), HistoryFailure::Kind::key);
    }
    EXPECT_EQ(HistoryStore::historyKey(), key());
    // This text has the right length of 64 but starts with two characters that are no hex digits,
    // so length alone does not let a key through.
    EXPECT_ANY_THROW(store->adoptHistoryKey(u"zz"_s + QString(62, u'a')));
}

TEST_F(HistoryStoreSyncTest, AnItemThatHoldsNoKeyIsReplacedByTheAccountsKey) {
    signIn();
    auto store = makeStore();
    const QString account = HistoryStore::historyKeyAccount();
    // The stored value is kept as bytes and written straight to the keychain, because the
    // fixture's helper takes a QString and could not write text that is invalid UTF-8.
    struct Case {
        const char* name;
        QByteArray stored;
    };
    // Each value fails for a different reason: length, digits, a sign that a lenient number parser
    // would take, or the encoding. QByteArray::fromHex skips characters it does not know, so the
    // text has to be judged before it is decoded.
    const Case cases[] = {
        {"empty", ""},
        {"63 digits", QByteArray(63, 'b')},
        {"65 digits", QByteArray(65, 'b')},
        {"not hexadecimal", "zz" + QByteArray(62, 'b')},
        {"a sign inside", "+b" + QByteArray(62, 'b')},
        {"not UTF-8", QByteArray(64, char(0xff))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keychain.remove(AuthKeychain::service, account);
        keychain.add(AuthKeychain::service, account, c.stored, Keychain::Accessibility::AfterFirstUnlock);
        // The item exists but yields no key, so adopting is allowed here, while a valid different
        // key would block it. The key is given in upper case and must be stored in lower case.
        ASSERT_FALSE(HistoryStore::historyKey());
        store->adoptHistoryKey(keyHex.toUpper());
        EXPECT_EQ(HistoryStore::historyKey(), key());
        EXPECT_EQ(keychain.read(AuthKeychain::service, account).data, keyHex.toUtf8());
    }
}

TEST_F(HistoryStoreSyncTest, TheOwnerCheckFollowsSessionKeyDatabaseAndSetting) {
    prepareAccount();
    auto store = makeStore();
    // A run remembers the address, token, database and key it began with. The check compares them
    // with the present state, and one difference, or sync being switched off, is enough to make
    // the run's results stale.
    const HistoryDatabase* database = store->database().get();
    EXPECT_TRUE(store->isCurrentOwner(email, token, database, key()));
    EXPECT_FALSE(store->isCurrentOwner(email, token, nullptr, key()));
    // This key has the full 32 bytes, so it is refused for its value and not for its length.
    EXPECT_FALSE(store->isCurrentOwner(email, token, database, QByteArray(32, 'x')));
    settings.setSyncHistory(false);
    EXPECT_FALSE(store->isCurrentOwner(email, token, database, key()));
    settings.setSyncHistory(true);
    // Signed out and in again as the same address: a new session token is another sync.
    setAuthItem(u"session"_s, u"token-b"_s);
    EXPECT_FALSE(store->isCurrentOwner(email, token, database, key()));
    EXPECT_TRUE(store->isCurrentOwner(email, u"token-b"_s, database, key()));
}

TEST_F(HistoryStoreSyncTest, ALockedKeychainStartsNoSync) {
    prepareAccount();
    auto store = makeStore();
    // While the keychain cannot be read, a sync start simply does nothing, but adopting a key
    // throws, because its caller must learn that the key was not stored.
    keychain.failWith(Keychain::Status::Unavailable);
    store->startSync();
    EXPECT_FALSE(store->syncing());
    EXPECT_THROW(store->adoptHistoryKey(keyHex), std::exception);
    keychain.failWith(std::nullopt);
    // This counts requests of every kind. It can be 0 because the helper kept the opening sync
    // off.
    EXPECT_EQ(backend.requestCount(), 0);
}

// The run over real sockets

TEST_F(HistoryStoreSyncTest, PendingChangesGoUpInBatchesBeforeThePullAndNoTextLeaves) {
    prepareAccount();
    // Sync stays off while the entries are added, so the changes pile up and the single run below
    // has to send them together.
    settings.setSyncHistory(false);
    auto store = makeStore();
    for (int i = 0; i < 170; ++i) {
        store->addEntry(round(u"private dictation %1"_s.arg(i)));
        settle(*store);
    }
    settings.setSyncHistory(true);
    sync(*store);

    QList<int> sizes;
    for (const auto& request : pushes()) {
        sizes.append(int(request.json().value(u"entries"_s).toArray().size()));
    }
    // At most 80 entries go into one request, so 170 become 80, 80 and a remainder of 10.
    EXPECT_EQ(sizes, (QList<int>{80, 80, 10}));
    const QList<StandInBackend::Request> all = backend.requests(u"v1/history");
    // Pushes first, then the pull pages (the stand-in pages by 100).
    ASSERT_EQ(all.size(), 5);
    for (int i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].json().value(u"entries"_s).toArray().isEmpty(), i >= 3) << i;
    }
    EXPECT_EQ(all.first().header("Authorization"), "Bearer " + token.toUtf8());
    EXPECT_FALSE(all.first().hasHeader("X-Velmora-Sync-Epoch"));
    EXPECT_EQ(history.stored(token, keyId()).size(), 170);
    EXPECT_EQ(store->syncMessage(), u"Synced"_s);
    // Request bodies on all paths are searched, not just those of the history endpoint. The texts
    // may leave only inside the sealed payload.
    for (const auto& request : backend.requests()) {
        EXPECT_FALSE(request.body.contains("private dictation"));
    }
    // Acknowledged: a second run sends nothing up again.
    backend.clearRequests();
    sync(*store);
    EXPECT_TRUE(pushes().isEmpty());
}

TEST_F(HistoryStoreSyncTest, PullPolicyScanHeaderAndRecentFetch) {
    prepareAccount();
    TestClock clock;
    Defaults::standard().set(u"personalAccountID"_s, u"acct"_s);
    auto store = makeStore();
    // The first argument forces a full scan and the second marks a run as interactive. The clock
    // does not move, so the scheduled run would never come due; the direct start below carries the
    // request out.
    store->scheduleSync(true, false);
    store->startSync();
    ASSERT_TRUE(runUntil(*store, [&] { return !store->syncing(); }));
    // An empty list asks for the recent entries once, then the forced scan says so on its first page.
    EXPECT_EQ(backend.requests(u"v1/history/recent").size(), 1);
    EXPECT_EQ(backend.requests(u"v1/history/recent").first().json().value(u"limit"_s).toInt(), 30);
    ASSERT_EQ(pulls().size(), 1);
    EXPECT_EQ(pulls().first().header("X-Velmora-History-Scan"), "full");

    // A finished scan holds plain runs back for ten minutes; an interactive one only for ten seconds.
    backend.clearRequests();
    sync(*store);
    // Held back means that nothing is sent, and yet the run ends as a success with the usual
    // message.
    EXPECT_EQ(backend.requestCount(), 0);
    EXPECT_EQ(store->syncMessage(), u"Synced"_s);
    store->addEntry(round(u"one"_s));
    settle(*store);
    store->scheduleSync(false, true);
    sync(*store);
    // The list now has an entry, so there is no need for the recent ones. The clock has not moved
    // since the last finish, so even the interactive wait is not over.
    EXPECT_EQ(backend.requests(u"v1/history/recent").size(), 0);
    ASSERT_EQ(pulls().size(), 0); // within 10 s of the last finish
}

TEST_F(HistoryStoreSyncTest, TheRecentAnswerIsMergedOnlyWhenIndexed) {
    prepareAccount();
    // Another device's entry, already on the backend.
    {
        HistoryEntry other;
        other.id = QUuid::createUuid();
        other.date = Clock::current().nowMs() - 1000;
        other.raw = u"from elsewhere"_s;
        other.clean = u"From elsewhere."_s;
        // The envelope is made with an empty payload first, because both building and sealing the
        // payload take the envelope's own fields. It is then stored under the same token and key
        // id that the store will use.
        Envelope envelope{
            other.lowerId(), HistoryIds::lower(QUuid::createUuid()), other.date, other.date, false, 0, {}};
        envelope.payload = HistoryDatabase::sealSyncPayload(HistoryDatabase::syncPayload(envelope, other),
                                                            key(), keyId(), envelope);
        history.store(token, keyId(), {envelope.toJson()});
    }
    // Each round uses its own folder, so the second store also starts with an empty list and has
    // to ask for the recent entries again.
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed);
        history.setRecentIndexed(indexed);
        backend.clearRequests();
        auto store = makeStore(dir() + (indexed ? u"/indexed"_s : u"/plain"_s));
        QStringList seenAfterRecent;
        QObject::connect(store.get(), &HistoryStore::entriesChanged, store.get(), [&] {
            // The list is captured only while no pull has reached the backend, so an entry seen at
            // that moment can have come only from the recent answer. If that answer is not indexed
            // the capture stays empty, and the entry arrives with the pull.
            if (seenAfterRecent.isEmpty() && pulls().isEmpty()) {
                seenAfterRecent = texts(*store);
            }
        });
        sync(*store);
        EXPECT_EQ(backend.requests(u"v1/history/recent").size(), 1);
        EXPECT_EQ(seenAfterRecent, indexed ? QStringList{u"from elsewhere"_s} : QStringList{});
        EXPECT_EQ(texts(*store), QStringList{u"from elsewhere"_s});
    }
}

TEST_F(HistoryStoreSyncTest, BadAnswersPauseTheSyncAndKeepLocalEntries) {
    struct Case {
        const char* name;
        // The fault is set up by a function, because it may go in only after the store has
        // completed one good run.
        std::function<void(StandInBackend&, StandInHistory&)> arrange;
        int expectedPulls; // -1: not checked
    };
    // A cursor that never ends is given up after 1001 pulls and ends like a failed run. The other
    // answers are rejected at the first page, so they cost one pull.
    const QList<Case> cases = {
        {"endless cursor", [](StandInBackend&, StandInHistory& h) { h.setEndlessCursor(true); }, 1001},
        {"page without entries",
         [](StandInBackend& b, StandInHistory&) {
             b.on("POST", u"v1/history", StandInBackend::Reply::json(QJsonObject{{u"cursor"_s, u"1"_s}}));
         },
         1},
        {"not json",
         [](StandInBackend& b, StandInHistory&) {
             b.on("POST", u"v1/history", StandInBackend::Reply::raw("<html>"));
         },
         1},
        {"cut mid-body",
         [](StandInBackend& b, StandInHistory&) {
             b.on("POST", u"v1/history", StandInBackend::Reply::cutOff());
         },
         1},
        {"server error",
         [](StandInBackend& b, StandInHistory&) {
             b.on("POST", u"v1/history", StandInBackend::Reply::status(500));
         },
         1},
    };
    prepareAccount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a server of its own, which takes the place of the fixture's backend, so
        // replies and request logs do not mix. It is declared before the store and therefore
        // outlives it.
        StandInBackend server;
        server.serveAsBackend();
        StandInHistory routes(server);
        auto store = makeStore(dir() + u"/"_s + QString::fromUtf8(c.name));
        store->addEntry(round(u"kept"_s));
        settle(*store);
        // This good run acknowledges the entry. Afterwards nothing is pending, so the faulty
        // answer meets a pull and not a push.
        sync(*store);
        ASSERT_EQ(store->syncMessage(), u"Synced"_s);
        c.arrange(server, routes);
        // A forced scan keeps the run that has just finished from holding the next pull back.
        store->scheduleSync(true, false);
        server.clearRequests();
        sync(*store);
        EXPECT_EQ(store->syncMessage(), u"Sync paused. Check your connection."_s);
        EXPECT_EQ(texts(*store), QStringList{u"kept"_s});
        // A bad answer from the network is a paused sync, not a storage failure, so the local
        // history stays usable.
        EXPECT_FALSE(store->storageFailed());
        int pulled = 0;
        for (const auto& request : server.requests(u"v1/history")) {
            pulled += request.json().value(u"entries"_s).toArray().isEmpty() ? 1 : 0;
        }
        if (QByteArray(c.name) == "endless cursor") {
            EXPECT_EQ(pulled, c.expectedPulls);
        }
        // The attempt stays recorded: an ordinary run right after does not pull again.
        EXPECT_TRUE(store->pullPolicy().attemptedAt.has_value());
    }
}

TEST_F(HistoryStoreSyncTest, SigningOutDuringARunPublishesNothing) {
    prepareAccount();
    auto store = makeStore();
    // The reply is held under a label, which keeps the run waiting for its pull until the test has
    // changed the session.
    backend.on("POST", u"v1/history",
               StandInBackend::Reply::json(QJsonObject{{u"entries"_s, QJsonArray()}}).heldUntil(u"g"_s));
    int published = 0;
    QObject::connect(store.get(), &HistoryStore::syncMessageChanged, store.get(), [&] { ++published; });
    QObject::connect(store.get(), &HistoryStore::entriesChanged, store.get(), [&] { ++published; });
    store->startSync();
    ASSERT_TRUE(backend.waitForRequests(2)); // the recent fetch, merged and shown, then the held pull
    // What was published up to here belonged to the valid session, so the count starts again just
    // before the change.
    published = 0;
    setAuthItem(u"session"_s, u"token-new"_s);
    backend.release(u"g"_s);
    ASSERT_TRUE(runUntil(*store, [&] { return !store->syncing(); }));
    // The run ends, but neither a message nor a list change may come from it, because the token it
    // began with is no longer the current one.
    EXPECT_EQ(published, 0);
}

TEST_F(HistoryStoreSyncTest, AKeyReplacedDuringARunMergesAndShowsNothing) {
    prepareAccount();
    auto store = makeStore();
    // Another device's entry waits on the backend; the pull that brings it is held.
    HistoryEntry other;
    other.id = QUuid::createUuid();
    other.date = Clock::current().nowMs() - 1000;
    other.raw = u"from elsewhere"_s;
    other.clean = u"From elsewhere."_s;
    Envelope envelope{
        other.lowerId(), HistoryIds::lower(QUuid::createUuid()), other.date, other.date, false, 0, {}};
    // The payload is sealed with the key that is valid when the run starts. It could therefore be
    // opened and merged if the replaced key were not noticed.
    envelope.payload = HistoryDatabase::sealSyncPayload(HistoryDatabase::syncPayload(envelope, other), key(),
                                                        keyId(), envelope);
    backend.on("POST", u"v1/history"_s,
               StandInBackend::Reply::json(QJsonObject{{u"entries"_s, QJsonArray{envelope.toJson()}}})
                   .heldUntil(u"g"_s));
    int published = 0;
    QObject::connect(store.get(), &HistoryStore::syncMessageChanged, store.get(), [&] { ++published; });
    QObject::connect(store.get(), &HistoryStore::entriesChanged, store.get(), [&] { ++published; });
    store->startSync();
    ASSERT_TRUE(backend.waitForRequests(2)); // the recent fetch, then the held pull
    published = 0;
    // Address and token stay the same here, so the key alone makes the run stale.
    storeKey(QString(64, u'b'));
    backend.release(u"g"_s);
    ASSERT_TRUE(runUntil(*store, [&] { return !store->syncing(); }));
    EXPECT_EQ(published, 0);
    EXPECT_TRUE(store->entries().isEmpty());
    // The database is counted too, since an empty list would not show an entry that had been
    // written but not displayed.
    EXPECT_EQ(peek(databasePath(email), u"SELECT COUNT(*) FROM records"_s).toInt(), 0);
}

TEST_F(HistoryStoreSyncTest, AnAskDuringARunGivesOneFollowUpASecondAfterIt) {
    prepareAccount();
    auto store = makeStore();
    backend.on("POST", u"v1/history",
               StandInBackend::Reply::json(QJsonObject{{u"entries"_s, QJsonArray()}}).heldUntil(u"g"_s));
    store->startSync();
    ASSERT_TRUE(store->syncing());
    // Two more asks set the same mark, so together they lead to one further run, not two.
    store->startSync();
    store->startSync();
    EXPECT_TRUE(store->needsSync());
    // The test clock goes in before the reply is released, so the one-second wait of the follow-up
    // is measured on it and can be stepped exactly: 999 ms is too early, 1000 ms starts the run.
    TestClock clock;
    backend.release(u"g"_s);
    ASSERT_TRUE(runUntil(*store, [&] { return !store->syncing(); }));
    EXPECT_TRUE(store->syncScheduled());
    EXPECT_FALSE(store->needsSync());
    clock.advance(999);
    EXPECT_FALSE(store->syncing());
    clock.advance(1);
    EXPECT_TRUE(store->syncing());
    ASSERT_TRUE(runUntil(*store, [&] { return !store->syncing(); }));
    // The follow-up was asked for by nobody during its own run, so the chain ends here.
    EXPECT_FALSE(store->syncScheduled());
}

// Two devices of one account

TEST_F(HistoryStoreSyncTest, TwoDevicesStayInStep) {
    prepareAccount();
    // Scheduled starts wait for this clock, so only the runs the test starts happen.
    TestClock clock;
    // Both stores share the session, the key and the settings and differ only in their folder,
    // which gives each its own database, as on two machines.
    auto a = makeStore(dir() + u"/a"_s);
    auto b = makeStore(dir() + u"/b"_s);

    HistoryStore::NewEntry saved = round(u"said on a"_s);
    a->addEntry(saved);
    settle(*a);
    sync(*a);
    // B has no reason of its own to look again, so a forced scan is asked for before each of its
    // runs.
    b->scheduleSync(true, false);
    sync(*b);
    EXPECT_EQ(texts(*b), QStringList{u"said on a"_s});

    // A re-clean on A reaches B by its newer change.
    clock.advance(5);
    a->updateTexts(saved.id, email, u"said on a"_s, u"Cleaned on A."_s, std::nullopt);
    settle(*a);
    sync(*a);
    b->scheduleSync(true, false);
    sync(*b);
    ASSERT_EQ(b->entries().size(), 1);
    EXPECT_EQ(b->entries().first().clean, u"Cleaned on A."_s);

    // B deletes it; the tombstone removes it on A and runs the removal hook once.
    clock.advance(5);
    b->deleteEntry(saved.id);
    settle(*b);
    sync(*b);
    // The correction store is shared by both history stores, and B's own deletion has already been
    // counted in it. The epoch is therefore read after B has finished, so that the step of one
    // below belongs to A.
    const qint64 epoch = ContextualCorrectionStore::shared().epoch();
    a->scheduleSync(true, false);
    sync(*a);
    EXPECT_TRUE(a->entries().isEmpty());
    EXPECT_EQ(ContextualCorrectionStore::shared().epoch(), epoch + 1);

    for (const auto& request : backend.requests()) {
        EXPECT_FALSE(request.body.contains("said on a"));
        EXPECT_FALSE(request.body.contains("Cleaned on A"));
    }
}

} // namespace
