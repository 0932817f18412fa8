#include "base/SupportDiagnostics.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <csignal>
#include <sys/prctl.h>

#include "support/X11TestDesktop.h"

using namespace Qt::Literals::StringLiterals;

// The whole program on the test desktop, signed in against a stand-in backend: a round started and stopped
// with Right Ctrl, then a quit. The process must end by itself and let the next start run.
namespace {

// Quitting waits, by design, for the usage flush and the subsystems' queues (a few seconds at most): the
// bound only catches a process that never ends, with room for a loaded machine.
constexpr int quitCapMs = 60'000;
// A failure cap for the waits on the program's events.
constexpr int waitCapMs = 60'000;

// The events the program logged so far, in order.
QStringList loggedEvents(const QString& logFile) {
    QFile file(logFile);
    QStringList events;
    if (!file.open(QIODevice::ReadOnly)) {
        return events;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        const QString event = record.value(u"event"_s).toString();
        const QString message = record.value(u"message"_s).toString();
        events.append(message.startsWith(u"launch:"_s) ? u"launch"_s : event);
    }
    return events;
}

class QuitAfterRoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!X11TestDesktop::available()) {
            GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
        }
        if (!SecretServiceKeychain::sessionBusKnown()) {
            GTEST_SKIP() << "needs a Secret Service (scripts/with-keyring.sh)";
        }
        // Signed in, onboarding done: the program goes straight to the tray and the shortcut.
        try {
            AuthKeychain::set(u"session"_s, u"quit-test-token"_s);
        } catch (const std::exception&) {
            GTEST_SKIP() << "the Secret Service takes no item (scripts/with-keyring.sh)";
        }
        m_signedIn = true;
        Defaults::standard().set(u"email"_s, u"quit@example.com"_s);
        Defaults::standard().set(u"onboardStep"_s, u"done"_s);
        Defaults::standard().set(u"language"_s, u"en"_s);
        backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
        backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
        // Speech access never answers: the round records without a recognizer and nothing leaves the machine.
        backend.on("POST", "v1/soniox-key", StandInBackend::Reply::hang());
        logFile = SupportDiagnostics::logFileURL();
    }

    void TearDown() override {
        if (m_signedIn) {
            AuthKeychain::replace(u"session"_s, std::nullopt);
        }
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished();
        }
    }

    void start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"VELMORA_BACKEND_URL"_s, backend.baseUrl().toString());
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        program.start(QStringLiteral(VELMORA_EXECUTABLE), {});
        ASSERT_TRUE(program.waitForStarted());
        // Up once this start logged its launch line, after the shortcut was attached.
        ASSERT_TRUE(waitForEvent(u"launch"_s, m_starts++)) << program.readAll().toStdString();
    }

    // Waits until the program logged `event` more often than `seen` times.
    bool waitForEvent(const QString& event, int seen = 0, int ms = waitCapMs) {
        return processEventsUntil(
                   [&] {
                       return loggedEvents(logFile).count(event) > seen ||
                              program.state() == QProcess::NotRunning;
                   },
                   ms) &&
               program.state() != QProcess::NotRunning;
    }

    // A round: Right Ctrl, a second of (silent) microphone, Right Ctrl again.
    void runRound() {
        const int opened = loggedEvents(logFile).count(u"spool_open"_s);
        const int stopped = loggedEvents(logFile).count(u"record_stop"_s);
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

    TempHome home;
    StandInBackend backend;
    X11TestDesktop desktop;
    QProcess program;
    QString logFile;

private:
    bool m_signedIn = false;
    int m_starts = 0;
};

} // namespace

TEST_F(QuitAfterRoundTest, SigtermAfterARoundEndsTheProcess) {
    start();
    runRound();
    program.terminate();
    expectEndsWithin(quitCapMs);

    // The next start is not refused as already running: it comes up and runs a round again.
    start();
    runRound();
    program.terminate();
    expectEndsWithin(quitCapMs);
}

// The quit ends the process without the toolkit's teardown: what the round's shutdown logged on its way out
// (the microphone's summary, written by the log's queue) is on disk all the same.
TEST_F(QuitAfterRoundTest, SigtermWhileRecordingEndsTheProcessWithItsLastRecordsWritten) {
    start();
    desktop.tap(XK_Control_R);
    ASSERT_TRUE(waitForEvent(u"spool_open"_s));
    processEventsUntil([] { return false; }, 1000);
    EXPECT_EQ(loggedEvents(logFile).count(u"mic_summary"_s), 0);
    program.terminate();
    expectEndsWithin(quitCapMs);
    const QStringList events = loggedEvents(logFile);
    EXPECT_GT(events.lastIndexOf(u"mic_summary"_s), events.lastIndexOf(u"spool_open"_s));
}

// Without a tray on this desktop the window carries the same Quit item as the tray's menu, with its key.
TEST_F(QuitAfterRoundTest, QuitFromTheMenuAfterARoundEndsTheProcess) {
    start();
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
