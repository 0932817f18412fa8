#include "RoundControllerFixture.h"

#include "base/SupportDiagnostics.h"
#include "history/HistoryEntry.h"
#include "speech/SonioxSession.h"

#include <QEventLoop>
#include <QTimer>

using namespace Qt::StringLiterals;

// Faults of the recognizer, the backend and the desktop: each ends the round, and the text that was said
// stays in history, delivered or offered in the capsule.

TEST_F(ControllerTest, RecognizerThatDropsMidRoundEndsTheRoundWithTheTextKept) {
    recognizer.setScripts({helloScript().dropAt(700), helloScript()});
    controller();
    pressShortcut();
    waitUntil([&] { return recognizer.connections().value(0).dropped; }, 30'000);
    // The drop may already have ended the recording. The shortcut is pressed only if it has not,
    // because a press on an idle controller would start a second round and break the count of one
    // entry below.
    if (controller().isRecording()) {
        QEventLoop wait;
        QTimer::singleShot(500, &wait, &QEventLoop::quit);
        wait.exec();
        pressShortcut();
    }
    ASSERT_TRUE(waitForIdle(30'000));
    // Whatever the recognizer made of it, the round is in history, with its recording.
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(history->hasAudio(stored[0].id));
    if (!stored[0].raw.isEmpty()) {
        EXPECT_TRUE(field->text == stored[0].clean ||
                    (surface->capsule && !surface->capsule->text.isEmpty()));
    }
}

TEST_F(ControllerTest, RecognizerThatRefusesKeepsTheRecordingWithoutRetry) {
    recognizer.setScript(StandInRecognizer::Script().refuse(401));
    controller();
    pressShortcut();
    ASSERT_TRUE(waitUntil([&] { return !controller().isRecording(); }, 30'000)) << "the failure interrupts";
    ASSERT_TRUE(waitForIdle(30'000));
    EXPECT_TRUE(controller().stopReason().has_value());
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].failure, HistoryFailureStage::recognition);
    EXPECT_TRUE(history->hasAudio(stored[0].id));
    EXPECT_TRUE(surface->retries.isEmpty()) << "a refused account gets no retry";
}

TEST_F(ControllerTest, RecognizerThatNeverFinishesStillEndsTheRound) {
    // With both signals ignored, the stop gets no answer from the recognizer, so the round can
    // reach idle only through a limit of its own, within the 30 s waited below. The words shown
    // before the stop are what history must hold.
    recognizer.setScript(helloScript().ignoreFinalize().ignoreEndOfAudio());
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle(30'000));
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].raw, u"hello world"_s);
}

TEST_F(ControllerTest, SilentBackendRunsOutOfBudgetAndDeliversTheRawText) {
    backend.on("POST", "v1/cleanup", StandInBackend::Reply::hang());
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle(30'000));
    // An answered clean-up would have given "Hello world."; the lower-case text without a full
    // stop shows that the words as heard were delivered.
    EXPECT_EQ(field->text, u"hello world"_s);
    // The log is read once here rather than polled, so pending records are flushed first.
    SupportDiagnostics::flush();
    const QList<QJsonObject> fallback = loggedRecords(u"cleanup_fallback"_s);
    ASSERT_EQ(fallback.size(), 1);
    EXPECT_EQ(fallback[0].value(u"error_code"_s).toInteger(), -1001);
    EXPECT_EQ(storedEntries().value(0).failure, HistoryFailureStage::cleanup);
}

TEST_F(ControllerTest, ApplicationQuittingBeforeDeliveryLeavesTheTextInTheCapsule) {
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    // The editor goes away between stop and delivery.
    field->alive = false;
    desktop.setFrontmostWithoutNotice(std::nullopt);
    ASSERT_TRUE(waitForIdle());
    EXPECT_TRUE(field->writes.isEmpty());
    ASSERT_TRUE(surface->capsule.has_value());
    // The capitalized text with its full stop shows that the clean-up still ran to its end; only
    // the write into the field was given up.
    EXPECT_EQ(surface->capsule->text, u"Hello world."_s);
    EXPECT_EQ(surface->capsule->message, u"Text preserved"_s);
    const QList<HistoryEntry> stored = storedEntries();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].clean, u"Hello world."_s);
}

// Quitting while the finalization waits: the controller goes (as at the application's end) and takes the
// finalization with it, its wait cancelled, without delivering anything; the session, capture and spool it
// held are released with it rather than left in a frame that nothing will resume.
class ControllerEndTest : public ControllerTest {
protected:
    void endWhileFinalizing(const QString& waitingAt) {
        controller();
        pressShortcut();
        ASSERT_TRUE(waitForText(u"hello world"_s));
        pressShortcut();
        ASSERT_TRUE(waitUntil([&] { return !loggedRecords(waitingAt).isEmpty(); }, 30'000))
            << "the finalization reached " << waitingAt.toStdString();
        // A weak pointer, since a shared one held here would keep the session alive and expired()
        // could never turn true. The assertion after it makes sure there was a live session to
        // release.
        const std::weak_ptr<SonioxSession> session = controller().stream();
        ASSERT_FALSE(session.expired());
        controller().shutdown();
        m_controller.reset();
        // Checked before the loop below runs events, so the release has to happen by the end of
        // the reset, not in some later callback.
        EXPECT_TRUE(session.expired()) << "the finalization ended with the controller";
        // Leftover work gets 300 ms of running events in which it could still write to the field;
        // only then does an empty list of writes mean something.
        QEventLoop later;
        QTimer::singleShot(300, &later, &QEventLoop::quit);
        later.exec();
        EXPECT_TRUE(field->writes.isEmpty());
        EXPECT_TRUE(draftFileExists()) << "the words stay as the draft for the next start";
    }
};

TEST_F(ControllerEndTest, WhileTheRecognizerHasNotAnswered) {
    recognizer.setScript(helloScript().ignoreFinalize().ignoreEndOfAudio());
    endWhileFinalizing(u"speech_finalize_request"_s);
}

TEST_F(ControllerEndTest, WhileTheCleanUpHasNotAnswered) {
    backend.on("POST", "v1/cleanup", StandInBackend::Reply::hang());
    endWhileFinalizing(u"cleanup_budget"_s);
}

TEST_F(ControllerTest, MicrophoneThatCannotStartEndsTheRoundAtOnce) {
    microphone->startFails = true;
    controller();
    pressShortcut();
    EXPECT_FALSE(controller().busy());
    ASSERT_TRUE(surface->capsule.has_value());
    EXPECT_EQ(surface->capsule->message, u"Can't open the microphone"_s);
    EXPECT_FALSE(draftFileExists());
    EXPECT_TRUE(storedEntries().isEmpty());
}

TEST_F(ControllerTest, SignedOutWithoutDeveloperKeyIsAskedToSignIn) {
    AuthKeychain::replace(u"session"_s, std::nullopt);
    controller();
    const QString trace = controller().diagnosticTrace();
    pressShortcut();
    EXPECT_FALSE(controller().busy());
    EXPECT_EQ(controller().diagnosticTrace(), trace);
    ASSERT_TRUE(surface->capsule.has_value());
    EXPECT_EQ(surface->capsule->message, u"Sign in to Velmora first"_s);
    EXPECT_FALSE(draftFileExists());
    SupportDiagnostics::flush();
    EXPECT_TRUE(loggedRecords(u"record_start"_s).isEmpty());
}

// A session the keyring could not read is no sign-out: the round neither starts as signed out (with a
// developer key it would dictate into the local history) nor asks for a sign-in. The session in memory is
// process-wide, hence the child.
TEST_F(ControllerTest, ChildWithUnreadableSessionIsToldOfTheKeyring) {
    if (!isChildRun()) {
        GTEST_SKIP() << "runs as the child of AnUnreadableSessionIsNotASignOut";
    }
    AuthKeychain::keepSessionInMemory();
    keychain->failWith(Keychain::Status::Unavailable);
    controller();
    // The pass without a key comes first because the inserted key stays in the controller's map
    // for the rest of the test.
    for (const bool developerKey : {false, true}) {
        SCOPED_TRACE(developerKey ? "with a developer key" : "without a developer key");
        // Cleared so that the second pass cannot succeed on the message left by the first.
        surface->capsule.reset();
        if (developerKey) {
            controller().keys.insert(u"SONIOX_API_KEY"_s, u"developer-key"_s);
        }
        pressShortcut();
        EXPECT_FALSE(controller().busy());
        ASSERT_TRUE(surface->capsule.has_value());
        EXPECT_EQ(surface->capsule->message, u"Keyring locked. Open Velmora to unlock it"_s);
    }
    EXPECT_TRUE(recognizer.connections().isEmpty());
    EXPECT_FALSE(draftFileExists());
    SupportDiagnostics::flush();
    EXPECT_TRUE(loggedRecords(u"record_start"_s).isEmpty());
}

TEST(ControllerUnreadableSession, AnUnreadableSessionIsNotASignOut) {
    if (isChildRun()) {
        GTEST_SKIP();
    }
    const ChildRun run = runTestInChild(u"ControllerTest.ChildWithUnreadableSessionIsToldOfTheKeyring"_s);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // Exit code 0 is not enough, as GoogleTest also returns it when the test was skipped. The OK
    // line proves that the body ran and passed.
    EXPECT_TRUE(
        run.output.contains(u"[       OK ] ControllerTest.ChildWithUnreadableSessionIsToldOfTheKeyring"_s))
        << run.output.toStdString();
}
