/*
 * Checks how a sync session is opened, replaced and revoked, and three smaller sync decisions that
 * need no session. The session tests start with a session already stored for the fixture's owner
 * and token. They change the keychain or the active owner, then ask whether that first handle
 * still counts. The policy and retry tests work on plain values, without the fixture.
 */
#include "SyncTestSupport.h"

#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "sync/PersonalSyncSession.h"

using namespace Qt::Literals::StringLiterals;

namespace {

using SessionTest = SyncFixture;

// Ensuring with the same owner and token returns the stored session unchanged. Opening with
// another token gives a new generation but keeps the device ID, so the old handle stops being
// active while the device stays the same.
TEST_F(SessionTest, OpeningKeepsOrRenewsTheGeneration) {
    const PersonalSyncSession again = PersonalSync::ensureSession(owner, token);
    EXPECT_EQ(again, session);
    EXPECT_TRUE(PersonalSync::sessionIsActive(session));

    const PersonalSyncSession renewed = PersonalSync::openSession(owner, u"token-b"_s);
    EXPECT_NE(renewed.generation, session.generation);
    EXPECT_EQ(renewed.deviceID, session.deviceID);
    EXPECT_FALSE(PersonalSync::sessionIsActive(session)) << "the old session must fail its next step";
    EXPECT_TRUE(PersonalSync::sessionIsActive(renewed));
}

// Revoking resets the active owner to local, blanks the stored item and remembers the token. The
// refusal follows the token, not the owner: the same owner opens again with token-b.
TEST_F(SessionTest, ARevokedTokenIsRefusedAndAnotherOpens) {
    PersonalSync::revokeSession(session);
    EXPECT_EQ(PersonalKeychain::string(u"active-owner"_s), u"local"_s);
    EXPECT_FALSE(PersonalSync::loadSession()) << "the session item is blanked";
    try {
        PersonalSync::openSession(owner, token);
        FAIL() << "a revoked token opened";
    } catch (const PersonalSyncFailure& failure) {
        EXPECT_EQ(failure.status(), 401);
        EXPECT_EQ(failure.serverCode(), u"device_revoked"_s);
        EXPECT_TRUE(failure.details().isEmpty());
    }
    EXPECT_NO_THROW(PersonalSync::openSession(owner, u"token-b"_s));
}

// Revocation applies only while the given session is the stored one. A late call with an old
// handle therefore cannot sign out its replacement, and the old token is not marked as revoked
// either.
TEST_F(SessionTest, RevokingASessionThatIsNoLongerStoredChangesNothing) {
    PersonalSync::openSession(owner, u"token-b"_s);
    PersonalSync::revokeSession(session);
    EXPECT_FALSE(PersonalSync::isRevoked(token));
    EXPECT_EQ(PersonalKeychain::string(u"active-owner"_s), owner);
}

TEST_F(SessionTest, ActivityNeedsTheStoredSessionTheActiveOwnerAndNoCancellation) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool cancel;
        bool active;
    };
    const QList<Case> cases = {
        {"as opened", [] {}, false, true},
        {"cancelled", [] {}, true, false},
        {"another active owner", [] { PersonalStorage::setActiveOwner(u"acct-2"_s); }, false, false},
        {"no active owner reads as local", [] { PersonalStorage::setActiveOwner(std::nullopt); }, false,
         false},
        {"damaged session item", [] { PersonalKeychain::set(u"personal-sync-session"_s, u"{"_s); }, false,
         false},
        {"keychain locked", [this] { keychain.failWith(Keychain::Status::Unavailable); }, false, false},
    };
    for (const Case& c : cases) {
        // The keychain failure is lifted before the good state is rebuilt, since the lines below
        // need a working keychain. Rewriting both items keeps one row's damage out of the next.
        keychain.failWith(std::nullopt);
        PersonalStorage::setActiveOwner(owner);
        PersonalKeychain::set(u"personal-sync-session"_s, QString::fromUtf8(session.encoded()));
        c.arrange();
        // A stop request cannot be withdrawn, so each row gets its own source.
        std::stop_source source;
        if (c.cancel) {
            source.request_stop();
        }
        EXPECT_EQ(PersonalSync::sessionIsActive(session, source.get_token()), c.active) << c.name;
    }
    keychain.failWith(std::nullopt);
}

// A missing active owner reads as local. That ends an account's session in the table above, but it
// matches a session whose own owner is local.
TEST_F(SessionTest, ALocalSessionIsActiveWithoutTheActiveOwnerItem) {
    PersonalStorage::setActiveOwner(std::nullopt);
    const PersonalSyncSession local = PersonalSync::openSession(u"local"_s, token);
    EXPECT_TRUE(PersonalSync::sessionIsActive(local));
}

// An unreadable keychain must not be taken for an empty one. Opening fails with a storage error,
// and after unlocking the earlier session is still there.
TEST_F(SessionTest, ALockedKeychainNeverOpensANewSession) {
    keychain.failWith(Keychain::Status::Unavailable);
    EXPECT_EQ(failureOf([&] { PersonalSync::openSession(owner, u"token-b"_s); }),
              PersonalCrypto::Failure::Kind::Storage);
    keychain.failWith(std::nullopt);
    EXPECT_EQ(PersonalSync::loadSession(), session) << "the stored session was not replaced";
}

// An older revision changes nothing: 4 against the stored 5 keeps both values. An equal or higher
// one brings its policy along, so 9 replaces 5 and the offered policy is taken.
TEST(PolicyTest, RevisionsOnlyGrow) {
    struct Case {
        const char* name;
        QJsonObject answer;
        qint64 revision;
        QMap<QString, bool> policy;
    };
    const QMap<QString, bool> stored{{u"words"_s, true}};
    const QMap<QString, bool> offered{{u"words"_s, false}, {u"settings"_s, true}};
    const QJsonObject offeredJson{{u"words"_s, false}, {u"settings"_s, true}};
    // A revision given as text or beyond 64 bits counts as absent, so 5 stays while the policy is
    // still taken. The reverse also holds: the number 1 is no Boolean, so that policy is refused
    // although the revision moves to 6.
    const QList<Case> cases = {
        {"lower revision with a policy", {{u"revision"_s, 4}, {u"policy"_s, offeredJson}}, 5, stored},
        {"equal revision", {{u"revision"_s, 5}, {u"policy"_s, offeredJson}}, 5, offered},
        {"higher revision", {{u"revision"_s, 9}, {u"policy"_s, offeredJson}}, 9, offered},
        {"no revision, a policy", {{u"policy"_s, offeredJson}}, 5, offered},
        {"revision as text", {{u"revision"_s, u"9"_s}, {u"policy"_s, offeredJson}}, 5, offered},
        {"revision beyond 64 bits", {{u"revision"_s, 1e300}, {u"policy"_s, offeredJson}}, 5, offered},
        {"a policy value that is no Boolean",
         {{u"revision"_s, 6}, {u"policy"_s, QJsonObject{{u"words"_s, 1}}}},
         6,
         stored},
        {"no policy", {{u"revision"_s, 7}}, 7, stored},
    };
    for (const Case& c : cases) {
        PersonalSyncState state;
        state.revision = 5;
        state.policy = stored;
        PersonalSync::policyChanged(c.answer, state);
        EXPECT_EQ(state.revision, c.revision) << c.name;
        EXPECT_EQ(state.policy, c.policy) << c.name;
    }
}

TEST(PolicyTest, OnlyAnUnnamedRefusalIsBisected) {
    EXPECT_TRUE(PersonalSync::isQuarantinable(u"invalid_operation"_s, {}));
    EXPECT_TRUE(PersonalSync::isQuarantinable(u"operation_conflict"_s, {{u"other"_s, 1}}));
    // The presence of the key decides, not its value: a null operationId already counts as naming
    // the operation.
    EXPECT_FALSE(PersonalSync::isQuarantinable(u"operation_conflict"_s, {{u"operationId"_s, QJsonValue()}}));
    EXPECT_FALSE(PersonalSync::isQuarantinable(u"generation_conflict"_s, {}));
}

// An attempt begins only if it is pending, belongs to the asking owner and nothing is in flight. A
// refused begin leaves inFlight unset; a successful one stores the attempt's ticket there.
TEST(ManagedRetryTest, BeginsOnlyThePendingAttemptOfTheOwner) {
    PersonalManagedSyncRetry retry;
    const PersonalManagedSyncRetry::Attempt attempt{u"acct-1"_s, PersonalManagedSyncRetry::Intent::Enable,
                                                    QUuid::createUuid()};
    EXPECT_FALSE(retry.begin(u"acct-1"_s));
    retry.pending = attempt;
    EXPECT_FALSE(retry.begin(u"acct-2"_s));
    EXPECT_FALSE(retry.inFlight);
    EXPECT_EQ(retry.begin(u"acct-1"_s), attempt);
    EXPECT_EQ(retry.inFlight, attempt.ticket);
    EXPECT_FALSE(retry.begin(u"acct-1"_s)) << "one is in flight";

    auto other = attempt;
    other.intent = PersonalManagedSyncRetry::Intent::Resume;
    EXPECT_TRUE(retry.isCurrent(other)) << "the intent is not compared";
    other.ticket = QUuid::createUuid();
    EXPECT_FALSE(retry.isCurrent(other));
}

} // namespace
