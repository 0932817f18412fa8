/*
 * Checks that a child process's temporary home disappears even when the child dies without running
 * a destructor. The first test is the child's body: it makes a home, prints its path and kills
 * itself. The second starts that body twice, once to end on its own and once to be killed, takes
 * the path from the output and looks for the folder. Both ask isChildRun(), so that the body skips
 * in a normal run and the checks skip in a child.
 */
#include "support/ChildProcess.h"
#include "platform/Defaults.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <csignal>
#include <cstdio>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace {

// The temporary home a child named in its output.
QString childHome(const QString& output) {
    const QRegularExpressionMatch match = QRegularExpression(u"child home: (\\S+)"_s).match(output);
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

// A child's temporary home with what a test leaves in one (settings), then the end that skips its clean-up.
TEST(ChildProcessChild, MakesAHomeAndEnds) {
    if (!isChildRun()) {
        GTEST_SKIP() << "run by ChildProcess.AChildThatNeverCleansUpLeavesNoTemporaryFolder";
    }
    TempHome home;
    Defaults::standard().set(u"left"_s, true);
    std::printf("child home: %s\n", QFile::encodeName(home.path()).constData());
    // SIGKILL discards what stdio still buffers, so without the flush the parent might never see
    // the path.
    std::fflush(stdout);
    if (qEnvironmentVariableIsSet("CHILD_WAITS")) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    std::raise(SIGKILL);
}

TEST(ChildProcess, AChildThatNeverCleansUpLeavesNoTemporaryFolder) {
    if (isChildRun()) {
        GTEST_SKIP();
    }
    // Ending on its own.
    const ChildRun run = runTestInChild(u"ChildProcessChild.MakesAHomeAndEnds"_s);
    EXPECT_EQ(run.exitCode, -1);
    const QString ended = childHome(run.output);
    ASSERT_FALSE(ended.isEmpty()) << run.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(ended));

    // Killed by its parent.
    QString killed;
    {
        const std::unique_ptr<QProcess> child =
            startTestInChild(u"ChildProcessChild.MakesAHomeAndEnds"_s, {{u"CHILD_WAITS"_s, u"1"_s}});
        QString output;
        while (childHome(output).isEmpty() && child->waitForReadyRead(30'000)) {
            output += QString::fromUtf8(child->readAll());
        }
        killed = childHome(output);
        ASSERT_FALSE(killed.isEmpty()) << output.toStdString();
        // Seeing the folder before the kill shows that its later absence comes from the clean-up,
        // not from a misread path.
        EXPECT_TRUE(QFileInfo::exists(killed));
        child->kill();
        child->waitForFinished();
    }
    EXPECT_FALSE(QFileInfo::exists(killed));
}
