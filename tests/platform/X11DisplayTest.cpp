#include "platform/linux/X11Display.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <csignal>
#include <sys/prctl.h>

#include <X11/Xlib.h>

using namespace Qt::Literals::StringLiterals;

extern "C" int _XDefaultIOError(Display* display);

namespace {

// Stands in for the toolkit's connection and its process-wide I/O error handler, which reports a lost
// connection and ends the process, as Xlib's default does, unless the connection is its own.
Display* toolkitDisplay = nullptr;
int toolkitLosses = 0;

int toolkitHandler(Display* display) {
    if (display == toolkitDisplay) {
        ++toolkitLosses;
        return 0;
    }
    return _XDefaultIOError(display);
}

void noExit(Display*, void*) {}

} // namespace

// In a process of its own, which a wrong handler ends: a server that goes away under a connection of ours and
// one of the toolkit's. Ours fails quietly and the process runs on; the toolkit still hears of its own loss.
TEST(X11DisplayLoss, AConnectionOfOursNeverEndsTheProcessAndTheToolkitHearsOfItsOwn) {
    if (!isChildRun()) {
        const ChildRun run = runTestInChild(
            u"X11DisplayLoss.AConnectionOfOursNeverEndsTheProcessAndTheToolkitHearsOfItsOwn"_s);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(u"[       OK ] X11DisplayLoss"_s)) << run.output.toStdString();
        return;
    }
    if (QStandardPaths::findExecutable(u"Xvfb"_s).isEmpty()) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    std::signal(SIGPIPE, SIG_IGN); // a write to the gone server fails instead
    QProcess server;
    server.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    server.start(u"Xvfb"_s, {u"-displayfd"_s, u"1"_s, u"-nolisten"_s, u"tcp"_s, u"-noreset"_s});
    QByteArray said;
    QString number;
    while (number.isEmpty() && server.waitForReadyRead(30'000)) {
        said += server.readAllStandardOutput();
        number = QRegularExpression(u"^(\\d+)\\n"_s).match(QString::fromUtf8(said)).captured(1);
    }
    ASSERT_FALSE(number.isEmpty()) << "Xvfb did not start";
    qputenv("DISPLAY", (u":"_s + number).toUtf8());

    toolkitDisplay = XOpenDisplay(nullptr);
    ASSERT_TRUE(toolkitDisplay);
    XSetIOErrorExitHandler(toolkitDisplay, &noExit, nullptr);
    XSetIOErrorHandler(&toolkitHandler);
    _XDisplay* ours = X11Display::open();
    ASSERT_TRUE(ours);
    XSync(ours, False);
    XSync(toolkitDisplay, False);

    server.kill();
    server.waitForFinished();
    XSync(ours, False);
    XSync(ours, False);
    EXPECT_EQ(toolkitLosses, 0);
    XSync(toolkitDisplay, False);
    EXPECT_EQ(toolkitLosses, 1);
    X11Display::close(ours);
}
