#include "app/InstanceChannel.h"
#include "app/SingleInstance.h"
#include "support/SignedInProgram.h"
#include "support/StandInBackend.h"
#include "support/StandInRecognizer.h"
#include "support/StandInShortcutsPortal.h"
#include "support/TestWindow.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "TestTray.h"
#include "support/X11TestDesktop.h"

using namespace Qt::Literals::StringLiterals;

// The whole program, signed in against a stand-in backend and recognizer, driven only by the commands a
// desktop's own shortcut settings would run: `velmora --toggle-dictation` starts a round, and running it
// again ends that round, as two taps of the talk key do.
namespace {

struct CommandRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

class WaylandTalkKeyTest : public ::testing::Test, protected SignedInProgram {
protected:
    void SetUp() override {
        const QString missing = signIn(u"toggle-test-token"_s, u"toggle@example.com"_s);
        if (!missing.isEmpty()) {
            GTEST_SKIP() << missing.toStdString();
        }
        answerSpeech(u"toggle-key"_s);
        messageEvents = {{u"global shortcuts portal: bound"_s, u"portal_bound"_s}};
    }

    // Starts the program and waits until it holds the single-instance lock: it runs, and may still be
    // launching.
    void start() {
        ASSERT_NO_FATAL_FAILURE(startProgram({{u"XDG_SESSION_TYPE"_s, u"wayland"_s}}));
        ASSERT_TRUE(processEventsUntil(
            [&] { return SingleInstance::heldElsewhere() || program.state() == QProcess::NotRunning; },
            waitCapMs));
        ASSERT_EQ(program.state(), QProcess::Running) << program.readAll().toStdString();
    }

    // Starts the program and waits until its launch has finished.
    void startAndLaunch() {
        start();
        ASSERT_TRUE(waitForEvent(u"launch"_s)) << program.readAll().toStdString();
    }

    CommandRun finishCommand(QProcess& process) {
        CommandRun run;
        if (process.state() == QProcess::Starting && !process.waitForStarted()) {
            return run;
        }
        if (!processEventsUntil([&] { return process.state() == QProcess::NotRunning; }, waitCapMs)) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        if (process.exitStatus() == QProcess::NormalExit) {
            run.exitCode = process.exitCode();
        }
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        return run;
    }

    CommandRun command(const QString& name) { return finishCommand(*startCommand({name})); }

    static void expectQuietSuccess(const CommandRun& run) {
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.out, QByteArray());
        EXPECT_EQ(run.err, QByteArray());
    }

    // Starts a round, lets it hear some audio, ends it; `tap` is what the user does each time.
    void runRound(const std::function<void()>& tap) {
        tap();
        ASSERT_TRUE(waitForEvent(u"spool_open"_s)) << "the round opened the microphone";
        ASSERT_TRUE(recognizer.waitForConnections(1, waitCapMs)) << "the round streams to the recognizer";
        ASSERT_TRUE(recognizer.waitUntil([](const auto& c) { return !c.isEmpty() && c[0].audioMs() > 0; },
                                         waitCapMs));
        EXPECT_EQ(recognizer.connections().first().key, u"toggle-key"_s);
        EXPECT_EQ(loggedEvents().count(u"record_stop"_s), 0);
        tap();
        ASSERT_TRUE(waitForEvent(u"record_stop"_s)) << "the second tap ended the round";
        EXPECT_TRUE(recognizer.waitUntil(
            [](const auto& c) { return !c.isEmpty() && (c[0].finalizeCount > 0 || c[0].endOfAudio); },
            waitCapMs))
            << "the recognizer was asked for the last words";
        EXPECT_EQ(loggedEvents().count(u"shortcut_recognized"_s), 2);
        EXPECT_EQ(program.state(), QProcess::Running);
    }

    X11TestDesktop desktop;
};

} // namespace

TEST_F(WaylandTalkKeyTest, WithoutThePortalTheToggleCommandStartsAndEndsARound) {
    start();
    // The command reaches the program through its channel, which listens once the launch has finished.
    ASSERT_TRUE(processEventsUntil([] { return QFile::exists(InstanceChannel::socketPath()); }, waitCapMs));
    runRound([&] { expectQuietSuccess(command(u"--toggle-dictation"_s)); });
}

// A key bound to the command, pressed while the program still launches (started at login): the command waits
// for the program's channel, and the round starts once the launch has finished.
TEST_F(WaylandTalkKeyTest, TheToggleCommandWaitsForAProgramStillLaunching) {
    start();
    // Held before its launch ends, for as long as the command takes to try.
    ASSERT_EQ(::kill(pid_t(program.processId()), SIGSTOP), 0);
    ASSERT_FALSE(QFile::exists(InstanceChannel::socketPath())) << "the launch had already finished";
    bool first = true;
    runRound([&] {
        if (!std::exchange(first, false)) {
            expectQuietSuccess(command(u"--toggle-dictation"_s));
            return;
        }
        const std::unique_ptr<QProcess> toggle = startCommand({u"--toggle-dictation"_s});
        ASSERT_TRUE(toggle->waitForStarted());
        processEventsFor(1000);
        EXPECT_EQ(toggle->state(), QProcess::Running)
            << "the command gave up on a program that runs: " << toggle->readAllStandardError().toStdString();
        ASSERT_EQ(::kill(pid_t(program.processId()), SIGCONT), 0);
        expectQuietSuccess(finishCommand(*toggle));
    });
}

TEST_F(WaylandTalkKeyTest, ThePortalsPressAndReleaseStartAndEndARound) {
    StandInShortcutsPortal portal;
    portal.triggers = {{u"dictate"_s, u"Ctrl+Alt+D"_s}};
    ASSERT_TRUE(portal.start()) << "the session bus takes the portal's name";
    startAndLaunch();
    ASSERT_TRUE(processEventsUntil([&] { return portal.boundIds.size() == 2; }, waitCapMs))
        << "the program binds its shortcuts through the portal";
    // The answer to the binding reaches the program before the first press.
    ASSERT_TRUE(waitForEvent(u"portal_bound"_s));
    runRound([&] {
        portal.activate(u"dictate"_s);
        processEventsUntil([] { return false; }, 100);
        portal.deactivate(u"dictate"_s);
    });
}

// In the Wayland desktop: a native Wayland GTK entry has the focus; the portal's press and release start and
// end a round, and the text lands in the entry through the accessibility bus, read back from the entry
// itself.
TEST_F(WaylandTalkKeyTest, ThePortalsRoundWritesIntoANativeWaylandGtkEntry) {
    if (!qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
        GTEST_SKIP()
            << "needs the Wayland test desktop (VELMORA_DISPLAY_SERVER=wayland scripts/with-desktop.sh)";
    }
    using Token = StandInRecognizer::Token;
    recognizer.setScript(StandInRecognizer::Script()
                             .at(0, {Token::interim(u"hello"_s, 0, 100)})
                             .at(300, {Token::final(u"hello world"_s, 0, 280)}));
    backend.on("POST", "v1/cleanup",
               StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Hello world."_s}}));
    StandInShortcutsPortal portal;
    ASSERT_TRUE(portal.start());
    // With a tray the program starts to its icon and shows no window that could take the focus.
    TestTray tray;
    startAndLaunch();
    // Its icon docks before the entry maps, so the entry is the last window to take the focus.
    int docked = 0;
    ASSERT_TRUE(processEventsUntil(
        [&] {
            docked += tray.pump();
            return portal.boundIds.size() == 2 && docked > 0;
        },
        waitCapMs));
    processEventsUntil(
        [&] {
            tray.pump();
            return false;
        },
        500);
    // A window of the program's that maps late takes the focus from the entry; the compositor gives none back
    // on request, so a fresh entry (the last window mapped) is tried once more.
    std::optional<TestWindow> entry;
    for (int attempt = 0; attempt < 3 && !entry; ++attempt) {
        entry.emplace(TestWindow::Kind::gtk);
        if (!entry->started() || entry->send("focus", 4000) != QByteArray("READY")) {
            entry.reset();
        }
    }
    ASSERT_TRUE(entry) << "the entry has the compositor's keyboard focus";
    // GTK falls back to XWayland where it finds no Wayland socket: then nothing here would be native.
    ASSERT_EQ(entry->send("backend").value_or(QByteArray()), QByteArray("BACKEND wayland"));
    const auto tap = [&] {
        portal.activate(u"dictate"_s);
        processEventsUntil([] { return false; }, 100);
        portal.deactivate(u"dictate"_s);
    };
    tap();
    ASSERT_TRUE(
        recognizer.waitUntil([](const auto& c) { return !c.isEmpty() && c[0].audioMs() > 600; }, waitCapMs));
    tap();
    QString text;
    processEventsUntil(
        [&] {
            text = TestWindow::jsonText(entry->send("text").value_or(QByteArray()));
            return text.contains(u"ello world"_s);
        },
        waitCapMs);
    EXPECT_TRUE(text == u"Hello world."_s || text == u"hello world"_s) << text.toStdString();
    if (!text.contains(u"ello world"_s)) {
        QFile log(logFile);
        if (log.open(QIODevice::ReadOnly)) {
            std::cerr << log.readAll().toStdString();
        }
    }
    EXPECT_EQ(program.state(), QProcess::Running);
}
