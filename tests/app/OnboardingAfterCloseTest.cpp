/*
 * Starts the real program in a temporary home prepared as signed in and stopped at the talk-key
 * step, closes its window as a window manager would, and checks that tapping the talk key brings
 * it back without starting a dictation. The evidence comes from two sources: the X window tree for
 * what is on screen, and the program's log file for what it recognised. Settings, session token
 * and backend replies must be in place before the program starts. The wait helper also ends when
 * the program dies, so later checks tell the two outcomes apart.
 */
#include "base/SupportDiagnostics.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <csignal>
#include <sys/prctl.h>

#include "support/X11TestDesktop.h"

#include "TestTray.h"

#include <X11/Xatom.h>

using namespace Qt::Literals::StringLiterals;

// The whole program on the test desktop, signed in and half-way through onboarding: the user closes the
// onboarding window with the window manager's close button and later presses the talk key.
namespace {

// Parses each line of the log as a JSON object of its own. A line that is empty or half written
// parses to an empty object and adds nothing, and a log that does not exist yet gives 0, so this
// can be polled from the moment the program starts.
int loggedCount(const QString& logFile, const QString& event) {
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    int count = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        count += QJsonDocument::fromJson(line).object().value(u"event"_s).toString() == event ? 1 : 0;
    }
    return count;
}

// The top-level window of process `pid` big enough to be a page (not the toolkit's helpers), viewable or not.
Window pageWindowOf(Display* display, qint64 pid, bool* viewable) {
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        return 0;
    }
    Window found = 0;
    // Stops at the first match and writes `viewable` only then, so callers set it to false
    // beforehand. A result of 0 means that no such window exists.
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.width < 300) {
            continue;
        }
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &after, &data) == Success &&
            data) {
            // Format 32 with one item is the shape of a process id property; Xlib stores such an
            // item in a C long.
            if (items == 1 && format == 32 && qint64(*reinterpret_cast<unsigned long*>(data)) == pid) {
                found = children[i];
                *viewable = attributes.map_state == IsViewable;
            }
            XFree(data);
        }
    }
    if (children) {
        XFree(children);
    }
    return found;
}

// False both for a window that is hidden and for one that is destroyed, so the test does not
// depend on which of the two closing does.
bool shown(Display* display, qint64 pid) {
    bool viewable = false;
    return pageWindowOf(display, pid, &viewable) && viewable;
}

// What a window manager sends when the user presses a window's close button.
void pressCloseButton(Display* display, Window window) {
    // Builds the WM_DELETE_WINDOW message of the ICCCM: the protocol goes in the first data item
    // and a timestamp in the second. It is a request the program may answer as it likes, unlike
    // destroying the window from outside.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server sends the event to the client that created the window,
    // whatever events that client has selected.
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

} // namespace

TEST(OnboardingAfterClose, TheTalkKeyBringsBackAWindowClosedOnTheTalkKeyPage) {
    if (!X11TestDesktop::available()) {
        GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
    }
    if (!SecretServiceKeychain::sessionBusKnown()) {
        GTEST_SKIP() << "needs a Secret Service (scripts/with-keyring.sh)";
    }
    TempHome home;
    // A keyring that refuses the item says something about the machine, not about the program, so
    // the exception leads to a skip.
    try {
        AuthKeychain::set(u"session"_s, u"onboarding-test-token"_s);
    } catch (const std::exception&) {
        GTEST_SKIP() << "the Secret Service takes no item (scripts/with-keyring.sh)";
    }
    // The child takes its starting state from these settings: an account, the step to resume at
    // and a fixed language. They have to be written before it is started.
    Defaults::standard().set(u"email"_s, u"new@example.com"_s);
    Defaults::standard().set(u"onboardStep"_s, u"shortcut"_s);
    Defaults::standard().set(u"language"_s, u"en"_s);
    StandInBackend backend;
    backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/soniox-key", StandInBackend::Reply::hang());
    // A tray takes the closed window's place, as on most desktops: the program stays up without a window.
    TestTray tray;
    X11TestDesktop desktop;
    const QString logFile = SupportDiagnostics::logFileURL();

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"VELMORA_BACKEND_URL"_s, backend.baseUrl().toString());
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    program.start(QStringLiteral(VELMORA_EXECUTABLE), {});
    ASSERT_TRUE(program.waitForStarted());
    // Also returns true when the program is no longer running, so that a crash does not use up the
    // whole timeout. A true result alone is therefore no proof of the condition.
    const auto pumping = [&](const std::function<bool()>& condition, int ms) {
        return processEventsUntil(
            [&] {
                tray.pump();
                return condition() || program.state() == QProcess::NotRunning;
            },
            ms);
    };

    // The onboarding window opens at the talk-key page once the shortcut monitor is up.
    ASSERT_TRUE(pumping([&] { return shown(desktop.display, program.processId()); }, 10'000))
        << program.readAll().toStdString();
    // Waits for the shortcut monitor too, because a window on screen does not yet mean that the
    // talk key is being listened to.
    ASSERT_TRUE(pumping([&] { return loggedCount(logFile, u"shortcut_monitor_started"_s) > 0; }, 10'000));
    bool viewable = false;
    const Window window = pageWindowOf(desktop.display, program.processId(), &viewable);
    pressCloseButton(desktop.display, window);
    ASSERT_TRUE(pumping([&] { return !shown(desktop.display, program.processId()); }, 5'000));
    // Needed after the wait above, which a program that quit on closing its window would satisfy
    // as well.
    ASSERT_EQ(program.state(), QProcess::Running);

    // Two taps of the talk key; each is recognised, and the window comes back.
    const int recognised = loggedCount(logFile, u"shortcut_recognized"_s);
    // The 300 ms after each tap separate the two presses while events and the tray are still
    // served. The count was taken beforehand, so only new recognitions matter: with 1 already
    // logged, at least 3 are needed.
    for (int tap = 0; tap < 2; ++tap) {
        desktop.tap(XK_Control_R);
        pumping([] { return false; }, 300);
    }
    EXPECT_TRUE(
        pumping([&] { return loggedCount(logFile, u"shortcut_recognized"_s) >= recognised + 2; }, 5'000));
    EXPECT_TRUE(pumping([&] { return shown(desktop.display, program.processId()); }, 5'000))
        << "the talk key did not bring the onboarding window back";
    EXPECT_EQ(loggedCount(logFile, u"record_start"_s), 0) << "no dictation before the practice step";

    program.terminate();
    if (!program.waitForFinished(5'000)) {
        program.kill();
        program.waitForFinished();
    }
    // The token went to the Secret Service and not into the temporary home, so it has to be
    // removed separately.
    AuthKeychain::replace(u"session"_s, std::nullopt);
}
