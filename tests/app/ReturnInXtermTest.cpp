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

    // Whether the recording pill is on screen: a viewable window of the program's of the utility type (the
    // result capsule, the other one, is dismissed when a round starts).
    bool panelShown() const {
        const Atom pidAtom = XInternAtom(desktop.display, "_NET_WM_PID", False);
        const Atom typeAtom = XInternAtom(desktop.display, "_NET_WM_WINDOW_TYPE", False);
        const Atom utility = XInternAtom(desktop.display, "_NET_WM_WINDOW_TYPE_UTILITY", False);
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(desktop.display, DefaultRootWindow(desktop.display), &root, &parent, &children,
                        &count)) {
            return false;
        }
        bool found = false;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(desktop.display, children[i], &attributes) ||
                attributes.map_state != IsViewable) {
                continue;
            }
            found = cardinal(children[i], pidAtom) == program.processId() &&
                    cardinal(children[i], typeAtom, XA_ATOM) == long(utility);
        }
        if (children) {
            XFree(children);
        }
        return found;
    }

    // The first item of a 32-bit property of `window`, or -1.
    long cardinal(Window window, Atom property, Atom type = XA_CARDINAL) const {
        Atom actual = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        long value = -1;
        if (XGetWindowProperty(desktop.display, window, property, 0, 1, False, type, &actual, &format, &items,
                               &after, &data) == Success &&
            data) {
            if (items == 1 && format == 32) {
                value = long(*reinterpret_cast<unsigned long*>(data));
            }
            XFree(data);
        }
        return value;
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

// The user taps the talk key again at once after saying "Enter", and the key is still down when the command
// presses Return in the terminal, which lifts Ctrl around its Return: that is Velmora's own key, not the user
// letting go. The tap is one round, started when the user lets go; it records under its pill until the next
// tap, and its "Enter" is a command again: the terminal gets two Returns and no text.
TEST_F(ReturnInXtermTest, ATapHeldAcrossTheCommandsReturnIsOneRoundUnderItsPanel) {
    using Token = StandInRecognizer::Token;
    recognizer.setScript(StandInRecognizer::Script().at(0, {Token::final(u"Enter."_s, 0, 100)}));
    launch();
    ASSERT_TRUE(processEventsUntil([&] { return viewableWindowOf(desktop.display, program.processId()); },
                                   waitCapMs));
    XtermWindow xterm(QDir::homePath() + u"/typed"_s);
    ASSERT_TRUE(xterm.focus());

    startRound();
    const int performed = loggedEvents().count(u"command_performed"_s);
    const int started = loggedEvents().count(u"record_start"_s);
    desktop.tap(XK_Control_R);
    desktop.press(XK_Control_R);
    ASSERT_TRUE(waitForEvent(u"command_performed"_s, performed));
    ASSERT_EQ(xterm.receivedUntil("\r"), QByteArray("\r"));
    // Held a while longer, as a slow tap is: no round starts while the key is down.
    processEventsFor(500);
    ASSERT_EQ(loggedEvents().count(u"record_start"_s), started)
        << eventsOfTheLastRound().join(u' ').toStdString();

    const int opened = loggedEvents().count(u"spool_open"_s);
    const int texts = loggedEvents().count(u"first_text"_s);
    desktop.release(XK_Control_R);
    ASSERT_TRUE(waitForEvent(u"spool_open"_s, opened)) << loggedEvents().join(u' ').toStdString();
    ASSERT_TRUE(processEventsUntil([&] { return panelShown(); }, waitCapMs))
        << "the recording shows its pill";
    ASSERT_TRUE(waitForEvent(u"first_text"_s, texts));
    // It records, under its pill, until the user taps again.
    for (int check = 0; check < 10; ++check) {
        processEventsFor(100);
        ASSERT_TRUE(panelShown()) << "check " << check;
    }
    const QStringList round = eventsOfTheLastRound();
    EXPECT_EQ(loggedEvents().count(u"record_start"_s), started + 1) << round.join(u' ').toStdString();
    EXPECT_FALSE(round.contains(u"record_stop"_s)) << round.join(u' ').toStdString();
    EXPECT_FALSE(round.contains(u"key_ignored"_s)) << round.join(u' ').toStdString();

    desktop.tap(XK_Control_R);
    ASSERT_TRUE(waitForEvent(u"command_performed"_s, performed + 1))
        << loggedEvents().join(u' ').toStdString();
    EXPECT_EQ(xterm.receivedUntil("\r\r"), QByteArray("\r\r"));
    processEventsFor(1000);
    EXPECT_EQ(xterm.received(), QByteArray("\r\r"));
    EXPECT_EQ(loggedEvents().count(u"record_start"_s), started + 1);
    EXPECT_EQ(loggedEvents().count(u"record_dropped_short"_s), 0);
    EXPECT_FALSE(panelShown());
}
