#include "app/InstanceChannel.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/SessionKeyring.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <future>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// The X headers last: their macros must not reach the headers above.
#include "TestTray.h"
#include "support/X11TestDesktop.h"

#include <X11/Xutil.h>

using namespace Qt::Literals::StringLiterals;

// A launcher starts a new process at every click: the second start of the program shows the running one's
// window and ends with status 0. Without a tray, closing the last window ends the program rather than leaving
// it running out of reach.
namespace {

// Iconifies `window` as a window manager does when its minimize button is clicked (there is none on the test
// desktop to do it): IconicState in its WM_STATE, and the window unmapped.
void iconifyAsWindowManager(Display* display, Window window) {
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    const long state[2] = {IconicState, 0};
    XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XUnmapWindow(display, window);
    XSync(display, False);
}

// Whether the program of `window` answered a window manager's ping (_NET_WM_PING) to it: it handles its X
// events in order, so by then it has handled every event sent to the window before.
bool answersPing(Window window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    const Window root = DefaultRootWindow(display);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    XSelectInput(display, root, StructureNotifyMask); // the answer's mask
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(ping);
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = long(window);
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    const bool answered = processEventsUntil(
        [&] {
            while (XPending(display)) {
                XEvent reply;
                XNextEvent(display, &reply);
                if (reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                    Atom(reply.xclient.data.l[0]) == ping && Window(reply.xclient.data.l[2]) == window) {
                    return true;
                }
            }
            return false;
        },
        30'000);
    XCloseDisplay(display);
    return answered;
}

// Whether `window` is stacked above `other` among the top-level windows.
bool stackedAbove(Display* display, Window window, Window other) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        return false;
    }
    // Bottom to top.
    const std::vector<Window> stack(children, children + count);
    XFree(children);
    const auto at = std::find(stack.cbegin(), stack.cend(), window);
    return at != stack.cend() && std::find(at, stack.cend(), other) == stack.cend();
}

// Whether `window` is shown (viewable: not minimized) and stacked above `other`.
bool shownAbove(Display* display, Window window, Window other) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
           stackedAbove(display, window, other);
}

class SecondStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!X11TestDesktop::available()) {
            GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
        }
        backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
        backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
        backend.on("POST", "v1/soniox-key", StandInBackend::Reply::hang());
    }

    void TearDown() override {
        if (m_signedIn) {
            AuthKeychain::replace(u"session"_s, std::nullopt);
        }
        if (first.state() != QProcess::NotRunning) {
            first.kill();
            first.waitForFinished();
        }
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"VELMORA_BACKEND_URL"_s, backend.baseUrl().toString());
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        return env;
    }

    void startFirst() {
        first.setProcessEnvironment(environment());
        first.setProcessChannelMode(QProcess::MergedChannels);
        first.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        first.start(QStringLiteral(VELMORA_EXECUTABLE), {});
        ASSERT_TRUE(first.waitForStarted());
    }

    // Signed in with onboarding done: the program starts with a tray icon and no window.
    bool signIn() {
        if (!SecretServiceKeychain::sessionBusKnown()) {
            return false;
        }
        try {
            writeSessionUntilItReadsBack(u"second-start-token"_s);
        } catch (const std::exception&) {
            return false;
        }
        m_signedIn = true;
        Defaults::standard().set(u"email"_s, u"second@example.com"_s);
        Defaults::standard().set(u"onboardStep"_s, u"done"_s);
        return true;
    }

    // The first program's shown window, waiting at most `ms` for it; 0 when none shows.
    Window shownWindow(TestTray* tray, int ms = 30'000) {
        Window window = 0;
        processEventsUntil(
            [&] {
                if (tray) {
                    tray->pump();
                }
                window = viewableWindowOf(desktop.display, first.processId());
                return window != 0 || first.state() == QProcess::NotRunning;
            },
            ms);
        return window;
    }

    bool windowGone(TestTray* tray) {
        return processEventsUntil(
            [&] {
                if (tray) {
                    tray->pump();
                }
                return viewableWindowOf(desktop.display, first.processId()) == 0;
            },
            30'000);
    }

    struct Run {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };

    // A second start, as a launcher does it; the test's own event loop keeps the tray served meanwhile.
    Run startSecond(TestTray* tray) {
        QProcess second;
        second.setProcessEnvironment(environment());
        second.start(QStringLiteral(VELMORA_EXECUTABLE), {});
        Run run;
        if (!second.waitForStarted()) {
            return run;
        }
        const bool ended = processEventsUntil(
            [&] {
                if (tray) {
                    tray->pump();
                }
                return second.state() == QProcess::NotRunning;
            },
            30'000);
        if (!ended) {
            second.kill();
            second.waitForFinished();
            return run;
        }
        if (second.exitStatus() == QProcess::NormalExit) {
            run.exitCode = second.exitCode();
        }
        run.out = second.readAllStandardOutput();
        run.err = second.readAllStandardError();
        return run;
    }

    TempHome home;
    StandInBackend backend;
    X11TestDesktop desktop;
    QProcess first;

private:
    bool m_signedIn = false;
};

} // namespace

TEST_F(SecondStartTest, ShowsTheOnboardingWindowOfTheRunningProgramAgain) {
    TestTray tray;
    startFirst();
    const Window window = shownWindow(&tray);
    ASSERT_NE(window, 0u) << first.readAll().toStdString();
    closeAsWindowManager(desktop.display, window);
    ASSERT_TRUE(windowGone(&tray));
    EXPECT_EQ(first.state(), QProcess::Running) << "the tray icon is left to come back through";

    const Run second = startSecond(&tray);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_EQ(second.out, QByteArray());
    EXPECT_EQ(second.err, QByteArray());
    const Window again = shownWindow(&tray);
    ASSERT_NE(again, 0u) << "the running program shows its window again";
    EXPECT_EQ(first.state(), QProcess::Running);

    // Minimized, it comes back too.
    ASSERT_TRUE(answersPing(again));
    iconifyAsWindowManager(desktop.display, again);
    ASSERT_TRUE(answersPing(again)) << "the program saw its window minimized";
    ASSERT_EQ(viewableWindowOf(desktop.display, first.processId()), 0u);
    const Run third = startSecond(&tray);
    EXPECT_EQ(third.exitCode, 0) << third.err.toStdString();
    EXPECT_NE(shownWindow(&tray), 0u) << "the minimized window is shown again";
}

TEST_F(SecondStartTest, ShowsTheMainWindowOfASignedInProgram) {
    if (!signIn()) {
        GTEST_SKIP() << "needs a Secret Service that takes items (scripts/with-keyring.sh)";
    }
    TestTray tray;
    startFirst();
    // Up with only its tray icon.
    ASSERT_TRUE(
        processEventsUntil([&] { return tray.pump() > 0 || first.state() == QProcess::NotRunning; }, 30'000))
        << first.readAll().toStdString();
    EXPECT_EQ(shownWindow(&tray, 1000), 0u);

    const Run second = startSecond(&tray);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_EQ(second.err, QByteArray());
    const Window window = shownWindow(&tray);
    ASSERT_NE(window, 0u) << "the running program shows its main window";
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(desktop.display, window, &attributes));
    EXPECT_EQ(attributes.width, 960) << "the main window, not the onboarding";

    // Out of sight behind another application's window, or minimized: the next start shows it in front.
    const Window other =
        XCreateSimpleWindow(desktop.display, DefaultRootWindow(desktop.display), 0, 0, 2000, 2000, 0, 0, 0);
    XMapWindow(desktop.display, other);
    for (const bool minimized : {false, true}) {
        SCOPED_TRACE(minimized ? "minimized" : "behind another window");
        // Once the program is done showing its window (and raising it).
        ASSERT_TRUE(answersPing(window));
        XRaiseWindow(desktop.display, other);
        XSync(desktop.display, False);
        if (minimized) {
            iconifyAsWindowManager(desktop.display, window);
            ASSERT_TRUE(answersPing(window)) << "the program saw its window minimized";
        }
        ASSERT_FALSE(shownAbove(desktop.display, window, other));

        const Run again = startSecond(&tray);
        EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
        EXPECT_TRUE(processEventsUntil([&] { return shownAbove(desktop.display, window, other); }, 30'000))
            << "shown: " << (viewableWindowOf(desktop.display, first.processId()) == window)
            << ", above the other window: " << stackedAbove(desktop.display, window, other);
    }
    XDestroyWindow(desktop.display, other);
    XSync(desktop.display, False);
}

TEST_F(SecondStartTest, WithoutATrayClosingTheLastWindowEndsTheProgram) {
    startFirst();
    const Window window = shownWindow(nullptr);
    ASSERT_NE(window, 0u) << first.readAll().toStdString();
    closeAsWindowManager(desktop.display, window);
    ASSERT_TRUE(processEventsUntil([&] { return first.state() == QProcess::NotRunning; }, 30'000))
        << "no window and no tray icon: nothing would be left to reach it through";
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << first.readAll().toStdString();

    // The next start is the application again, with its window.
    startFirst();
    EXPECT_NE(shownWindow(nullptr), 0u) << first.readAll().toStdString();
}

// The channel itself, in this process: commands and answers, and peers that do not follow the rules.
namespace {

// Sends `command` from another thread while this one serves the channel.
InstanceChannel::Answer sendServed(const QString& command) {
    auto answer =
        std::async(std::launch::async, [command] { return InstanceChannel::send(command, 30'000); });
    processEventsUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                       30'000);
    return answer.get();
}

// A raw connection to the channel's socket; -1 when it cannot connect.
int connectRaw() {
    const QByteArray path = QFile::encodeName(InstanceChannel::socketPath());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the channel closed `fd` without an answer within `ms` (a reset when it left bytes unread).
bool closedWithoutAnswer(int fd, int ms) {
    char byte = 0;
    ssize_t got = -1;
    int error = 0;
    const bool ended = processEventsUntil(
        [&] {
            got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            error = errno;
            return got >= 0 || (error != EAGAIN && error != EWOULDBLOCK);
        },
        ms);
    return ended && (got == 0 || (got < 0 && error == ECONNRESET));
}

} // namespace

TEST(InstanceChannel, AnswersItsCommandsToPeersOfTheSameUser) {
    TempHome home;
    EXPECT_EQ(InstanceChannel::send(InstanceChannel::reopenCommand, 500),
              InstanceChannel::Answer::notListening)
        << "nobody listens yet";
    // A socket file left by a program that ended is replaced.
    const QString path = InstanceChannel::socketPath();
    ASSERT_FALSE(path.isEmpty());
    QFile leftover(path);
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();

    int reopened = 0;
    {
        InstanceChannel channel;
        channel.handle(InstanceChannel::reopenCommand, [&] { ++reopened; });
        ASSERT_TRUE(channel.listen());
        struct stat status {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        EXPECT_EQ(sendServed(InstanceChannel::reopenCommand), InstanceChannel::Answer::done);
        EXPECT_EQ(reopened, 1);
        EXPECT_EQ(sendServed(u"toggle-dictation"_s), InstanceChannel::Answer::unknownCommand);
        EXPECT_EQ(sendServed(InstanceChannel::reopenCommand), InstanceChannel::Answer::done);
        EXPECT_EQ(reopened, 2);
    }
    EXPECT_FALSE(QFile::exists(path)) << "the socket goes with the program";
}

TEST(InstanceChannel, DropsPeersThatSendTooMuchOrTooLittle) {
    TempHome home;
    int reopened = 0;
    InstanceChannel channel(nullptr, 300);
    channel.handle(InstanceChannel::reopenCommand, [&] { ++reopened; });
    ASSERT_TRUE(channel.listen());

    // A line longer than any command, and one that is no word: closed, nothing done.
    const QByteArray tooLong = QByteArray(InstanceChannel::maxCommandBytes + 8, 'r');
    for (const QByteArray& sent : {tooLong, QByteArray("reopen now\n"), QByteArray("REOPEN\n")}) {
        const int fd = connectRaw();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, sent.constData(), std::size_t(sent.size()), MSG_NOSIGNAL), sent.size());
        if (sent == tooLong) {
            EXPECT_TRUE(closedWithoutAnswer(fd, 3000));
        } else {
            char answer[16] = {};
            processEventsUntil(
                [&] { return ::recv(fd, answer, sizeof answer, MSG_DONTWAIT | MSG_PEEK) > 0; });
            EXPECT_STREQ(answer, "unknown\n") << sent.constData();
        }
        ::close(fd);
    }
    // Peers that hold their connection without a line are dropped after their time, and never keep others
    // out for longer.
    std::vector<int> silent;
    for (int i = 0; i < InstanceChannel::maxPeers + 2; ++i) {
        silent.push_back(connectRaw());
        processEventsFor(20); // taken in, one by one
    }
    for (const int fd : silent) {
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(closedWithoutAnswer(fd, 3000));
        ::close(fd);
    }
    EXPECT_EQ(sendServed(InstanceChannel::reopenCommand), InstanceChannel::Answer::done);
    EXPECT_EQ(reopened, 1);
}
