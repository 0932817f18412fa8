#include "RoundControllerFixture.h"

#include "base/SupportDiagnostics.h"
#include "cleanup/VoiceCommand.h"
#include "platform/Accessibility.h"
#include "platform/KeyEvents.h"
#include "platform/Pasteboard.h"
#include "platform/Workspace.h"

#include <QDir>

#include "support/X11TestDesktop.h"

using namespace Qt::StringLiterals;

namespace {

// A round whose paste nobody fetched did not deliver anything: it is not logged as a paste, and the capsule
// keeps the text in sight.
TEST_F(ControllerTest, APasteNobodyFetchedIsNotReportedAsDeliveredAndTheCapsuleKeepsTheText) {
    // The editor's window takes no paste: its field has gone, so nothing asks the clipboard for the text.
    field->alive = false;
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle(30'000));
    EXPECT_FALSE(desktop.posted.empty()) << "the chord went out";
    ASSERT_TRUE(surface->capsule.has_value());
    EXPECT_EQ(surface->capsule->text, u"Hello world."_s);
    EXPECT_EQ(surface->capsule->message, u"Text preserved"_s);
    SupportDiagnostics::flush();
    const QList<QJsonObject> delivered = loggedRecords(u"result_delivered"_s);
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_EQ(delivered[0].value(u"method"_s).toString(), u"panel"_s);
    EXPECT_EQ(delivered[0].value(u"reason"_s).toString(), u"paste_failed"_s);
    EXPECT_EQ(desktop.clipboardText(), QString()) << "the clipboard holds what it held before";
    EXPECT_EQ(storedEntries().size(), 1);
}

// Rounds into a real xterm on the test desktop: it shows nothing on the accessibility bus and pastes on
// Shift+Insert only.
class ControllerXtermTest : public ControllerTest {
protected:
    void SetUp() override {
        if (!X11TestDesktop::available() || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) {
            GTEST_SKIP() << "needs the X11 test desktop";
        }
        if (!XtermWindow::installed()) {
            GTEST_SKIP() << "needs xterm (scripts/install-deps.sh test)";
        }
        // The desktop's own: the window in front, the accessibility bus and XTest keys.
        Workspace::setCurrent(nullptr);
        Accessibility::setCurrent(nullptr);
        controllerKeys = &KeyEvents::current();
    }

    // Once this key has reached the terminal, so has everything the round sent before it.
    static void typeSentinel() {
        constexpr int zKey = 6;
        KeyEvents::current().postKey(zKey, true, 0);
        KeyEvents::current().postKey(zKey, false, 0);
    }
};

TEST_F(ControllerXtermTest, SayingEnterInXtermPressesReturnOnceAndTypesNothing) {
    AppState::shared().setCommands(true);
    AppState::shared().setVoiceCommands(CommandRule::builtInRules());
    using Token = StandInRecognizer::Token;
    for (const QString& said : {u"回车"_s, u"Enter."_s}) {
        SCOPED_TRACE(said.toStdString());
        XtermWindow xterm(QDir::homePath() + u"/typed"_s);
        ASSERT_TRUE(xterm.focus());
        recognizer.setScript(StandInRecognizer::Script().at(300, {Token::final(said, 0, 280)}));
        controller();
        pressShortcut();
        ASSERT_TRUE(waitForText(said.left(2)));
        EXPECT_TRUE(controller().commandAllowed());
        pressShortcut();
        ASSERT_TRUE(waitForIdle(30'000));
        // Return follows on a later turn of the event loop.
        EXPECT_EQ(xterm.receivedUntil("\r"), QByteArray("\r"));
        typeSentinel();
        EXPECT_EQ(xterm.receivedUntil("z"), QByteArray("\rz")) << "one Return and nothing after it";
    }
    SupportDiagnostics::flush();
    EXPECT_EQ(loggedRecords(u"command_performed"_s).size(), 2);
    EXPECT_TRUE(loggedRecords(u"result_delivered"_s).isEmpty());
    EXPECT_TRUE(backend.requests(u"v1/cleanup"_s).isEmpty());
}

// A command needs the terminal's window still in front: one that lost the focus meanwhile gets nothing typed.
TEST_F(ControllerXtermTest, ACommandIsNotTypedIntoAnotherWindow) {
    AppState::shared().setCommands(true);
    AppState::shared().setVoiceCommands(CommandRule::builtInRules());
    using Token = StandInRecognizer::Token;
    XtermWindow xterm(QDir::homePath() + u"/typed"_s);
    ASSERT_TRUE(xterm.focus());
    recognizer.setScript(StandInRecognizer::Script().at(300, {Token::final(u"回车"_s, 0, 280)}));
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"回车"_s));
    EXPECT_TRUE(controller().commandAllowed());
    // Another window of the same terminal process would do the same; a window of ours is simplest.
    X11TestDesktop other;
    other.openFocusedWindow();
    pressShortcut();
    ASSERT_TRUE(waitForIdle(30'000));
    SupportDiagnostics::flush();
    EXPECT_TRUE(loggedRecords(u"command_performed"_s).isEmpty());
    EXPECT_TRUE(other.receivedPresses().isEmpty());
    ASSERT_TRUE(xterm.focus());
    typeSentinel();
    EXPECT_EQ(xterm.receivedUntil("z"), QByteArray("z"));
}

// The selections need X windows of this process, so the round runs in a child started on xcb.
TEST_F(ControllerXtermTest, DictatedTextReachesXterm) {
    if (!isChildRun()) {
        const ChildRun run = runTestInChild(u"ControllerXtermTest.DictatedTextReachesXterm"_s,
                                            {{u"VELMORA_TEST_QPA"_s, u"xcb"_s}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    Pasteboard::setCurrent(nullptr);
    Pasteboard::setPrimarySelection(nullptr);
    XtermWindow xterm(QDir::homePath() + u"/typed"_s);
    ASSERT_TRUE(xterm.focus());
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle(30'000));
    EXPECT_EQ(xterm.receivedUntil("Hello world."), QByteArray("Hello world."));
    EXPECT_FALSE(surface->capsule.has_value());
    SupportDiagnostics::flush();
    const QList<QJsonObject> delivered = loggedRecords(u"result_delivered"_s);
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_EQ(delivered[0].value(u"method"_s).toString(), u"clipboard_paste"_s);
    EXPECT_EQ(delivered[0].value(u"bundle_id"_s).toString(), u"XTerm"_s);
}

} // namespace
