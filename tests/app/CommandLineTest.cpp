#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>

using namespace Qt::Literals::StringLiterals;

namespace {

struct VelmoraRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// The product's executable with `arguments`, as a user would start it.
VelmoraRun runVelmora(const QStringList& arguments, const QMap<QString, QString>& environment = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        env.insert(it.key(), it.value());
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

std::optional<int> dispatch(QList<QByteArray> arguments) {
    std::vector<char*> argv;
    for (QByteArray& argument : arguments) {
        argv.push_back(argument.data());
    }
    return CommandLine::dispatch(int(argv.size()), argv.data());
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

TEST(CommandLine, OnlyAWholeArgumentIsASwitch) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(dispatch({"velmora", "--eval-commands=1"}), std::nullopt);
    EXPECT_EQ(dispatch({"velmora", "-eval-commands", "eval-commands"}), std::nullopt);
    EXPECT_EQ(dispatch({"velmora"}), std::nullopt);
    // Any argument counts, the first one included, wherever the switch stands.
    EXPECT_EQ(dispatch({"--eval-commands"}), 0);
    EXPECT_EQ(dispatch({"velmora", "--other", "--eval-commands", "x"}), 0);
    testing::internal::GetCapturedStdout();
}
