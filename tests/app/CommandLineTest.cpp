#include "app/CommandLine.h"
#include "app/SingleInstance.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <sys/file.h>

using namespace Qt::Literals::StringLiterals;

namespace {

struct VelmoraRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// The product's executable with `arguments`, as a user would start it; a null value in `environment` removes
// that variable.
VelmoraRun runVelmora(const QStringList& arguments, const QMap<QString, QString>& environment = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        if (it.value().isNull()) {
            env.remove(it.key());
        } else {
            env.insert(it.key(), it.value());
        }
    }
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(VELMORA_EXECUTABLE), arguments);
    VelmoraRun run;
    if (!process.waitForFinished(30'000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    if (process.exitStatus() == QProcess::NormalExit) {
        run.exitCode = process.exitCode();
    }
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

TEST(CommandLine, EvalCommandsPrintsTheSuccessLineAndExitsZero) {
    const VelmoraRun run = runVelmora({u"--eval-commands"_s});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, u"✅ 口令自查全过（正例 16，反例 9）\n"_s);
    EXPECT_EQ(run.err, QString());
}

TEST(CommandLine, AFailingSelfTestCaseEndsWithStatusOne) {
    const VelmoraRun run =
        runVelmora({u"--eval-commands"_s}, {{u"VELMORA_TEST_COMMAND_NEGATIVE"_s, u"Send!"_s}});
    EXPECT_EQ(run.exitCode, 1);
    const QStringList lines = run.out.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << run.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(u"❌ 不该命中却命中：「Send!」→ rule("_s)) << lines[0].toStdString();
    EXPECT_EQ(lines[1], u"❌ 口令自查不过"_s);
}

TEST(CommandLine, TheSwitchesDecideInTheirFixedOrder) {
    using CommandLine::Mode;
    struct Case {
        QStringList arguments;
        CommandLine::Decision expected;
    };
    const Case cases[] = {
        // Only a whole argument is a switch; unknown ones start the application.
        {{u"velmora"_s}, {Mode::application, {}, false}},
        {{u"velmora"_s, u"--eval-commands=1"_s, u"-eval-commands"_s, u"--bogus"_s},
         {Mode::application, {}, false}},
        // Any argument counts, the program path included, wherever it stands.
        {{u"--eval-commands"_s}, {Mode::evalCommands, {}, false}},
        {{u"velmora"_s, u"--other"_s, u"--eval-commands"_s, u"x"_s}, {Mode::evalCommands, {}, false}},
        // The tools are tested in order, not in argument order.
        {{u"v"_s, u"--history-export"_s, u"/tmp/out"_s, u"--history-query"_s},
         {Mode::historyQuery, {}, false}},
        {{u"v"_s, u"--recognition-export"_s, u"--history-export"_s}, {Mode::historyExport, {}, false}},
        {{u"v"_s, u"--eval"_s, u"clips"_s, u"--recognition-export"_s}, {Mode::recognitionExport, {}, false}},
        // The first "--eval" counts; "--via-backend" anywhere sets the flag.
        {{u"v"_s, u"--via-backend"_s, u"--eval"_s, u"a"_s, u"--eval"_s, u"b"_s}, {Mode::eval, u"a"_s, true}},
        {{u"v"_s, u"--eval"_s, u"a"_s, u"--snapshot"_s, u"out"_s}, {Mode::eval, u"a"_s, false}},
        // "--eval" as the last argument is as if it were absent; "--via-backend" alone does nothing.
        {{u"v"_s, u"--via-backend"_s, u"--eval"_s}, {Mode::application, {}, false}},
        {{u"v"_s, u"--eval-commands"_s, u"--eval"_s}, {Mode::evalCommands, {}, false}},
        // A screenshot switch without a folder gives way to the next one.
        {{u"v"_s, u"--snapshot-live"_s, u"out"_s, u"--snapshot"_s}, {Mode::snapshotLive, u"out"_s, false}},
        {{u"v"_s, u"--snapshot-window"_s, u"w"_s, u"--snapshot-baseline"_s, u"b"_s},
         {Mode::snapshotBaseline, u"b"_s, false}},
        {{u"v"_s, u"--snapshot"_s, u"p"_s, u"--snapshot"_s, u"q"_s}, {Mode::snapshotPages, u"p"_s, false}},
        {{u"v"_s, u"--snapshot-window"_s, u"--eval-commands"_s},
         {Mode::snapshotWindow, u"--eval-commands"_s, false}},
        {{u"v"_s, u"--snapshot-window"_s}, {Mode::application, {}, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CommandLine::decide(c.arguments), c.expected) << c.arguments.join(u' ').toStdString();
    }
    EXPECT_TRUE(CommandLine::runsBesideApplication(Mode::eval));
    EXPECT_FALSE(CommandLine::runsBesideApplication(Mode::snapshotPages));
    EXPECT_FALSE(CommandLine::runsBesideApplication(Mode::evalCommands));
}

namespace {

// The application itself, started as a user would, in a temporary home of its own.
class RunningVelmora : public ::testing::Test {
protected:
    RunningVelmora() {
        runtime = home.file(u"runtime"_s);
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment = {{u"HOME"_s, home.path()},
                       {u"XDG_CONFIG_HOME"_s, home.file(u".config"_s)},
                       {u"XDG_DATA_HOME"_s, home.file(u".local/share"_s)},
                       {u"XDG_STATE_HOME"_s, home.file(u".local/state"_s)},
                       {u"XDG_CACHE_HOME"_s, home.file(u".cache"_s)},
                       {u"XDG_RUNTIME_DIR"_s, runtime},
                       {u"QT_QPA_PLATFORM"_s, u"offscreen"_s}};
    }
    ~RunningVelmora() override {
        if (first.state() != QProcess::NotRunning) {
            first.terminate();
            if (!first.waitForFinished(10'000)) {
                first.kill();
                first.waitForFinished();
            }
        }
    }

    // Starts the application and waits until it holds the single-instance lock.
    bool startFirst(const QStringList& arguments = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
            env.insert(it.key(), it.value());
        }
        first.setProcessEnvironment(env);
        first.start(QStringLiteral(VELMORA_EXECUTABLE), arguments);
        if (!first.waitForStarted()) {
            return false;
        }
        QDeadlineTimer deadline(10'000);
        while (!deadline.hasExpired()) {
            const QString lock = QDir(runtime).filePath(u"app.velmora.mac.lock"_s);
            if (QFile::exists(lock)) {
                QFile file(lock);
                if (file.open(QIODevice::ReadWrite)) {
                    if (::flock(file.handle(), LOCK_EX | LOCK_NB) != 0) {
                        return true; // held by the application
                    }
                    ::flock(file.handle(), LOCK_UN);
                }
            }
            if (first.state() == QProcess::NotRunning) {
                return false;
            }
            QThread::msleep(20);
        }
        return false;
    }

    TempHome home;
    QString runtime;
    QMap<QString, QString> environment;
    QProcess first;
};

} // namespace

TEST_F(RunningVelmora, ASecondCopyIsRefusedWhileTheToolsStillRun) {
    ASSERT_TRUE(startFirst()) << first.readAllStandardError().toStdString();
    const QString message = QString::fromUtf8(SingleInstance::alreadyRunningMessage);

    const VelmoraRun second = runVelmora({}, environment);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, message);
    EXPECT_EQ(second.out, QString());
    // Unknown switches start the application, so they are refused the same way.
    EXPECT_EQ(runVelmora({u"--bogus"_s, u"--eval"_s}, environment).err, message);
    // The screenshot modes and the self-test come after the check.
    EXPECT_EQ(runVelmora({u"--snapshot"_s, u"out"_s}, environment).err, message);
    EXPECT_EQ(runVelmora({u"--eval-commands"_s}, environment).err, message);

    // The tools before the check run beside the application and answer for themselves.
    const VelmoraRun query = runVelmora({u"--history-query"_s}, environment);
    EXPECT_EQ(query.exitCode, 1);
    EXPECT_EQ(query.out, u"{\"error\":\"Invalid history query invocation\"}\n"_s);
    for (const QString& tool : {u"--history-export"_s, u"--recognition-export"_s}) {
        const VelmoraRun run = runVelmora({tool}, environment);
        EXPECT_EQ(run.exitCode, 2) << tool.toStdString();
        EXPECT_TRUE(run.err.startsWith(u"usage: Velmora "_s + tool)) << run.err.toStdString();
    }
    const VelmoraRun eval = runVelmora({u"--eval"_s, u"clips"_s, u"--via-backend"_s}, environment);
    EXPECT_EQ(eval.exitCode, 0) << eval.err.toStdString();
    EXPECT_EQ(eval.out, u"缺 SONIOX_API_KEY\n"_s); // this home has no developer keys
    EXPECT_EQ(first.state(), QProcess::Running);

    // Once the first copy has quit, the application starts again.
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(10'000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(startFirst());
}

// Started over ssh or from a console, with no display to open: one line that says so and status 1, never the
// toolkit's abort (a core dump).
TEST_F(RunningVelmora, WithoutADisplayItSaysSoAndExitsOne) {
    struct Case {
        QString display;
        QString expected;
    };
    const Case cases[] = {
        {QString(),
         u"velmora: no display could be opened: DISPLAY is not set (start Velmora in a desktop session)\n"_s},
        {u":987"_s, u"velmora: no display could be opened at \":987\"\n"_s},
    };
    for (const Case& c : cases) {
        environment.insert(u"QT_QPA_PLATFORM"_s, QString());
        environment.insert(u"WAYLAND_DISPLAY"_s, QString());
        environment.insert(u"DISPLAY"_s, c.display);
        const VelmoraRun run = runVelmora({}, environment);
        EXPECT_EQ(run.exitCode, 1) << c.display.toStdString();
        EXPECT_EQ(run.err, c.expected);
        EXPECT_EQ(run.out, QString());
    }
}

// "--eval" without a folder after it is no evaluation: the application starts as without it.
TEST_F(RunningVelmora, EvalAsTheLastArgumentStartsTheApplication) {
    ASSERT_TRUE(startFirst({u"--via-backend"_s, u"--eval"_s})) << first.readAllStandardError().toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(first.readAllStandardOutput(), QByteArray());
}
