#include "learning/DomainProfileStore.h"
#include "base/AtomicFile.h"
#include "base/SerialQueue.h"
#include "core/AuthKeychain.h"
#include "net/HttpSession.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "platform/CachedKeychain.h"
#include "platform/Defaults.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/LoggedRecords.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include <future>

using namespace Qt::Literals::StringLiterals;

namespace {

using Reply = StandInBackend::Reply;

// Shared by the answer and the expectations, because the store's stamp must equal the text the
// backend sent, character for character.
const QString updated = u"2026-02-01T08:00:00.000Z"_s;

// A complete answer that the store takes over. The rejection cases start from it and spoil one
// field each, so a refusal can only come from that field.
QJsonObject answer(const QString& time = updated) {
    return QJsonObject{{u"v"_s, 3},
                       {u"domains"_s, QJsonArray{QJsonObject{{u"name"_s, u"软件开发"_s}, {u"share"_s, 80}}}},
                       {u"terms"_s, QJsonArray{u"QCoro"_s}},
                       {u"learned"_s, 50},
                       {u"updated"_s, time}};
}

// Returns the operations in the order the inbox holds them, so last() is the one written latest.
// The first half of each entry is dropped.
QList<PersonalLocalOperation> inbox(const QString& owner) {
    QList<PersonalLocalOperation> operations;
    // The store writes to the inbox from its own queue, so the list is read under the owner's
    // learning lock.
    PersonalStorage::withLearningLock(owner, [&] {
        for (const PersonalInbox::Entry& entry : PersonalInbox::read(owner)) {
            operations.append(entry.second);
        }
    });
    return operations;
}

// The members are constructed before the constructor body runs, so the temporary home and the
// keychain are in place before a test builds a store. Loops over cases put a second TempHome, and
// often a second keychain, on top of these to start each case empty.
class DomainProfileStoreTest : public ::testing::Test {
protected:
    DomainProfileStoreTest() {
        backend.serveAsBackend();
        // The default reply to a push. A test that needs a failure or a delayed answer registers
        // the same route again, and the later registration wins.
        backend.on("POST", "v1/profile", Reply::json(answer()));
    }

    // Signing in takes two steps, a session in the keychain and an active owner other than
    // "local"; with just one of them the store writes no synced record. The token is the one
    // expected later in the Authorization header.
    void signIn(const QString& owner = u"acct-1"_s) {
        AuthKeychain::replace(u"session"_s, u"token-1"_s);
        PersonalStorage::setActiveOwner(owner);
    }

    // Lets the store's queue and what it posted back run.
    static void settle(DomainProfileStore& store) {
        // One round is not enough: draining the queue can post work to the main thread, and that
        // work can put new work on the queue. No round waits for the network, so tests that need
        // an answer poll for it instead.
        for (int i = 0; i < 3; ++i) {
            store.io().drain();
            QCoreApplication::processEvents();
        }
    }

    std::unique_ptr<DomainProfileStore> makeStore() {
        auto store = std::make_unique<DomainProfileStore>();
        // The source yields a term that differs from the answer's "QCoro", so a test can tell the
        // terms that were sent from the terms that were learned.
        store->setTermsSource([] { return QStringList{u"Velmora"_s}; });
        return store;
    }

    // Numbered texts keep the sentences distinct. The calls do not wait for the store, so the
    // caller settles before it checks anything.
    static void recordMany(DomainProfileStore& store, int count) {
        for (int i = 0; i < count; ++i) {
            store.record(u"raw "_s + QString::number(i), u"clean "_s + QString::number(i));
        }
    }

    // Reads the sealed file directly and not through the store, which lets a test compare what was
    // saved with what view() shows. No value means there is no profile file for that owner.
    static std::optional<ProfileState> stored(const QString& owner) {
        return PersonalSealedFile::load<ProfileState>(DomainProfileStore::fileName, owner);
    }

    // Declared first and therefore destroyed last, so the keychain, the clock and the backend go
    // before the home they were used with.
    TempHome home;
    InMemoryKeychain keychain;
    TestClock clock;
    StandInBackend backend;
};

} // namespace

// Only a stored boolean false switches learning off. QVariant::toBool() would turn the text
// "false" into false, so the last case holds the store to checking the stored type and falling
// back to on.
TEST_F(DomainProfileStoreTest, TheSwitchComesFromItsOwnSetting) {
    struct Case {
        const char* name;
        std::optional<QVariant> stored;
        bool enabled;
    };
    const Case cases[] = {
        {"absent", std::nullopt, true},
        {"true", true, true},
        {"false", false, false},
        {"a text", u"false"_s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a home of its own, a case would find the profile file the case before it saved,
        // and the has_value() check would prove nothing.
        TempHome caseHome;
        if (c.stored) {
            Defaults::standard().set(DomainProfileStore::enabledKey, *c.stored);
        }
        // The store is built after the setting is written, so the result does not depend on a
        // running store noticing a change.
        const auto store = makeStore();
        EXPECT_EQ(store->enabled(), c.enabled);
        store->record(u"raw"_s, u"clean"_s);
        settle(*store);
        EXPECT_EQ(stored(u"local"_s).has_value(), c.enabled);
        // With the switch off the sentence is dropped altogether, not merely kept in memory:
        // neither the file nor the view has it.
        EXPECT_EQ(store->view().pending, c.enabled ? 1 : 0);
    }
}

TEST_F(DomainProfileStoreTest, EachOwnerHasItsOwnFile) {
    const auto store = makeStore();
    store->record(u"local raw"_s, u"local clean"_s);
    settle(*store);
    ASSERT_EQ(stored(u"local"_s)->pending, 1);

    // The store is not told about the new owner. It has to notice at the next record(), load that
    // owner's file and append there.
    PersonalStorage::setActiveOwner(u"acct-1"_s);
    ProfileState earlier;
    earlier.append(u"a"_s, u"b"_s);
    PersonalSealedFile::save(earlier, DomainProfileStore::fileName, u"acct-1"_s);
    store->record(u"second"_s, u"second"_s);
    settle(*store);
    // One sentence from the file saved above plus the one just recorded.
    EXPECT_EQ(stored(u"acct-1"_s)->buffer.size(), 2);
    EXPECT_EQ(stored(u"local"_s)->buffer.size(), 1); // not touched
    EXPECT_EQ(store->view().buffer.size(), 2);
}

// Follows a full push: the trigger at 50, the request, the answer taken over, the synced record
// and the interval before the next push.
TEST_F(DomainProfileStoreTest, TheFiftiethSentencePushesAndTheAnswerIsTakenOver) {
    signIn();
    const auto store = makeStore();
    recordMany(*store, 49);
    // Settling first matters: otherwise a count of 0 could just mean that the 49 sentences were
    // still waiting in the queue.
    settle(*store);
    EXPECT_EQ(backend.requests(u"v1/profile"_s).size(), 0);

    store->record(u"fiftieth"_s, u"fiftieth"_s);
    // The answer arrives at some later moment and is handled on the store's queue, so the test
    // polls and drains the queue at each try.
    ASSERT_TRUE(waitUntil([&] {
        store->io().drain();
        return store->view().profile.has_value();
    }));
    const QList<StandInBackend::Request> sent = backend.requests(u"v1/profile"_s);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(sent[0].json().value(u"sentences"_s).toArray().size(), 50);
    // Index 49 is the last of the 50, so the buffer goes out oldest first and already includes the
    // sentence that triggered the push.
    EXPECT_EQ(sent[0].json().value(u"sentences"_s).toArray().at(49).toObject().value(u"clean"_s),
              u"fiftieth"_s);
    EXPECT_EQ(sent[0].json().value(u"terms"_s).toArray(), QJsonArray{u"Velmora"_s});
    settle(*store);
    EXPECT_EQ(store->view().pending, 0);
    EXPECT_EQ(store->view().stamp, updated);
    // The time of the attempt comes from the test clock, and the next push is measured from it.
    EXPECT_EQ(store->view().lastAttemptMs, clock.nowMs());
    EXPECT_EQ(stored(u"acct-1"_s)->profile, store->view().profile);
    // The terms learned by the backend go into later requests, not the ones the terms source
    // supplied.
    EXPECT_EQ(store->requestProfile()->value(u"terms"_s).toArray(), QJsonArray{u"QCoro"_s});

    // The new profile went out as the synced record.
    const QList<PersonalLocalOperation> operations = inbox(u"acct-1"_s);
    ASSERT_EQ(operations.size(), 1);
    // The inbox holds the profile as JSON text, so the expected value is built from the shown
    // profile and compared in the same encoding.
    const SyncedProfile sentValue{store->view().profile, {}};
    EXPECT_EQ(operations[0].fields.value(u"value"_s).stringValue(), sentValue.json());

    // 80 pending, the last attempt 599 s ago: nothing; the next sentence after the mark sends the buffer.
    recordMany(*store, 80);
    clock.advance(599'000);
    store->record(u"a"_s, u"b"_s);
    settle(*store);
    EXPECT_EQ(backend.requests(u"v1/profile"_s).size(), 1);
    // 599,000 ms and 1,000 ms make 600,000 ms since the last attempt, which is the first moment
    // another push may go.
    clock.advance(1'000);
    store->record(u"c"_s, u"d"_s);
    ASSERT_TRUE(backend.waitForRequests(2));
    // The buffer outlives a push, which resets only the pending count: 50 sentences already sent,
    // 80 more and the two single ones make 132.
    EXPECT_EQ(backend.requests(u"v1/profile"_s).at(1).json().value(u"sentences"_s).toArray().size(), 132);
}

// A failed push keeps its sentences and still counts as an attempt, so the store does not try
// again with each new sentence while the backend is failing.
TEST_F(DomainProfileStoreTest, AFailedPushIsLoggedAndWaitsItsInterval) {
    backend.on("POST", "v1/profile", Reply::status(500));
    // Counted before the push because the log may already hold such records from earlier tests;
    // the test looks for an increase, not a total.
    const auto logged = loggedRecords(u"profile_failed"_s).size();
    signIn();
    const auto store = makeStore();
    recordMany(*store, 50);
    ASSERT_TRUE(backend.waitForRequests(1));
    // The request having arrived does not mean that its failure has been handled. Waiting for the
    // log record ensures that before the reply is changed and more sentences are added.
    ASSERT_TRUE(waitUntil([&] { return loggedRecords(u"profile_failed"_s).size() > logged; }));
    EXPECT_EQ(loggedRecords(u"profile_failed"_s).last().value(u"error_code"_s).toInt(), 500);

    backend.on("POST", "v1/profile", Reply::json(answer()));
    recordMany(*store, 200);
    clock.advance(599'999);
    store->record(u"a"_s, u"b"_s);
    settle(*store);
    EXPECT_EQ(backend.requests(u"v1/profile"_s).size(), 1);
    // None of the first 50 was lost: 50 + 200 + 1 = 251. The count is far above 50, so only the
    // interval holds the push back.
    EXPECT_EQ(store->view().pending, 251);
    // From 599,999 ms to exactly 600,000 ms, so the limit itself already allows a push. Time
    // passing sends nothing by itself; the next sentence does.
    clock.advance(1);
    store->record(u"a"_s, u"b"_s);
    ASSERT_TRUE(backend.waitForRequests(2));
}

// An answer is taken over as a whole or not at all. A field that is absent, of the wrong type or
// outside the number range drops it, while a negative share or a very long list does not.
TEST_F(DomainProfileStoreTest, OnlyCompleteAnswersAreTakenOver) {
    QJsonObject withoutLearned = answer();
    withoutLearned.remove(u"learned"_s);
    QJsonObject domainNotObject = answer();
    domainNotObject.insert(u"domains"_s, QJsonArray{u"软件开发"_s});
    QJsonObject shareText = answer();
    shareText.insert(u"domains"_s, QJsonArray{QJsonObject{{u"name"_s, u"a"_s}, {u"share"_s, u"80"_s}}});
    QJsonObject huge = answer();
    // Valid as a JSON number but far beyond a 64-bit integer, so parsing succeeds and the refusal
    // has to come from the conversion.
    huge.insert(u"learned"_s, 1e300);
    QJsonObject negative = answer();
    negative.insert(u"domains"_s, QJsonArray{QJsonObject{{u"name"_s, u"a"_s}, {u"share"_s, -5}}});
    QJsonArray many;
    for (int i = 0; i < 100'000; ++i) {
        many.append(QJsonObject{{u"name"_s, QString::number(i)}, {u"share"_s, 1}});
    }
    QJsonObject manyDomains = answer();
    manyDomains.insert(u"domains"_s, many);

    struct Case {
        const char* name;
        Reply reply;
        bool taken;
    };
    const Case cases[] = {
        {"not JSON", Reply::raw("profile!", 200, "application/json"), false},
        {"no \"learned\"", Reply::json(withoutLearned), false},
        {"a domain that is no object", Reply::json(domainNotObject), false},
        {"a share that is a text", Reply::json(shareText), false},
        {"1e300 learned", Reply::json(huge), false},
        {"a negative share", Reply::json(negative), true},
        {"100,000 domains", Reply::json(manyDomains), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome caseHome;
        InMemoryKeychain caseKeychain;
        // Repeated in each case because the session was kept in the previous case's keychain,
        // which is gone.
        signIn();
        // Otherwise the requests of earlier cases would satisfy waitForRequests(1) before this
        // case has pushed anything.
        backend.clearRequests();
        backend.on("POST", "v1/profile", c.reply);
        const auto store = makeStore();
        recordMany(*store, 50);
        ASSERT_TRUE(backend.waitForRequests(1));
        // The answer has come back to the queue and was taken in or dropped.
        ASSERT_TRUE(waitUntil([&] {
            settle(*store);
            return !store->pushing();
        }));
        settle(*store);
        EXPECT_EQ(store->view().profile.has_value(), c.taken);
        // A dropped answer leaves the 50 sentences pending, so they are sent again later and not
        // lost.
        EXPECT_EQ(store->view().pending, c.taken ? 0 : 50);
    }
}

TEST_F(DomainProfileStoreTest, ResultsOfAnOlderGenerationAreDropped) {
    // Holding the answer until release() guarantees that the switch is turned while the push is
    // waiting, whatever the timing of the threads.
    backend.on("POST", "v1/profile", Reply::json(answer()).heldUntil(u"answer"_s));
    signIn();
    const auto store = makeStore();
    recordMany(*store, 50);
    ASSERT_TRUE(backend.waitForRequests(1));
    store->setEnabled(false);
    store->setEnabled(true); // on again before the answer: still dropped
    backend.release(u"answer"_s);
    // The answer arrives and is dropped; nothing of the push is left running when the store goes.
    ASSERT_TRUE(waitUntil([&] {
        settle(*store);
        return !store->pushing();
    }));
    EXPECT_FALSE(store->view().profile);
    // Dropping the result also leaves the pending count alone, as if the push had not succeeded.
    EXPECT_EQ(store->view().pending, 50);
}

// A store that goes while its push waits for the answer cancels the push and lets it end on its queue, so
// nothing of it is left suspended (an answer that came later would resume it on a queue that has stopped, and
// leak it), and the cancel is no failure to report.
TEST_F(DomainProfileStoreTest, AStoreThatGoesEndsItsPushWaitingForAnAnswer) {
    backend.on("POST", "v1/profile", Reply::json(answer()).heldUntil(u"answer"_s));
    const auto logged = loggedRecords(u"profile_failed"_s).size();
    signIn();
    auto store = makeStore();
    recordMany(*store, 50);
    ASSERT_TRUE(backend.waitForRequests(1));
    // Destroys the store while its request is still unanswered, which is the moment under test.
    store.reset();
    backend.release(u"answer"_s);
    // The answer, had the push still waited for it, has come back: the shared session ends its transfers in
    // order, and two of the test's own go after it.
    for (int round = 0; round < 2; ++round) {
        HttpRequest settle;
        settle.url = backend.url("settle");
        ASSERT_TRUE(HttpSession::shared().start(std::move(settle))->waitForFinished(30'000));
    }
    EXPECT_EQ(loggedRecords(u"profile_failed"_s).size(), logged);
}

// The record follows the value: the same value is written once, and a deletion by sync moves the
// entity on to the next generation.
TEST_F(DomainProfileStoreTest, TheSyncedRecordIsOneOperationPerValueAtItsGeneration) {
    signIn();
    const auto store = makeStore();
    store->clear();
    store->syncRecord(); // unchanged: not again
    settle(*store);
    QList<PersonalLocalOperation> operations = inbox(u"acct-1"_s);
    ASSERT_EQ(operations.size(), 1);
    const PersonalLocalOperation& clear = operations[0];
    EXPECT_EQ(clear.kind, u"set"_s);
    EXPECT_EQ(clear.generation, 0);
    EXPECT_EQ(clear.category, PersonalCategory::Settings);
    EXPECT_EQ(clear.entity,
              PersonalStorage::entityID(PersonalCategory::Settings, u"personalization.profile"_s));
    EXPECT_EQ(clear.fields.value(u"type"_s).stringValue(), u"profile"_s);
    EXPECT_EQ(clear.fields.value(u"platform"_s).stringValue(), u"all"_s);
    EXPECT_EQ(clear.id, clear.id.toLower());
    const auto value = SyncedProfile::parse(*clear.fields.value(u"value"_s).stringValue());
    ASSERT_TRUE(value);
    // A clear is a value that parses and contains no profile, which is different from having no
    // record at all.
    EXPECT_FALSE(value->profile);

    // A deleted record comes back with a reset of the next generation.
    PersonalLocalOperation deletion = clear;
    deletion.id = u"deletion"_s;
    deletion.kind = u"delete"_s;
    deletion.fields.clear();
    deletion.clock = clear.clock + 1;
    PersonalInbox::append(deletion, u"acct-1"_s);
    // Keeps the two clears from sharing one time.
    clock.advance(5);
    store->clear();
    settle(*store);
    operations = inbox(u"acct-1"_s);
    // The first clear, the deletion and the new write. The last one is a "reset" at generation 1
    // because the deletion closed generation 0.
    ASSERT_EQ(operations.size(), 3);
    EXPECT_EQ(operations.last().kind, u"reset"_s);
    EXPECT_EQ(operations.last().generation, 1);
}

// A record needs both a session and an owner other than "local". The learning switch is no
// condition for a clear, so an account can be cleared with learning off.
TEST_F(DomainProfileStoreTest, RecordsAreWrittenOnlyForASignedInAccount) {
    struct Case {
        const char* name;
        bool session;
        QString owner;
        bool enabled;
        bool written;
    };
    const Case cases[] = {
        {"signed in", true, u"acct-1"_s, true, true},
        {"switch off: a clear still goes", true, u"acct-1"_s, false, true},
        {"no session", false, u"acct-1"_s, true, false},
        {"owner local", true, u"local"_s, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome caseHome;
        InMemoryKeychain caseKeychain;
        if (c.session) {
            AuthKeychain::replace(u"session"_s, u"token"_s);
        }
        PersonalStorage::setActiveOwner(c.owner);
        const auto store = makeStore();
        store->setEnabled(c.enabled);
        store->clear();
        settle(*store);
        EXPECT_EQ(inbox(c.owner).size(), c.written ? 1 : 0);
    }
}

// Taking over synced values concerns just the owner whose state is loaded, and it must not write a
// record itself, or two devices would keep answering each other.
TEST_F(DomainProfileStoreTest, SyncedProfilesMergeForTheLoadedOwnerOnly) {
    signIn();
    const auto store = makeStore();
    recordMany(*store, 3);
    settle(*store);
    // Builds the record a sync run would deliver: the entity the store itself writes to, with the
    // profile as JSON text in the "value" field.
    const auto recordOf = [](const SyncedProfile& value) {
        PersonalRecord record;
        record.category = PersonalCategory::Settings;
        record.entity = PersonalStorage::entityID(PersonalCategory::Settings, u"personalization.profile"_s);
        record.fields.insert(u"value"_s, PersonalField{PersonalValue::string(value.json()), 1, u"op"_s});
        return record;
    };
    const ProfileResult remote{1, {{u"数据分析"_s, 40}}, {}, 9, updated};

    const SyncedProfile remoteValue{remote, {}};
    store->applySynced({recordOf(remoteValue)}, u"acct-2"_s);
    settle(*store);
    EXPECT_FALSE(store->view().profile); // another owner's records

    store->applySynced({recordOf(remoteValue)}, u"acct-1"_s);
    settle(*store);
    EXPECT_EQ(store->view().profile, remote);
    // A profile from another device replaces the shown one but leaves the sentences gathered here,
    // so they still count towards the next push.
    EXPECT_EQ(store->view().buffer.size(), 3);
    EXPECT_EQ(stored(u"acct-1"_s)->profile, remote);
    EXPECT_TRUE(inbox(u"acct-1"_s).isEmpty()); // taking over writes no record

    // Stamped a day after the remote profile, so the clear is the newer value. Unlike a profile,
    // it also empties the buffer of sentences.
    store->applySynced({recordOf(SyncedProfile::cleared(u"2026-02-02T00:00:00Z"_s))}, u"acct-1"_s);
    settle(*store);
    EXPECT_FALSE(store->view().profile);
    EXPECT_TRUE(store->view().buffer.isEmpty());

    // Missing record, local profile: the local one goes out.
    store->applySynced(
        {recordOf(SyncedProfile{ProfileResult{1, {}, {u"x"_s}, 1, u"2026-02-03T00:00:00Z"_s}, {}})},
        u"acct-1"_s);
    settle(*store);
    // An empty list for the right owner means the account holds no such record. The single
    // operation found afterwards is this one, since none of the takeovers above wrote any.
    store->applySynced({}, u"acct-1"_s);
    settle(*store);
    EXPECT_EQ(inbox(u"acct-1"_s).size(), 1);
}

// A file that does not open or decode may still hold something, so recording and reloading never
// overwrite it. Only clear() gives it up.
TEST_F(DomainProfileStoreTest, ADamagedProfileFileIsKeptUntilClearReplacesIt) {
    const QString owner = u"acct-1"_s;
    // Sealing binds the content to the owner and the file name. The second and third case use the
    // right binding, so they fail for the key and for the content alone.
    const QByteArray associated = PersonalSealedFile::associatedData(owner, DomainProfileStore::fileName);
    struct Case {
        const char* name;
        std::function<QByteArray()> bytes;
    };
    const Case cases[] = {
        {"not a sealed file",
         [] {
             return QByteArray("not a sealed file");
         }},
        {"sealed under another key",
         [&] {
             return PersonalCrypto::seal(ProfileState{}.encoded(), QByteArray(32, 'k'), associated);
         }},
        {"not a profile",
         [&] {
             // Sealed with the owner's own key, so it opens, and the failure comes from decoding:
             // a pending count alone is not a whole profile.
             return PersonalCrypto::seal("{\"pending\":1}", PersonalCrypto::key(owner), associated);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome caseHome;
        InMemoryKeychain caseKeychain;
        signIn(owner);
        // Worked out inside the loop because the folder lies in the temporary home of this case.
        const QString path = PersonalStorage::folder(owner) + u"/"_s +
                             PersonalSealedFile::fileName(DomainProfileStore::fileName);
        const QByteArray damage = c.bytes();
        ASSERT_TRUE(AtomicFile::write(path, damage));
        const auto logged = loggedRecords(u"domain_profile_unreadable"_s).size();
        const auto store = makeStore();

        // Learning and reading leave the file alone.
        recordMany(*store, 60);
        store->reload();
        EXPECT_FALSE(store->requestProfile());
        settle(*store);
        EXPECT_EQ(AtomicFile::read(path), damage);
        EXPECT_EQ(backend.requests(u"v1/profile"_s).size(), 0);
        EXPECT_GT(loggedRecords(u"domain_profile_unreadable"_s).size(), logged);

        // Clearing replaces it with the cleared state, sends the clear, and learning resumes.
        store->clear();
        settle(*store);
        const std::optional<ProfileState> cleared = stored(owner);
        ASSERT_TRUE(cleared);
        EXPECT_TRUE(cleared->buffer.isEmpty());
        // The cleared state carries a stamp, which sets it apart from a file that was never
        // written.
        EXPECT_TRUE(cleared->stamp);
        EXPECT_EQ(store->view(), *cleared);
        const QList<PersonalLocalOperation> operations = inbox(owner);
        ASSERT_EQ(operations.size(), 1);
        EXPECT_FALSE(SyncedProfile::parse(*operations[0].fields.value(u"value"_s).stringValue())->profile);
        store->record(u"a"_s, u"b"_s);
        settle(*store);
        EXPECT_EQ(stored(owner)->pending, 1);
        EXPECT_EQ(store->view().pending, 1);
    }
}

// A locked keyring is not damage: the file is intact and opens again later, so here even clear()
// must leave it as it is.
TEST_F(DomainProfileStoreTest, ClearNeverReplacesAProfileThatALockedKeyringKeepsClosed) {
    signIn();
    ProfileState learned;
    learned.append(u"raw"_s, u"clean"_s);
    PersonalSealedFile::save(learned, DomainProfileStore::fileName, u"acct-1"_s);
    // As in the application: the active owner is remembered, the owner's key is asked of the keyring.
    CachedKeychain cached(keychain, PersonalKeychain::isCachedItem);
    Keychain::setCurrent(&cached);
    // Asked while the keychain still answers, so the owner is known from the cache once the
    // keychain below it starts to fail.
    ASSERT_EQ(PersonalStorage::activeOwner(), u"acct-1"_s);
    keychain.failWith(Keychain::Status::Unavailable);
    {
        // The block ends the store's life before the checks. Its destructor runs after the
        // keychain answers again and must not save then either.
        const auto store = makeStore();
        store->clear();
        store->record(u"a"_s, u"b"_s);
        settle(*store);
        keychain.failWith(std::nullopt);
    }
    // The cached keychain is a local object, so the pointer to it is replaced before it goes out
    // of scope.
    Keychain::setCurrent(&keychain);
    // Equal as a whole: the clear did not empty the file and the new sentence did not reach it.
    EXPECT_EQ(stored(u"acct-1"_s), learned);
    EXPECT_TRUE(inbox(u"acct-1"_s).isEmpty());
}

TEST_F(DomainProfileStoreTest, OnlyTheActiveOwnersProfileGoesIntoRequests) {
    const auto learnedTerm = [](const QString& owner, const QString& term) {
        ProfileState state;
        state.profile = ProfileResult{1, {}, {term}, 60, updated};
        PersonalSealedFile::save(state, DomainProfileStore::fileName, owner);
    };
    // Turns "no profile" into an empty array, so a comparison fails cleanly where dereferencing
    // would be undefined.
    const auto terms = [](const std::optional<QJsonObject>& profile) {
        return profile ? profile->value(u"terms"_s).toArray() : QJsonArray();
    };
    learnedTerm(u"acct-1"_s, u"tort"_s);
    learnedTerm(u"acct-2"_s, u"QCoro"_s);
    signIn(u"acct-1"_s);
    const auto store = makeStore();
    store->reload();
    settle(*store);
    EXPECT_EQ(terms(store->requestProfile()), QJsonArray{u"tort"_s});

    // Requests built after the switch and before the new owner's profile is loaded carry none.
    PersonalStorage::setActiveOwner(u"acct-2"_s);
    // The profile of the first account is still loaded at this point. It must be held back because
    // it belongs to an owner who is no longer active.
    EXPECT_FALSE(store->requestProfile());
    // That request started the load on the store's own thread, which may finish at any moment: a request
    // meanwhile carries nothing or the new owner's profile, never the old one's.
    const auto meanwhile = store->requestProfile();
    EXPECT_TRUE(!meanwhile || terms(meanwhile) == QJsonArray{u"QCoro"_s});
    settle(*store);
    EXPECT_EQ(terms(store->requestProfile()), QJsonArray{u"QCoro"_s});

    // An opening writes "local" first, then the same account: its profile stays in requests throughout.
    PersonalStorage::setActiveOwner(u"local"_s);
    PersonalStorage::setActiveOwner(u"acct-2"_s);
    // Checked without settling: no request was built while "local" was active, so the loaded
    // profile still matches the active owner.
    EXPECT_EQ(terms(store->requestProfile()), QJsonArray{u"QCoro"_s});

    PersonalStorage::setActiveOwner(u"acct-3"_s); // nothing learned yet
    EXPECT_FALSE(store->requestProfile());
    settle(*store);
    // After the load as well as before it, an owner without a file gets no profile rather than
    // that of the owner before.
    EXPECT_FALSE(store->requestProfile());
    EXPECT_EQ(store->view(), ProfileState{});
}

// The queue is stopped at a chosen point so that a reload overlaps with a change that is not on
// disk yet. Reading the older file must not replace the newer state in memory.
TEST_F(DomainProfileStoreTest, AReloadWhileASentenceIsBeingSavedKeepsIt) {
    signIn();
    const auto store = makeStore();
    recordMany(*store, 2);
    settle(*store);

    store->record(u"just said"_s, u"Just said."_s);
    std::promise<void> held;
    std::promise<void> release;
    store->io().async([&] {
        held.set_value(); // the sentence has been taken into the state
        release.get_future().wait();
    });
    // The queue is serial, so once the blocking task has begun, the sentence recorded before it
    // has been processed.
    held.get_future().wait();
    store->reload();
    // Has to come before settle(), whose drain would otherwise wait forever for the blocked task.
    release.set_value();
    settle(*store);

    ASSERT_EQ(store->view().buffer.size(), 3);
    EXPECT_EQ(store->view().buffer.last().clean, u"Just said."_s);
    EXPECT_EQ(stored(u"acct-1"_s)->buffer.size(), 3);

    // A change made on another thread and not saved yet is not undone by a reload either.
    std::promise<void> heldAgain;
    std::promise<void> releaseAgain;
    store->io().async([&] {
        heldAgain.set_value();
        releaseAgain.get_future().wait();
    });
    heldAgain.get_future().wait();
    store->reload();
    store->clear(); // its save waits behind the reload
    releaseAgain.set_value();
    settle(*store);
    EXPECT_TRUE(store->view().buffer.isEmpty());
    EXPECT_TRUE(stored(u"acct-1"_s)->buffer.isEmpty());
}

// Nobody is signed in here, so the files are those of the owner "local". A profile goes into
// requests only with the switch on and at least one domain or term.
TEST_F(DomainProfileStoreTest, RequestProfileFollowsTheSwitchAndTheProfile) {
    ProfileState state;
    state.profile = ProfileResult{1, {}, {}, 1, updated};
    PersonalSealedFile::save(state, DomainProfileStore::fileName, u"local"_s);
    const auto store = makeStore();
    store->reload();
    settle(*store);
    EXPECT_FALSE(store->requestProfile()); // neither domains nor terms

    state.profile->terms = {u"Qt"_s};
    PersonalSealedFile::save(state, DomainProfileStore::fileName, u"local"_s);
    // The file was changed directly, and the store notices only when it is told to load again.
    store->reload();
    settle(*store);
    EXPECT_TRUE(store->requestProfile());
    store->setEnabled(false);
    // The switch takes effect at once for requests, with no settling in between.
    EXPECT_FALSE(store->requestProfile());
}
