/*
 * Checks what LinuxPermissions reports when neither an accessibility bus nor a sound server can be
 * reached. The one test plays two roles: the parent starts a private dbus-daemon and runs the same
 * test again in a child process, and the child makes the actual checks. The bus address and sound
 * server path go in through the child's environment, because Qt connects to the session bus once
 * per process and keeps that connection. The parent judges the child by its exit code alone.
 */
#include "platform/linux/LinuxPermissions.h"

#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

// A session bus with no accessibility bus on it (nothing is started on demand), and no sound server: both
// permissions read as refused, the reads keep answering, and the requests grant nothing. Runs in a child,
// whose bus connection is made to that bus.
TEST(LinuxPermissionsHostile, NoAccessibilityBusAndNoSoundServerReadAsRefused) {
    // Has to match the suite and test name of the TEST above, since the child run is started by
    // it.
    const QString name = u"LinuxPermissionsHostile.NoAccessibilityBusAndNoSoundServerReadAsRefused"_s;
    if (!isChildRun()) {
        QTemporaryDir dir;
        QFile config(dir.filePath(u"bus.conf"_s));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        // The configuration names no service folder, so the daemon has nothing it could activate
        // when a client asks for org.a11y.Bus. The socket goes into the temporary folder.
        config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=" +
                     QFile::encodeName(dir.path()) +
                     "</listen><policy context=\"default\"><allow user=\"*\"/>"
                     "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                     "</policy></busconfig>\n");
        config.close();
        QProcess bus;
        bus.start(u"dbus-daemon"_s,
                  {u"--nofork"_s, u"--print-address=1"_s, u"--config-file="_s + config.fileName()});
        const QDeadlineTimer deadline(30'000);
        // Waits for a whole line, as a partly read address would be useless. A daemon that exits
        // or stays quiet for 30 s leaves the address empty, and the assertion below then fails.
        while (!bus.canReadLine() && !deadline.hasExpired() && bus.state() != QProcess::NotRunning) {
            bus.waitForReadyRead(100);
        }
        const QString address = QString::fromUtf8(bus.readLine().trimmed());
        ASSERT_FALSE(address.isEmpty());
        const ChildRun run =
            runTestInChild(name, {{u"DBUS_SESSION_BUS_ADDRESS"_s, address},
                                  {u"PULSE_SERVER"_s, u"unix:"_s + dir.filePath(u"no-pulse"_s)}});
        bus.terminate();
        bus.waitForFinished();
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    LinuxPermissions permissions;
    EXPECT_FALSE(permissions.accessibilityTrusted());
    EXPECT_FALSE(permissions.requestAccessibility());
    // The condition stays false, so the polling lasts the full 1500 ms. More than 10 reads must
    // fit in: if each read blocked for 150 ms, there would be 10 at the most and the check would
    // fail.
    int reads = 0;
    waitUntil(
        [&] {
            ++reads;
            return permissions.accessibilityTrusted();
        },
        1500);
    EXPECT_GT(reads, 10);
    EXPECT_FALSE(permissions.accessibilityTrusted());
    EXPECT_EQ(permissions.accessibilityBlock(), Permissions::AccessibilityBlock::none);

    EXPECT_TRUE(waitUntil(
        [&] { return permissions.microphoneStatus() == Permissions::MicrophoneStatus::denied; }, 30'000));
    QObject context;
    // Empty until the callback has run, which keeps "not answered yet" apart from an answer of
    // false.
    std::optional<bool> answer;
    permissions.requestMicrophone(&context, [&](bool granted) { answer = granted; });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }, 30'000));
    EXPECT_FALSE(*answer);
}
