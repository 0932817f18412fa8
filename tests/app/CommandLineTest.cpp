#include "app/CommandLine.h"
#include "app/SingleInstance.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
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
        // Only a whole argument is a switch; anything else is a usage error, named by the first such
        // argument.
        {{u"velmora"_s}, {Mode::application, {}, false}},
        {{u"velmora"_s, u"--eval-commands=1"_s, u"-eval-commands"_s, u"--bogus"_s},
         {Mode::usageError, u"--eval-commands=1"_s, false}},
        {{u"velmora"_s, u"stray"_s}, {Mode::usageError, u"stray"_s, false}},
        // The toolkit's own options go to the toolkit, with their values.
        {{u"velmora"_s, u"-platform"_s, u"xcb"_s, u"-session"_s, u"1234"_s, u"-reverse"_s},
         {Mode::application, {}, false}},
        {{u"velmora"_s, u"-platform"_s}, {Mode::usageError, u"-platform"_s, false}},
        // Help and version before anything else but the tools that take the whole list.
        {{u"v"_s, u"--eval"_s, u"a"_s, u"--help"_s}, {Mode::help, {}, false}},
        {{u"v"_s, u"--bogus"_s, u"-h"_s}, {Mode::help, {}, false}},
        {{u"v"_s, u"--version"_s, u"--bogus"_s}, {Mode::version, {}, false}},
        {{u"v"_s, u"--history-query"_s, u"--help"_s}, {Mode::historyQuery, {}, false}},
        // Any argument counts, the program path included, wherever it stands.
        {{u"--eval-commands"_s}, {Mode::evalCommands, {}, false}},
        {{u"velmora"_s, u"--via-backend"_s, u"--eval-commands"_s}, {Mode::evalCommands, {}, false}},
        // The tools are tested in order, not in argument order.
        {{u"v"_s, u"--history-export"_s, u"/tmp/out"_s, u"--history-query"_s, u"db"_s},
         {Mode::historyQuery, {}, false}},
        // A history tool's switch with nothing after it asks for nothing: a usage error.
        {{u"v"_s, u"--history-query"_s}, {Mode::usageError, u"--history-query"_s, false}},
        {{u"v"_s, u"--history-export"_s}, {Mode::usageError, u"--history-export"_s, false}},
        {{u"v"_s, u"--history-export"_s, u"/tmp/out"_s, u"--history-query"_s},
         {Mode::usageError, u"--history-query"_s, false}},
        {{u"v"_s, u"--recognition-export"_s, u"--history-export"_s, u"out"_s},
         {Mode::historyExport, {}, false}},
        {{u"v"_s, u"--eval"_s, u"clips"_s, u"--recognition-export"_s, u"out"_s},
         {Mode::recognitionExport, {}, false}},
        {{u"v"_s, u"--eval"_s, u"clips"_s, u"--recognition-export"_s},
         {Mode::usageError, u"--recognition-export"_s, false}},
        // The first "--eval" counts; "--via-backend" anywhere sets the flag.
        {{u"v"_s, u"--via-backend"_s, u"--eval"_s, u"a"_s, u"--eval"_s, u"b"_s}, {Mode::eval, u"a"_s, true}},
        {{u"v"_s, u"--eval"_s, u"a"_s, u"--snapshot"_s, u"out"_s}, {Mode::eval, u"a"_s, false}},
        // "--eval" as the last argument evaluates nothing: a usage error unless another mode applies.
        {{u"v"_s, u"--via-backend"_s, u"--eval"_s}, {Mode::usageError, u"--eval"_s, false}},
        {{u"v"_s, u"--eval-commands"_s, u"--eval"_s}, {Mode::evalCommands, {}, false}},
        // A screenshot switch without a folder gives way to the next one.
        {{u"v"_s, u"--snapshot-live"_s, u"out"_s, u"--snapshot"_s}, {Mode::snapshotLive, u"out"_s, false}},
        {{u"v"_s, u"--snapshot-window"_s, u"w"_s, u"--snapshot-baseline"_s, u"b"_s},
         {Mode::snapshotBaseline, u"b"_s, false}},
        {{u"v"_s, u"--snapshot"_s, u"p"_s, u"--snapshot"_s, u"q"_s}, {Mode::snapshotPages, u"p"_s, false}},
        {{u"v"_s, u"--snapshot-window"_s, u"--eval-commands"_s},
         {Mode::snapshotWindow, u"--eval-commands"_s, false}},
        {{u"v"_s, u"--snapshot-window"_s}, {Mode::usageError, u"--snapshot-window"_s, false}},
        // A value put before a switch that ends the list is that switch's mistake, not an unknown option.
        {{u"v"_s, u"clips"_s, u"--eval"_s}, {Mode::usageError, u"--eval"_s, false}},
        {{u"v"_s, u"out"_s, u"--snapshot-live"_s}, {Mode::usageError, u"--snapshot-live"_s, false}},
        {{u"v"_s, u"out.jsonl"_s, u"--history-export"_s}, {Mode::usageError, u"--history-export"_s, false}},
        {{u"v"_s, u"clips"_s, u"--eval"_s, u"--via-backend"_s}, {Mode::usageError, u"clips"_s, false}},
        // The toggles, after help and the tools; dictation first when both are given.
        {{u"v"_s, u"--toggle-dictation"_s}, {Mode::toggleDictation, {}, false}},
        {{u"v"_s, u"--toggle-translation"_s}, {Mode::toggleTranslation, {}, false}},
        {{u"v"_s, u"--toggle-translation"_s, u"--toggle-dictation"_s}, {Mode::toggleDictation, {}, false}},
        {{u"v"_s, u"--toggle-dictation"_s, u"--help"_s}, {Mode::help, {}, false}},
        {{u"v"_s, u"--toggle-dictation"_s, u"stray"_s}, {Mode::usageError, u"stray"_s, false}},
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
            if (!first.waitForFinished(30'000)) {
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
        QDeadlineTimer deadline(30'000);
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

TEST_F(RunningVelmora, ASecondStartReopensWhileTheToolsStillRun) {
    ASSERT_TRUE(startFirst()) << first.readAllStandardError().toStdString();
    const QString message = QString::fromUtf8(SingleInstance::alreadyRunningMessage);

    // A second start of the application asks the running one for its window and ends quietly.
    const VelmoraRun second = runVelmora({}, environment);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_EQ(second.err, QString());
    EXPECT_EQ(second.out, QString());
    // The screenshot modes and the self-test need the application not to run: they are refused.
    EXPECT_EQ(runVelmora({u"--snapshot"_s, u"out"_s}, environment).err, message);
    EXPECT_EQ(runVelmora({u"--eval-commands"_s}, environment).err, message);

    // The tools before the check run beside the application and answer for themselves.
    const VelmoraRun query = runVelmora({u"--history-query"_s, u"a"_s, u"b"_s}, environment);
    EXPECT_EQ(query.exitCode, 1);
    EXPECT_EQ(query.out, u"{\"error\":\"Invalid history query invocation\"}\n"_s);
    const VelmoraRun recognition = runVelmora({u"--recognition-export"_s}, environment);
    EXPECT_EQ(recognition.exitCode, 2);
    EXPECT_TRUE(recognition.err.startsWith(u"velmora: --recognition-export needs an output file\n"_s))
        << recognition.err.toStdString();
    const VelmoraRun eval = runVelmora({u"--eval"_s, u"clips"_s, u"--via-backend"_s}, environment);
    EXPECT_EQ(eval.exitCode, 1) << eval.err.toStdString();
    EXPECT_EQ(eval.out, u"缺 SONIOX_API_KEY\n"_s); // this home has no developer keys
    EXPECT_EQ(first.state(), QProcess::Running);

    // Once the first copy has quit, the application starts again.
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(30'000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(startFirst());
}

// Asking for help or the version, or a mistake in the command, needs no display and leaves the user's files
// alone: the answer, on its stream, with its status.
TEST_F(RunningVelmora, HelpVersionAndMistakesAnswerWithoutADisplay) {
    environment.insert(u"QT_QPA_PLATFORM"_s, QString());
    environment.insert(u"WAYLAND_DISPLAY"_s, QString());
    environment.insert(u"DISPLAY"_s, QString());
    const QString usage = CommandLine::usage();
    const auto mistake = [&](const QString& line) -> QString {
        return line + u"\n\n"_s + usage;
    };
    struct Case {
        QStringList arguments;
        int status;
        QString out;
        QString err;
    };
    const Case cases[] = {
        {{u"--help"_s}, 0, usage, {}},
        {{u"-h"_s}, 0, usage, {}},
        {{u"--bogus"_s, u"--help"_s}, 0, usage, {}},
        {{u"--version"_s}, 0, CommandLine::versionText(), {}},
        {{u"--bogus"_s}, 2, {}, mistake(u"velmora: unknown option \"--bogus\""_s)},
        {{u"--eval-commands=1"_s}, 2, {}, mistake(u"velmora: unknown option \"--eval-commands=1\""_s)},
        {{u"--eval"_s}, 2, {}, mistake(u"velmora: --eval needs a folder"_s)},
        {{u"--via-backend"_s, u"--eval"_s}, 2, {}, mistake(u"velmora: --eval needs a folder"_s)},
        {{u"--snapshot"_s}, 2, {}, mistake(u"velmora: --snapshot needs a folder"_s)},
        {{u"--snapshot-live"_s}, 2, {}, mistake(u"velmora: --snapshot-live needs a folder"_s)},
        {{u"--history-query"_s}, 2, {}, mistake(u"velmora: --history-query needs a database"_s)},
        {{u"--history-export"_s}, 2, {}, mistake(u"velmora: --history-export needs an output file"_s)},
        {{u"--recognition-export"_s},
         2,
         {},
         mistake(u"velmora: --recognition-export needs an output file"_s)},
        // The value given, but before its switch.
        {{u"out.jsonl"_s, u"--history-export"_s},
         2,
         {},
         mistake(u"velmora: the output file must follow --history-export"_s)},
        {{u"history.sqlite"_s, u"--history-query"_s},
         2,
         {},
         mistake(u"velmora: the database must follow --history-query"_s)},
        {{u"out.json"_s, u"--recognition-export"_s},
         2,
         {},
         mistake(u"velmora: the output file must follow --recognition-export"_s)},
        {{u"clips"_s, u"--via-backend"_s, u"--eval"_s},
         2,
         {},
         mistake(u"velmora: the folder must follow --eval"_s)},
        {{u"out"_s, u"--snapshot"_s}, 2, {}, mistake(u"velmora: the folder must follow --snapshot"_s)},
        // Switches of ours before it are no value.
        {{u"--eval-commands"_s, u"--history-export"_s},
         2,
         {},
         mistake(u"velmora: --history-export needs an output file"_s)},
    };
    EXPECT_TRUE(usage.startsWith(u"Usage: velmora "_s));
    EXPECT_TRUE(CommandLine::versionText().startsWith(u"Velmora "_s));
    for (const Case& c : cases) {
        const VelmoraRun run = runVelmora(c.arguments, environment);
        const std::string name = c.arguments.join(u' ').toStdString();
        EXPECT_EQ(run.exitCode, c.status) << name;
        EXPECT_EQ(run.out, c.out) << name;
        EXPECT_EQ(run.err, c.err) << name;
    }
    // Nothing was written: no settings, no log, no lock.
    QStringList written;
    QDirIterator it(home.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        written.append(it.next());
    }
    written.sort();
    QStringList folders{runtime, home.file(u"run"_s)}; // the runtime folders the test made
    folders.sort();
    EXPECT_EQ(written, folders);
}

// The usage names every switch the command line knows.
TEST(CommandLine, TheUsageNamesEverySwitch) {
    const QString usage = CommandLine::usage();
    for (const QString& name :
         {u"--help"_s, u"--version"_s, u"--history-query"_s, u"--history-export"_s, u"--recognition-export"_s,
          u"--eval"_s, u"--via-backend"_s, u"--eval-commands"_s, u"--snapshot"_s, u"--snapshot-baseline"_s,
          u"--snapshot-window"_s, u"--snapshot-live"_s, u"--toggle-dictation"_s, u"--toggle-translation"_s}) {
        const QRegularExpression whole(QRegularExpression::escape(name) + u"(?![-\\w])"_s);
        EXPECT_TRUE(usage.contains(whole)) << name.toStdString();
    }
    // One line each, as wide as a terminal.
    for (const QString& line : usage.split(u'\n')) {
        EXPECT_LE(line.size(), 100) << line.toStdString();
    }
}

// A key bound to a toggle while the application is not running: one line that says so, status 1, at once,
// and nothing started in its place.
TEST_F(RunningVelmora, AToggleWithoutTheApplicationSaysSoAndFails) {
    for (const QString& toggle : {u"--toggle-dictation"_s, u"--toggle-translation"_s}) {
        const VelmoraRun run = runVelmora({toggle}, environment);
        EXPECT_EQ(run.exitCode, 1) << toggle.toStdString();
        EXPECT_EQ(run.out, QString());
        EXPECT_EQ(run.err, u"velmora: Velmora is not running; start it, then run this command again\n"_s);
    }
    EXPECT_FALSE(QFile::exists(QDir(runtime).filePath(u"app.velmora.mac.socket"_s)));
    EXPECT_FALSE(QFile::exists(QDir(runtime).filePath(u"app.velmora.mac.lock"_s)))
        << "it never took the lock";

    // A program that ended left its lock file, which nobody holds: not running either.
    QFile lock(QDir(runtime).filePath(u"app.velmora.mac.lock"_s));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.close();
    const VelmoraRun afterAnEnd = runVelmora({u"--toggle-dictation"_s}, environment);
    EXPECT_EQ(afterAnEnd.exitCode, 1);
    EXPECT_EQ(afterAnEnd.err, u"velmora: Velmora is not running; start it, then run this command again\n"_s);
}

// A copy that holds the lock but never listens (stuck in its launch, or ending): the command waits for it a
// few seconds only, says so, and fails.
TEST_F(RunningVelmora, AToggleGivesUpOnACopyThatNeverListens) {
    QFile lock(QDir(runtime).filePath(u"app.velmora.mac.lock"_s));
    ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
    ASSERT_EQ(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);
    const VelmoraRun run = runVelmora({u"--toggle-dictation"_s}, environment);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, QString());
    EXPECT_EQ(run.err, u"velmora: Velmora did not answer in time\n"_s);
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
