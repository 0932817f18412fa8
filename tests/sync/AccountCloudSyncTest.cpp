#include "PersonalizationFixture.h"

#include "base/Crypto.h"
#include "base/NotificationCenter.h"
#include "base/PersonalCryptoFailure.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalModel.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "platform/CachedKeychain.h"
#include "platform/Defaults.h"
#include "support/WaitForTask.h"
#include "sync/PersonalSyncOperations.h"
#include "sync/PersonalSyncRun.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <QJsonObject>
#include <QSignalSpy>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <utility>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

// Both have the shape of a whole key, 64 hex digits, and they differ, so a test can tell which of
// the two was stored. A text such as 63 digits, or 64 times 'g', fails that shape.
const QString hexA = QString(64, u'a');
const QString hexB = QString(64, u'b');

// The messages are compared as exact text, so a change of wording in the program has to be
// repeated in these three helpers and in the literals further down. They are the English texts:
// the language setting must be "en" when they are compared.
QString cloudOn() {
    return u"Cloud sync is on"_s;
}
QString cloudOff() {
    return u"Cloud sync is off"_s;
}
QString waiting() {
    return u"Sync is waiting for a connection or an existing device. Saved data was preserved."_s;
}

class AccountCloudSync : public PersonalizationTest {
protected:
    // Signed in, bound and served; the account open and its first resume settled.
    AccountPersonalization& open() {
        // Session and served account have to be there before start(), because the first resume
        // begins with the opening and talks to the backend straight away.
        signIn();
        serveAccount();
        AccountPersonalization& account = start();
        // EXPECT and not ASSERT, since a fatal assertion can only stand in a function that returns
        // void. After a timeout the test therefore goes on with an account that has not settled,
        // and the failures that follow stem from this one.
        EXPECT_TRUE(
            waitUntil([&] { return account.loaded() && account.owner() == owner && !resumeRunning(); }));
        return account;
    }
    // A retry in flight is running. A pending one counts as running only while there is no
    // message: once an attempt has failed, its "waiting" text is set and the retry stays pending
    // until a later tick, which is a settled state for open(). Without the message test, open()
    // would time out on a backend that refuses the key exchange.
    bool resumeRunning() const {
        return binding && (binding->managedRetry().inFlight.has_value() ||
                           (binding->managedRetry().pending && binding->message().isEmpty()));
    }
    // Runs one resume attempt to its end.
    void resume() {
        waitForTask(binding->resumeManagedSync());
        settle();
    }
    // Leaves the account on and idle. The message is compared directly after the task, with no
    // wait between, because the first sync run replaces it with "Synced" when it ends. The ASSERTs
    // return from this method only, not from the calling test.
    void turnOn() {
        waitForTask(binding->setCloudSync(true));
        ASSERT_EQ(binding->message(), cloudOn());
        ASSERT_TRUE(waitUntil([&] { return !binding->busy(); }));
    }
};

// A stored "1" or "0" of the server decides by itself, so "0" beats a local "1". With no usable
// server value a local "1" counts as on, while a local "0" or nothing stays undecided and does not
// become off. "true" is not a flag value and is treated like an absent item: with a local "1" it
// gives true, alone it gives nothing.
TEST_F(AccountCloudSync, TheServerFlagTable) {
    AccountPersonalization& account = open();
    const struct {
        std::optional<QString> server;
        std::optional<QString> choice;
        std::optional<bool> flag;
    } cases[] = {
        {u"1"_s, std::nullopt, true},
        {u"0"_s, u"1"_s, false},
        {std::nullopt, u"1"_s, true},
        {std::nullopt, u"0"_s, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {u"true"_s, u"1"_s, true},
        {u"true"_s, std::nullopt, std::nullopt},
    };
    // An empty optional removes the item, so no row inherits a value from the row before it.
    for (const auto& c : cases) {
        setItem(u"server-enabled."_s + owner, c.server);
        setItem(u"cloud-sync."_s + owner, c.choice);
        EXPECT_EQ(account.syncFlag(owner), c.flag)
            << c.server.value_or(u"-"_s).toStdString() << " " << c.choice.value_or(u"-"_s).toStdString();
        account.refreshDictionarySync();
        // Dictionary sync needs a flag that is true and a local choice other than "0"; an
        // undecided flag keeps it off. A server that is on against a local "0" is tried in
        // AResumeWeighsTheServerAgainstTheLocalChoice.
        EXPECT_EQ(account.dictionarySync(), c.flag == std::optional(true) && c.choice != u"0"_s);
    }
    // An unreadable flag is undecided, never off or on by default.
    setItem(u"server-enabled."_s + owner, u"1"_s);
    // The server item holds "1" at this point, so a readable keychain would give true. That makes
    // the empty result below the effect of the failed read and not of an absent item.
    keychain.failWith(Keychain::Status::Unavailable);
    EXPECT_EQ(account.syncFlag(owner), std::nullopt);
    account.refreshDictionarySync();
    EXPECT_FALSE(account.dictionarySync());
}

// A stored history choice wins over the cloud choice and is left as it is. With none stored, one
// is made from the cloud choice: "1" gives "1", while "0" or nothing gives "0". The setting then
// needs both the stored "1" and the permission: in the second row, with permission refused, the
// setting is off but "1" is still stored, so the wish outlives the refusal.
TEST_F(AccountCloudSync, TheHistorySyncRule) {
    AccountPersonalization& account = open();
    const struct {
        std::optional<QString> history;
        std::optional<QString> choice;
        bool allowed;
        bool syncHistory;
        std::optional<QString> historyAfter;
    } cases[] = {
        {std::nullopt, u"1"_s, true, true, u"1"_s},  {std::nullopt, u"1"_s, false, false, u"1"_s},
        {std::nullopt, u"0"_s, true, false, u"0"_s}, {std::nullopt, std::nullopt, true, false, u"0"_s},
        {u"0"_s, u"1"_s, true, false, u"0"_s},       {u"1"_s, u"0"_s, true, true, u"1"_s},
    };
    for (const auto& c : cases) {
        setItem(u"history-sync."_s + owner, c.history);
        setItem(u"cloud-sync."_s + owner, c.choice);
        // Starts from the opposite of the expected value, so that a call which leaves the setting
        // alone fails the row.
        settings->setSyncHistory(!c.syncHistory);
        account.applyHistorySync(owner, c.allowed);
        EXPECT_EQ(settings->syncHistory(), c.syncHistory);
        EXPECT_EQ(item(u"history-sync."_s + owner), c.historyAfter);
    }
}

// The stored epoch tells whether this device still belongs to the same generation of cloud data. A
// first epoch is just stored. A different one, such as 5 after 4, is stored too but switches this
// device off, unless the caller adopts it. Values that are not whole numbers in range leave both
// the stored epoch and the switches alone.
TEST_F(AccountCloudSync, TheEpochRules) {
    AccountPersonalization& account = open();
    // The epoch is pasted in as raw JSON, so a row controls the type as well as the value: "5"
    // with inner quotes becomes {"epoch":"5"}, a text, and 1e300 a valid JSON number that no
    // integer type here can hold.
    const auto answer = [](const char* epoch) {
        return QJsonDocument::fromJson(QByteArray(R"({"epoch":)") + epoch + "}").object();
    };
    const struct {
        std::optional<QString> stored;
        const char* epoch;
        bool adopt;
        std::optional<QString> storedAfter;
        bool turnsOff;
    } cases[] = {
        {std::nullopt, "4", false, u"4"_s, false}, // the first epoch: stored
        {u"4"_s, "4", false, u"4"_s, false},       // the same one
        {u"4"_s, "5", false, u"5"_s, true},        // another: this device stops syncing
        {u"4"_s, "5", true, u"5"_s, false},        // adopted by an enable
        {u"4"_s, "\"5\"", false, u"4"_s, false},   // text is ignored
        {u"4"_s, "5.5", false, u"4"_s, false},     {u"4"_s, "1e300", false, u"4"_s, false},
    };
    // Every row starts with cloud, dictionary and history sync all on. Only then does an "off"
    // afterwards prove that the epoch did it, and an "on" that the epoch left it alone. The
    // refresh is needed because dictionarySync() has to reflect the items just written.
    for (const auto& c : cases) {
        setItem(u"sync-epoch."_s + owner, c.stored);
        setItem(u"cloud-sync."_s + owner, u"1"_s);
        setItem(u"server-enabled."_s + owner, u"1"_s);
        account.refreshDictionarySync();
        settings->setSyncHistory(true);
        account.applyEpoch(answer(c.epoch), owner, c.adopt);
        EXPECT_EQ(item(u"sync-epoch."_s + owner), c.storedAfter) << c.epoch;
        EXPECT_EQ(item(u"cloud-sync."_s + owner), c.turnsOff ? u"0"_s : u"1"_s) << c.epoch;
        EXPECT_EQ(account.dictionarySync(), !c.turnsOff) << c.epoch;
        EXPECT_EQ(settings->syncHistory(), !c.turnsOff) << c.epoch;
    }
    // A stored epoch that cannot be read is never taken for none.
    keychain.failWith(Keychain::Status::Unavailable);
    // The last row left "4" stored. If a failed read passed for "nothing stored", 9 would be taken
    // as a first epoch, and the change of generation would go unnoticed with sync still on.
    // Throwing leaves the "4", which the check after the keychain recovers confirms.
    EXPECT_THROW(account.applyEpoch(answer("9"), owner, false), PersonalCrypto::Failure);
    keychain.failWith(std::nullopt);
    EXPECT_EQ(item(u"sync-epoch."_s + owner), u"4"_s);
}

// An answer is taken only if both keys are present, the personalization key is 64 hex digits, and
// it does not contradict a whole key already on this device. Case does not matter: 64 times 'C' is
// stored as 64 times 'c'. A local text that is no key gives way to the served one. Optional fields
// of the wrong type, such as an epoch sent as text, are skipped without refusing the keys.
TEST_F(AccountCloudSync, TheKeyExchangeTakesOnlyWholeKeysOfTheAccount) {
    AccountPersonalization& account = open();
    const QString upper = QString(64, u'C');
    const struct {
        const char* name;
        std::optional<QString> localKey;
        QJsonObject answer;
        bool taken;
        std::optional<QString> keyAfter;
        std::optional<QString> serverAfter;
        std::optional<QString> epochAfter;
    } cases[] = {
        {"no history key",
         std::nullopt,
         {{u"personalizationKey"_s, hexA}},
         false,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"short key",
         std::nullopt,
         {{u"personalizationKey"_s, hexA.left(63)}, {u"historyKey"_s, hexB}},
         false,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"not hex",
         std::nullopt,
         {{u"personalizationKey"_s, QString(64, u'g')}, {u"historyKey"_s, hexB}},
         false,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"key as number",
         std::nullopt,
         {{u"personalizationKey"_s, 5}, {u"historyKey"_s, hexB}},
         false,
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"another local key",
         hexB,
         {{u"personalizationKey"_s, hexA}, {u"historyKey"_s, hexB}},
         false,
         hexB,
         std::nullopt,
         std::nullopt},
        {"taken, lower-cased",
         std::nullopt,
         {{u"personalizationKey"_s, upper}, {u"historyKey"_s, hexB}, {u"epoch"_s, 3}, {u"enabled"_s, true}},
         true,
         upper.toLower(),
         u"1"_s,
         u"3"_s},
        {"same key, odd fields",
         hexA,
         {{u"personalizationKey"_s, hexA},
          {u"historyKey"_s, hexB},
          {u"epoch"_s, u"3"_s},
          {u"enabled"_s, u"true"_s}},
         true,
         hexA,
         std::nullopt,
         std::nullopt},
        {"a local text that is no key",
         u"nonsense"_s,
         {{u"personalizationKey"_s, hexA}, {u"historyKey"_s, hexB}},
         true,
         hexA,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        setItem(u"sync."_s + owner, c.localKey);
        setItem(u"server-enabled."_s + owner, std::nullopt);
        setItem(u"sync-epoch."_s + owner, std::nullopt);
        // With the local choice at "0" a successful exchange ends in the "off" message and no sync
        // run follows, so the message alone tells a taken answer from a refused one.
        setItem(u"cloud-sync."_s + owner, u"0"_s);
        backend.on("POST", u"v1/sync/keys"_s, Reply::json(c.answer));
        backend.clearRequests();
        resume();
        EXPECT_EQ(account.message(), c.taken ? cloudOff() : waiting()) << c.name;
        // A refused answer keeps the retry pending for a later tick; a taken one clears it. In
        // both cases nothing may remain in flight, or the next row's resume would meet an attempt
        // that has not ended.
        EXPECT_EQ(account.managedRetry().pending.has_value(), !c.taken) << c.name;
        EXPECT_FALSE(account.managedRetry().inFlight) << c.name;
        EXPECT_EQ(item(u"sync."_s + owner), c.keyAfter) << c.name;
        EXPECT_EQ(item(u"server-enabled."_s + owner), c.serverAfter) << c.name;
        EXPECT_EQ(item(u"sync-epoch."_s + owner), c.epochAfter) << c.name;
        // Only a whole key goes out.
        const QJsonObject sent = backend.requests(u"v1/sync/keys").value(0).json();
        // The row with "nonsense" stored must therefore send its request without the field, just
        // like the rows with no local key.
        EXPECT_EQ(sent.contains(u"personalizationKey"_s), c.localKey == hexA || c.localKey == hexB) << c.name;
    }
}

// An enable that cannot reach the server is remembered with its intent and not lost. The user's
// wish survives as a pending retry, nothing is switched on yet, and the next periodic check
// completes the enable without another call to setCloudSync().
TEST_F(AccountCloudSync, TurningOnOfflineWaitsAndTheNextTickFinishesIt) {
    AccountPersonalization& account = open();
    const std::optional<QString> keyBefore = item(u"sync."_s + owner);
    const std::optional<QString> serverBefore = item(u"server-enabled."_s + owner);
    backend.on("POST", u"v1/sync/keys"_s, Reply::drop());
    waitForTask(account.setCloudSync(true));
    EXPECT_EQ(account.message(), waiting());
    ASSERT_TRUE(account.managedRetry().pending);
    // The intent matters to the later attempt: a plain resume would weigh the stored choices,
    // while an enable has to write them.
    EXPECT_EQ(account.managedRetry().pending->intent, PersonalManagedSyncRetry::Intent::Enable);
    EXPECT_FALSE(account.dictionarySync());

    accounts.install(backend); // the connection is back
    // One full interval makes the periodic check due, and that check picks up the pending retry.
    clock.advance(AccountPersonalization::checkIntervalMs);
    // Either text will do, because the first sync run starts right after the enable and may have
    // replaced the first message before the condition is looked at again.
    ASSERT_TRUE(
        waitUntil([&] { return account.message() == cloudOn() || account.message() == u"Synced"_s; }));
    EXPECT_FALSE(account.managedRetry().pending);
    EXPECT_TRUE(account.dictionarySync());
    EXPECT_EQ(item(u"cloud-sync."_s + owner), u"1"_s);
    EXPECT_EQ(item(u"server-enabled."_s + owner), u"1"_s);
    // Having been stored, it is not derived again from the new cloud choice; TheHistorySyncRule
    // has the same case as the row with "0" and "1".
    EXPECT_EQ(item(u"history-sync."_s + owner), u"0"_s); // made before cloud sync turned on
    EXPECT_EQ(account.saved().cursor, std::nullopt);
    // The count comes first because the loop below would pass on an empty policy.
    EXPECT_EQ(account.saved().policy.size(), 7);
    for (const bool on : account.saved().policy) {
        EXPECT_TRUE(on);
    }
    // The first sync run follows.
    ASSERT_TRUE(waitUntil([&] { return account.message() == u"Synced"_s && !account.busy(); }));
}

// The server can switch this device off but not on against its own "0". With no local choice a
// server that is on is followed, and the choice stays unset. An answer without "enabled" ends like
// one that says false: a local "1" is turned into "0".
TEST_F(AccountCloudSync, AResumeWeighsTheServerAgainstTheLocalChoice) {
    AccountPersonalization& account = open();
    const struct {
        std::optional<bool> enabled;
        std::optional<QString> choice;
        QString message;
        std::optional<QString> choiceAfter;
        bool dictionarySync;
    } cases[] = {
        {false, u"1"_s, cloudOff(), u"0"_s, false},
        {true, u"0"_s, cloudOff(), u"0"_s, false}, // the local choice wins
        {true, std::nullopt, cloudOn(), std::nullopt, true},
        {true, u"1"_s, cloudOn(), u"1"_s, true},
        {std::nullopt, u"1"_s, cloudOff(), u"0"_s, false},
    };
    for (const auto& c : cases) {
        StandInSyncAccounts::Account served = accounts.account(owner);
        served.enabled = c.enabled.value_or(false);
        accounts.setAccount(owner, served);
        if (!c.enabled) {
            backend.on("POST", u"v1/sync/keys"_s,
                       Reply::json(QJsonObject{{u"personalizationKey"_s, served.personalizationKey},
                                               {u"historyKey"_s, served.historyKey}}));
        } else {
            accounts.install(backend);
        }
        setItem(u"cloud-sync."_s + owner, c.choice);
        // Clears what the previous row learned from the server, so that the outcome rests on this
        // row's answer.
        setItem(u"server-enabled."_s + owner, std::nullopt);
        resume();
        if (c.dictionarySync) {
            // The first sync run follows the resume at once and may already have ended.
            EXPECT_TRUE(account.message() == c.message || account.message() == u"Synced"_s)
                << account.message().toStdString();
        } else {
            EXPECT_EQ(account.message(), c.message);
        }
        EXPECT_EQ(item(u"cloud-sync."_s + owner), c.choiceAfter);
        EXPECT_EQ(account.dictionarySync(), c.dictionarySync);
        EXPECT_FALSE(account.managedRetry().pending);
        // A run started by this row has to end before the next row changes the served account and
        // the items under it.
        ASSERT_TRUE(waitUntil([&] { return !account.busy(); }));
    }
}

// A device signs in to an account whose cloud sync another device turned on: the resume finds it on, and the
// first run brings the account's policy with it. The note under the switch says what that run did.
TEST_F(AccountCloudSync, TheFirstRunOfANewDeviceSaysSyncedUnderTheSwitchItTurnedOn) {
    // Set before open(), so that the very first resume already finds the account on. No
    // setCloudSync() call is made in this test.
    StandInSyncAccounts::Account served;
    served.enabled = true;
    accounts.setAccount(owner, served);
    AccountPersonalization& account = open();
    ASSERT_TRUE(account.dictionarySync());
    // Waits for whatever note the run leaves, a failure included, and not for "Synced" itself. A
    // run that fails then shows its own text in the comparison below and does not just time out.
    ASSERT_TRUE(waitUntil(
        [&] { return !account.busy() && !account.message().isEmpty() && account.message() != cloudOn(); }));
    EXPECT_EQ(account.message(), u"Synced"_s);
    EXPECT_TRUE(account.saved().policy.value(u"words"_s));
}

// Requests made during a run are merged: however many arrive, one more run follows, and a
// completion handed over with one of them is called once. The second half lets the server refuse
// the session, which must end in a sign-out and the local account.
TEST_F(AccountCloudSync, SyncRunsPublishTheStateAndA401SignsOut) {
    AccountPersonalization& account = open();
    turnOn();
    ASSERT_TRUE(waitUntil([&] { return account.message() == u"Synced"_s && !account.busy(); }));

    // Two requests during a run, the first without completion: exactly one more run.
    backend.on("POST", u"v1/personalization/sync"_s, [this](const StandInBackend::Request& request) {
        return personalization.handle(request).heldUntil(u"run"_s);
    });
    backend.clearRequests();
    account.verifyBinding();
    ASSERT_TRUE(account.busy());
    int completions = 0;
    account.verifyBinding();
    account.verifyBinding([&] { ++completions; });
    EXPECT_TRUE(account.needsSync());
    backend.release(u"run"_s);
    ASSERT_TRUE(waitUntil([&] { return !account.busy() && completions == 1; }));
    // One request from the held run and one from the run that stands for both later calls. The
    // requests of turnOn() were cleared before, so they do not count.
    EXPECT_EQ(backend.requests(u"v1/personalization/sync").size(), 2);

    // The account's session is refused: signed out, once.
    personalization.revokeToken(u"v2.tok"_s);
    accounts.install(backend);
    account.verifyBinding();
    // First the session goes from the keychain, then the binding moves to the local account. These
    // are separate waits because the second follows from the first and needs its own loading.
    ASSERT_TRUE(waitUntil([&] { return !AuthKeychain::string(u"session"_s).has_value(); }));
    ASSERT_TRUE(waitUntil([&] { return account.owner() == u"local"_s && account.loaded(); }));
    EXPECT_FALSE(account.busy());
    // The engine marked the token revoked before the sign-out, so it is never used for personal data again.
    EXPECT_EQ(item(u"personal-sync-revoked"_s), Crypto::sha256Hex("v2.tok"));
    EXPECT_THROW(PersonalSync::openSession(owner, u"v2.tok"_s), PersonalSyncFailure);
}

// The answer to a run belongs to the account that started it. Here it arrives after another
// account has signed in, and neither its records nor its "Synced" may appear under the new owner.
TEST_F(AccountCloudSync, ARunThatEndsAfterASwitchIsDropped) {
    AccountPersonalization& account = open();
    turnOn();
    ASSERT_TRUE(waitUntil([&] { return !account.busy(); }));
    backend.on("POST", u"v1/personalization/sync"_s, [this](const StandInBackend::Request& request) {
        return personalization.handle(request).heldUntil(u"late"_s);
    });
    account.verifyBinding();
    ASSERT_TRUE(account.busy());
    signIn(u"v2.other"_s, u"acct-2"_s);
    accounts.addToken(u"v2.other"_s, u"acct-2"_s, PersonalStorage::deviceID());
    account.accountChanged();
    EXPECT_FALSE(account.busy()); // left to the switch
    backend.release(u"late"_s);
    // The late answer is released while the switch may still be going on, which is the moment when
    // the two could mix. The checks wait for the new owner and then for things to settle, giving
    // the stale result time to do harm if it could.
    ASSERT_TRUE(waitUntil([&] { return account.owner() == u"acct-2"_s; }));
    settle();
    EXPECT_TRUE(account.saved().records.isEmpty());
    EXPECT_NE(account.message(), u"Synced"_s);
    EXPECT_EQ(PersonalStorage::activeOwner(), u"acct-2"_s);
}

// Without a session the switches answer with a message and change nothing. The text follows the
// language setting at the time of the call, which the second message shows without a restart.
TEST_F(AccountCloudSync, TheSwitchesNeedASignedInAccount) {
    AccountPersonalization& account = start();
    account.setHistorySync(false);
    EXPECT_EQ(account.message(), u"Sign in first."_s);
    Defaults::standard().set(u"language"_s, u"zh"_s);
    waitForTask(account.setCloudSync(true));
    EXPECT_EQ(account.message(), u"请先登录。"_s);
    // Back to English before anything else runs, as the account opened below is compared with
    // English texts.
    Defaults::standard().set(u"language"_s, u"en"_s);
    // Ends the first binding before open() makes another, so that two do not work on the same
    // settings and stores. The reference `account` must not be used after this line.
    binding.reset();
    AccountPersonalization& signedIn = open();
    // Off beforehand, so that the check after setHistorySync(true) shows whether the call was
    // ignored.
    settings->setSyncHistory(false);
    signedIn.setHistorySync(true); // cloud sync is off: nothing changes
    EXPECT_FALSE(settings->syncHistory());
    EXPECT_EQ(item(u"history-sync."_s + owner), u"0"_s);
    waitForTask(signedIn.clearCloudData()); // nothing to say
}

// A switch waiting for the account to open ends when the binding goes, without touching what went.
TEST_F(AccountCloudSync, ASwitchWaitingForTheOpeningEndsWhenTheBindingGoes) {
    signIn();
    serveAccount();
    // Made by hand because open() would wait until the opening is over, and this test needs the
    // state before that. The ASSERT below confirms that the account is still being opened when the
    // switch is called.
    binding = std::make_unique<AccountPersonalization>(
        *settings, AccountPersonalization::Stores{nullptr, dictionary.get(), nullptr, nullptr});
    binding->accountChanged();
    ASSERT_TRUE(binding->openingAccount());
    bool ended = false;
    // The pointer and the flag are parameters and not captures: the lambda object is gone at the
    // end of this statement, and captures would go with it, while parameters live in the
    // coroutine's own frame. The task starts at once and stops inside setCloudSync(). After the
    // co_await it touches only `ended`, since the account no longer exists by then.
    auto waiting = [](AccountPersonalization* account, bool& ended) -> QCoro::Task<void> {
        co_await account->setCloudSync(true);
        ended = true;
    }(binding.get(), ended);
    // Destroying the binding must wake the waiting switch. If it did not, the coroutine would
    // never finish and the wait below would time out.
    binding.reset();
    EXPECT_TRUE(waitUntil([&] { return ended; }));
}

// Switching off takes effect on this device before the server has agreed. After the 503 the local
// choice is "0" and both kinds of sync are off, while the server item keeps its "1", because the
// server never confirmed the change.
TEST_F(AccountCloudSync, TurningOffWhileTheBackendIsDownTurnsThisDeviceOffAtOnce) {
    AccountPersonalization& account = open();
    turnOn();
    backend.on("POST", u"v1/sync/policy"_s, Reply::status(503));
    waitForTask(account.setCloudSync(false));
    EXPECT_EQ(account.message(), u"Cloud sync could not be updated. Existing data was preserved."_s);
    EXPECT_EQ(item(u"cloud-sync."_s + owner), u"0"_s);
    EXPECT_EQ(item(u"server-enabled."_s + owner), u"1"_s);
    EXPECT_FALSE(account.dictionarySync());
    EXPECT_FALSE(settings->syncHistory());

    accounts.install(backend);
    // Switching off again is not skipped although the local choice is already "0". This second
    // call is what brings the server item to "0" and turns the policy entries off.
    waitForTask(account.setCloudSync(false));
    EXPECT_EQ(account.message(), cloudOff());
    EXPECT_EQ(item(u"server-enabled."_s + owner), u"0"_s);
    for (const bool on : account.saved().policy) {
        EXPECT_FALSE(on);
    }
}

// Two switches overlap, and the older one is answered last. Its answer must be dropped, since the
// epoch in it would otherwise overwrite what the newer answer left.
TEST_F(AccountCloudSync, AnOffAnswerAfterANewerSwitchIsDropped) {
    AccountPersonalization& account = open();
    turnOn();
    backend.on("POST", u"v1/sync/policy"_s, [this](const StandInBackend::Request&) {
        return Reply::json(QJsonObject{{u"epoch"_s, 99}}).heldUntil(u"first"_s);
    });
    auto first = account.setCloudSync(false);
    // The first request has to reach the held handler before install() replaces that handler;
    // otherwise it would get the ordinary answer and there would be nothing late to drop.
    EXPECT_TRUE(backend.waitForRequests(1));
    accounts.install(backend);
    waitForTask(account.setCloudSync(false)); // answered at once
    EXPECT_EQ(account.message(), cloudOff());
    const std::optional<QString> epoch = item(u"sync-epoch."_s + owner);
    backend.release(u"first"_s);
    // The task can only be moved. It is waited for even though its result is dropped, because a
    // superseded switch must still end.
    waitForTask(std::move(first));
    EXPECT_EQ(item(u"sync-epoch."_s + owner), epoch); // its epoch 99 was never applied
}

// Clearing removes the cloud copy only. The local record stays, and the sync state falls back to
// that of a device that has never synced: no cursor, revision 0, and each record marked to be sent
// again if the user turns sync on later.
TEST_F(AccountCloudSync, ClearingKeepsTheDataAndQueuesItAllAgain) {
    AccountPersonalization& account = open();
    PersonalLocalOperation operation;
    operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    operation.category = PersonalCategory::Words;
    // The entity is derived from type and text joined by a tab, the same two values as in the
    // fields below. If they disagreed, the record would be filed under an identity that does not
    // match its content.
    operation.entity = PersonalStorage::entityID(PersonalCategory::Words, u"word\tKept"_s);
    operation.kind = u"set"_s;
    operation.clock = PersonalStorage::nextClock(0, owner);
    operation.deviceId = PersonalStorage::deviceID();
    operation.fields = {{u"type"_s, PersonalValue::string(u"word"_s)},
                        {u"text"_s, PersonalValue::string(u"Kept"_s)}};
    // Appended while cloud sync is still off, so the operation waits in the inbox until the run
    // after turnOn() takes it in and sends it. The empty dirty set afterwards proves that it was
    // sent, which gives the later count of 1 its meaning.
    PersonalInbox::append(operation, owner);
    turnOn();
    ASSERT_TRUE(waitUntil([&] { return account.message() == u"Synced"_s && !account.busy(); }));
    ASSERT_EQ(account.records().size(), 1);
    ASSERT_TRUE(account.saved().dirty.isEmpty());

    backend.on("POST", u"v1/personalization/sync"_s, [this](const StandInBackend::Request& request) {
        return personalization.handle(request).heldUntil(u"never"_s);
    });
    account.verifyBinding();
    ASSERT_TRUE(account.busy());
    // Puts the ordinary handlers back before the clearing starts, while the earlier run stays
    // stuck on its held reply. The clearing must not depend on that run coming to an end.
    accounts.install(backend);
    auto clearing = account.clearCloudData();
    EXPECT_FALSE(account.busy()); // the run in flight is let go at once
    waitForTask(std::move(clearing));
    EXPECT_EQ(account.message(), u"Cloud data cleared. Data on this device was kept."_s);
    EXPECT_EQ(account.saved().cursor, std::nullopt);
    EXPECT_EQ(account.saved().revision, 0);
    for (const bool on : account.saved().policy) {
        EXPECT_FALSE(on);
    }
    // The one entry is the word from above: it had been sent and was no longer dirty, and the
    // clearing queued it anew.
    EXPECT_EQ(account.saved().dirty.size(), 1); // every record queued again
    EXPECT_EQ(account.records().size(), 1);
    EXPECT_EQ(item(u"cloud-sync."_s + owner), u"0"_s);
    EXPECT_EQ(item(u"server-enabled."_s + owner), u"0"_s);
    EXPECT_EQ(item(u"sync-epoch."_s + owner), u"2"_s);
    // Lets the held reply go only after all checks, so none of the results above can be due to
    // that run having ended.
    backend.release(u"never"_s);
}

// A change of this device that the server refuses by name is set aside; the run goes on, and the note says
// that not everything was sent rather than a plain "Synced".
TEST_F(AccountCloudSync, AChangeSetAsideIsSaid) {
    AccountPersonalization& account = open();
    turnOn();
    ASSERT_TRUE(waitUntil([&] { return account.message() == u"Synced"_s && !account.busy(); }));
    QStringList ids;
    // Two operations with different texts, hence two entities. Their IDs are kept in order: the
    // first is the one to be refused, the last the one that has to arrive.
    for (const QString& text : {u"refused"_s, u"kept"_s}) {
        PersonalLocalOperation operation;
        operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        operation.category = PersonalCategory::Words;
        operation.entity = PersonalStorage::entityID(PersonalCategory::Words, u"word\t"_s + text);
        operation.kind = u"set"_s;
        operation.clock = PersonalStorage::nextClock(0, owner);
        operation.deviceId = PersonalStorage::deviceID();
        operation.fields = {{u"type"_s, PersonalValue::string(u"word"_s)},
                            {u"text"_s, PersonalValue::string(text)}};
        PersonalInbox::append(operation, owner);
        ids.append(operation.id);
    }
    // One refusal is prepared, and it names the operation at fault. A refused push brings nothing
    // into the log, so "kept" can only get there if the run takes the named operation out and
    // pushes again.
    personalization.refuseNextPushes({{400, u"invalid_operation"_s, {{u"operationId"_s, ids.first()}}}});
    account.verifyBinding();
    ASSERT_TRUE(waitUntil([&] { return !account.busy(); }));
    EXPECT_EQ(account.message(), u"Synced, but some changes on this device could not be sent."_s);
    // The operation's ID is readable in the server's log without the account key, which is enough
    // to find the one that got through.
    const QJsonArray log = personalization.log(owner);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const QJsonValue& operation) {
        return operation.toObject().value(u"id"_s) == ids.last();
    }));
    // The note belongs to the run in which the change was set aside. A later run with nothing to
    // report goes back to the plain text.
    account.verifyBinding();
    ASSERT_TRUE(waitUntil([&] { return !account.busy(); }));
    EXPECT_EQ(account.message(), u"Synced"_s) << "said once";
}

// The account's cloud data was cleared on another device while this one is in the middle of a run: as soon
// as this device learns the new epoch, the run stops pushing its data of the old one, and what it says
// afterwards is what the switch shows.
TEST_F(AccountCloudSync, ANewEpochStopsTheRunUnderWay) {
    AccountPersonalization& account = open();
    turnOn();
    ASSERT_TRUE(waitUntil([&] { return account.message() == u"Synced"_s && !account.busy(); }));
    // The number has to stay above what one push holds. If all the words fitted into a single
    // push, there would be no second one to suppress, and the count of 1 at the end would prove
    // nothing.
    for (int i = 0; i < 100; ++i) { // more than one push carries
        PersonalLocalOperation operation;
        operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        operation.category = PersonalCategory::Words;
        operation.entity = PersonalStorage::entityID(PersonalCategory::Words, u"word\tw%1"_s.arg(i));
        operation.kind = u"set"_s;
        operation.clock = PersonalStorage::nextClock(0, owner);
        operation.deviceId = PersonalStorage::deviceID();
        operation.fields = {{u"type"_s, PersonalValue::string(u"word"_s)},
                            {u"text"_s, PersonalValue::string(u"w%1"_s.arg(i))}};
        PersonalInbox::append(operation, owner);
    }
    backend.on("POST", u"v1/personalization/sync"_s, [this](const StandInBackend::Request& request) {
        return personalization.handle(request).heldUntil(u"push"_s);
    });
    backend.clearRequests();
    account.verifyBinding();
    ASSERT_TRUE(account.busy());
    // The first push must have left before the epoch changes, so that the run is truly halfway
    // when the device learns of it.
    ASSERT_TRUE(waitUntil([&] { return backend.requests(u"v1/personalization/sync").size() == 1; }));

    StandInSyncAccounts::Account served = accounts.account(owner);
    ++served.epoch; // cleared elsewhere
    accounts.setAccount(owner, served);
    // The resume runs beside the held push, fetches the raised epoch and switches this device off,
    // as in the row 4 to 5 of TheEpochRules. The run itself has heard nothing from the server yet.
    resume();
    EXPECT_EQ(item(u"cloud-sync."_s + owner), u"0"_s);
    EXPECT_EQ(item(u"sync-epoch."_s + owner), QString::number(served.epoch));
    backend.release(u"push"_s);
    ASSERT_TRUE(waitUntil([&] { return !account.busy(); }));
    // Gives a second push that should not happen time to show up before the requests are counted.
    settle();
    EXPECT_EQ(backend.requests(u"v1/personalization/sync").size(), 1)
        << "nothing is pushed under the old epoch once the new one is known";
    EXPECT_FALSE(account.dictionarySync());
    // The run ends after the switch went off, so its own closing note must not cover the "off"
    // message.
    EXPECT_EQ(account.message(), cloudOff());
}

// An enable is under way when another account signs in, and the keys for the first arrive only
// then. They must be stored neither under the first owner, who is no longer open, nor under the
// second, to whom they do not belong.
TEST_F(AccountCloudSync, AKeyAnswerForAnAccountNoLongerOpenIsDiscarded) {
    AccountPersonalization& account = open();
    const std::optional<QString> keyBefore = item(u"sync."_s + owner);
    const std::optional<QString> serverBefore = item(u"server-enabled."_s + owner);
    // The first account's answer is held; the second account's own exchange waits.
    backend.on("POST", u"v1/sync/keys"_s, [](const StandInBackend::Request& request) {
        // The token tells the two accounts apart. Answering the second with 503 keeps it without a
        // key, so a key found under "acct-2" could only have come from the first account's late
        // answer.
        if (request.header("Authorization") != "Bearer v2.tok") {
            return Reply::status(503);
        }
        return Reply::json(QJsonObject{{u"personalizationKey"_s, hexA},
                                       {u"historyKey"_s, hexB},
                                       {u"enabled"_s, true}})
            .heldUntil(u"keys"_s);
    });
    auto enable = account.setCloudSync(true);
    // The request has to be out, carrying the first account's token, before the session is
    // replaced.
    ASSERT_TRUE(backend.waitForRequests(1));
    signIn(u"v2.other"_s, u"acct-2"_s);
    account.accountChanged();
    backend.release(u"keys"_s);
    waitForTask(std::move(enable));
    settle();
    EXPECT_EQ(item(u"sync."_s + owner), keyBefore);
    // Makes the comparison above count: had the account held hexA from the start, an answer
    // wrongly stored would look the same as one discarded.
    EXPECT_NE(keyBefore, hexA);
    EXPECT_EQ(item(u"server-enabled."_s + owner), serverBefore);
    EXPECT_EQ(item(u"sync."_s + u"acct-2"_s), std::nullopt);
    EXPECT_EQ(account.owner(), u"acct-2"_s);
}

// However the clearing fails, the same message is shown and this device is off afterwards. Only a
// 401 also ends the session; a server error or a dropped connection says nothing about whether the
// session is valid.
TEST_F(AccountCloudSync, AFailedClearingSaysSoAndA401SignsOut) {
    const struct {
        const char* name;
        Reply reply;
        bool signsOut;
    } cases[] = {
        {"server error", Reply::status(503), false},
        {"dropped", Reply::drop(), false},
        {"refused session", Reply::json(QJsonObject{{u"error"_s, u"unauthorized"_s}}, 401), true},
    };
    for (const auto& c : cases) {
        // Each row opens the account anew, because the row before has switched sync off or may
        // have signed the user out. The old binding goes first.
        binding.reset();
        AccountPersonalization& account = open();
        backend.on("DELETE", u"v1/sync/data"_s, c.reply);
        waitForTask(account.clearCloudData());
        EXPECT_EQ(account.message(), u"Cloud data could not be cleared. Try again."_s) << c.name;
        EXPECT_EQ(item(u"cloud-sync."_s + owner), u"0"_s) << c.name; // off on this device all the same
        EXPECT_EQ(AuthKeychain::string(u"session"_s).has_value(), !c.signsOut) << c.name;
    }
}

// Counts the personalization items the main thread reads from the keychain it wraps, and every item any
// thread reads but the session.
class CountingKeychain final : public Keychain {
public:
    explicit CountingKeychain(Keychain& inner)
        : m_inner(inner) {}
    // Sits below the cache in the tests, so it sees only the reads that the cache did not answer.
    // The two counts differ in scope: mainThreadReads covers the personalization service on the
    // main thread, while readItems covers each service and thread, with only the session left out.
    // Reads can come from several threads at once, hence the atomic counter and the lock.
    ReadResult read(const QString& service, const QString& account) override {
        if (service == PersonalKeychain::service && QThread::currentThread() == qApp->thread()) {
            ++mainThreadReads;
        }
        // The application keeps the session in memory: its reads are not counted.
        if (service != AuthKeychain::service || account != u"session"_s) {
            std::lock_guard lock(m_readLock);
            readItems.append(account);
        }
        return m_inner.read(service, account);
    }
    // Hands over the names and empties the list under one lock, so no read is lost or reported
    // twice. A call whose result is ignored serves to start a new count.
    QStringList takeReads() {
        std::lock_guard lock(m_readLock);
        return std::exchange(readItems, {});
    }
    // Writes and removals are passed on uncounted, here and in the two methods below.
    Status update(const QString& service, const QString& account, const QByteArray& data) override {
        return m_inner.update(service, account, data);
    }
    Status add(const QString& service, const QString& account, const QByteArray& data,
               Accessibility accessibility) override {
        return m_inner.add(service, account, data, accessibility);
    }
    Status remove(const QString& service, const QString& account) override {
        return m_inner.remove(service, account);
    }
    // Set back to 0 by a test once the items are known, so that it counts only what follows.
    std::atomic<int> mainThreadReads{0};

private:
    // Not owned; the wrapped keychain has to outlive this object.
    Keychain& m_inner;
    std::mutex m_readLock;
    QStringList readItems;
};

// Every file under `folder` with its inode and time of change: a file renamed into place, or written, shows.
QMap<QString, QPair<quint64, qint64>> fileStamps(const QString& folder) {
    QMap<QString, QPair<quint64, qint64>> stamps;
    // Hidden files are included, as they are otherwise left out of the listing and a write to one
    // would go unnoticed.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        // A file that disappears between the listing and this call is left out and does not fail
        // the scan.
        if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
            // The inode shows a file replaced by renaming another over it, and the change time
            // shows a write in place. Seconds and nanoseconds are joined into one number: 5 s and
            // 20 ns give 5,000,000,020. The cast comes before the multiplication, so the product
            // is computed in 64 bits whatever the width of tv_sec.
            stamps.insert(path, {quint64(info.st_ino),
                                 qint64(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec});
        }
    }
    return stamps;
}

TEST_F(AccountCloudSync, TheTickReadsNoPersonalItemFromTheKeyringOnceTheyAreKnown) {
    // Reads pass from the cache to the counter to the test keychain. Each holds on to the one
    // before it, so they are declared in this order and destroyed in reverse. The cache becomes
    // current before the account opens, so that the items read while opening are already kept in
    // it.
    CountingKeychain counting(keychain);
    CachedKeychain cache(counting, &PersonalKeychain::isCachedItem);
    Keychain::setCurrent(&cache);
    AccountPersonalization& account = open();
    turnOn();
    ASSERT_TRUE(waitUntil([&] { return account.message() == u"Synced"_s && !account.busy(); }));
    account.periodicCheck(); // a first tick may still meet an item written since
    ASSERT_TRUE(waitUntil([&] { return !account.busy(); }));
    counting.mainThreadReads = 0;
    clock.advance(AccountPersonalization::checkIntervalMs); // a tick that starts a sync run
    EXPECT_TRUE(account.busy() || account.message() == u"Synced"_s);
    // Taken before the wait, so the figure stands for the tick itself and the start of its run.
    EXPECT_EQ(counting.mainThreadReads.load(), 0);
    ASSERT_TRUE(waitUntil([&] { return !account.busy(); }));
    // The binding goes first, while the cache it reads through still exists. The plain keychain
    // must then be current again before the two local objects are destroyed at the end of the
    // test, or the current keychain would point to a dead object.
    binding.reset();
    Keychain::setCurrent(&keychain);
}

// A check of a signed-in account with cloud sync on, when neither side has anything new: the sync run asks
// the server, and neither the keyring nor the disk is touched.
TEST_F(AccountCloudSync, ACheckWithNothingNewReadsNoKeyringItemAndWritesNoFile) {
    CountingKeychain counting(keychain);
    CachedKeychain cache(counting, &PersonalKeychain::isCachedItem);
    Keychain::setCurrent(&cache);
    AccountPersonalization& account = open();
    turnOn();
    ASSERT_TRUE(waitUntil([&] { return account.message() == u"Synced"_s && !account.busy(); }));
    account.periodicCheck(); // what a first run after switching on still settles
    ASSERT_TRUE(waitUntil([&] { return !account.busy(); }));
    settle();
    // Throws away the names read while opening and turning on; the list compared below starts
    // here.
    counting.takeReads();
    const auto before = fileStamps(home.path());
    // Two checks and not one, so that something the first leaves behind for the next would show as
    // well.
    for (int check = 0; check < 2; ++check) {
        clock.advance(AccountPersonalization::checkIntervalMs);
        ASSERT_TRUE(waitUntil([&] { return !account.busy(); }));
        settle();
    }
    EXPECT_EQ(account.message(), u"Synced"_s);
    EXPECT_EQ(counting.takeReads(), QStringList());
    const auto after = fileStamps(home.path());
    QStringList changed;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        // A path that was not there before yields the default pair of zeros, so a new file counts
        // as changed too. The paths are collected so that a failure names the files.
        if (before.value(it.key()) != it.value()) {
            changed.append(it.key());
        }
    }
    EXPECT_EQ(changed, QStringList());
    binding.reset();
    Keychain::setCurrent(&keychain);
}

// Checks that bring nothing new hand the stores nothing again; one that brings a record projects it.
TEST_F(AccountCloudSync, OnlyARunThatChangedTheRecordsProjectsThemAgain) {
    AccountPersonalization& account = open();
    turnOn();
    ASSERT_TRUE(waitUntil([&] { return account.message() == u"Synced"_s && !account.busy(); }));
    account.periodicCheck();
    ASSERT_TRUE(waitUntil([&] { return !account.busy(); }));
    settle();
    // Created only after the account has settled, because the projections made while opening and
    // turning on would otherwise be counted.
    QSignalSpy projected(&account, &AccountPersonalization::projectionApplied);
    for (int check = 0; check < 2; ++check) {
        clock.advance(AccountPersonalization::checkIntervalMs);
        ASSERT_TRUE(waitUntil([&] { return !account.busy(); }));
        settle();
    }
    EXPECT_EQ(projected.count(), 0);

    // Another device adds a word.
    const QByteArray key = QByteArray::fromHex(accounts.account(owner).personalizationKey.toLatin1());
    // The 64 hex digits become the 32 bytes of the account's own key. The word has to be sealed
    // with it, or this device could not open what it receives.
    const PersonalLocalOperation word{
        QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(),
        PersonalCategory::Words,
        PersonalStorage::entityID(PersonalCategory::Words, u"word\tquokka"_s),
        u"set"_s,
        0,
        PersonalStorage::nextClock(0, owner),
        u"2b7e4c1d-9f3a-4d5e-8c6b-1a2f3e4d5c6b"_s,
        {{u"type"_s, PersonalValue::string(u"word"_s)}, {u"text"_s, PersonalValue::string(u"quokka"_s)}}};
    // Goes straight into the server's log and past this device's inbox, so the word can be learned
    // only through the next sync run.
    personalization.appendToLog(owner, PersonalSync::wireObject(PersonalSync::sealOperation(word, key)));
    clock.advance(AccountPersonalization::checkIntervalMs);
    // Waits for the signal and for the end of the run; the exact count is checked after settling,
    // so a second projection of the same change would be caught.
    ASSERT_TRUE(waitUntil([&] { return projected.count() > 0 && !account.busy(); }));
    settle();
    EXPECT_EQ(projected.count(), 1);
    EXPECT_TRUE(
        std::any_of(account.records().cbegin(), account.records().cend(), [](const PersonalRecord& r) {
            return r.values().value(u"text"_s) == PersonalValue::string(u"quokka"_s);
        }));
}

// The learning projection of the open account, removed or damaged while the program runs, is saved again by
// the next sync run, though that run brings nothing new.
TEST_F(AccountCloudSync, TheNextRunSavesAMissingOrDamagedProjectionAgain) {
    AccountPersonalization& account = open();
    PersonalLocalOperation operation;
    operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    operation.category = PersonalCategory::Words;
    operation.entity = PersonalStorage::entityID(PersonalCategory::Words, u"word\tKept"_s);
    operation.kind = u"set"_s;
    operation.clock = PersonalStorage::nextClock(0, owner);
    operation.deviceId = PersonalStorage::deviceID();
    operation.fields = {{u"type"_s, PersonalValue::string(u"word"_s)},
                        {u"text"_s, PersonalValue::string(u"Kept"_s)}};
    // The word gives the learning projection one row. With an empty projection, a file saved again
    // could not be told from one that lost its content.
    PersonalInbox::append(operation, owner);
    turnOn();
    ASSERT_TRUE(waitUntil([&] { return account.message() == u"Synced"_s && !account.busy(); }));
    account.periodicCheck();
    ASSERT_TRUE(waitUntil([&] { return !account.busy(); }));
    settle();
    const QString name = u"learning-projection"_s;
    const QString path = PersonalStorage::folder(owner) + u'/' + PersonalSealedFile::fileName(name);
    // The reference for all three kinds of damage, read while the file is still whole.
    const auto rows = PersonalSealedFile::load<QList<PersonalLearningRow>>(name, owner);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1);

    // Three states a loader can meet: no file, a file of 64 bytes that are no sealed content, and
    // a file of length zero. The ASSERTs inside return from the lambda only, not from the test.
    const struct {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"removed",
         [&] {
             ASSERT_TRUE(QFile::remove(path));
         }},
        {"overwritten",
         [&] {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write(QByteArray(64, 'x'));
         }},
        {"emptied",
         [&] {
             QFile file(path);
             // Opening with Truncate is the whole damage; nothing is written afterwards.
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
         }},
    };
    for (const auto& c : cases) {
        c.damage();
        // Without this the wait below would be satisfied at once by requests from earlier runs,
        // before the new one had begun.
        backend.clearRequests();
        clock.advance(AccountPersonalization::checkIntervalMs);
        ASSERT_TRUE(waitUntil([&] {
            return !backend.requests(u"v1/personalization/sync").isEmpty() && !account.busy();
        })) << c.name;
        settle();
        EXPECT_EQ(account.message(), u"Synced"_s) << c.name;
        std::optional<QList<PersonalLearningRow>> back;
        // Loading may throw on damaged content, and `back` then stays empty, so the comparison
        // below fails as well. Equal rows prove that the old content was saved again and not just
        // an empty file that can be read.
        EXPECT_NO_THROW(back = PersonalSealedFile::load<QList<PersonalLearningRow>>(name, owner)) << c.name;
        EXPECT_EQ(back, rows) << c.name;
    }
}

} // namespace
