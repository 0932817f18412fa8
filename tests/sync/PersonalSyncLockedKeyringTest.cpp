/*
 * A single test body serves as parent and child. The parent starts a private keyring three times,
 * unlocked, locked and unlocked again, and each time runs this same test in a child that picks its
 * branch by the step named in the environment. The first child stores a session and a sync key and
 * writes the encoded session to a result file, which the two later ones read. The steps therefore
 * work only in this order.
 */
#include "SyncTestSupport.h"

#include "personal/PersonalCrypto.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/ChildProcess.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"
#include "sync/PersonalSyncRun.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStandardPaths>

using namespace Qt::Literals::StringLiterals;

namespace {

// The sync session and the sync key on a real keyring that is locked in between: while it is locked they read
// as unavailable, never as missing, so no session is made anew and the one stored survives. Each step runs in
// a child process with its own connection to the bus.
TEST(SyncSecretsOnALockedKeyring, FailClosed) {
    const QString step = qEnvironmentVariable("VELMORA_KEYRING_STEP");
    const QString resultFile = qEnvironmentVariable("VELMORA_KEYRING_RESULT");
    const QString owner = u"acct-1"_s;
    const QString token = u"token-a"_s;
    const QString keyHex = QString(64, u'7');
    if (!isChildRun()) {
        for (const char* program : {"dbus-daemon", "gnome-keyring-daemon"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
                // Elsewhere a missing program only skips the test, but in CI a skip could go
                // unnoticed.
                if (qEnvironmentVariableIsSet("CI")) {
                    FAIL() << "CI must run the locked keyring test: " << program << " is missing";
                }
                GTEST_SKIP() << program << " is not installed";
            }
        }
        TempHome home;
        PrivateKeyring keyring;
        ASSERT_FALSE(keyring.busAddress().isEmpty()) << "dbus-daemon did not start";
        // The file lies in the parent's temporary home, which lasts until all three children are
        // done.
        const QString result = home.file(u"session"_s);
        const auto runStep = [&](const QString& name) {
            const ChildRun run = runTestInChild(u"SyncSecretsOnALockedKeyring.FailClosed"_s,
                                                {{u"DBUS_SESSION_BUS_ADDRESS"_s, keyring.busAddress()},
                                                 {u"VELMORA_KEYRING_STEP"_s, name},
                                                 {u"VELMORA_KEYRING_RESULT"_s, result}});
            // A failed step is recorded without ending the test, so the later steps still run and
            // report too.
            EXPECT_EQ(run.exitCode, 0) << name.toStdString() << ":\n" << run.output.toStdString();
        };
        ASSERT_TRUE(keyring.startKeyring(true));
        runStep(u"unlocked-first"_s);
        keyring.stopKeyring();
        // Brings the keyring back locked with its contents kept; the last step reads the same
        // secrets after another unlocked start.
        ASSERT_TRUE(keyring.startKeyring(false));
        runStep(u"locked"_s);
        keyring.stopKeyring();
        ASSERT_TRUE(keyring.startKeyring(true));
        runStep(u"unlocked-again"_s);
        return;
    }
    if (step.isEmpty()) {
        GTEST_SKIP();
    }
    SecretServiceKeychain keychain(std::chrono::milliseconds(3'000));
    Keychain::setCurrent(&keychain);
    QFile result(resultFile);
    if (step == u"unlocked-first") {
        PersonalStorage::setActiveOwner(owner);
        const PersonalSyncSession session = PersonalSync::openSession(owner, token);
        PersonalKeychain::set(u"sync."_s + owner, keyHex);
        ASSERT_TRUE(result.open(QIODevice::WriteOnly));
        result.write(session.encoded());
        return;
    }
    // The session comes from the file because the locked keyring cannot supply it, and the last
    // step needs a copy to compare with the stored one.
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    const PersonalSyncSession stored = PersonalSyncSession::decode(result.readAll());
    if (step == u"locked") {
        EXPECT_EQ(failureOf([] { PersonalSync::loadSession(); }), PersonalCrypto::Failure::Kind::Storage);
        EXPECT_FALSE(PersonalSync::sessionIsActive(stored));
        EXPECT_EQ(failureOf([&] { PersonalSync::openSession(owner, token); }),
                  PersonalCrypto::Failure::Kind::Storage);
        EXPECT_EQ(failureOf([&] { PersonalSync::openSession(owner, u"token-b"_s); }),
                  PersonalCrypto::Failure::Kind::Storage)
            << "no new session replaces the one that cannot be read";
        EXPECT_EQ(failureOf([&] { PersonalKeychain::secret(u"sync."_s + owner); }),
                  PersonalCrypto::Failure::Kind::Storage)
            << "the sync key is unavailable, not missing";
        // The run fails as Account and not as Storage, in keeping with the session counting as
        // inactive above.
        EXPECT_EQ(failureOf([&] { PersonalSync::run(stored); }), PersonalCrypto::Failure::Kind::Account);
    } else {
        // Equality with the first step's session shows that neither attempt to open one on the
        // locked keyring replaced it.
        EXPECT_EQ(PersonalSync::loadSession(), stored);
        EXPECT_TRUE(PersonalSync::sessionIsActive(stored));
        EXPECT_EQ(PersonalKeychain::secret(u"sync."_s + owner), keyHex);
    }
}

} // namespace
