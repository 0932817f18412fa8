#include "platform/linux/X11SelectionReader.h"
#include "support/SignedInProgram.h"
#include "support/X11SelectionOwner.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include "support/GtkTerminalWindow.h"
#include "support/X11TestDesktop.h"

using namespace Qt::Literals::StringLiterals;

// The whole program, signed in, dictating into a real GNOME Terminal or MATE Terminal in front: the text is
// pasted there in every round, whether or not another application owned the clipboard before.
namespace {

using Kind = GtkTerminalWindow::Kind;

class DictationInGtkTerminalTest : public ::testing::TestWithParam<Kind>, protected SignedInProgram {
protected:
    void SetUp() override {
        const QString missing = signIn(u"gtk-terminal-token"_s, u"terminal@example.com"_s);
        if (!missing.isEmpty()) {
            GTEST_SKIP() << missing.toStdString();
        }
        if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
            GTEST_SKIP() << "needs the X11 test desktop";
        }
        if (!GtkTerminalWindow::installed(GetParam())) {
            GTEST_SKIP() << "needs " << GtkTerminalWindow::name(GetParam())
                         << " (scripts/install-deps.sh test)";
        }
        answerSpeech(u"gtk-terminal-key"_s);
        backend.on("POST", "v1/cleanup",
                   StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Hello world."_s}}));
    }

    // The log's records of the rounds' deliveries, one a line.
    std::string deliveries() const {
        QFile file(logFile);
        QStringList lines;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                if (line.contains("\"event\":\"result_delivered\"") || line.contains("paste")) {
                    lines.append(QString::fromUtf8(line));
                }
            }
        }
        return lines.join(u'\n').toStdString();
    }

    // A round with the talk key: started, the recognizer's words heard, stopped, and its text delivered.
    void dictate() {
        const int started = loggedEvents().count(u"record_start"_s);
        const int texts = loggedEvents().count(u"first_text"_s);
        const int delivered = loggedEvents().count(u"result_delivered"_s);
        desktop.tap(XK_Control_R);
        ASSERT_TRUE(waitForEvent(u"record_start"_s, started));
        ASSERT_TRUE(waitForEvent(u"first_text"_s, texts)) << "the round heard the recognizer's words";
        // As a user speaks for a while: a stop within moments of the start is not the end of a round.
        processEventsFor(1000);
        desktop.tap(XK_Control_R);
        ASSERT_TRUE(waitForEvent(u"result_delivered"_s, delivered))
            << loggedEvents().join(u' ').toStdString();
    }

    // The clipboard's text as its owner serves it now.
    static QByteArray clipboardText() {
        const auto read = X11SelectionReader::read("CLIPBOARD", QDeadlineTimer(5000), 1024 * 1024);
        if (read) {
            for (const auto& [type, data] : *read) {
                if (type == u"text/plain"_s) {
                    return data;
                }
            }
        }
        return {};
    }

    bool owned(const char* name) const {
        return XGetSelectionOwner(desktop.display, XInternAtom(desktop.display, name, False)) != 0;
    }

    X11TestDesktop desktop;
};

TEST_P(DictationInGtkTerminalTest, EveryRoundIsPastedWithOrWithoutAnOwnerOfTheClipboardBefore) {
    // Nobody owns the selections.
    for (const char* name : {"CLIPBOARD", "PRIMARY"}) {
        XSetSelectionOwner(desktop.display, XInternAtom(desktop.display, name, False), 0, CurrentTime);
    }
    XSync(desktop.display, False);
    launch();
    // Without a tray on this desktop the program shows its window and asks for the focus: the terminal gets
    // it once that window is up.
    ASSERT_TRUE(processEventsUntil([&] { return viewableWindowOf(desktop.display, program.processId()); },
                                   waitCapMs));
    GtkTerminalWindow terminal(GetParam(), QDir::homePath() + u"/typed"_s);
    ASSERT_TRUE(terminal.focus());

    ASSERT_NO_FATAL_FAILURE(dictate());
    EXPECT_EQ(terminal.receivedUntil("Hello world."), QByteArray("Hello world.")) << deliveries();
    // What the selections held is back: nothing.
    EXPECT_TRUE(processEventsUntil([&] { return !owned("CLIPBOARD") && !owned("PRIMARY"); }, waitCapMs));

    ASSERT_NO_FATAL_FAILURE(dictate());
    EXPECT_EQ(terminal.receivedUntil("Hello world.Hello world."), QByteArray("Hello world.Hello world."))
        << deliveries();
    EXPECT_TRUE(processEventsUntil([&] { return !owned("CLIPBOARD") && !owned("PRIMARY"); }, waitCapMs));

    {
        const X11SelectionOwner owner({{"UTF8_STRING", "copied before"}}, {"CLIPBOARD"},
                                      X11SelectionOwner::Behaviour::answers);
        ASSERT_TRUE(owner.ownsAll());
        ASSERT_NO_FATAL_FAILURE(dictate());
        EXPECT_EQ(terminal.receivedUntil("Hello world.Hello world.Hello world."),
                  QByteArray("Hello world.Hello world.Hello world."))
            << deliveries();
    }
    // The other application's copy is back, served by the program since the paste took the clipboard.
    EXPECT_TRUE(processEventsUntil([&] { return clipboardText() == "copied before"; }, waitCapMs));
}

INSTANTIATE_TEST_SUITE_P(Terminals, DictationInGtkTerminalTest,
                         ::testing::Values(Kind::gnomeTerminal, Kind::mateTerminal),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == Kind::gnomeTerminal ? "GnomeTerminal"
                                                                                  : "MateTerminal");
                         });

} // namespace
