#include "round/DictationDraftStore.h"
#include "support/SignedInProgram.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <csignal>
#include <memory>
#include <sys/prctl.h>

#include "support/X11TestDesktop.h"

using namespace Qt::Literals::StringLiterals;

// The whole program, signed in against a stand-in backend and recognizer, on a display of its own that goes
// away under it: its X server killed, or the Wayland compositor that ran its X server (XWayland). The program
// ends by itself, without a signal, after what a quit does (the round's text kept as a draft), and the next
// start takes that draft up.
namespace {

// The raw texts of the drafts on disk (files and pending files alike).
QStringList storedDrafts() {
    QStringList texts;
    QDirIterator it(DictationDraftStore::defaultFolder(), QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly)) {
            if (const auto draft = DictationDraftStore::Draft::decode(file.readAll())) {
                texts.append(draft->raw);
            }
        }
    }
    return texts;
}

enum class Server { x11, wayland };

// A display server of the test's own, killed under the program: Xvfb, or weston (headless) with the XWayland
// it starts for its first X client. Stopped, with what it started, when it goes.
class PrivateDisplay {
public:
    explicit PrivateDisplay(Server server)
        : m_server(server) {}
    ~PrivateDisplay() {
        kill();
        for (const qint64 pid : std::as_const(m_helpers)) {
            ::kill(pid_t(pid), SIGKILL);
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // Starts the server; empty when it serves, else why not.
    QString start() {
        m_process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        if (m_server == Server::x11) {
            // The display's number comes on standard output (the descriptor -displayfd names).
            m_process.start(u"Xvfb"_s, {u"-displayfd"_s, u"1"_s, u"-screen"_s, u"0"_s, u"1280x1024x24"_s,
                                        u"-nolisten"_s, u"tcp"_s, u"-noreset"_s});
            QString number;
            processEventsUntil(
                [&] {
                    m_output += m_process.readAll();
                    const auto match =
                        QRegularExpression(u"^(\\d+)\\n"_s, QRegularExpression::MultilineOption)
                            .match(QString::fromUtf8(m_output));
                    number = match.captured(1);
                    return !number.isEmpty() || m_process.state() == QProcess::NotRunning;
                },
                30000);
            if (number.isEmpty()) {
                return u"Xvfb did not start: "_s + QString::fromUtf8(m_output);
            }
            environment = {{u"DISPLAY"_s, u":"_s + number},
                           {u"WAYLAND_DISPLAY"_s, QString()},
                           {u"XDG_SESSION_TYPE"_s, u"x11"_s}};
            return {};
        }
        if (QStandardPaths::findExecutable(u"weston"_s).isEmpty()) {
            return u"weston is not installed"_s;
        }
        QFile config(m_runtime.filePath(u"weston.ini"_s));
        if (!config.open(QIODevice::WriteOnly) || config.write("[input-method]\npath=\n") < 0) {
            return u"no weston.ini"_s;
        }
        config.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"XDG_RUNTIME_DIR"_s, m_runtime.path());
        env.remove(u"WAYLAND_DISPLAY"_s);
        m_process.setProcessEnvironment(env);
        m_process.start(u"weston"_s, {u"--config="_s + config.fileName(), u"--backend=headless-backend.so"_s,
                                      u"--xwayland"_s, u"--socket=wayland-lost"_s, u"--idle-time=0"_s});
        QString number;
        processEventsUntil(
            [&] {
                m_output += m_process.readAll();
                number = QRegularExpression(u"xserver listening on display :(\\d+)"_s)
                             .match(QString::fromUtf8(m_output))
                             .captured(1);
                return !number.isEmpty() || m_process.state() == QProcess::NotRunning;
            },
            30000);
        if (number.isEmpty()) {
            return u"weston did not start XWayland: "_s + QString::fromUtf8(m_output);
        }
        environment = {{u"DISPLAY"_s, u":"_s + number},
                       {u"WAYLAND_DISPLAY"_s, m_runtime.filePath(u"wayland-lost"_s)},
                       {u"XDG_SESSION_TYPE"_s, u"wayland"_s}};
        return {};
    }

    // Kills the server as a crash would. weston's XWayland goes with it (its Wayland connection breaks); it
    // is noted first so that none is left should it linger.
    void kill() {
        if (m_process.state() == QProcess::NotRunning) {
            return;
        }
        QFile children(u"/proc/%1/task/%1/children"_s.arg(m_process.processId()));
        if (children.open(QIODevice::ReadOnly)) {
            for (const QByteArray& pid : children.readAll().split(' ')) {
                if (pid.trimmed().toLongLong() > 0) {
                    m_helpers.append(pid.trimmed().toLongLong());
                }
            }
        }
        m_process.kill();
        m_process.waitForFinished();
    }

    // DISPLAY, WAYLAND_DISPLAY and XDG_SESSION_TYPE for a program on this display; a null value removes it.
    QMap<QString, QString> environment;

private:
    Server m_server;
    QProcess m_process;
    QByteArray m_output;
    QTemporaryDir m_runtime;
    QList<qint64> m_helpers;
};

struct Case {
    Server server;
    bool duringRound;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.server == Server::x11 ? "X11" : "Wayland") +
           (info.param.duringRound ? "DuringARound" : "Idle");
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << caseName({c, 0});
}

class LostDisplayTest : public ::testing::TestWithParam<Case>, protected SignedInProgram {
protected:
    void SetUp() override {
        const QString missing = signIn(u"lost-display-token"_s, u"lost@example.com"_s);
        if (!missing.isEmpty()) {
            GTEST_SKIP() << missing.toStdString();
        }
        answerSpeech(u"lost-key"_s);
    }

    // Starts a round with the toggle command, as a key bound to it in the desktop's settings does, and waits
    // until the program has the recognizer's first words.
    void startRound() {
        const int opened = loggedEvents().count(u"spool_open"_s);
        const int texts = loggedEvents().count(u"first_text"_s);
        const std::unique_ptr<QProcess> toggle = startCommand({u"--toggle-dictation"_s});
        ASSERT_TRUE(processEventsUntil([&] { return toggle->state() == QProcess::NotRunning; }, 30000));
        ASSERT_EQ(toggle->exitCode(), 0) << toggle->readAllStandardError().toStdString();
        ASSERT_TRUE(waitForEvent(u"spool_open"_s, opened)) << "the round opened the microphone";
        ASSERT_TRUE(waitForEvent(u"first_text"_s, texts)) << "the round heard the recognizer's words";
        ASSERT_TRUE(processEventsUntil([] { return storedDrafts().contains(u"hello"_s); }, 30000))
            << "the round's draft holds its words";
    }
};

} // namespace

TEST_P(LostDisplayTest, TheProgramEndsWithoutASignalAndKeepsTheRoundsDraft) {
    PrivateDisplay display(GetParam().server);
    if (const QString failure = display.start(); !failure.isEmpty()) {
        FAIL() << failure.toStdString();
    }
    launch(display.environment);
    if (GetParam().duringRound) {
        startRound();
    }
    const int summaries = loggedEvents().count(u"mic_summary"_s);

    display.kill();
    ASSERT_TRUE(processEventsUntil([&] { return program.state() == QProcess::NotRunning; }, 30000))
        << "the program outlived its display";
    const std::string output = program.readAll().toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(program.exitCode(), 1) << output;
    if (!GetParam().duringRound) {
        return;
    }
    // As at a quit: the round's capture was shut down (its summary logged) and its text kept as a draft.
    EXPECT_GT(loggedEvents().count(u"mic_summary"_s), summaries) << "the round was shut down";
    EXPECT_TRUE(storedDrafts().contains(u"hello"_s)) << storedDrafts().join(u", "_s).toStdString();

    // The next start, on the suite's display, takes the draft up: the next round starts only once the draft
    // is in the history and its file gone. That round hears other words, so that its own draft is never taken
    // for the recovered one.
    using Token = StandInRecognizer::Token;
    recognizer.setScript(StandInRecognizer::Script().at(0, {Token::interim(u"again"_s, 0, 100)}));
    launch();
    const int opened = loggedEvents().count(u"spool_open"_s);
    const std::unique_ptr<QProcess> toggle = startCommand({u"--toggle-dictation"_s});
    ASSERT_TRUE(processEventsUntil([&] { return toggle->state() == QProcess::NotRunning; }, 30000));
    ASSERT_TRUE(waitForEvent(u"spool_open"_s, opened)) << "the round after the recovery started";
    EXPECT_TRUE(processEventsUntil([] { return !storedDrafts().contains(u"hello"_s); }, 30000))
        << storedDrafts().join(u", "_s).toStdString();
    program.terminate();
    ASSERT_TRUE(processEventsUntil([&] { return program.state() == QProcess::NotRunning; }, 30000));
}

INSTANTIATE_TEST_SUITE_P(, LostDisplayTest,
                         ::testing::Values(Case{Server::x11, false}, Case{Server::x11, true},
                                           Case{Server::wayland, false}, Case{Server::wayland, true}),
                         caseName);
