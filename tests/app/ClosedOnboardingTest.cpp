#include "core/AuthKeychain.h"
#include "platform/Defaults.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/SessionKeyring.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QProcess>
#include <csignal>
#include <sys/prctl.h>

#include "TestTray.h"
#include "support/X11TestDesktop.h"

using namespace Qt::Literals::StringLiterals;

// The whole program on the test desktop, signed in and on the talk-key page of its first-run window, with a
// tray in the panel (without one, closing the last window quits the program). The window is closed from the
// window manager's close button; the talk key, no longer the page's, brings the window back.
TEST(ClosedOnboarding, TheTalkKeyBringsTheWindowBackAfterItWasClosedOnTheTalkKeyPage) {
    if (!X11TestDesktop::available()) {
        GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
    }
    if (!SecretServiceKeychain::sessionBusKnown()) {
        GTEST_SKIP() << "needs a Secret Service (scripts/with-keyring.sh)";
    }
    TempHome home;
    try {
        writeSessionUntilItReadsBack(u"closed-onboarding-token"_s);
    } catch (const std::exception& failure) {
        GTEST_SKIP() << "the Secret Service takes no item (scripts/with-keyring.sh): " << failure.what();
    }
    Defaults::standard().set(u"email"_s, u"closed@example.com"_s);
    Defaults::standard().set(u"onboardStep"_s, u"shortcut"_s);
    Defaults::standard().set(u"onboardedOnce"_s, true); // no splash over the page
    Defaults::standard().set(u"language"_s, u"en"_s);
    StandInBackend backend;
    backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/soniox-key", StandInBackend::Reply::hang());
    X11TestDesktop desktop;
    TestTray tray;

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"VELMORA_BACKEND_URL"_s, backend.baseUrl().toString());
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    program.start(QStringLiteral(VELMORA_EXECUTABLE), {});
    ASSERT_TRUE(program.waitForStarted());

    Window window = 0;
    ASSERT_TRUE(processEventsUntil(
        [&] {
            tray.pump();
            return (window = viewableWindowOf(desktop.display, program.processId()));
        },
        30'000))
        << "the first-run window did not open: " << program.readAll().toStdString();
    processEventsFor(500);
    closeAsWindowManager(desktop.display, window);
    ASSERT_TRUE(
        processEventsUntil([&] { return !viewableWindowOf(desktop.display, program.processId()); }, 30'000))
        << "the window did not close";

    // The page is gone, so the key is not its own any more: the round brings the window back.
    desktop.tap(XK_Control_R);
    processEventsFor(300);
    desktop.tap(XK_Control_R);
    EXPECT_TRUE(processEventsUntil(
        [&] {
            tray.pump();
            return viewableWindowOf(desktop.display, program.processId()) != 0;
        },
        30'000))
        << "the talk key did not bring the first-run window back";

    program.terminate();
    if (!program.waitForFinished(30'000)) {
        program.kill();
        program.waitForFinished();
    }
    AuthKeychain::replace(u"session"_s, std::nullopt);
}
