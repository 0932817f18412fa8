#include "support/SignedInProgram.h"

#include "base/Paths.h"
#include "platform/CrashReports.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>

// The X headers last: their macros must not reach the headers above.
#include "TestTray.h"
#include "support/X11TestDesktop.h"

using namespace Qt::Literals::StringLiterals;

// The whole program on the test desktop, signed in against a stand-in backend: a round started and stopped
// with Right Ctrl, then a quit. The process must end by itself and let the next start run.
namespace {

// Quitting waits, by design, for the usage flush and the subsystems' queues (a few seconds at most): the
// bound only catches a process that never ends, with room for a loaded machine.
constexpr int quitCapMs = 60'000;

class QuitAfterRoundTest : public ::testing::Test, protected SignedInProgram {
protected:
    void SetUp() override {
        const QString missing = signIn(u"quit-test-token"_s, u"quit@example.com"_s);
        if (!missing.isEmpty()) {
            GTEST_SKIP() << missing.toStdString();
        }
        // Speech access never answers: the round records without a recognizer and nothing leaves the machine.
        backend.on("POST", "v1/soniox-key", StandInBackend::Reply::hang());
    }

    // A round: Right Ctrl, a second of (silent) microphone, Right Ctrl again.
    void runRound() {
        const int opened = loggedEvents().count(u"spool_open"_s);
        const int stopped = loggedEvents().count(u"record_stop"_s);
        desktop.tap(XK_Control_R);
        ASSERT_TRUE(waitForEvent(u"spool_open"_s, opened)) << "the round opened the microphone";
        processEventsUntil([] { return false; }, 1000);
        desktop.tap(XK_Control_R);
        ASSERT_TRUE(waitForEvent(u"record_stop"_s, stopped));
        processEventsUntil([] { return false; }, 500);
    }

    // The process ends by itself, successfully.
    void expectEndsWithin(int ms) {
        QElapsedTimer timer;
        timer.start();
        const bool ended = processEventsUntil([&] { return program.state() == QProcess::NotRunning; }, ms);
        EXPECT_TRUE(ended) << "still running " << timer.elapsed() << " ms after the quit";
        if (!ended) {
            program.kill();
            program.waitForFinished();
            return;
        }
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0) << program.readAll().toStdString();
    }

    // The crash records that runs of the program left for the next start to report.
    static qsizetype crashRecords() {
        const QList<CrashReports::Record> records =
            CrashReports::leftovers(Paths::logs() + u"/CrashReports"_s).records;
        return std::count_if(records.cbegin(), records.cend(), [](const CrashReports::Record& record) {
            return record.kind == CrashReports::Record::Kind::crash;
        });
    }

    X11TestDesktop desktop;
};

bool viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return window && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

} // namespace

TEST_F(QuitAfterRoundTest, SigtermAfterARoundEndsTheProcess) {
    launch();
    runRound();
    program.terminate();
    expectEndsWithin(quitCapMs);

    // The next start is not refused as already running: it comes up and runs a round again.
    launch();
    runRound();
    program.terminate();
    expectEndsWithin(quitCapMs);
}

// The quit ends the process without the toolkit's teardown: what the round's shutdown logged on its way out
// (the microphone's summary, written by the log's queue) is on disk all the same.
TEST_F(QuitAfterRoundTest, SigtermWhileRecordingEndsTheProcessWithItsLastRecordsWritten) {
    launch();
    desktop.tap(XK_Control_R);
    ASSERT_TRUE(waitForEvent(u"spool_open"_s));
    processEventsUntil([] { return false; }, 1000);
    EXPECT_EQ(loggedEvents().count(u"mic_summary"_s), 0);
    program.terminate();
    expectEndsWithin(quitCapMs);
    const QStringList events = loggedEvents();
    EXPECT_GT(events.lastIndexOf(u"mic_summary"_s), events.lastIndexOf(u"spool_open"_s));
}

// Without a tray on this desktop the window carries the same Quit item as the tray's menu, with its key.
TEST_F(QuitAfterRoundTest, QuitFromTheMenuAfterARoundEndsTheProcess) {
    launch();
    runRound();
    Window window = 0;
    ASSERT_TRUE(processEventsUntil(
        [&] { return (window = viewableWindowOf(desktop.display, program.processId())); }, waitCapMs))
        << "the program shows its window where there is no tray";
    XSetInputFocus(desktop.display, window, RevertToPointerRoot, CurrentTime);
    XSync(desktop.display, False);
    ASSERT_TRUE(processEventsUntil(
        [&] {
            Window focused = 0;
            int revert = 0;
            XGetInputFocus(desktop.display, &focused, &revert);
            return focused == window;
        },
        waitCapMs));
    // The toolkit takes the window's keys once it has made the window active, a moment after the focus came:
    // the key again until the program ends (a second quit while quitting does nothing).
    processEventsUntil(
        [&] {
            desktop.press(XK_Control_L);
            desktop.tap(XK_q);
            desktop.release(XK_Control_L);
            return processEventsUntil([&] { return program.state() == QProcess::NotRunning; }, 1000);
        },
        quitCapMs);
    expectEndsWithin(quitCapMs);
}

// The tray's menu opened with the pointer and its Quit chosen with the keyboard, as a user does it: with no
// window of the program active to take it back, the menu still holds the focus while the program takes its
// menus down on the way out. Each quit ends the process successfully and leaves no crash record for the next
// start to report. The allocator fills what is freed (with its per-thread cache off, so that every free goes
// through the filling): a teardown that reaches what it already destroyed fails at once, not only when the
// freed memory happens to have been reused.
TEST_F(QuitAfterRoundTest, QuitFromTheTrayMenuEndsTheProcessCleanly) {
    const QMap<QString, QString> freedMemoryFilled{{u"MALLOC_PERTURB_"_s, u"165"_s},
                                                   {u"GLIBC_TUNABLES"_s, u"glibc.malloc.tcache_count=0"_s}};
    for (int quit = 1; quit <= 3; ++quit) {
        SCOPED_TRACE(quit);
        TestTray tray;
        launch(freedMemoryFilled);
        ASSERT_TRUE(processEventsUntil(
            [&] {
                return (tray.pump() > 0 && viewable(desktop.display, tray.icon(0))) ||
                       program.state() == QProcess::NotRunning;
            },
            waitCapMs));
        ASSERT_EQ(program.state(), QProcess::Running) << program.readAll().toStdString();

        XTestFakeMotionEvent(desktop.display, -1, TestTray::iconCenterX(0), TestTray::iconCenterY(), 0);
        desktop.click(3);
        ASSERT_TRUE(processEventsUntil(
            [&] {
                tray.pump();
                return viewableWindowOf(desktop.display, program.processId()) != 0;
            },
            waitCapMs))
            << "the icon's menu opens";
        // Quit is the menu's last item.
        desktop.tap(XK_Up);
        desktop.tap(XK_Return);
        expectEndsWithin(quitCapMs);
        EXPECT_EQ(crashRecords(), 0);
    }
}
