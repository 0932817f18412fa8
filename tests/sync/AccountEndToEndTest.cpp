#include "PersonalizationFixture.h"

#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "history/HistoryLocalCipher.h"
#include "history/HistoryStore.h"
#include "learning/DictionaryStore.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"
#include "support/WaitForTask.h"

#include <QCoreApplication>

using namespace Qt::Literals::StringLiterals;

namespace {

// Builds a set operation by hand, so a test can queue a word without going through a dictionary
// store or its recorder. The entity must be derived from the same text as the text field, or the
// word would land under another word's record. The fields hold no id or date.
PersonalLocalOperation wordOperation(const QString& text) {
    PersonalLocalOperation operation;
    operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    operation.category = PersonalCategory::Words;
    operation.entity = PersonalStorage::entityID(PersonalCategory::Words, u"word\t"_s + text);
    operation.kind = u"set"_s;
    operation.clock = PersonalStorage::nextClock(0, owner);
    operation.deviceId = PersonalStorage::deviceID();
    operation.fields = {{u"type"_s, PersonalValue::string(u"word"_s)},
                        {u"text"_s, PersonalValue::string(text)},
                        {u"auto"_s, PersonalValue::boolean(false)}};
    return operation;
}

QStringList wordTexts(const QList<DictionaryStore::Word>& words) {
    QStringList list;
    for (const DictionaryStore::Word& word : words) {
        list << word.text;
    }
    return list;
}

class AccountEndToEnd : public PersonalizationTest {};

TEST_F(AccountEndToEnd, SignInOpensTheAccountOnceTheBackendBindsIt) {
    // Signed in as sign-in leaves it: a session, no personal account id, no binding yet.
    AuthKeychain::set(u"session"_s, u"v2.tok"_s);
    Defaults::standard().set(u"email"_s, owner);
    serveAccount();
    AccountPersonalization& account = start();
    // Being loaded is not enough: the owner must match too, since the account id is stored only
    // when the backend has bound the session.
    ASSERT_TRUE(waitUntil([&] { return account.loaded() && account.owner() == owner; }));
    EXPECT_EQ(Defaults::standard().textValue(u"personalAccountID"_s), owner);
    EXPECT_EQ(PersonalStorage::activeOwner(), owner);
    // The resume that follows finds the account's sync off.
    EXPECT_TRUE(waitUntil([&] { return account.message() == u"Cloud sync is off"_s; }));
}

TEST_F(AccountEndToEnd, AWordQueuedOnOneDeviceReachesTheOtherDevicesDictionary) {
    signIn(u"v2.a"_s);
    serveAccount(u"v2.a"_s);
    AccountPersonalization& first = start();
    ASSERT_TRUE(waitUntil([&] { return first.loaded() && first.owner() == owner; }));
    // The operation is queued while sync is still off, so turning sync on has to pick up what was
    // already waiting in the inbox.
    PersonalInbox::append(wordOperation(u"Velmora"_s), owner);
    waitForTask(first.setCloudSync(true));
    // The message and the busy flag are checked together so that device A has finished its work
    // before it is torn down.
    ASSERT_TRUE(waitUntil([&] { return first.message() == u"Synced"_s && !first.busy(); }));
    ASSERT_TRUE(waitUntil([&] { return wordTexts(dictionary->words()).contains(u"Velmora"_s); }));
    binding.reset(); // device A is done; its observers must not hear device B
    dictionary.reset();

    // Device B: a home and keychain of its own, the same account.
    TempHome secondHome;
    InMemoryKeychain secondKeychain;
    AppState secondSettings(Defaults::standard());
    DictionaryStore secondDictionary;
    signIn(u"v2.b"_s);
    // The device id is read after the second home and keychain are in place, so the token is
    // registered for device B and not for A.
    accounts.addToken(u"v2.b"_s, owner, PersonalStorage::deviceID());
    AccountPersonalization second(
        secondSettings, AccountPersonalization::Stores{nullptr, &secondDictionary, nullptr, nullptr});
    ASSERT_TRUE(waitUntil([&] { return second.loaded() && second.owner() == owner; }));
    auto enable = second.setCloudSync(true);
    waitForTask(std::move(enable));
    ASSERT_TRUE(waitUntil([&] { return second.message() == u"Synced"_s && !second.busy(); }));
    ASSERT_TRUE(waitUntil([&] { return wordTexts(secondDictionary.words()).contains(u"Velmora"_s); }));
    // Exactly one record shows that the word arrived once. The size is asserted first because the
    // next line indexes into the list.
    ASSERT_EQ(second.records().size(), 1);
    EXPECT_EQ(second.records()[0].values().value(u"text"_s).stringValue(), u"Velmora"_s);
    // Work still queued is finished here, while the binding, the store and the second home all
    // exist; they are destroyed when the test returns.
    second.io().drain();
    secondDictionary.io().drain();
}

TEST_F(AccountEndToEnd, AWordAddedAndRenamedOnThePageReachesTheOtherDevice) {
    signIn(u"v2.a"_s);
    serveAccount(u"v2.a"_s);
    AccountPersonalization& first = start();
    // Device A's page records its edits through its binding, as the application wires it.
    DictionaryStore::setReadyForChanges([&] { return first.isReadyForChanges(); });
    DictionaryStore::setChangeRecorder(
        [&](const QList<DictionaryStore::Word>& next, const QList<DictionaryStore::Word>& current) {
            return first.recordDictionaryChange(next, current);
        });
    ASSERT_TRUE(waitUntil([&] { return first.isReadyForChanges(); }));
    ASSERT_TRUE(dictionary->add(u"Velmora"_s));
    // The rename adds a delete of "Velmora" and a set of "Velmorra" behind the first set, so
    // device B has to apply the delete as well as the additions.
    dictionary->rename(dictionary->words().value(0).id, u"Velmorra"_s);
    DictionaryStore::setReadyForChanges({});
    DictionaryStore::setChangeRecorder({});
    waitForTask(first.setCloudSync(true));
    ASSERT_TRUE(waitUntil([&] { return first.message() == u"Synced"_s && !first.busy(); }));
    binding.reset();
    dictionary.reset();

    TempHome secondHome;
    InMemoryKeychain secondKeychain;
    AppState secondSettings(Defaults::standard());
    DictionaryStore secondDictionary;
    signIn(u"v2.b"_s);
    accounts.addToken(u"v2.b"_s, owner, PersonalStorage::deviceID());
    AccountPersonalization second(
        secondSettings, AccountPersonalization::Stores{nullptr, &secondDictionary, nullptr, nullptr});
    ASSERT_TRUE(waitUntil([&] { return second.loaded() && second.owner() == owner; }));
    auto enable = second.setCloudSync(true);
    waitForTask(std::move(enable));
    ASSERT_TRUE(waitUntil([&] { return second.message() == u"Synced"_s && !second.busy(); }));
    ASSERT_TRUE(waitUntil([&] { return wordTexts(secondDictionary.words()).contains(u"Velmorra"_s); }));
    // contains() above would pass with both spellings present; the exact list shows that the old
    // one is gone.
    EXPECT_EQ(wordTexts(secondDictionary.words()), QStringList{u"Velmorra"_s});
    second.io().drain();
    secondDictionary.io().drain();
}

TEST_F(AccountEndToEnd, TurningCloudSyncOnSendsTheKeysAndAdoptsTheHistoryKey) {
    signIn();
    serveAccount();
    StandInSyncAccounts::Account served;
    // The two keys differ so that the checks below would notice them being swapped. Each is 64 hex
    // digits, which decode to 32 bytes.
    served.personalizationKey = QString(64, u'1');
    served.historyKey = QString(64, u'2');
    accounts.setAccount(owner, served);
    HistoryStore history(
        Paths::appSupport(), [](const QString& who, bool create) { return HistoryLocalCipher(who, create); },
        false, *settings);
    ASSERT_TRUE(waitUntil([&] { return history.database() != nullptr && !history.isBusy(); }));
    // The binding is built here and not by start() because it needs the history store, which must
    // be open before it is handed over.
    binding = std::make_unique<AccountPersonalization>(
        *settings, AccountPersonalization::Stores{nullptr, dictionary.get(), nullptr, &history});
    // A non-empty message means that the resume after loading has reported its result. Clearing
    // requests before that could let its key request pass for one made by setCloudSync.
    ASSERT_TRUE(waitUntil([&] {
        return binding->loaded() && binding->owner() == owner && !binding->busy() &&
               !binding->message().isEmpty();
    }));
    backend.clearRequests();
    waitForTask(binding->setCloudSync(true));
    EXPECT_EQ(binding->message(), u"Cloud sync is on"_s);
    ASSERT_FALSE(backend.requests(u"v1/sync/keys").isEmpty());
    EXPECT_EQ(AuthKeychain::string(HistoryStore::historyKeyAccount()), served.historyKey);
    EXPECT_EQ(item(u"sync."_s + owner), served.personalizationKey);
    // History sync rides on cloud sync: turning it on pulls the account's history at once.
    binding->setHistorySync(true);
    EXPECT_TRUE(settings->syncHistory());
    EXPECT_TRUE(history.syncScheduled());

    // A dictation that reached the cloud is queued for upload again once the cloud data is cleared.
    HistoryStore::NewEntry round;
    round.id = QUuid::createUuid();
    round.date = Clock::current().nowMs();
    round.raw = u"hello"_s;
    round.clean = u"Hello."_s;
    history.addEntry(round);
    const QByteArray key = QByteArray::fromHex(served.historyKey.toLatin1());
    // The key id is the hash of the 32 decoded bytes, not of the hex text; hashing the text would
    // give a different id.
    const QString keyId = Crypto::sha256Hex(key);
    const auto pending = [&] {
        QList<HistoryDatabase::Envelope> envelopes;
        // The database is read on the history store's own queue, so the read cannot overlap the
        // store's writes. sync() blocks until the lambda has run, which makes capturing the local
        // list by reference valid.
        history.io().sync([&] { envelopes = history.database()->pendingOperations(key, keyId); });
        return envelopes;
    };
    // addEntry returns before the entry is written, so the test waits until its upload operation
    // appears.
    ASSERT_TRUE(waitUntil([&] { return !history.isBusy() && !pending().isEmpty(); }));
    // Marking the operations as synced takes the place of a real upload. They are fetched straight
    // from the database because this lambda already runs on the queue that pending() would enter
    // again.
    history.io().sync(
        [&] { history.database()->markSynced(history.database()->pendingOperations(key, keyId)); });
    // With nothing pending here, the one operation found after the clear must have been queued by
    // it.
    ASSERT_TRUE(pending().isEmpty());
    waitForTask(binding->clearCloudData());
    EXPECT_EQ(binding->message(), u"Cloud data cleared. Data on this device was kept."_s);
    EXPECT_EQ(pending().size(), 1);
    // binding belongs to the fixture and would outlive the local history store it points at, so it
    // is destroyed first, and the store's queue is drained after it.
    binding.reset();
    history.io().drain();
}

} // namespace
