#include "RoundControllerFixture.h"

#include "base/SupportDiagnostics.h"
#include "history/HistoryEntry.h"
#include "speech/SpeechAccessPreparation.h"

#include <QEventLoop>
#include <QTimer>

using namespace Qt::StringLiterals;

// A recognizer that cannot be reached: the round ends as soon as the user stops, keeps the recording in
// history and offers to try again.

namespace {

void pause(int ms) {
    QEventLoop wait;
    QTimer::singleShot(ms, &wait, &QEventLoop::quit);
    wait.exec();
}

} // namespace

class NoConnectionTest : public ControllerTest {
protected:
    // Access that an earlier round of this process prepared would be used without a request.
    NoConnectionTest() { SpeechAccessPreparation::shared().reset(); }
    // Speaks for `holdMs`, stops, and expects the round to end far sooner than the recognizer's 20 s cap.
    void speakAndStop(int holdMs) {
        controller();
        pressShortcut();
        ASSERT_TRUE(controller().busy());
        pause(holdMs);
        if (controller().isRecording()) {
            pressShortcut();
        }
        ASSERT_TRUE(waitForIdle(30'000)) << "the round waited for a recognizer that never answered";
    }
    void expectRecordingKeptWithRetry() {
        ASSERT_EQ(surface->retries, QStringList{u"No connection. Recording saved."_s});
        const QList<HistoryEntry> stored = storedEntries();
        ASSERT_EQ(stored.size(), 1);
        EXPECT_EQ(stored[0].id, controller().utteranceID());
        EXPECT_TRUE(stored[0].raw.isEmpty());
        EXPECT_GE(stored[0].audioMs, 500);
        EXPECT_TRUE(history->hasAudio(stored[0].id)) << "Retry needs the recording";
    }
    QString speechCode() {
        SupportDiagnostics::flush();
        const QList<QJsonObject> done = loggedRecords(u"speech_done"_s);
        return done.isEmpty() ? QString() : done.last().value(u"code"_s).toString();
    }
};

TEST_F(NoConnectionTest, AccessRefusedBeforeTheMicrophoneOpens) {
    backend.on("POST", "v1/soniox-key", StandInBackend::Reply::status(500));
    speakAndStop(1200);
    EXPECT_EQ(speechCode(), u"key_fail"_s);
    expectRecordingKeptWithRetry();
    EXPECT_EQ(recognizer.connectionCount(), 0);
}

TEST_F(NoConnectionTest, AccessFailingWhileRecordingInterruptsAndEndsAtOnce) {
    backend.on("POST", "v1/soniox-key", StandInBackend::Reply::status(500).after(900));
    speakAndStop(1500);
    EXPECT_EQ(controller().stopReason(), u"speech_access_unavailable"_s);
    EXPECT_EQ(speechCode(), u"key_fail"_s);
    expectRecordingKeptWithRetry();
}

TEST_F(NoConnectionTest, AccessFailingAfterTheStopEndsTheRoundWhenItFails) {
    backend.on("POST", "v1/soniox-key", StandInBackend::Reply::status(500).after(2000));
    speakAndStop(700);
    EXPECT_EQ(speechCode(), u"key_fail"_s);
    expectRecordingKeptWithRetry();
}

TEST_F(NoConnectionTest, EveryConnectionRefusedEndsWithoutUsingUpTheReconnects) {
    // Each handshake is answered, slowly, with a refusal that is no rejection of the account.
    recognizer.setScript(StandInRecognizer::Script().delayHandshake(300).refuse(503));
    speakAndStop(700);
    const int attempts = recognizer.connectionCount();
    EXPECT_EQ(speechCode(), u"connect_fail"_s);
    SupportDiagnostics::flush();
    const QList<QJsonObject> done = loggedRecords(u"speech_done"_s);
    ASSERT_EQ(done.size(), 1);
    EXPECT_LT(done[0].value(u"reconnects"_s).toInteger(), 3) << "no further attempts once the user stopped";
    expectRecordingKeptWithRetry();
    pause(1500);
    EXPECT_EQ(recognizer.connectionCount(), attempts);
}

TEST_F(NoConnectionTest, ARoundWithNeitherTextNorAudioIsNotKept) {
    manual = std::make_shared<ManualCapture>(); // a microphone that delivers nothing
    backend.on("POST", "v1/soniox-key", StandInBackend::Reply::status(500));
    speakAndStop(700);
    EXPECT_TRUE(storedEntries().isEmpty());
    EXPECT_TRUE(surface->retries.isEmpty());
    EXPECT_TRUE(waitUntil([&] { return !draftFileExists(); }));
}
