/*
 * Runs one scenario in two child processes that share a temporary home and a private session bus.
 * The parent test starts the keyring, runs the first step, restarts the keyring and runs the
 * second, so the order is fixed. The first step stores a session and a history key, opens a
 * history store, locks the keyring and checks that sync and key adoption are refused. The second
 * only reads, and expects the values the first one stored.
 */
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "history/HistoryFailure.h"
#include "history/HistoryLocalCipher.h"
#include "history/HistoryStore.h"
#include "platform/Defaults.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/ChildProcess.h"
#include "support/PrivateKeyring.h"
#include "support/StandInBackend.h"
#include "support/StandInHistory.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <thread>

using namespace Qt::Literals::StringLiterals;

// The history sync key on a real gnome-keyring that locks while the account's history is open: the key must
// read as unavailable, never as missing, so no sync starts and no key is created or replaced. The steps run
// in children on the keyring's own bus.

namespace {

const QString lockedEmail = u"locked@example.com"_s;
const QString lockedToken = u"token-a"_s;
// 64 hex digits decode to 32 bytes, here each 0xcc. The other key differs in every byte, so a
// replacement can't pass for the original.
const QString lockedKeyHex = QString(64, u'c');
const QString otherKeyHex = QString(64, u'd');

// Locks the login keyring through the Secret Service, as the desktop's lock screen does.
bool lockKeyring() {
    // Waits for gdbus to finish. A failure to start or a crash gives a negative result, so it
    // counts as not locked too.
    return QProcess::execute(u"gdbus"_s,
                             {u"call"_s, u"--session"_s, u"--dest"_s, u"org.freedesktop.secrets"_s,
                              u"--object-path"_s, u"/org/freedesktop/secrets"_s, u"--method"_s,
                              u"org.freedesktop.Secret.Service.Lock"_s,
                              u"['/org/freedesktop/secrets/collection/login']"_s}) == 0;
}

// Alternates between draining the store's queue and delivering events, since either can give the
// other more work. Only five idle passes in a row end it early: idle, idle, busy starts the count
// again at 0. After 20 seconds it returns even if the store is still busy.
void settle(HistoryStore& store) {
    QElapsedTimer timer;
    timer.start();
    int quiet = 0;
    while (timer.elapsed() < 20'000 && quiet < 5) {
        store.io().drain();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        quiet = store.isBusy() ? 0 : quiet + 1;
    }
}

} // namespace

TEST(HistoryKeyOnALockedKeyring, ReadsAsUnavailableAndIsNeverReplaced) {
    if (isChildRun()) {
        GTEST_SKIP();
    }
    if (!PrivateKeyring::available() || QStandardPaths::findExecutable(u"gdbus"_s).isEmpty()) {
        // On CI a missing tool fails the test, because a skip would pass unnoticed.
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the locked keyring test";
        }
        GTEST_SKIP() << "needs dbus-daemon, gnome-keyring-daemon and gdbus";
    }
    TempHome home; // the children's folders and settings
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.startKeyring(true));
    const auto runStep = [&](const QString& name) {
        const QString test = u"HistoryKeyOnALockedKeyringStep."_s + name;
        const ChildRun run = runTestInChild(test, {{u"DBUS_SESSION_BUS_ADDRESS"_s, keyring.busAddress()}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        // A skipped test also exits with 0, so the OK line is what proves that the step ran to its
        // end.
        EXPECT_TRUE(run.output.contains(u"[       OK ] "_s + test)) << run.output.toStdString();
    };
    runStep(u"LockWhileTheHistoryIsOpen"_s);
    // The second step gets a fresh daemon, so it reads what the keyring kept, not what the first
    // daemon held in memory.
    keyring.stopKeyring();
    ASSERT_TRUE(keyring.startKeyring(true));
    runStep(u"TheKeyIsTheFirstOne"_s);
}

TEST(HistoryKeyOnALockedKeyringStep, LockWhileTheHistoryIsOpen) {
    if (!isChildRun()) {
        GTEST_SKIP() << "a step of HistoryKeyOnALockedKeyring";
    }
    SecretServiceKeychain keychain(std::chrono::milliseconds(3'000)); // short, in case a prompt comes up
    Keychain::setCurrent(&keychain);
    Defaults::standard().set(u"email"_s, lockedEmail);
    AuthKeychain::replace(u"session"_s, lockedToken);
    HistoryStore::storeHistoryKey(lockedKeyHex);
    // As the application does: the session is read once, off the main thread, and kept in memory.
    AuthKeychain::keepSessionInMemory();
    std::thread([] { AuthKeychain::loadSession(); }).join();
    ASSERT_EQ(AuthKeychain::string(u"session"_s), lockedToken);

    StandInBackend backend;
    backend.serveAsBackend();
    StandInHistory history(backend);
    AppState settings{Defaults::standard()};
    settings.setSaveHistory(true);
    settings.setSyncHistory(false); // the open step would start a sync of its own
    {
        HistoryStore store(
            Paths::appSupport(),
            [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false,
            settings);
        settle(store);
        ASSERT_TRUE(store.database());
        ASSERT_EQ(store.database()->owner(), lockedEmail);
        // Switched on only now, so that the refusals below come from the locked key and not from
        // the setting.
        settings.setSyncHistory(true);

        ASSERT_TRUE(lockKeyring());
        EXPECT_EQ(keychain.read(AuthKeychain::service, HistoryStore::historyKeyAccount()).status,
                  Keychain::Status::Unavailable);
        EXPECT_EQ(HistoryStore::historyKey(), std::nullopt);
        // This comes from the copy in memory, as the keyring can't be read now.
        EXPECT_EQ(AuthKeychain::string(u"session"_s), lockedToken) << "still signed in";

        store.scheduleSync(true, false);
        EXPECT_FALSE(store.syncScheduled());
        store.startSync();
        EXPECT_FALSE(store.syncing());
        // Tries the key already stored and then a different one: even the matching key must be
        // refused while it can't be compared.
        for (const QString& key : {lockedKeyHex, otherKeyHex}) {
            try {
                store.adoptHistoryKey(key);
                ADD_FAILURE() << "a key was taken while the keyring is locked";
            } catch (const HistoryFailure& failure) {
                EXPECT_EQ(failure.kind(), HistoryFailure::Kind::key);
            }
        }
        // Gives any work queued by the calls above time to reach the backend before the requests
        // are counted.
        settle(store);
        EXPECT_EQ(backend.requestCount(), 0);
    }
    Keychain::setCurrent(nullptr);
}

TEST(HistoryKeyOnALockedKeyringStep, TheKeyIsTheFirstOne) {
    if (!isChildRun()) {
        GTEST_SKIP() << "a step of HistoryKeyOnALockedKeyring";
    }
    SecretServiceKeychain keychain(std::chrono::milliseconds(3'000));
    Keychain::setCurrent(&keychain);
    // Checked first to show that the keyring is readable again, so a mismatch below points at the
    // history key itself.
    ASSERT_EQ(AuthKeychain::string(u"session"_s), lockedToken);
    EXPECT_EQ(HistoryStore::historyKey(), QByteArray::fromHex(lockedKeyHex.toLatin1()));
    Keychain::setCurrent(nullptr);
}
