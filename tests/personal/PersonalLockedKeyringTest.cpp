#include "personal/PersonalCrypto.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

using Status = Keychain::Status;
using Access = Keychain::Accessibility;

// Against a real gnome-keyring of the test's own that is restarted locked.
namespace {

// A bus and a gnome-keyring of the test's own, whose login keyring has a known password, so the keyring can
// be restarted locked, as after a log-in that did not unlock it. Stops everything it started.
class PrivateKeyring {
public:
    PrivateKeyring() {
        QDir(m_dir.path()).mkpath(QStringLiteral("data"));
        QDir(m_dir.path()).mkpath(QStringLiteral("run"));
        QFile::setPermissions(m_dir.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // No service folders: nothing is started on demand, so an unlock prompt fails at once.
        QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly)) {
            return;
        }
        config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=" +
                     QFile::encodeName(m_dir.path()) +
                     "</listen><policy context=\"default\"><allow user=\"*\"/>"
                     "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                     "</policy></busconfig>\n");
        config.close();
        endWithTest(m_bus);
        m_bus.setStandardErrorFile(QProcess::nullDevice());
        m_bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                     QStringLiteral("--config-file=") + config.fileName()});
        const QDeadlineTimer deadline(10'000);
        while (!m_bus.canReadLine() && !deadline.hasExpired() && m_bus.state() != QProcess::NotRunning) {
            m_bus.waitForReadyRead(100);
        }
        m_address = QString::fromUtf8(m_bus.readLine().trimmed());
    }
    ~PrivateKeyring() {
        stopKeyring();
        stop(m_bus);
    }
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    QString busAddress() const { return m_address; }

    // Starts the daemon; with `unlocked` it is given the password, which creates or unlocks the login
    // keyring.
    bool startKeyring(bool unlocked) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("HOME"), m_dir.path());
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"}) {
            env.remove(QString::fromLatin1(name));
        }
        m_keyring.setProcessEnvironment(env);
        endWithTest(m_keyring);
        // It warns on every prompt it cannot show.
        m_keyring.setStandardOutputFile(QProcess::nullDevice());
        m_keyring.setStandardErrorFile(QProcess::nullDevice());
        QStringList arguments{QStringLiteral("--foreground"), QStringLiteral("--components=secrets")};
        if (unlocked) {
            arguments << QStringLiteral("--unlock");
        }
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"), arguments);
        if (!m_keyring.waitForStarted()) {
            return false;
        }
        if (unlocked) {
            m_keyring.write("velmora-test\n"); // protects only this throwaway keyring
            m_keyring.waitForBytesWritten();
        }
        m_keyring.closeWriteChannel();
        return waitForService(true);
    }

    void stopKeyring() {
        stop(m_keyring);
        waitForService(false);
    }

private:
    // Nothing may outlive the test, even when it is killed.
    static void endWithTest(QProcess& process) {
        process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    }

    static void stop(QProcess& process) {
        if (process.state() == QProcess::NotRunning) {
            return;
        }
        process.terminate();
        if (!process.waitForFinished(5'000)) {
            process.kill();
            process.waitForFinished();
        }
    }

    // Whether the service's name is owned, asked over a connection of its own.
    bool waitForService(bool present) {
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            m_address.toUtf8().constData(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!bus) {
            return false;
        }
        bool reached = false;
        const QDeadlineTimer deadline(10'000);
        while (!reached && !deadline.hasExpired()) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                G_DBUS_CALL_FLAGS_NONE, 1'000, nullptr, nullptr);
            if (reply) {
                gboolean owned = FALSE;
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
                reached = bool(owned) == present;
            }
            if (!reached) {
                QThread::msleep(20);
            }
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return reached;
    }

    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_keyring;
    QString m_address;
};

} // namespace

// The locked keyring must never make an item look missing: the personal key would be created anew and replace
// the real one once the keyring opens. Each step runs in a child process with its own connection to the bus.
TEST(PersonalKeyOnALockedKeyring, NeverReadsAsMissing) {
    const QString step = qEnvironmentVariable("VELMORA_KEYRING_STEP");
    const QString resultFile = qEnvironmentVariable("VELMORA_KEYRING_RESULT");
    const QString owner = QStringLiteral("local");
    const QString keyItem = QStringLiteral("archive.") + PersonalStorage::ownerHash(owner);
    if (!isChildRun()) {
        for (const char* program : {"dbus-daemon", "gnome-keyring-daemon"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) {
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
            EXPECT_EQ(run.exitCode, 0) << name.toStdString() << ":\n" << run.output.toStdString();
        };
        ASSERT_TRUE(keyring.startKeyring(true));
        runStep(QStringLiteral("unlocked-first"));
        keyring.stopKeyring();
        ASSERT_TRUE(keyring.startKeyring(false));
        runStep(QStringLiteral("locked"));
        keyring.stopKeyring();
        ASSERT_TRUE(keyring.startKeyring(true));
        runStep(QStringLiteral("unlocked-again"));
        return;
    }
    if (step.isEmpty()) {
        GTEST_SKIP();
    }
    // Short, in case a prompt does come up.
    SecretServiceKeychain keychain(std::chrono::milliseconds(3'000));
    Keychain::setCurrent(&keychain);
    QFile result(resultFile);
    if (step == QStringLiteral("unlocked-first")) {
        const QByteArray key = PersonalCrypto::key(owner);
        const QString deviceId = PersonalStorage::deviceID();
        ASSERT_TRUE(result.open(QIODevice::WriteOnly));
        result.write(key.toHex() + '\n' + deviceId.toUtf8());
    } else if (step == QStringLiteral("locked")) {
        EXPECT_EQ(keychain.read(PersonalKeychain::service, keyItem).status, Status::Unavailable);
        EXPECT_EQ(keychain.read(PersonalKeychain::service, QStringLiteral("never-written")).status,
                  Status::Unavailable);
        EXPECT_EQ(
            keychain.add(PersonalKeychain::service, keyItem, "x", Access::AfterFirstUnlockThisDeviceOnly),
            Status::Unavailable);
        EXPECT_EQ(keychain.update(PersonalKeychain::service, keyItem, "x"), Status::Unavailable);
        EXPECT_EQ(keychain.remove(PersonalKeychain::service, keyItem), Status::Unavailable);
        try {
            PersonalCrypto::key(owner);
            ADD_FAILURE() << "a locked keyring gave a personal key";
        } catch (const PersonalCrypto::Failure& failure) {
            EXPECT_EQ(failure.kind(), PersonalCrypto::Failure::Kind::Storage);
        }
        EXPECT_FALSE(PersonalStorage::deviceID().isEmpty());
    } else {
        ASSERT_TRUE(result.open(QIODevice::ReadOnly));
        const QList<QByteArray> first = result.readAll().split('\n');
        ASSERT_EQ(first.size(), 2);
        EXPECT_EQ(PersonalCrypto::key(owner).toHex(), first[0]);
        EXPECT_EQ(PersonalStorage::deviceID().toUtf8(), first[1]);
    }
    Keychain::setCurrent(nullptr);
}
