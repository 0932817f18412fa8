#include "TestTray.h"
#include "support/PrivateKeyring.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <sys/prctl.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Whether a viewable window of process `pid`, big enough to be a page, is on the screen.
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

// A session bus where no keyring runs or can be started: the first window comes without waiting for one.
TEST(NoKeyringAtStart, TheFirstWindowDoesNotWaitForAKeyring) {
    if (!qEnvironmentVariableIsSet("VELMORA_TEST_DESKTOP") || !PrivateKeyring::available()) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the start without a keyring on the test desktop";
        }
        GTEST_SKIP() << "needs the test desktop and dbus-daemon";
    }
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    TestTray tray;
    {
        PrivateKeyring bus;
        ASSERT_FALSE(bus.busAddress().isEmpty()) << "dbus-daemon did not start";
        TempHome home;
        const QString runtime = home.file(u"runtime"_s);
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, bus.busAddress());
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        QProcess velmora;
        velmora.setProcessEnvironment(env);
        velmora.setProcessChannelMode(QProcess::ForwardedChannels);
        velmora.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        velmora.start(QStringLiteral(VELMORA_EXECUTABLE), {});
        ASSERT_TRUE(velmora.waitForStarted());

        // A generous bound: the start this guards against took 14 s and more.
        QElapsedTimer clock;
        clock.start();
        while (!hasShownWindow(display, velmora.processId()) && clock.elapsed() < 10'000 &&
               velmora.state() == QProcess::Running) {
            tray.pump();
            QThread::msleep(20);
        }
        EXPECT_TRUE(hasShownWindow(display, velmora.processId()))
            << "no window after " << clock.elapsed() << " ms";
        EXPECT_LT(clock.elapsed(), 5'000);

        velmora.terminate();
        EXPECT_TRUE(velmora.waitForFinished(5'000)) << "quitting waited for the keyring";
        if (velmora.state() != QProcess::NotRunning) {
            velmora.kill();
            velmora.waitForFinished();
        }
    }
    XCloseDisplay(display);
}
