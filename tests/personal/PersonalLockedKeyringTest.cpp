/*
 * Shows that a locked keyring reports its items as unavailable and not as missing. The one test
 * plays two roles: the parent sets up a private bus and keyring, then runs three steps in child
 * processes, with the keyring unlocked, locked and unlocked again. The first step leaves the key
 * and the device id in a result file, the second expects refusals, and the third compares against
 * that file. The order is fixed, and the home and bus must outlive all three steps.
 */
#include "personal/PersonalCrypto.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/ChildProcess.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

using Status = Keychain::Status;
using Access = Keychain::Accessibility;

// The locked keyring must never make an item look missing: the personal key would be created anew and replace
// the real one once the keyring opens. Each step runs in a child process with its own connection to the bus.
TEST(PersonalKeyOnALockedKeyring, NeverReadsAsMissing) {
    const QString step = qEnvironmentVariable("VELMORA_KEYRING_STEP");
    const QString resultFile = qEnvironmentVariable("VELMORA_KEYRING_RESULT");
    const QString owner = QStringLiteral("local");
    const QString keyItem = QStringLiteral("archive.") + PersonalStorage::ownerHash(owner);
    // Only the parent goes in here. It makes no keychain call itself and returns before the steps
    // below.
    if (!isChildRun()) {
        for (const char* program : {"dbus-daemon", "gnome-keyring-daemon"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
                // On CI a missing program is a failure, since a skip there would let the test drop
                // out unnoticed.
                if (qEnvironmentVariableIsSet("CI")) {
                    FAIL() << "CI must run the locked keyring test: " << program << " is missing";
                }
                GTEST_SKIP() << program << " is not installed";
            }
        }
        TempHome home; // the children's personal folder, for the device id kept aside
        PrivateKeyring keyring;
        ASSERT_FALSE(keyring.busAddress().isEmpty()) << "dbus-daemon did not start";
        const QString result = home.file(QStringLiteral("first-key"));
        const auto runStep = [&](const QString& name) {
            const ChildRun run =
                runTestInChild(QStringLiteral("PersonalKeyOnALockedKeyring.NeverReadsAsMissing"),
                               {{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), keyring.busAddress()},
                                {QStringLiteral("VELMORA_KEYRING_STEP"), name},
                                {QStringLiteral("VELMORA_KEYRING_RESULT"), result}});
            // A failed step is recorded with the child's output, and the later steps still run.
            EXPECT_EQ(run.exitCode, 0) << name.toStdString() << ":\n" << run.output.toStdString();
        };
        ASSERT_TRUE(keyring.startKeyring(true));
        runStep(QStringLiteral("unlocked-first"));
        keyring.stopKeyring();
        // The keyring now starts locked, over what the first step stored.
        ASSERT_TRUE(keyring.startKeyring(false));
        runStep(QStringLiteral("locked"));
        keyring.stopKeyring();
        ASSERT_TRUE(keyring.startKeyring(true));
        runStep(QStringLiteral("unlocked-again"));
        return;
    }
    // A child started without a step has nothing to do.
    if (step.isEmpty()) {
        GTEST_SKIP();
    }
    // Short, in case a prompt does come up.
    SecretServiceKeychain keychain(std::chrono::milliseconds(3'000));
    // Makes the code under test use this keychain. It is a local object, so the pointer is taken
    // back at the end, before the object goes away.
    Keychain::setCurrent(&keychain);
    QFile result(resultFile);
    if (step == QStringLiteral("unlocked-first")) {
        const QByteArray key = PersonalCrypto::key(owner);
        const QString deviceId = PersonalStorage::deviceID();
        ASSERT_TRUE(result.open(QIODevice::WriteOnly));
        // The key is written as hex because raw bytes could contain a line break and spoil the
        // split into two lines later.
        result.write(key.toHex() + '\n' + deviceId.toUtf8());
    } else if (step == QStringLiteral("locked")) {
        EXPECT_EQ(keychain.read(PersonalKeychain::service, keyItem).status, Status::Unavailable);
        // Even an item that was never written is unavailable: while the keyring is locked, nobody
        // can tell that it is absent.
        EXPECT_EQ(keychain.read(PersonalKeychain::service, QStringLiteral("never-written")).status,
                  Status::Unavailable);
        EXPECT_EQ(
            keychain.add(PersonalKeychain::service, keyItem, "x", Access::AfterFirstUnlockThisDeviceOnly),
            Status::Unavailable);
        EXPECT_EQ(keychain.update(PersonalKeychain::service, keyItem, "x"), Status::Unavailable);
        EXPECT_EQ(keychain.remove(PersonalKeychain::service, keyItem), Status::Unavailable);
        try {
            // Must throw: returning any key here would mean that a new one had been made in place
            // of the stored one.
            PersonalCrypto::key(owner);
            ADD_FAILURE() << "a locked keyring gave a personal key";
        } catch (const PersonalCrypto::Failure& failure) {
            EXPECT_EQ(failure.kind(), PersonalCrypto::Failure::Kind::Storage);
        }
        // The device id does not depend on the keyring being open, as it is also kept aside in the
        // home.
        EXPECT_FALSE(PersonalStorage::deviceID().isEmpty());
    } else {
        ASSERT_TRUE(result.open(QIODevice::ReadOnly));
        const QList<QByteArray> first = result.readAll().split('\n');
        ASSERT_EQ(first.size(), 2);
        // The same key as before the lock shows that the locked step replaced nothing.
        EXPECT_EQ(PersonalCrypto::key(owner).toHex(), first[0]);
        EXPECT_EQ(PersonalStorage::deviceID().toUtf8(), first[1]);
    }
    Keychain::setCurrent(nullptr);
}
