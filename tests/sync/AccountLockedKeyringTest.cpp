/*
 * Runs one test body in two roles to check what an account binding does while the desktop keyring
 * is locked. The parent starts a private keyring and runs this same test three times as a child
 * process, choosing the step through an environment variable. The first step signs in and stores
 * the account's items, the second meets the locked keyring, and the third expects the stored items
 * and the account to be back. The steps share the keyring's contents and the files under the app
 * support folder, so their order matters.
 */
#include "backend/AccountBinding.h"
#include "base/Paths.h"
#include "base/PersonalCryptoFailure.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "learning/DictionaryStore.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"
#include "support/WaitForTask.h"
#include "sync/AccountPersonalization.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString lockedOwner = u"acct-1"_s;
const QString lockedToken = u"v2.tok"_s;

// The binding over the real keyring of a child process: the account it opens, once its work has settled.
struct ChildBinding {
    // The binding refers to the settings and the dictionary, so it is declared last and destroyed
    // first.
    AppState settings{Defaults::standard()};
    DictionaryStore dictionary;
    AccountPersonalization binding{settings,
                                   AccountPersonalization::Stores{nullptr, &dictionary, nullptr, nullptr}};

    // Drains the queue and then the event loop, over and over, because work finished in one can
    // post new work to the other. The rounds are fixed at 20 since the locked step expects nothing
    // to happen and so has no condition to wait for.
    void settle() {
        for (int i = 0; i < 20; ++i) {
            binding.io().drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }
};

QString localFolder() {
    return Paths::appSupport() + u"/accounts/"_s + PersonalStorage::ownerHash(u"local"_s);
}

// While the keyring is locked nothing of a signed-in user may be opened, switched or bound as "local" (nor
// from the device id that stands in for the keychain's). Each step runs in a child process with its own bus
// connection, against one keyring restarted locked and unlocked.
TEST(AccountOnALockedKeyring, OpensNothingAsLocalMeanwhile) {
    const QString step = qEnvironmentVariable("VELMORA_ACCOUNT_STEP");
    if (!isChildRun()) {
        if (!PrivateKeyring::available()) {
            // A missing daemon is a skip on a developer's machine but a failure in CI, where a
            // skip could go unnoticed.
            if (qEnvironmentVariableIsSet("CI")) {
                FAIL() << "CI must run the locked keyring test";
            }
            GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
        }
        TempHome home;
        PrivateKeyring keyring;
        ASSERT_FALSE(keyring.busAddress().isEmpty());
        const auto runStep = [&](const QString& name) {
            // The child gets the private bus address, so it talks to this keyring and not to the
            // one of the user's session.
            const ChildRun run = runTestInChild(
                u"AccountOnALockedKeyring.OpensNothingAsLocalMeanwhile"_s,
                {{u"DBUS_SESSION_BUS_ADDRESS"_s, keyring.busAddress()}, {u"VELMORA_ACCOUNT_STEP"_s, name}});
            EXPECT_EQ(run.exitCode, 0) << name.toStdString() << ":\n" << run.output.toStdString();
        };
        ASSERT_TRUE(keyring.startKeyring(true));
        runStep(u"unlocked-first"_s);
        keyring.stopKeyring();
        // false starts the keyring locked; the items the first step stored are still in it but
        // cannot be read.
        ASSERT_TRUE(keyring.startKeyring(false));
        runStep(u"locked"_s);
        keyring.stopKeyring();
        ASSERT_TRUE(keyring.startKeyring(true));
        runStep(u"unlocked-again"_s);
        return;
    }
    // A child run without a step name has nothing to do.
    if (step.isEmpty()) {
        GTEST_SKIP();
    }
    SecretServiceKeychain keychain(std::chrono::milliseconds(3'000));
    Keychain::setCurrent(&keychain);
    if (step == u"unlocked-first"_s) {
        // These entries together make up a signed-in user whose binding is already confirmed. The
        // binding token is computed from the session token and the device id, so it matches only
        // while both stay the same.
        AuthKeychain::set(u"session"_s, lockedToken);
        Defaults::standard().set(u"email"_s, lockedOwner);
        Defaults::standard().set(u"personalAccountID"_s, lockedOwner);
        const QString deviceId = PersonalStorage::deviceID();
        PersonalKeychain::set(u"personal-binding-token"_s, Backend::bindingTokenValue(lockedToken, deviceId));
        ChildBinding child;
        ASSERT_TRUE(waitUntil([&] { return child.binding.loaded(); }));
        EXPECT_EQ(child.binding.owner(), lockedOwner);
        EXPECT_EQ(PersonalStorage::activeOwner(), lockedOwner);
        // The device id is also kept in a plain file, outside the keyring, so the last step can
        // tell whether the locked step replaced it.
        QFile file(Paths::appSupport() + u"/first-device-id"_s);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(deviceId.toUtf8());
    } else if (step == u"locked"_s) {
        // An empty optional means the owner is unknown, which must stay distinct from "local", the
        // owner of a user who is not signed in.
        EXPECT_EQ(PersonalStorage::knownActiveOwner(), std::nullopt);
        EXPECT_NE(PersonalStorage::activeOwner(), u"local"_s);
        EXPECT_EQ(PersonalStorage::keychainDeviceID(), std::nullopt);
        EXPECT_FALSE(PersonalStorage::deviceID().isEmpty()); // the stand-in id
        // Noted before the binding exists, so a folder left by an earlier step is not blamed on
        // this one.
        const bool localExisted = QDir(localFolder()).exists();
        {
            ChildBinding child;
            child.settle();
            // Both ways of looking at the account again are tried, as either could fall back to
            // "local" when the session cannot be read.
            child.binding.accountChanged();
            child.binding.verifyBinding();
            child.settle();
            EXPECT_FALSE(child.binding.loaded());
            EXPECT_FALSE(child.binding.openingAccount());
            EXPECT_EQ(child.binding.owner(), u"local"_s); // the initial value: nothing was opened
        }
        if (!localExisted) {
            EXPECT_FALSE(QDir(localFolder()).exists())
                << "local data was opened while the keyring was locked";
        }
        // A binding would be made of the stand-in id: it refuses before asking the backend.
        try {
            waitForTask(Backend::startPersonalBinding(lockedToken)->wait());
            ADD_FAILURE() << "a binding ran on a locked keyring";
        } catch (const PersonalCrypto::Failure& failure) {
            EXPECT_EQ(failure.kind(), PersonalCrypto::Failure::Kind::Storage);
        }
    } else {
        QFile file(Paths::appSupport() + u"/first-device-id"_s);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(PersonalStorage::deviceID().toUtf8(), file.readAll());
        EXPECT_EQ(PersonalKeychain::string(u"personal-binding-token"_s),
                  Backend::bindingTokenValue(lockedToken, PersonalStorage::deviceID()));
        ChildBinding child;
        ASSERT_TRUE(waitUntil([&] { return child.binding.loaded(); }));
        EXPECT_EQ(child.binding.owner(), lockedOwner);
        EXPECT_EQ(PersonalStorage::activeOwner(), lockedOwner);
    }
    // The keychain is a local object, so the global pointer to it is cleared before it goes out of
    // scope.
    Keychain::setCurrent(nullptr);
}

} // namespace
