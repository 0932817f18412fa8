#include "TestTray.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Whether a window of process `pid` is mapped and big enough to be a real window (not the toolkit's helpers).
bool hasShownWindow(Display* display, qint64 pid) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        return false;
    }
    bool shown = false;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    for (unsigned i = 0; i < count && !shown; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable ||
            attributes.width < 100) {
            continue;
        }
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &remaining, &data) == Success &&
            data) {
            shown = items == 1 && qint64(*reinterpret_cast<unsigned long*>(data)) == pid;
            XFree(data);
        }
    }
    if (children) {
        XFree(children);
    }
    return shown;
}

} // namespace

// A first start on a desktop whose keyring is locked: the keyring shows its unlock prompt once, whatever the
// user answers, and neither the first window nor quitting waits for that answer. Against a real gnome-keyring
// whose prompts go to a stand-in for the desktop's prompter, with the application started as a user would.
TEST(LockedKeyringAtStart, OnePromptAndNothingWaitsForIt) {
    if (!qEnvironmentVariableIsSet("VELMORA_TEST_DESKTOP") || !PrivateKeyring::available()) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the locked keyring start on the test desktop";
        }
        GTEST_SKIP() << "needs the test desktop, dbus-daemon and gnome-keyring-daemon";
    }
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    for (const auto answer : {KeyringPrompter::Answer::refuse, KeyringPrompter::Answer::hold}) {
        SCOPED_TRACE(answer == KeyringPrompter::Answer::refuse ? "the user cancels the prompt"
                                                               : "the user leaves the prompt open");
        PrivateKeyring keyring;
        ASSERT_FALSE(keyring.busAddress().isEmpty()) << "dbus-daemon did not start";
        ASSERT_TRUE(keyring.startLocked());
        KeyringPrompter prompter(keyring.busAddress(), answer);
        ASSERT_TRUE(prompter.ready());

        TempHome home;
        const QString runtime = home.file(u"runtime"_s);
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, keyring.busAddress());
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
        env.remove(u"QT_QPA_PLATFORM"_s);
        QProcess velmora;
        velmora.setProcessEnvironment(env);
        velmora.setProcessChannelMode(QProcess::ForwardedChannels);
        velmora.start(QStringLiteral(VELMORA_EXECUTABLE), {});
        ASSERT_TRUE(velmora.waitForStarted());

        // The onboarding window opens without waiting for the prompt, which the keyring holds for up to 20 s.
        QElapsedTimer clock;
        clock.start();
        while (!hasShownWindow(display, velmora.processId()) && clock.elapsed() < 10'000 &&
               velmora.state() == QProcess::Running) {
            QThread::msleep(20);
        }
        EXPECT_TRUE(hasShownWindow(display, velmora.processId()))
            << "no window after " << clock.elapsed() << " ms";

        // The first prompt comes; what starts after the window (history, learning, the account) then asks the
        // keychain in the next seconds, and must not bring another.
        const QDeadlineTimer prompted(30'000);
        while (prompter.prompts() == 0 && !prompted.hasExpired()) {
            QThread::msleep(20);
        }
        QThread::sleep(3);
        EXPECT_EQ(prompter.prompts(), 1);

        // Quitting does not wait on the keyring either: it waits a few seconds at most by itself, the prompt
        // would hold it for the rest of its 20 s.
        velmora.terminate();
        EXPECT_TRUE(velmora.waitForFinished(10'000));
        EXPECT_EQ(velmora.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(velmora.exitCode(), 0);
        if (velmora.state() != QProcess::NotRunning) {
            velmora.kill();
            velmora.waitForFinished();
        }
    }
    XCloseDisplay(display);
}

// With a tray: the icon comes up while the prompt is answered, opening its menu asks the keyring nothing
// more, and the menu's Quit ends the application.
TEST(LockedKeyringAtStart, TheTrayMenuAsksNothingAndQuits) {
    if (!qEnvironmentVariableIsSet("VELMORA_TEST_DESKTOP") || !PrivateKeyring::available()) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the locked keyring start on the test desktop";
        }
        GTEST_SKIP() << "needs the test desktop, dbus-daemon and gnome-keyring-daemon";
    }
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    PrivateKeyring keyring;
    ASSERT_FALSE(keyring.busAddress().isEmpty()) << "dbus-daemon did not start";
    ASSERT_TRUE(keyring.startLocked());
    KeyringPrompter prompter(keyring.busAddress(), KeyringPrompter::Answer::refuse);
    ASSERT_TRUE(prompter.ready());
    TestTray tray;

    TempHome home;
    const QString runtime = home.file(u"runtime"_s);
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, keyring.busAddress());
    env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
    env.remove(u"QT_QPA_PLATFORM"_s);
    QProcess velmora;
    velmora.setProcessEnvironment(env);
    velmora.setProcessChannelMode(QProcess::ForwardedChannels);
    velmora.start(QStringLiteral(VELMORA_EXECUTABLE), {});
    ASSERT_TRUE(velmora.waitForStarted());

    QElapsedTimer clock;
    clock.start();
    // A hang guard only: the icon comes at the start, which a loaded desktop may make slow.
    while (tray.pump() == 0 && clock.elapsed() < 60'000 && velmora.state() == QProcess::Running) {
        QThread::msleep(20);
    }
    ASSERT_EQ(tray.pump(), 1) << "no tray icon within 60 s";
    const auto waitAndPump = [&](int ms) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < ms) {
            tray.pump();
            QThread::msleep(20);
        }
    };
    const QDeadlineTimer prompted(30'000);
    while (prompter.prompts() == 0 && !prompted.hasExpired()) {
        waitAndPump(20);
    }
    waitAndPump(3'000);
    EXPECT_EQ(prompter.prompts(), 1);

    // The icon's menu (right button), then its last item, Quit, from the keyboard.
    XTestFakeMotionEvent(display, -1, 12, 12, 0);
    XTestFakeButtonEvent(display, 3, True, 0);
    XTestFakeButtonEvent(display, 3, False, 0);
    XSync(display, False);
    waitAndPump(1'000);
    EXPECT_EQ(prompter.prompts(), 1);
    for (const KeySym key : {KeySym(XK_Up), KeySym(XK_Return)}) {
        const KeyCode code = XKeysymToKeycode(display, key);
        XTestFakeKeyEvent(display, code, True, 0);
        XTestFakeKeyEvent(display, code, False, 0);
        XSync(display, False);
        waitAndPump(200);
    }
    // A few seconds at most by itself; the prompt would hold it for the rest of its 20 s.
    EXPECT_TRUE(velmora.waitForFinished(10'000)) << "the tray's Quit did not end the application";
    EXPECT_EQ(velmora.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(velmora.exitCode(), 0);
    EXPECT_EQ(prompter.prompts(), 1);
    if (velmora.state() != QProcess::NotRunning) {
        velmora.kill();
        velmora.waitForFinished();
    }
    XCloseDisplay(display);
}
