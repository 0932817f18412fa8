#include "platform/Defaults.h"
#include "support/SignedInProgram.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include "support/X11TestDesktop.h"

using namespace Qt::Literals::StringLiterals;

// The whole program, signed in, with a real xterm in front: Return belongs to the round while it is busy
// (Velmora holds the key on the X server), and the Returns Velmora presses itself must reach the terminal,
// never come back to it as the user's own.
namespace {

class ReturnInXtermTest : public ::testing::Test, protected SignedInProgram {
protected:
    void SetUp() override {
        const QString missing = signIn(u"return-xterm-token"_s, u"return@example.com"_s);
        if (!missing.isEmpty()) {
            GTEST_SKIP() << missing.toStdString();
        }
        if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
            GTEST_SKIP() << "needs the X11 test desktop";
        }
        if (!XtermWindow::installed()) {
            GTEST_SKIP() << "needs xterm (scripts/install-deps.sh test)";
        }
        answerSpeech(u"return-key"_s);
        backend.on("POST", "v1/cleanup",
                   StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Hello world."_s}}));
        // Voice commands on, with the built-in rules ("Enter" presses Return).
        Defaults::standard().set(u"commands"_s, true);
        Defaults::standard().remove(u"voiceCommands"_s);
    }

    // The log's records of these events, one a line.
    std::string records(const QStringList& events) const {
        QFile file(logFile);
        QStringList lines;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                for (const QString& event : events) {
                    const QByteArray field = "\"event\":\"" + event.toUtf8() + "\"";
                    if (line.contains(field)) {
                        lines.append(QString::fromUtf8(line));
                    }
                }
            }
        }
        return lines.join(u'\n').toStdString();
    }

    // The events logged since the last start of a round.
    QStringList eventsOfTheLastRound() const {
        const QStringList events = loggedEvents();
        return events.mid(events.lastIndexOf(u"record_start"_s));
    }

    // Starts a round with the talk key and lets it hear the recognizer's words, and run a second: a round
    // stopped within 0.3 s before its words arrived would be dropped.
    void startRound() {
        const int started = loggedEvents().count(u"record_start"_s);
        const int texts = loggedEvents().count(u"first_text"_s);
        desktop.tap(XK_Control_R);
        ASSERT_TRUE(waitForEvent(u"record_start"_s, started));
        ASSERT_TRUE(waitForEvent(u"first_text"_s, texts)) << "the round heard the recognizer's words";
        processEventsFor(1000);
    }

    X11TestDesktop desktop;
};

} // namespace

// "Enter" said in xterm presses Return there once and types nothing; the next round is the user's own: it
// records until the user presses Return, which sends its text.
TEST_F(ReturnInXtermTest, SayingEnterPressesReturnInTheTerminalAndNothingCarriesOverIntoTheNextRound) {
    using Token = StandInRecognizer::Token;
    recognizer.setScript(StandInRecognizer::Script().at(0, {Token::final(u"Enter."_s, 0, 100)}));
    launch();
    // Without a tray on this desktop the program shows its window and asks for the focus: the terminal gets
    // it once that window is up.
    ASSERT_TRUE(processEventsUntil([&] { return viewableWindowOf(desktop.display, program.processId()); },
                                   waitCapMs));
    XtermWindow xterm(QDir::homePath() + u"/typed"_s);
    ASSERT_TRUE(xterm.focus());

    startRound();
    const int performed = loggedEvents().count(u"command_performed"_s);
    desktop.tap(XK_Control_R);
    ASSERT_TRUE(waitForEvent(u"command_performed"_s, performed)) << records(
        {u"dictation_target_capture_failed"_s, u"dictation_target_detached"_s, u"result_delivered"_s});
    EXPECT_EQ(xterm.receivedUntil("\r"), QByteArray("\r"));

    recognizer.setScript(StandInRecognizer::Script().at(0, {Token::interim(u"hello world"_s, 0, 100)}));
    startRound();
    // The round has held Return for a while and heard words: whatever was waiting for it has arrived.
    EXPECT_FALSE(eventsOfTheLastRound().contains(u"send_after_paste"_s))
        << eventsOfTheLastRound().join(u' ').toStdString();
    EXPECT_FALSE(eventsOfTheLastRound().contains(u"record_stop"_s));

    const int delivered = loggedEvents().count(u"result_delivered"_s);
    desktop.tap(XK_Return);
    ASSERT_TRUE(waitForEvent(u"result_delivered"_s, delivered)) << loggedEvents().join(u' ').toStdString();
    EXPECT_EQ(xterm.receivedUntil("Hello world.\r"), QByteArray("\rHello world.\r"));
    EXPECT_EQ(eventsOfTheLastRound().count(u"send_after_paste"_s), 1);
    EXPECT_EQ(loggedEvents().count(u"send_after_paste"_s), 1);
}
