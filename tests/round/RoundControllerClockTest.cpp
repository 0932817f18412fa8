#include "RoundControllerFixture.h"
#include "platform/LoginSession.h"
#include "round/RoundInputWatch.h"

#include "base/SupportDiagnostics.h"
#include "cleanup/CleanupRecoveryProtocolState.h"
#include "history/HistoryEntry.h"

#include "support/TestClock.h"

#include <QDateTime>

using namespace Qt::StringLiterals;

namespace {

// The round's timers on the test clock and a microphone fed by hand.
class RoundControllerClockTest : public ControllerTest {
protected:
    RoundControllerClockTest() { manual = std::make_shared<ManualCapture>(); }

    // Presses the shortcut and speaks until the recognizer's text is in.
    void startSpeaking(int ms = 800, const QString& until = u"hello world"_s) {
        controller();
        pressShortcut();
        ASSERT_TRUE(controller().isRecording());
        manual->feed(tonePCM(ms));
        ASSERT_TRUE(waitForText(until));
    }
    // The stop's hand-off to the finalization, then the rest of the round.
    void finishRound() {
        clock.advance(RoundController::handOffMs);
        // Time goes on while the recognizer finishes (its own waits run on this clock too).
        for (int step = 0; step < 200 && controller().busy(); ++step) {
            waitUntil([&] { return !controller().busy(); }, 20);
            clock.advance(50);
        }
        ASSERT_FALSE(controller().busy());
    }
    QList<QJsonObject> records(const QString& event) {
        SupportDiagnostics::flush();
        return loggedRecords(event);
    }

    TestClock clock{QDateTime::currentMSecsSinceEpoch()};
};

} // namespace

TEST_F(RoundControllerClockTest, PressWhileFinalizingIsIgnored) {
    startSpeaking();
    pressShortcut();
    ASSERT_TRUE(controller().busy());
    ASSERT_FALSE(controller().isRecording());
    const QString trace = controller().diagnosticTrace();

    controller().handleShortcut(ShortcutAction::translate);
    EXPECT_TRUE(controller().busy());
    EXPECT_EQ(controller().action(), ShortcutAction::dictate);
    EXPECT_EQ(controller().diagnosticTrace(), trace);
    const QList<QJsonObject> ignored = records(u"key_ignored"_s);
    ASSERT_EQ(ignored.size(), 1);
    EXPECT_EQ(ignored[0].value(u"reason"_s).toString(), u"busy"_s);
    EXPECT_EQ(ignored[0].value(u"action"_s).toString(), u"translate"_s);
    EXPECT_FALSE(ignored[0].contains(u"trace_id"_s));

    finishRound();
    EXPECT_EQ(field->text, u"Hello world."_s);
}

// The microphone never records unseen: a pill taken away while the round records (a hide meant for the round
// before it, a panel window lost) is back within a tick of the focus watch, and the round goes on.
TEST_F(RoundControllerClockTest, ThePillComesBackWhileTheMicrophoneRecords) {
    startSpeaking();
    ASSERT_TRUE(surface->panel);
    const qsizetype pills = surface->pills.size();
    surface->hidePanel();
    clock.advance(RoundController::focusWatchMs);
    EXPECT_TRUE(surface->panel);
    EXPECT_EQ(surface->pills.size(), pills + 1);
    ASSERT_TRUE(controller().isRecording());

    pressShortcut();
    finishRound();
    EXPECT_FALSE(surface->panel);
    EXPECT_EQ(field->text, u"Hello world."_s);
}

TEST_F(RoundControllerClockTest, ShortRoundWithoutTextIsDropped) {
    recognizer.setScript(StandInRecognizer::Script());
    controller();
    pressShortcut();
    clock.advance(200);
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    const QList<QJsonObject> dropped = records(u"record_dropped_short"_s);
    ASSERT_EQ(dropped.size(), 1);
    EXPECT_EQ(dropped[0].value(u"held_ms"_s).toInteger(), 200);
    EXPECT_EQ(surface->cues, (QStringList{u"start"_s, u"stop"_s}));
    EXPECT_TRUE(storedEntries().isEmpty());
    EXPECT_FALSE(draftFileExists());
    EXPECT_TRUE(records(u"speech_done"_s).isEmpty());
}

TEST_F(RoundControllerClockTest, ShortRoundWithTextIsKept) {
    startSpeaking();
    clock.advance(250);
    pressShortcut();
    finishRound();
    EXPECT_TRUE(records(u"record_dropped_short"_s).isEmpty());
    EXPECT_EQ(field->text, u"Hello world."_s);
}

TEST_F(RoundControllerClockTest, RecordingStopsItselfAtTheCap) {
    startSpeaking();
    // Keep the microphone alive (the stall watch would end a silent one) until just before the cap.
    for (int second = 3; second < 300; second += 3) {
        clock.advance(3000);
        manual->feed(tonePCM(20, 0)); // quiet: nothing for the recognizer to transcribe
    }
    EXPECT_TRUE(controller().isRecording());
    clock.advance(3000);
    EXPECT_FALSE(controller().isRecording());
    bool capped = false;
    for (const QJsonObject& record : records(u"diagnostic"_s)) {
        capped = capped || record.value(u"message"_s).toString() == u"recording hit 300s cap, auto stop"_s;
    }
    EXPECT_TRUE(capped);
    EXPECT_FALSE(controller().stopReason().has_value()) << "the cap is a normal stop";
    finishRound();
    // (How the recognizer's own watchdogs fare over five minutes of test clock is the session's business;
    // the round ends and keeps its text whatever they did.)
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].raw, u"hello world"_s);
    // The backend was kept warm every 20 s while recording.
    EXPECT_GE(backend.requests(u"health"_s).size(), 14);
}

// The login session as the desktop reports it; the test says what happens.
class ScriptedLoginSession : public LoginSession {};

TEST_F(RoundControllerClockTest, SleepAndLosingTheSessionInterruptKeepingTheText) {
    const struct {
        const char* label;
        std::function<void(ScriptedLoginSession&)> event;
        QString reason;
    } cases[] = {
        {"going to sleep", [](ScriptedLoginSession& s) { Q_EMIT s.prepareForSleep(true); },
         u"system_sleep"_s},
        {"the session inactive", [](ScriptedLoginSession& s) { Q_EMIT s.activeChanged(false); },
         u"session_inactive"_s},
        {"the screen locked", [](ScriptedLoginSession& s) { Q_EMIT s.locked(); }, u"session_inactive"_s},
    };
    ScriptedLoginSession session;
    watchLoginSession(session, controller());
    // Waking and regaining the seat while idle or recording end nothing.
    Q_EMIT session.prepareForSleep(false);
    Q_EMIT session.activeChanged(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        startSpeaking();
        c.event(session);
        EXPECT_FALSE(controller().isRecording());
        EXPECT_EQ(controller().stopReason(), c.reason);
        ASSERT_TRUE(surface->capsule.has_value());
        EXPECT_EQ(surface->capsule->message, u"Recording interrupted. Text preserved"_s);
        finishRound();
        EXPECT_TRUE(field->writes.isEmpty()) << "an interrupted round is never written into the field";
        EXPECT_EQ(storedEntries().last().raw, u"hello world"_s);
        surface->capsule.reset();
    }
    EXPECT_EQ(storedEntries().size(), 3);
}

TEST_F(RoundControllerClockTest, SilentMicrophoneInterruptsAfterFourSeconds) {
    startSpeaking();
    clock.advance(3900);
    EXPECT_TRUE(controller().isRecording());
    EXPECT_FALSE(controller().stopReason().has_value());
    clock.advance(400);
    EXPECT_FALSE(controller().isRecording());
    EXPECT_EQ(controller().stopReason(), u"audio_stalled"_s);
    ASSERT_TRUE(surface->capsule.has_value());
    EXPECT_EQ(surface->capsule->message, u"Recording interrupted. Text preserved"_s);

    finishRound();
    // An interrupted round is never written into the field, and is never cleaned up.
    EXPECT_TRUE(field->writes.isEmpty());
    EXPECT_TRUE(backend.requests(u"v1/cleanup"_s).isEmpty());
    const QList<QJsonObject> delivered = records(u"result_delivered"_s);
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_EQ(delivered[0].value(u"reason"_s).toString(), u"interrupted"_s);
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].raw, u"hello world"_s);
    EXPECT_EQ(stored[0].failure, HistoryFailureStage::recognition);
}

TEST_F(RoundControllerClockTest, SpeculativeCleanupIsReusedWhenTheTextHolds) {
    backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"cleanup_speculative"_s, true}}));
    CleanupRecoveryProtocolState::shared().update(QByteArray(R"({"cleanup_speculative": true})"), 200);
    startSpeaking();
    pressShortcut();
    finishRound();
    EXPECT_EQ(field->text, u"Hello world."_s);
    const QList<StandInBackend::Request> cleanups = backend.requests(u"v1/cleanup"_s);
    ASSERT_EQ(cleanups.size(), 1);
    EXPECT_EQ(cleanups[0].json().value(u"speculative"_s), QJsonValue(true));
    const QList<QJsonObject> speculative = records(u"cleanup_speculative"_s);
    ASSERT_EQ(speculative.size(), 1);
    EXPECT_EQ(speculative[0].value(u"matched"_s), QJsonValue(true));
    EXPECT_EQ(speculative[0].value(u"used"_s), QJsonValue(true));
    EXPECT_TRUE(speculative[0].contains(u"saved_ms"_s));
}

TEST_F(RoundControllerClockTest, SpeculationOnATextThatChangedIsNotUsed) {
    using Token = StandInRecognizer::Token;
    backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"cleanup_speculative"_s, true}}));
    CleanupRecoveryProtocolState::shared().update(QByteArray(R"({"cleanup_speculative": true})"), 200);
    recognizer.setScript(StandInRecognizer::Script()
                             .at(200, {Token::interim(u"hello wor"_s, 0, 190)})
                             .at(600, {Token::final(u"hello world"_s, 0, 580)}));
    startSpeaking(400, u"hello wor"_s);
    pressShortcut();
    // The microphone runs on until the hand-off: the recognizer finishes the word meanwhile.
    manual->feed(tonePCM(400));
    ASSERT_TRUE(
        recognizer.waitUntil([](const auto& c) { return !c.isEmpty() && c.last().audioMs() >= 800; }));
    finishRound();
    EXPECT_EQ(field->text, u"Hello world."_s);
    const QList<StandInBackend::Request> cleanups = backend.requests(u"v1/cleanup"_s);
    // Both requests are in flight at once, so they may reach the backend in either order; on a busy machine
    // the speculative one may even be cancelled before it is sent.
    QMap<QString, QJsonObject> byText;
    for (const StandInBackend::Request& cleanup : cleanups) {
        byText.insert(cleanup.json().value(u"text"_s).toString(), cleanup.json());
    }
    EXPECT_EQ(byText.size(), cleanups.size());
    EXPECT_TRUE(byText.contains(u"hello world"_s));
    for (const QString& sent : byText.keys()) {
        EXPECT_TRUE(sent == u"hello wor"_s || sent == u"hello world"_s) << sent.toStdString();
    }
    EXPECT_FALSE(byText.value(u"hello world"_s).contains(u"speculative"_s));
    const QList<QJsonObject> speculative = records(u"cleanup_speculative"_s);
    ASSERT_EQ(speculative.size(), 1);
    EXPECT_EQ(speculative[0].value(u"matched"_s), QJsonValue(false));
    EXPECT_FALSE(speculative[0].contains(u"saved_ms"_s));
}
