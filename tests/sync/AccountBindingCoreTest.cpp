/*
 * Checks how AccountPersonalization follows the session: which account it opens, when it starts
 * the binding with the backend, and what it projects into the stores. A test prepares the session,
 * the keychain and canned backend answers, then obtains the object from start() or constructs it
 * directly to look at an opening still under way. It drives the object through accountChanged(),
 * verifyBinding() or publishProjection(). Openings and projections finish later, so their results
 * are checked after waitUntil() or settle(), and checks made before that describe the state in
 * between. The session and the active owner are reached through static calls, so the order of
 * those calls matters.
 */
#include "PersonalizationFixture.h"

#include "backend/AccountBinding.h"
#include "base/NotificationCenter.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "learning/DictionaryStore.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"

#include <QCoreApplication>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

// The answer registered here is a default: a test that needs another one registers the same path
// again, as the legacy history test does.
class AccountBindingCore : public PersonalizationTest {
protected:
    AccountBindingCore() {
        // The resume after each opening asks for the keys; an account without cloud sync answers this way.
        backend.on("POST", u"v1/sync/keys"_s,
                   Reply::json(QJsonObject{{u"personalizationKey"_s, QString(64, u'a')},
                                           {u"historyKey"_s, QString(64, u'b')},
                                           {u"enabled"_s, false}}));
    }
};

// Without a session the completions run inside verifyBinding() itself, which is why the count is
// checked before any waiting.
TEST_F(AccountBindingCore, WithoutASessionTheCheckOnlyRunsTheCompletionsOnce) {
    AccountPersonalization& account = start();
    EXPECT_TRUE(account.loaded());
    EXPECT_EQ(account.owner(), u"local"_s);
    EXPECT_FALSE(account.currentContext()); // a loaded "local" gives no context
    // Both flags are on for "local", so a false dictionarySync() below cannot come from a missing
    // flag.
    setItem(u"server-enabled.local"_s, u"1"_s);
    setItem(u"cloud-sync.local"_s, u"1"_s);
    account.refreshDictionarySync();
    EXPECT_FALSE(account.dictionarySync()); // whatever the flags say
    int runs = 0;
    account.verifyBinding([&] { ++runs; });
    account.verifyBinding([&] {
        ++runs;
        account.verifyBinding([&] { runs += 10; }); // queued anew, run by its own check
    });
    // The first completion gives 1, the second 2, and the one queued from inside it adds 10, so 12
    // means that each ran exactly once. The same value after settle() shows that none runs again
    // later.
    EXPECT_EQ(runs, 12);
    settle();
    EXPECT_EQ(runs, 12);
    EXPECT_EQ(backend.requestCount(), 0);
}

// The owner has to agree in two places, the object and PersonalStorage, and the active token must
// be the session's.
TEST_F(AccountBindingCore, ABoundSessionOpensTheAccountUnderItsPersonalAccountID) {
    signIn();
    AccountPersonalization& account = start();
    ASSERT_TRUE(waitUntil([&] { return account.loaded(); }));
    EXPECT_EQ(account.owner(), u"acct-1"_s);
    EXPECT_EQ(account.activeToken(), u"v2.tok"_s);
    EXPECT_EQ(PersonalStorage::activeOwner(), u"acct-1"_s);
    // Opening leaves no message of its own; the cloud sync check that resumes after it may already have said
    // where it stands (off, with this stand-in), depending on which answer came first.
    EXPECT_TRUE(account.message().isEmpty() || account.message() == u"Cloud sync is off"_s)
        << account.message().toStdString();
    // Being loaded does not yet mean that the projection is applied, so readiness has a wait of
    // its own.
    ASSERT_TRUE(waitUntil([&] { return account.projectionReady(); }));
    EXPECT_TRUE(account.isReadyForChanges());
    const std::optional<AccountPersonalization::Context> context = account.currentContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->owner, u"acct-1"_s);
    EXPECT_TRUE(account.isCurrent(*context));
}

// The 503 keeps the binding from completing, so the state shown while it is pending can be
// examined.
TEST_F(AccountBindingCore, ABindingOfAnotherSessionShowsTheUpgradeAndStartsTheBinding) {
    signIn(u"v2.old"_s);
    AuthKeychain::set(u"session"_s, u"v2.new"_s); // the binding token is the old session's
    backend.on("GET", u"v1/personalization"_s, Reply::status(503));
    AccountPersonalization& account = start();
    // Checked without waiting: "local" and the upgrade message must be in place as soon as start()
    // returns.
    EXPECT_FALSE(account.loaded());
    EXPECT_EQ(account.owner(), u"local"_s);
    EXPECT_EQ(account.message(), u"Completing the account upgrade. Saved learning is preserved."_s);
    EXPECT_EQ(PersonalStorage::activeOwner(), u"local"_s);
    ASSERT_TRUE(backend.waitForRequests(1));
    EXPECT_EQ(backend.lastRequest().path, u"v1/personalization"_s);
    // The request has to carry the token of the present session, not the one the stored binding
    // belongs to.
    EXPECT_EQ(backend.lastRequest().header("Authorization"), "Bearer v2.new");
}

// The last argument of signIn() leaves the session without a binding, and the 503 makes each
// attempt fail, so a later check has to try again.
TEST_F(AccountBindingCore, TheCheckStartsTheBindingForAnUnboundSessionAndNoRun) {
    signIn(u"v2.tok"_s, u"acct-1"_s, false);
    backend.on("GET", u"v1/personalization"_s, Reply::status(503));
    AccountPersonalization& account = start();
    // Each check starts the binding again once the one before has failed.
    int completions = 0;
    ASSERT_TRUE(waitUntil([&] {
        // Clearing the log each round keeps requests counted earlier from satisfying the wait.
        backend.clearRequests();
        account.verifyBinding([&] { ++completions; });
        return backend.waitForRequests(1, 200);
    }));
    // Every round adds a completion and the number of rounds depends on timing, so there is just a
    // lower bound.
    EXPECT_GE(completions, 1);
    EXPECT_FALSE(account.busy());
    EXPECT_EQ(backend.lastRequest().path, u"v1/personalization"_s);
    // No request for the sync path may appear: the check starts the binding but no sync run.
    EXPECT_TRUE(backend.requests(u"v1/personalization/sync").isEmpty());
}

// The object is built directly and examined before settle(), while the first opening is still
// under way.
TEST_F(AccountBindingCore, TwoAnnouncementsForOneAccountOpenItOnce) {
    signIn();
    binding = std::make_unique<AccountPersonalization>(
        *settings, AccountPersonalization::Stores{nullptr, dictionary.get(), nullptr, nullptr});
    binding->accountChanged();
    ASSERT_EQ(binding->openingAccount(), u"acct-1"_s);
    const QUuid generation = binding->generation();
    binding->accountChanged();
    // An unchanged generation shows that the second announcement neither restarted nor replaced
    // the opening. The same check after settle() covers the time until it finished.
    EXPECT_EQ(binding->generation(), generation);
    settle();
    EXPECT_TRUE(binding->loaded());
    EXPECT_EQ(binding->owner(), u"acct-1"_s);
    EXPECT_EQ(binding->generation(), generation);
}

// Covers three cases in turn: a switch to another account during an opening, an announcement
// without any change, and a sign-out during an opening.
TEST_F(AccountBindingCore, ASwitchOrSignOutDuringAnOpeningDropsItsResult) {
    signIn(u"v2.a"_s, u"acct-a"_s);
    binding = std::make_unique<AccountPersonalization>(
        *settings, AccountPersonalization::Stores{nullptr, dictionary.get(), nullptr, nullptr});
    int finished = 0;
    QObject::connect(binding.get(), &AccountPersonalization::openingFinished, [&] { ++finished; });
    binding->accountChanged();
    signIn(u"v2.b"_s, u"acct-b"_s);
    binding->accountChanged(); // acct-a still opening on the queue
    settle();
    // Two openings were started but one is reported: the result for acct-a is dropped without a
    // signal, and acct-b ends up as the owner in both places.
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(binding->owner(), u"acct-b"_s);
    EXPECT_EQ(PersonalStorage::activeOwner(), u"acct-b"_s);

    binding->accountChanged(); // nothing changed
    // No account is being opened, so the repeated announcement did not open acct-b again.
    EXPECT_FALSE(binding->openingAccount());

    signIn(u"v2.c"_s, u"acct-c"_s);
    binding->accountChanged();
    // There is no settle() before this, so the sign-out meets the opening of acct-c while it is
    // under way. Had that result been kept, the owner below would be acct-c.
    signOutLocally(); // announces the change, which switches to "local"
    settle();
    EXPECT_EQ(binding->owner(), u"local"_s);
    EXPECT_TRUE(binding->loaded());
    EXPECT_EQ(binding->activeToken(), std::nullopt);
    EXPECT_EQ(PersonalStorage::activeOwner(), u"local"_s);
}

// The account stays the same and the token alone changes, so comparing accounts would not be
// enough to notice it. The opening must end with v2.upgraded as the active token, not with
// v2.first.
TEST_F(AccountBindingCore, ASessionUpgradedInPlaceDuringAnOpeningIsOpenedWithTheNewToken) {
    signIn(u"v2.first"_s);
    binding = std::make_unique<AccountPersonalization>(
        *settings, AccountPersonalization::Stores{nullptr, dictionary.get(), nullptr, nullptr});
    binding->accountChanged();
    ASSERT_EQ(binding->openingAccount(), u"acct-1"_s);
    // The binding's upgrade replaces the token in place and announces the change while the opening runs.
    signIn(u"v2.upgraded"_s);
    binding->accountChanged();
    ASSERT_TRUE(waitUntil([&] { return binding->loaded(); }));
    EXPECT_EQ(binding->owner(), u"acct-1"_s);
    EXPECT_EQ(binding->activeToken(), u"v2.upgraded"_s);
}

// The old setting is one switch for all accounts. The first account opened takes it over as its
// own cloud-sync flag and is recorded under cloud-legacy-owner; later accounts do not inherit it.
TEST_F(AccountBindingCore, TheLegacyHistorySettingMovesToTheFirstOwnerOnly) {
    backend.on("POST", u"v1/sync/keys"_s, Reply::status(503)); // the resume waits, leaving the flags
    settings->setSyncHistory(true);
    signIn(u"v2.a"_s, u"acct-a"_s);
    AccountPersonalization& account = start();
    ASSERT_TRUE(waitUntil([&] { return account.owner() == u"acct-a"_s; }));
    EXPECT_EQ(item(u"cloud-sync.acct-a"_s), u"1"_s);
    EXPECT_EQ(item(u"cloud-legacy-owner"_s), u"acct-a"_s);
    EXPECT_FALSE(settings->syncHistory()); // history sync follows the account's flags from now on

    // Turned on again on purpose: acct-b meets the same setting as acct-a did and still gets no
    // flag, because the legacy owner is already recorded.
    settings->setSyncHistory(true);
    signIn(u"v2.b"_s, u"acct-b"_s);
    account.accountChanged();
    ASSERT_TRUE(waitUntil([&] { return account.owner() == u"acct-b"_s; }));
    EXPECT_EQ(item(u"cloud-sync.acct-b"_s), std::nullopt); // not the legacy owner, no category on
    EXPECT_EQ(item(u"cloud-legacy-owner"_s), u"acct-a"_s);
}

// The session is still valid here, but PersonalStorage no longer names its account as active.
TEST_F(AccountBindingCore, AnAccountTheStoreLostIsSignedOut) {
    signIn();
    AccountPersonalization& account = start();
    ASSERT_TRUE(waitUntil([&] { return account.loaded() && account.owner() == u"acct-1"_s; }));
    PersonalStorage::setActiveOwner(std::nullopt); // the store shows "local" now
    account.verifyBinding();
    // The session is gone by the time verifyBinding() returns; the switch of the owner to "local"
    // is checked after settle().
    EXPECT_EQ(AuthKeychain::string(u"session"_s), std::nullopt);
    settle();
    EXPECT_EQ(account.owner(), u"local"_s);
}

// Readiness needs all its conditions at once. The batch and the owner are each broken alone and
// put back before the next step, so every false result has a single cause.
TEST_F(AccountBindingCore, ReadinessFollowsTheSessionTheOwnerAndABatchInFlight) {
    signIn();
    AccountPersonalization& account = start();
    ASSERT_TRUE(waitUntil([&] { return account.isReadyForChanges(); }));
    account.setWordBatchInFlight(true);
    EXPECT_FALSE(account.isReadyForChanges());
    account.setWordBatchInFlight(false);
    EXPECT_TRUE(account.isReadyForChanges());
    // Changes the store's owner and not the object's, so readiness must compare the two.
    PersonalStorage::setActiveOwner(u"someone-else"_s);
    EXPECT_FALSE(account.isReadyForChanges());
    PersonalStorage::setActiveOwner(u"acct-1"_s);
    // The owner matches again, but the session's token is no longer the one the account was opened
    // with.
    AuthKeychain::set(u"session"_s, u"v2.other"_s);
    EXPECT_FALSE(account.isReadyForChanges());
}

// A keychain that cannot be read is not the same as one without a session: the open account must
// stay as it is and must not be taken for signed out.
TEST_F(AccountBindingCore, ALockedKeychainNeverOpensOrBindsAnything) {
    signIn();
    AccountPersonalization& account = start();
    ASSERT_TRUE(waitUntil([&] { return account.owner() == u"acct-1"_s; }));
    const QUuid generation = account.generation();
    keychain.failWith(Keychain::Status::Unavailable);
    account.accountChanged();
    account.verifyBinding();
    // A new opening would have changed the generation, so neither call above started one.
    EXPECT_EQ(account.generation(), generation);
    EXPECT_EQ(account.owner(), u"acct-1"_s);
    // The account stays open, but changes have to wait while the session cannot be confirmed.
    EXPECT_FALSE(account.isReadyForChanges());
    // The failure is lifted first, because the last check reads the session from the keychain
    // again.
    keychain.failWith(std::nullopt);
    EXPECT_EQ(PersonalStorage::activeOwner(), u"acct-1"_s);
    EXPECT_EQ(AuthKeychain::string(u"session"_s), u"v2.tok"_s);
}

} // namespace

namespace {

// Builds a change as this device would store it. The entity is derived from category and key, so
// operations with the same key concern the same record; the test below relies on this to set and
// then delete "language". The clock is requested for acct-1, so the result suits that owner. A
// delete needs no fields.
PersonalLocalOperation operation(PersonalCategory category, const QString& key, const QString& kind,
                                 const PersonalValues& fields = {}) {
    PersonalLocalOperation made;
    made.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    made.category = category;
    made.entity = PersonalStorage::entityID(category, key);
    made.kind = kind;
    made.clock = PersonalStorage::nextClock(0, u"acct-1"_s);
    made.deviceId = PersonalStorage::deviceID();
    made.fields = fields;
    return made;
}

// Goes through three stages: the first projection from stored operations, repeated publishing
// without a change, and a change that arrives from outside.
TEST_F(AccountBindingCore, TheProjectionFollowsTheStoredStateAndAppliesOnlyTheLast) {
    signIn();
    const QString owner = u"acct-1"_s;
    const PersonalValues word{{u"type"_s, PersonalValue::string(u"word"_s)},
                              {u"text"_s, PersonalValue::string(u"Velmora"_s)}};
    // The operations are stored before the object exists, so its first opening already finds them.
    PersonalInbox::append(operation(PersonalCategory::Words, u"word\tVelmora"_s, u"set"_s, word), owner);
    PersonalInbox::append(operation(PersonalCategory::Settings, u"language"_s, u"set"_s,
                                    {{u"value"_s, PersonalValue::string(u"en"_s)}}),
                          owner);
    PersonalInbox::append(operation(PersonalCategory::Settings, u"language"_s, u"delete"_s), owner);
    QList<std::pair<QList<PersonalRecord>, QString>> settingsApplied;
    binding = std::make_unique<AccountPersonalization>(
        *settings, AccountPersonalization::Stores{nullptr, dictionary.get(), nullptr, nullptr});
    // The callback and the signal handler are in place before the first wait, so the projection
    // that follows the opening reaches them.
    binding->setSettingsProfileApply([&](const QList<PersonalRecord>& records, const QString& who) {
        settingsApplied.append({records, who});
    });
    int applied = 0;
    QObject::connect(binding.get(), &AccountPersonalization::projectionApplied, [&] { ++applied; });
    ASSERT_TRUE(waitUntil([&] { return binding->loaded() && binding->projectionReady(); }));
    // Lets outstanding projections finish, so that the count taken further down starts from a
    // steady value.
    settle();

    // Three operations make two records: the word, and "language", whose set and delete fall on
    // the same entity.
    ASSERT_EQ(binding->records().size(), 1); // the deleted setting is not a live record
    ASSERT_FALSE(settingsApplied.isEmpty());
    EXPECT_EQ(settingsApplied.last().second, owner);
    ASSERT_EQ(settingsApplied.last().first.size(), 1); // but the settings profile still hears of it
    EXPECT_TRUE(settingsApplied.last().first[0].deleted);
    // value(0) gives a default entry for an empty list, so a missing word fails the comparison
    // instead of reading out of range.
    EXPECT_EQ(QStringList{dictionary->words().value(0).text}, QStringList{u"Velmora"_s});

    // Three republishes in a row: only the last reaches the stores, and records that did not change are
    // not announced again.
    int recordsChanged = 0;
    // Connected after the first projection, so the count starts at 0 and covers what follows.
    QObject::connect(binding.get(), &AccountPersonalization::recordsChanged, [&] { ++recordsChanged; });
    const QList<PersonalRecord> shown = binding->records();
    const int before = applied;
    binding->publishProjection();
    binding->publishProjection();
    binding->publishProjection();
    settle();
    // Three calls raise the count by one, so the first two were superseded before they were
    // applied.
    EXPECT_EQ(applied, before + 1);
    EXPECT_EQ(recordsChanged, 0);
    EXPECT_EQ(binding->records(), shown);

    // Another writer changed the stored state: it is read again and projected.
    PersonalInbox::append(operation(PersonalCategory::Words, u"word\tSecond"_s, u"set"_s,
                                    {{u"type"_s, PersonalValue::string(u"word"_s)},
                                     {u"text"_s, PersonalValue::string(u"Second"_s)}}),
                          owner);
    NotificationCenter::instance().post(Notifications::personalSyncChanged);
    ASSERT_TRUE(waitUntil([&] { return binding->records().size() == 2; }));
    // Records come ordered by entity, whatever the order in which the words were added.
    EXPECT_EQ(binding->records()[0].entity < binding->records()[1].entity, true);
    // The new word is announced once; publishing the same two records again below must leave the
    // count at 1.
    EXPECT_EQ(recordsChanged, 1);
    binding->publishProjection();
    settle();
    EXPECT_EQ(recordsChanged, 1);
    EXPECT_EQ(binding->records().size(), 2);
}

} // namespace
