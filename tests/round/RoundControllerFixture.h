#pragma once

#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "desktop/EscInterceptor.h"
#include "desktop/ShortcutMonitor.h"
#include "history/HistoryStore.h"
#include "platform/Defaults.h"
#include "round/DictationDraftStore.h"
#include "round/RoundController.h"
#include "round/RoundParts.h"

#include "support/BufferAudioInput.h"
#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/LoggedRecords.h"
#include "support/ScriptedDesktop.h"
#include "support/ScriptedKeyInput.h"
#include "support/StandInBackend.h"
#include "support/StandInRecognizer.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"

#include <QJsonObject>
#include <QStringList>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

// 16 kHz mono s16le PCM of a 440 Hz tone (voiced) or silence, and a WAV file of it.
QByteArray tonePCM(int ms, qint16 amplitude = 8000);
QByteArray wavFile(const QByteArray& pcm);

// A microphone the test feeds by hand, chunk by chunk, from its own thread (tests that drive time with the
// test clock).
class ManualCapture final : public RoundAudioCapture {
public:
    void setConsumer(std::function<void(const QByteArray&)> consumer) override;
    void start() override;
    void stop() override;
    // Hands `pcm` to the round when the capture runs.
    void feed(const QByteArray& pcm);
    bool running() const;

private:
    mutable std::mutex m_lock;
    std::function<void(const QByteArray&)> m_consumer;
    bool m_running = false;
};

// Records what the user would have seen and heard.
class RecordingSurface final : public RoundSurface {
public:
    struct Shown {
        QString text;
        QString message;
    };
    void showRecording(const std::optional<QString>& tag) override;
    void showProcessing(bool translating) override;
    void hidePanel() override { panel = false; }
    bool panelVisible() const override { return panel; }
    void showResult(const QString& text, const QString& message, bool sticky, bool raised) override;
    void showRetry(const QString& message, std::function<void()> retry) override;
    void dismissResult() override;
    bool hintShowing() const override { return hint; }
    void setHintShowing(bool showing) override { hint = showing; }
    void startCue() override { cues.append(QStringLiteral("start")); }
    void stopCue() override { cues.append(QStringLiteral("stop")); }
    void cancelCue() override { cues.append(QStringLiteral("cancel")); }
    void muteOutput() override { muted = true; }
    void unmuteOutput() override { muted = false; }
    void warmUpCapture() override {
        if (roundEnded) {
            roundEnded();
        }
    }

    bool panel = false;
    bool hint = false;
    bool muted = false;
    std::optional<Shown> capsule;
    QList<Shown> results;
    QStringList retries;
    std::function<void()> retryAction;
    QStringList cues;
    QStringList pills;
    // Runs at the end of every round (its last step prepares the capture for the next one).
    std::function<void()> roundEnded;
};

// A signed-in user at an editor whose focused field is empty; the recognizer, the backend and the
// keyboard are stand-ins, the history is real in a temporary home.
class ControllerTest : public ::testing::Test {
protected:
    static inline const QString token = QStringLiteral("session-token-r");
    static constexpr quint16 fn = 63;
    static constexpr quint16 escape = 53;
    static constexpr quint16 returnKey = 36;
    static constexpr qint64 editorPid = 4101;

    ControllerTest();
    ~ControllerTest() override;

    // The controller with the current parts (made on first use).
    RoundController& controller();
    // The microphone plays this recording (written to a WAV file and read back by the audio input).
    void useRecording(const QByteArray& pcm);
    // The usual recognizer: "hello" at 200 ms, "hello world" final at 600 ms.
    static StandInRecognizer::Script helloScript();

    void pressShortcut() { keyInput.tap(fn); }
    bool waitForText(const QString& part, int timeoutMs = 30'000);
    bool waitForIdle(int timeoutMs = 30'000);
    // Lets history finish its queue and its hops to the main thread.
    void settleHistory();
    QList<HistoryEntry> storedEntries();
    // The trace ids of every record of these events.
    QStringList tracesOf(const QStringList& events);
    bool returnPosted() const;

    // The kill test's children share their parent's home and the session's keyring, so that the parent can
    // open what they left: there, no temporary home and no in-memory keychain of their own.
    static bool sharedHome();
    std::optional<TempHome> home = sharedHome() ? std::nullopt : std::make_optional<TempHome>();
    // The locked keyring test's child uses the Secret Service of its bus.
    static bool realKeychain() { return qEnvironmentVariableIsSet("VELMORA_ROUND_REAL_KEYCHAIN"); }
    std::optional<InMemoryKeychain> keychain =
        sharedHome() || realKeychain() ? std::nullopt : std::make_optional<InMemoryKeychain>();
    TestPermissions permissions;
    StandInBackend backend;
    StandInRecognizer recognizer;
    ScriptedDesktop desktop;
    ScriptedKeyInput keyInput;
    std::shared_ptr<ScriptedElement> editor;
    std::shared_ptr<ScriptedElement> field;
    std::shared_ptr<RecordingSurface> surface = std::make_shared<RecordingSurface>();
    std::unique_ptr<DictationDraftStore> draftStore;
    bool draftFileExists() const;
    QString wavPath;
    std::shared_ptr<BufferAudioSource> microphone;
    std::unique_ptr<BufferAudioSource::Installation> microphoneInstalled;
    // Set before the controller is made: the round records from `manual` in place of the audio input.
    std::shared_ptr<ManualCapture> manual;
    std::unique_ptr<HistoryStore> history;
    std::unique_ptr<EscInterceptor> esc;
    std::unique_ptr<ShortcutMonitor> monitor;
    std::unique_ptr<RoundController> m_controller;
    // Set before the controller is made: the keys it posts (the scripted desktop's unless set).
    KeyEvents* controllerKeys = nullptr;
    // Set before the controller is made: changes the parts it is made with.
    std::function<void(RoundParts&)> adjustParts;
    // The recognition journal as the round fed it (tokens arrive on the session's queue).
    std::mutex journalLock;
    QStringList journalTraces;
    QStringList journalTokens;
};
