#include "TestTray.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

using namespace Qt::Literals::StringLiterals;

// The libraries the application opens on first use. Linked, each would be mapped and relocated, with all it
// depends on, at every start before the tray icon, and kept in memory by an idle application.
TEST(StartupLibraries, AnIdleApplicationHasNotLoadedWhatItOpensOnFirstUse) {
    if (!qEnvironmentVariableIsSet("VELMORA_TEST_DESKTOP")) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must start the application on the test desktop";
        }
        GTEST_SKIP() << "needs the test desktop";
    }
    TestTray tray;
    TempHome home;
    const QString runtime = home.file(u"runtime"_s);
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
    env.remove(u"QT_QPA_PLATFORM"_s);
    QProcess velmora;
    velmora.setProcessEnvironment(env);
    velmora.setProcessChannelMode(QProcess::ForwardedChannels);
    velmora.start(QStringLiteral(VELMORA_EXECUTABLE), {});
    ASSERT_TRUE(velmora.waitForStarted());

    QElapsedTimer clock;
    clock.start();
    while (tray.pump() == 0 && clock.elapsed() < 30'000) {
        QThread::msleep(20);
    }
    ASSERT_EQ(tray.pump(), 1) << "no tray icon";
    // What the launch opens after the icon (audio, the accounts, the stores) has opened by now.
    while (clock.elapsed() < 3'000) {
        tray.pump();
        QThread::msleep(20);
    }
    QFile maps(u"/proc/%1/maps"_s.arg(velmora.processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    ASSERT_TRUE(mapped.contains("libQt6Core.so"));
    // libcurl is opened on first use too, but a launch may already reach the network within these seconds,
    // so only the loader's list below holds it to that.
    for (const char* library : {"libavformat.so", "libavcodec.so", "libswscale.so"}) {
        EXPECT_FALSE(mapped.contains(library)) << library << " is loaded at idle";
    }

    velmora.terminate();
    EXPECT_TRUE(velmora.waitForFinished(30'000));
    EXPECT_EQ(velmora.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(velmora.exitCode(), 0);
    if (velmora.state() != QProcess::NotRunning) {
        velmora.kill();
        velmora.waitForFinished();
    }
}

// Nor does the dynamic loader map any of them, or what they bring, before main(): the list it would load, as
// ldd reads it.
TEST(StartupLibraries, TheLoaderMapsNoneOfThemBeforeMain) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"LD_TRACE_LOADED_OBJECTS"_s, u"1"_s);
    QProcess loader;
    loader.setProcessEnvironment(env);
    loader.start(QStringLiteral(VELMORA_EXECUTABLE), {});
    ASSERT_TRUE(loader.waitForFinished(30'000));
    const QByteArray listed = loader.readAllStandardOutput();
    ASSERT_TRUE(listed.contains("libQt6Core.so")) << listed.toStdString();
    for (const char* library : {"libavformat.so", "libavcodec.so", "libcurl.so", "libcrypto.so",
                                "libsecret-1.so", "libgio-2.0.so"}) {
        EXPECT_FALSE(listed.contains(library)) << library << " is linked";
    }
}
