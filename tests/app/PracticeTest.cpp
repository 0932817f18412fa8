/*
 * Runs one dictation round in process, with the real round controller, shortcut monitor and
 * history store wired to scripted keys, audio, recognizer, backend and desktop. A tap goes from
 * the key feed through the monitor to the controller, whose gates ask onboarding whether the page
 * takes the press or dictation may start. Settings, onboarding, the accessibility in use and the
 * cipher's key cache are shared by the process, so they are set before the objects that use them
 * are built, and the last three are reset at the end.
 */
#include "base/AtomicFile.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "cleanup/CleanupRecoveryProtocolState.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "core/CurrentOwnerKey.h"
#include "desktop/EscInterceptor.h"
#include "desktop/OwnAccessibility.h"
#include "desktop/ShortcutMonitor.h"
#include "history/HistoryDatabase.h"
#include "history/HistoryLocalCipher.h"
#include "history/HistoryStore.h"
#include "platform/Defaults.h"
#include "round/DictationDraftStore.h"
#include "round/RoundController.h"
#include "round/RoundParts.h"
#include "ui/onboarding/Onboarding.h"
#include "ui/onboarding/OnboardingKit.h"
#include "ui/onboarding/TalkKeySteps.h"

#include "support/BufferAudioInput.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/QuietRound.h"
#include "support/ScriptedDesktop.h"
#include "support/ScriptedKeyInput.h"
#include "support/StandInBackend.h"
#include "support/StandInRecognizer.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QTest>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

// The talk-key page and the practice page, from the talk key to history: the scripted key feed presses the
// talk key, the microphone plays a WAV file, the stand-in recognizer and backend answer, and the text lands
// in the page's editor in our own window through the in-process accessibility; "Start Using Velmora" finishes
// onboarding.
TEST(Practice, ATalkKeyRoundLandsInThePracticeEditorAndFinishesOnboarding) {
    TempHome home;
    InMemoryKeychain keychain;
    TestPermissions permissions;
    permissions.microphone = true;
    permissions.accessibility = true;
    StandInBackend backend;
    backend.serveAsBackend();
    StandInRecognizer recognizer;
    using Token = StandInRecognizer::Token;
    // The final token is due at 600, inside the 900 ms the round is left recording below.
    recognizer.setScript(StandInRecognizer::Script()
                             .at(200, {Token::interim(u"meeting"_s, 0, 150)})
                             .at(600, {Token::final(u"meeting at three"_s, 0, 500)}));
    const QString expiry = QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate);
    backend.on("POST", "v1/soniox-key",
               StandInBackend::Reply::json(QJsonObject{{u"api_key"_s, u"key"_s}, {u"expires_at"_s, expiry}}));
    backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    // The capital and the full stop differ from the recognizer's "meeting at three", so finding
    // this text in the editor and in history shows that the cleanup answer was used.
    backend.on("POST", "v1/cleanup",
               StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Meeting at three."_s}}));
    CleanupRecoveryProtocolState::shared().update(QByteArray(R"({"cleanup_short_local": false})"), 200);

    AppState& settings = AppState::shared();
    settings.setLanguage(*AppLanguage::init(u"en"_s));
    settings.setSaveHistory(true);
    settings.setHistoryDays(0);
    // The same key code as in the keyInput.tap(63) calls; change them together.
    settings.setDictateShortcuts({Shortcut{{63}}});
    AuthKeychain::set(u"session"_s, u"session-practice"_s);
    // Stored before onboarding is reset and shown: the test expects the window to open on the
    // talk-key page.
    Defaults::standard().set(u"onboardStep"_s, u"shortcut"_s);
    Onboarding::resetForTesting();

    const QString wav = QDir::homePath() + u"/take.wav"_s;
    ASSERT_TRUE(AtomicFile::write(wav, toneWav(1500)));
    const auto microphone = BufferAudioSource::fromWav(wav);
    ASSERT_TRUE(microphone);
    const auto microphoneInstalled = microphone->install();

    // Our own process is in front; its accessibility answers in process.
    ScriptedDesktop desktop;
    desktop.addApplication(QCoreApplication::applicationPid(), u"Velmora"_s, u"app.velmora"_s);
    desktop.activate(QCoreApplication::applicationPid());
    OwnAccessibility own(desktop);
    Accessibility::setCurrent(&own);
    ScriptedKeyInput keyInput;

    {
        // The locals of this block are destroyed in reverse order, so the controller goes before
        // the monitor, the Escape interceptor, the drafts and the history it works with.
        HistoryStore history(
            Paths::appSupport(),
            [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false,
            settings);
        DictationDraftStore drafts(settings);
        EscInterceptor esc(keyInput);
        ShortcutMonitor monitor(settings, keyInput);
        // Shared with the controller, so the test can still read the capsule after the parts have
        // been moved away.
        auto surface = std::make_shared<QuietRoundSurface>();
        RoundParts parts;
        parts.makeCapture = &microphoneCapture;
        parts.surface = surface;
        parts.drafts = roundDrafts(drafts, history);
        parts.openSpool = roundSpools(history);
        parts.setInterceptActive = [&esc](bool active) {
            esc.setActive(active);
        };
        // The gates as the application sets them.
        parts.shortcutOverride = [] {
            Onboarding& onboarding = Onboarding::shared();
            // With no handler set the press is not taken, and false leaves it to the controller.
            if (!onboarding.onShortcut) {
                return false;
            }
            // Called through a copy, because the handler may replace or clear onShortcut while it
            // runs.
            const auto handler = onboarding.onShortcut;
            handler();
            return true;
        };
        parts.allowsDictation = [] {
            return Onboarding::allowsDictation();
        };
        parts.showOnboarding = [] {
            Onboarding::shared().showWindow();
        };
        // The parts are moved from here, so every gate has to be set above.
        RoundController controller(std::move(parts), history, desktop);
        controller.keys.clear();
        controller.speechURLForTesting = recognizer.url();
        monitor.onTap = [&controller](ShortcutAction action) {
            controller.handleShortcut(action);
        };
        monitor.isRecording = [&controller] {
            return controller.isActive();
        };
        // Started only once both callbacks are in place, so no tap can arrive without a receiver.
        monitor.start();
        // A counter rather than a flag, so that finishing twice would show as 2.
        int finished = 0;
        Onboarding::shared().onFinish = [&] {
            ++finished;
        };

        Onboarding::shared().showWindow();
        QWidget* window = Onboarding::shared().window();
        QApplication::setActiveWindow(window);
        // On the talk-key page a press is the page's: "Got it", and no round.
        auto* keyPage = window->findChild<ShortcutStep*>();
        ASSERT_TRUE(keyPage);
        keyInput.tap(63);
        EXPECT_TRUE(keyPage->pressed());
        EXPECT_FALSE(controller.isRecording());
        EXPECT_TRUE(recognizer.connections().isEmpty());
        ASSERT_TRUE(keyPage->nextButton()->isEnabled());
        QTest::mouseClick(keyPage->nextButton(), Qt::LeftButton);
        ASSERT_EQ(Onboarding::shared().step(), Onboarding::Step::trial);
        // Destroys now whatever was left to deleteLater() when the step changed; keyPage must not
        // be used after this.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* page = window->findChild<TrialStep*>();
        ASSERT_TRUE(page);
        // The text goes to the focused field, so the round must not start before the editor has
        // the focus.
        ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == page->editor(); }));
        EXPECT_FALSE(page->startButton()->isVisible());

        keyInput.tap(63);
        ASSERT_TRUE(controller.isRecording()) << "the practice allows dictation";
        ASSERT_TRUE(waitUntil([&] { return recognizer.connections().size() == 1; }));
        // Keeps the event loop running while recording, so the recognizer's tokens can arrive
        // before the second tap stops the round.
        QTest::qWait(900);
        keyInput.tap(63);
        ASSERT_TRUE(waitUntil([&] { return !controller.busy(); }, 30'000));

        EXPECT_EQ(page->editor()->toPlainText(), u"Meeting at three."_s);
        EXPECT_FALSE(surface->capsule) << "delivered into our own field, not the capsule";
        ASSERT_TRUE(page->startButton()->isVisible());
        QTest::mouseClick(page->startButton(), Qt::LeftButton);
        EXPECT_EQ(Onboarding::shared().step(), Onboarding::Step::done);
        EXPECT_EQ(finished, 1);
        EXPECT_FALSE(window->isVisible());

        // Draining finishes the queued disk work, and processing events runs what it posted back
        // to this thread, which may queue more; hence the alternation, bounded at 200 passes.
        for (int round = 0; round < 200 && history.isBusy(); ++round) {
            history.io().drain();
            QCoreApplication::processEvents();
        }
        history.io().drain();
        QCoreApplication::processEvents();
        // A second opening of the same folder and owner reads what was really written, not what
        // the store holds in memory.
        const auto database = HistoryDatabase::open(
            Paths::appSupport(), currentOwnerKey(),
            [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); });
        ASSERT_TRUE(database);
        const QList<HistoryEntry> entries = database->loadRecords();
        // Exactly one record: the press on the talk-key page left none. It also guards the index
        // below.
        ASSERT_EQ(entries.size(), 1);
        EXPECT_EQ(entries[0].clean, u"Meeting at three."_s);
    }
    // The accessibility object is a local of this test, so the global pointer to it is cleared
    // before it is destroyed.
    Accessibility::setCurrent(nullptr);
    Onboarding::resetForTesting();
    HistoryLocalCipher::forgetCachedKeys();
}
