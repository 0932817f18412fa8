#include "platform/linux/SecretServiceKeychain.h"
#include "base/Crypto.h"
#include "platform/linux/SecretLibrary.h"
#include "support/ChildProcess.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/prctl.h>
#include <thread>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

// These run against the session's real Secret Service; scripts/test.sh provides a private bus with a
// throwaway gnome-keyring. Without one they skip, except under CI, where they must run.
namespace {

using Status = Keychain::Status;
using Access = Keychain::Accessibility;

bool secretServiceAnswers() {
    SecretServiceKeychain keychain;
    return SecretServiceKeychain::sessionBusKnown() &&
           keychain.read(QStringLiteral("app.velmora.test"), QStringLiteral("probe")).status !=
               Status::Unavailable;
}

// The attributes the service holds for our items of this service and account.
QList<QMap<QString, QString>> storedAttributes(const QString& service, const QString& account) {
    QList<QMap<QString, QString>> result;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (!secrets) {
        return result;
    }
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    const QByteArray s = service.toUtf8();
    const QByteArray a = account.toUtf8();
    g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>(s.constData()));
    g_hash_table_insert(query, const_cast<char*>("account"), const_cast<char*>(a.constData()));
    GList* items = secret_service_search_sync(secrets, nullptr, query, SECRET_SEARCH_ALL, nullptr, nullptr);
    for (GList* it = items; it; it = it->next) {
        GHashTable* attributes = secret_item_get_attributes(SECRET_ITEM(it->data));
        QMap<QString, QString> map;
        GHashTableIter iter;
        gpointer key;
        gpointer value;
        g_hash_table_iter_init(&iter, attributes);
        while (g_hash_table_iter_next(&iter, &key, &value)) {
            map.insert(QString::fromUtf8(static_cast<const char*>(key)),
                       QString::fromUtf8(static_cast<const char*>(value)));
        }
        g_hash_table_unref(attributes);
        result.append(map);
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(query);
    g_object_unref(secrets);
    return result;
}

class SecretServiceKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!secretServiceAnswers()) {
            if (qEnvironmentVariableIsSet("CI")) {
                FAIL() << "CI must run the keychain tests against a Secret Service (scripts/test.sh)";
            }
            GTEST_SKIP() << "no session bus or Secret Service";
        }
    }
    void TearDown() override {
        for (const QString& account : {first, second}) {
            keychain.remove(service, account);
        }
    }

    SecretServiceKeychain keychain;
    // A service of its own per run, so a developer's real keyring is never touched.
    const QString service =
        QStringLiteral("app.velmora.test.") + QString::fromLatin1(Crypto::randomBytes(6).toHex());
    const QString first = QStringLiteral("first");
    const QString second = QStringLiteral("second");
};

} // namespace

TEST_F(SecretServiceKeychainTest, ItemsLiveThroughAddUpdateReadAndRemove) {
    EXPECT_EQ(keychain.read(service, first).status, Status::NotFound);
    EXPECT_EQ(keychain.update(service, first, "x"), Status::NotFound);
    EXPECT_EQ(keychain.remove(service, first), Status::NotFound);

    const QByteArray binary("\x00\xff\xfe value \xe4\xb8\xad", 13);
    ASSERT_EQ(keychain.add(service, first, binary, Access::AfterFirstUnlockThisDeviceOnly), Status::Success);
    EXPECT_EQ(keychain.read(service, first).status, Status::Success);
    EXPECT_EQ(keychain.read(service, first).data, binary);
    EXPECT_EQ(keychain.add(service, first, "again", Access::AfterFirstUnlockThisDeviceOnly),
              Status::Duplicate);
    EXPECT_EQ(keychain.add(service, first, "again", Access::AfterFirstUnlock), Status::Duplicate);
    EXPECT_EQ(keychain.read(service, first).data, binary);

    // Accounts are separate items; so are services.
    ASSERT_EQ(keychain.add(service, second, "two", Access::AfterFirstUnlock), Status::Success);
    EXPECT_EQ(keychain.read(service + QStringLiteral(".other"), first).status, Status::NotFound);

    // An update replaces the value in place and keeps the item's attributes.
    ASSERT_EQ(keychain.update(service, first, ""), Status::Success);
    EXPECT_EQ(keychain.read(service, first).data, QByteArray());
    ASSERT_EQ(keychain.update(service, first, "updated"), Status::Success);
    EXPECT_EQ(keychain.read(service, first).data, QByteArray("updated"));
    const auto attributes = storedAttributes(service, first);
    ASSERT_EQ(attributes.size(), 1);
    EXPECT_EQ(attributes[0].value(QStringLiteral("accessibility")),
              QStringLiteral("after-first-unlock-this-device-only"));
    EXPECT_EQ(keychain.read(service, second).data, QByteArray("two"));

    EXPECT_EQ(keychain.remove(service, first), Status::Success);
    EXPECT_EQ(keychain.read(service, first).status, Status::NotFound);
    EXPECT_EQ(keychain.remove(service, first), Status::NotFound);
    EXPECT_EQ(keychain.read(service, second).data, QByteArray("two"));
}

TEST_F(SecretServiceKeychainTest, VerifiedWritesReadBack) {
    const QString name = service + QStringLiteral(".session"); // an item no real install uses
    const auto accessible = Keychain::Accessibility::AfterFirstUnlock;
    EXPECT_TRUE(keychain.writeTextVerified(service, name, QStringLiteral("token-1"), accessible));
    EXPECT_EQ(keychain.readText(service, name), QStringLiteral("token-1"));
    EXPECT_TRUE(keychain.writeTextVerified(service, name, QStringLiteral("token-2 中"), accessible));
    EXPECT_EQ(keychain.readText(service, name), QStringLiteral("token-2 中"));
    EXPECT_EQ(storedAttributes(service, name).size(), 1);
    keychain.remove(service, name);
    EXPECT_EQ(keychain.readText(service, name), std::nullopt);
}

TEST(SecretServiceKeychain, WithoutASessionBusEverythingIsUnavailableAtOnce) {
    TempHome home; // an empty runtime folder: no "bus" socket
    const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_FALSE(SecretServiceKeychain::sessionBusKnown());
    SecretServiceKeychain keychain;
    const QString service = QStringLiteral("app.velmora.test");
    EXPECT_EQ(keychain.read(service, QStringLiteral("a")).status, Status::Unavailable);
    EXPECT_EQ(keychain.update(service, QStringLiteral("a"), "x"), Status::Unavailable);
    EXPECT_EQ(keychain.add(service, QStringLiteral("a"), "x", Access::AfterFirstUnlock), Status::Unavailable);
    EXPECT_EQ(keychain.remove(service, QStringLiteral("a")), Status::Unavailable);
    if (!saved.isEmpty()) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
    }
}

// libsecret is opened on the first call; when it cannot be, every call answers Unavailable at once and the
// reason is kept. In a child process, which has not opened it yet.
TEST(SecretServiceKeychain, WithoutLibsecretEverythingIsUnavailable) {
    if (!isChildRun()) {
        const ChildRun run = runTestInChild(
            QStringLiteral("SecretServiceKeychain.WithoutLibsecretEverythingIsUnavailable"), {});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    SecretLibrary::setFileForTesting("libvelmora-absent-secret.so.0");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus"); // a bus is "known"
    SecretServiceKeychain keychain;
    const QString service = QStringLiteral("app.velmora.test");
    EXPECT_EQ(keychain.read(service, QStringLiteral("a")).status, Status::Unavailable);
    EXPECT_EQ(keychain.add(service, QStringLiteral("a"), "x", Access::AfterFirstUnlock), Status::Unavailable);
    EXPECT_EQ(keychain.update(service, QStringLiteral("a"), "x"), Status::Unavailable);
    EXPECT_EQ(keychain.remove(service, QStringLiteral("a")), Status::Unavailable);
    EXPECT_TRUE(SecretLibrary::loadError().contains(QStringLiteral("libvelmora-absent-secret")));
}

// A bus that accepts the connection and never answers must not hold a call past its timeout. Runs in a
// child process, whose bus connection is not yet made.
TEST(SecretServiceKeychain, ABusThatNeverAnswersTimesOut) {
    if (!isChildRun()) {
        QTemporaryDir dir;
        const QString socket = dir.filePath(QStringLiteral("bus"));
        const ChildRun run =
            runTestInChild(QStringLiteral("SecretServiceKeychain.ABusThatNeverAnswersTimesOut"),
                           {{QStringLiteral("VELMORA_SILENT_BUS"), socket}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    const QString socket = qEnvironmentVariable("VELMORA_SILENT_BUS");
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(socket));
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=") + QFile::encodeName(socket));
    SecretServiceKeychain keychain(std::chrono::milliseconds(200));
    // Whether a keyring is there is not known: neither there (the page would say nothing) nor absent.
    EXPECT_EQ(keychain.servicePresence(), Keychain::Presence::unknown);
    EXPECT_EQ(keychain.read(QStringLiteral("app.velmora.test"), QStringLiteral("a")).status,
              Status::Unavailable);
    EXPECT_EQ(
        keychain.add(QStringLiteral("app.velmora.test"), QStringLiteral("a"), "x", Access::AfterFirstUnlock),
        Status::Unavailable);
}

// A locked keyring asks for its password once per need: a cancelled prompt holds for every later call, from
// any thread, until an action of the user allows one more; the main thread never prompts on its own. Against
// a real gnome-keyring restarted locked, whose prompts a stand-in prompter counts and cancels. The calls run
// in a child process, whose bus connection is the keyring's.
TEST(SecretServiceKeychain, ALockedKeyringPromptsOncePerNeed) {
    const QString service = QStringLiteral("app.velmora.test");
    if (!isChildRun()) {
        if (!PrivateKeyring::available()) {
            if (qEnvironmentVariableIsSet("CI")) {
                FAIL() << "CI must run the locked keyring test";
            }
            GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
        }
        PrivateKeyring keyring;
        ASSERT_FALSE(keyring.busAddress().isEmpty()) << "dbus-daemon did not start";
        ASSERT_TRUE(keyring.startLocked());
        KeyringPrompter prompter(keyring.busAddress(), KeyringPrompter::Answer::refuse);
        ASSERT_TRUE(prompter.ready());
        const ChildRun run =
            runTestInChild(QStringLiteral("SecretServiceKeychain.ALockedKeyringPromptsOncePerNeed"),
                           {{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), keyring.busAddress()}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        // The start's one prompt and the one the user's action allowed.
        EXPECT_EQ(prompter.prompts(), 2);
        return;
    }
    SecretServiceKeychain keychain(std::chrono::milliseconds(5'000));
    const auto onWorker = [&](auto call) {
        std::thread worker(call);
        worker.join();
    };
    // The first need prompts; the user cancels. Later calls, whatever their kind, answer at once.
    onWorker([&] {
        EXPECT_EQ(keychain.read(service, QStringLiteral("a")).status, Status::Unavailable);
        EXPECT_EQ(keychain.read(service, QStringLiteral("b")).status, Status::Unavailable);
        EXPECT_EQ(keychain.add(service, QStringLiteral("a"), "x", Access::AfterFirstUnlock),
                  Status::Unavailable);
        EXPECT_EQ(keychain.remove(service, QStringLiteral("a")), Status::Unavailable);
    });
    EXPECT_EQ(keychain.read(service, QStringLiteral("a")).status, Status::Unavailable);
    EXPECT_EQ(keychain.readWithoutPrompt(service, QStringLiteral("a")).status, Status::Unavailable);
    // The user acts (signs in): the main thread may ask once more, and is refused again.
    keychain.allowPrompt();
    EXPECT_EQ(keychain.read(service, QStringLiteral("a")).status, Status::Unavailable);
    onWorker([&] { EXPECT_EQ(keychain.read(service, QStringLiteral("a")).status, Status::Unavailable); });
}

// A keyring that owns its name on the bus and never answers: the main thread waits for it a moment once, then
// not at all while it keeps silent; a call left hanging on another thread shows it at once; and quitting cuts
// that call short. The calls run in a child process, whose bus connection is the stand-in's bus.
TEST(SecretServiceKeychain, AKeyringThatHangsHoldsNobodyWhoMustNotWait) {
    const QString service = QStringLiteral("app.velmora.test");
    if (!isChildRun()) {
        if (!PrivateKeyring::available()) {
            if (qEnvironmentVariableIsSet("CI")) {
                FAIL() << "CI must run the hanging keyring test";
            }
            GTEST_SKIP() << "dbus-daemon is not installed";
        }
        PrivateKeyring bus;
        ASSERT_FALSE(bus.busAddress().isEmpty()) << "dbus-daemon did not start";
        SilentSecretService silent(bus.busAddress());
        ASSERT_TRUE(silent.ready());
        const ChildRun run =
            runTestInChild(QStringLiteral("SecretServiceKeychain.AKeyringThatHangsHoldsNobodyWhoMustNotWait"),
                           {{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.busAddress()}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        EXPECT_GT(silent.calls(), 0);
        return;
    }
    SecretServiceKeychain keychain(std::chrono::milliseconds(20'000));
    // Its name is owned; a bus too loaded to say so in its moment leaves it unknown, never absent.
    EXPECT_NE(keychain.servicePresence(), Keychain::Presence::absent);
    EXPECT_TRUE(keychain.serviceResponsive());
    QElapsedTimer clock;

    // The main thread's own call waits a moment only; then, while the keyring is silent, not at all.
    clock.start();
    EXPECT_EQ(keychain.read(service, QStringLiteral("a")).status, Status::Unavailable);
    EXPECT_LT(clock.elapsed(), 10'000) << "waited for the silent keyring (20 s)";
    EXPECT_FALSE(keychain.serviceResponsive());
    clock.restart();
    EXPECT_EQ(keychain.add(service, QStringLiteral("a"), "x", Access::AfterFirstUnlock), Status::Unavailable);
    EXPECT_LT(clock.elapsed(), 1'000) << "waited as a main-thread call (1.5 s)";

    // The user acts: the keyring is asked again, here from another thread, which may wait for it; while that
    // call hangs the keyring reads as not answering, and the main thread does not queue behind it.
    keychain.allowPrompt();
    EXPECT_TRUE(keychain.serviceResponsive());
    std::atomic<qint64> workerEnded{-1};
    QElapsedTimer workerClock;
    workerClock.start();
    std::thread worker([&] {
        EXPECT_EQ(keychain.read(service, QStringLiteral("b")).status, Status::Unavailable);
        workerEnded = workerClock.elapsed();
    });
    QThread::msleep(1'300);
    EXPECT_EQ(workerEnded.load(), -1) << "the call did not wait for the keyring";
    EXPECT_FALSE(keychain.serviceResponsive());
    clock.restart();
    EXPECT_EQ(keychain.readWithoutPrompt(service, QStringLiteral("b")).status, Status::Unavailable);
    EXPECT_LT(clock.elapsed(), 1'000) << "waited as a main-thread call (1.5 s)";

    // Quitting ends the hanging call within a moment, and later calls from any thread answer at once.
    const qint64 quitAt = workerClock.elapsed();
    keychain.prepareForQuit();
    worker.join();
    EXPECT_LT(workerEnded.load() - quitAt, 10'000) << "waited for the silent keyring (20 s)";
    std::thread late([&] {
        QElapsedTimer lateClock;
        lateClock.start();
        EXPECT_EQ(keychain.remove(service, QStringLiteral("b")), Status::Unavailable);
        EXPECT_LT(lateClock.elapsed(), 1'000);
    });
    late.join();
}
