/*
 * Checks what signing out and storing a new session do to the saved account state, and in which
 * order others are told. The fixture observes the three account notifications and, at each one,
 * notes the name and the session readable at that moment. A test signs in by writing the stores
 * directly, calls Backend, then compares the stores with what the observers saw.
 */
#include "backend/Backend.h"
#include "backend/BackendHooks.h"
#include "base/NotificationCenter.h"
#include "core/AuthKeychain.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Holds a temporary home and keychain, and two lists that grow in step: entry n of sessionSeen is
// the session found when entry n of posted arrived.
class SessionState : public ::testing::Test {
protected:
    SessionState() {
        for (const QString& name : {Notifications::sessionChanged, Notifications::personalAccountChanged,
                                    Notifications::historyAccountChanged}) {
            // The name is captured by value because the loop variable is gone by the time a
            // notification arrives.
            NotificationCenter::instance().observe(name, &context, [this, name](const QVariantMap&) {
                posted.append(name);
                // Observers may take the account lock and read the state they were told about.
                std::lock_guard lock(Backend::authLock());
                // A missing session is noted as "-", so every notification leaves an entry and the
                // two lists stay aligned.
                sessionSeen.append(AuthKeychain::string(u"session"_s).value_or(u"-"_s));
            });
        }
    }

    // Writes the state directly and not through Backend, so nothing is posted and the lists hold
    // only what the test itself sets off.
    void signIn() {
        AuthKeychain::replace(u"session"_s, u"token-1"_s);
        AuthKeychain::replace(u"speech_access"_s, u"access"_s);
        Defaults::standard().set(u"email"_s, u"user@example.com"_s);
        Defaults::standard().set(u"personalAccountID"_s, u"acct-1"_s);
        Defaults::standard().set(u"invite"_s, u"invite-1"_s);
        PersonalKeychain::set(u"personal-binding-token"_s, u"binding"_s);
        PersonalStorage::setActiveOwner(u"user@example.com"_s);
    }

    TempHome home;
    InMemoryKeychain keychain;
    QObject context;
    QStringList posted;
    QStringList sessionSeen;
};

} // namespace

TEST_F(SessionState, SigningOutClearsTheAccountAndTellsEveryone) {
    signIn();
    QStringList hooks;
    // Added in another order than the one expected below, so the result shows the order in which
    // sign-out runs the hooks and not the order of registration.
    BackendHooks::sessionChanging().add([&] { hooks.append(u"session"_s); });
    BackendHooks::speechAccessReset().add([&] { hooks.append(u"speech"_s); });
    BackendHooks::accountChanged().add([&] { hooks.append(u"account"_s); });

    Backend::signOutLocally();

    EXPECT_EQ(posted, (QStringList{Notifications::sessionChanged, Notifications::personalAccountChanged,
                                   Notifications::historyAccountChanged}));
    EXPECT_EQ(sessionSeen.value(0), u"-"_s); // the item was gone when the session observers ran
    EXPECT_FALSE(AuthKeychain::string(u"session"_s));
    EXPECT_FALSE(Defaults::standard().textValue(u"email"_s));
    EXPECT_FALSE(Defaults::standard().textValue(u"personalAccountID"_s));
    // The invite is not part of the account and must survive a sign-out.
    EXPECT_EQ(Defaults::standard().textValue(u"invite"_s), u"invite-1"_s);
    EXPECT_FALSE(PersonalKeychain::string(u"personal-binding-token"_s));
    // With no account left, personal data belongs to the owner "local" again.
    EXPECT_EQ(PersonalStorage::activeOwner(), u"local"_s);
    EXPECT_EQ(hooks, (QStringList{u"speech"_s, u"session"_s, u"account"_s}));
    // The hooks refer to the local list above and are not tied to the fixture, so they must be
    // removed before this test returns.
    BackendHooks::sessionChanging().clear();
    BackendHooks::speechAccessReset().clear();
    BackendHooks::accountChanged().clear();
}

TEST_F(SessionState, SigningOutWhileSignedOutStillTellsEveryone) {
    // A binding token without a session stands for a sign-out that was left half done; signing out
    // again must still remove it.
    PersonalKeychain::set(u"personal-binding-token"_s, u"binding"_s);
    Backend::signOutLocally();
    EXPECT_EQ(posted.size(), 3);
    EXPECT_FALSE(PersonalKeychain::string(u"personal-binding-token"_s));
}

TEST_F(SessionState, ANewSessionIsAnnouncedOnlyOnceTheLockIsReleased) {
    {
        Backend::AuthLockGuard held;
        Backend::postSessionChanged(u"token-2"_s, held);
        // The token is stored at once, while the notification waits for the guard's destructor at
        // the end of this block.
        EXPECT_EQ(AuthKeychain::string(u"session"_s), u"token-2"_s);
        EXPECT_TRUE(posted.isEmpty());
    }
    EXPECT_EQ(posted, QStringList{Notifications::sessionChanged});
    // The observer takes the lock itself and already finds the new token, so the value is in place
    // before anyone is told.
    EXPECT_EQ(sessionSeen, QStringList{u"token-2"_s});
}

TEST_F(SessionState, SigningOutKeepsGoingWhenTheKeychainFails) {
    signIn();
    keychain.failWith(Keychain::Status::Unavailable);
    Backend::signOutLocally();
    // The failure is lifted before the checks. What had to go on without the keychain is the
    // clearing of the defaults and all three notifications.
    keychain.failWith(std::nullopt);
    EXPECT_EQ(posted.size(), 3);
    EXPECT_FALSE(Defaults::standard().textValue(u"email"_s));
}
