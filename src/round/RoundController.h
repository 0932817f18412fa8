#pragma once

#include "cleanup/CleanupRound.h"
#include "core/Shortcut.h"
#include "history/HistoryEntry.h"
#include "round/RoundParts.h"
#include "round/RoundTranscript.h"
#include "speech/SpeechUtteranceStats.h"

#include <QByteArray>
#include <QCoro/QCoroFwd>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

class AccessibleElement;
class QJsonObject;
namespace CleanupSpeculation {
class Outcome;
}
class HistoryStore;
class KeyEvents;
class LiveTextTarget;
class ScreenFetch;
class SonioxSession;

// One dictation round at a time, from the shortcut press to the delivered text: start, the audio path into
// the recognizer, stop, cancel and interruption, finalization, clean-up or translation, delivery into the
// focused field (else a paste, else the result capsule), the history entry and the end of the round.
//
// Threads: everything runs on the main thread except onAudio(), which runs on the capture thread and touches
// only the session (which takes audio from any thread), the spool and, under `recLock`, the round's recording
// and the time of its last chunk. Every main-thread reaction to a recognizer callback, a timer or a task
// compares the trace id it was started with against the current one and drops stale work.
class RoundController : public QObject {
    Q_OBJECT

public:
    RoundController(RoundParts parts, HistoryStore& history, KeyEvents& keys, QObject* parent = nullptr);
    ~RoundController() override;

    // ---- entry points (main thread)
    void handleShortcut(ShortcutAction action);
    bool isActive() const { return m_isRecording && !m_cancelled; }
    void toggleAction();
    void sendAfterPaste();
    void stop();
    void cancel(bool account);
    void interrupt(const QString& reason);
    // The account of the history changed (the application's account observer calls it).
    void historyAccountChanged();
    // An application announced itself active: another one may be in front now.
    void applicationActivated();
    // A click or a key other than Return and Esc anywhere on the desktop.
    void userInput();
    // Quitting: the capture stops and the draft stays for the next launch.
    void shutdown();

    std::function<void(const std::optional<QString>& status)> onStatus;

    // ---- state, for the application and tests
    bool busy() const { return m_busy; }
    bool isRecording() const { return m_isRecording; }
    bool cancelled() const { return m_cancelled; }
    bool sendAfter() const { return m_sendAfter; }
    const QString& diagnosticTrace() const { return m_diagnosticTrace; }
    const QString& latestText() const { return m_latestText; }
    const QString& transcript() const { return m_transcript.text(); }
    const std::optional<QString>& stopReason() const { return m_stopReason; }
    ShortcutAction action() const { return m_action; }
    const QUuid& utteranceID() const { return m_utteranceID; }
    bool commandAllowed() const { return m_commandAllowed; }
    RoundParts& parts() { return m_parts; }
    const std::shared_ptr<SonioxSession>& stream() const { return m_stream; }

    // Developer keys read at construction ("SONIOX_API_KEY", "OPENAI_API_KEY", "VELMORA_KEEP_RECORDINGS");
    // tests replace them.
    QMap<QString, QString> keys;
    // Tests point every recognizer access of a round at a stand-in recognizer.
    std::optional<QUrl> speechURLForTesting;

    // Milliseconds of the main-loop pass between showing the pill and opening the microphone.
    static constexpr int startPassMs = 30;
    static constexpr qint64 shortRoundMs = 300;
    static constexpr qint64 handOffMs = 150;
    static constexpr qint64 recordingCapMs = 300'000;
    static constexpr qint64 keepWarmMs = 20'000;
    static constexpr qint64 muteDelayMs = 200;
    static constexpr qint64 focusWatchMs = 200;
    static constexpr qint64 stallMs = 4000;
    static constexpr qint64 returnDelayMs = 250;
    // How often delivery looks whether the paste target has fetched the text.
    static constexpr qint64 servedPollMs = 20;

    // Whole UTF-16 comparison, no normalisation.
    static bool sameUTF16(const QString& a, const QString& b);
    // Signed in for the round: a session in the keychain or an invite token.
    static bool signedIn();

private:
    struct Speculation;
    struct HandOff;
    struct Finalization;
    struct TranscriptBox;

    void start(ShortcutAction action);
    void continueStart(bool signedIn, std::optional<qint64> tTap);
    void leftoverSaved(bool mayStart);
    void refuseStart();
    bool ownerUnchanged() const;
    bool historyTakesRound(const QString& raw, const QString& clean);
    bool ownsDraft() const;
    void discardDraft();
    void updateDraft(const QString& raw, bool throttled);
    void finishDraft(const QString& raw, const QString& clean);
    struct HeldAudio;
    // Starts the microphone with its chunks held back; null (and the round ended) when it cannot start.
    std::shared_ptr<RoundAudioCapture> startMicrophone(const std::shared_ptr<HeldAudio>& held);
    void openMicrophone(bool signedIn, std::shared_ptr<RoundAudioCapture> capture,
                        const std::shared_ptr<HeldAudio>& held);
    void setBusy();
    void updateStatus();
    QString statusText() const;
    std::optional<QString> pillTag() const;
    void detachTarget(const QString& reason);
    bool commandTargetUnchanged();
    std::shared_ptr<AccessibleElement> focusedElement();
    QCoro::Task<void> prepareSpeech(std::shared_ptr<ScreenFetch> fetch, QString trace,
                                    std::shared_ptr<SonioxSession> session);
    void speechAccessFailed(const QString& trace, const std::shared_ptr<SonioxSession>& session);

    // audio and recognizer events
    void onTranscript(const QString& trace, const std::shared_ptr<TranscriptBox>& box);
    void onFirstText(const QString& trace);
    void onRecognizerFailure(const QString& trace, const QString& reason);
    void onSlowNetwork(const QString& trace, bool slow);
    void watchFocus();
    void focusTick(quint64 generation);
    void keepBackendWarm(quint64 generation);

    // stop, cancel, end
    void reportAudioUsage(qint64 audioMs, bool command);
    void preserveInterrupted(const QString& text, qint64 audioMs);
    void endRound();
    // Stops the microphone and closes the spool's stream for good; late chunks of the capture are ignored.
    void dropCapture();
    void handOffSpool();
    QByteArray recordingCopy();
    qint64 recordingBytes();
    void deleteDraftFile();
    void addHistory(const QString& raw, const QString& clean, qint64 audioMs, bool translated, bool cancelled,
                    std::optional<HistoryFailureStage> failure);
    void keepResult(const QString& raw, const QString& clean, qint64 audioMs, bool translated);
    void retrySavedRound(QString trace, QString owner, QUuid id);

    // finalization, clean-up, delivery
    void beginFinalization(std::shared_ptr<HandOff> handOff);
    QCoro::Task<void> finalize(std::shared_ptr<HandOff> handOff, std::shared_ptr<Speculation> speculation,
                               std::stop_token cancel);
    static QCoro::Task<QString> cleanupOperation(bool isSignedIn, std::shared_ptr<Speculation> usable,
                                                 qint64 stoppedAt, QString composed, QJsonObject context,
                                                 QString requestID,
                                                 std::shared_ptr<CleanupSpeculation::Outcome> outcome,
                                                 std::optional<QString> developerKey, double remaining,
                                                 std::stop_token stop);
    QCoro::Task<void> cleanUp(std::shared_ptr<Finalization> f, std::stop_token cancel);
    QCoro::Task<void> finish(std::shared_ptr<Finalization> f, std::stop_token cancel);
    void performCommand(std::shared_ptr<Finalization> f);
    bool isRoundCurrent(const QString& trace) const;
    bool roundCurrent(const QString& trace) const { return m_diagnosticTrace == trace && m_busy; }
    void logDelivery(const QString& method, const QString& reason);
    void pressReturnAfterWrite(const QString& trace, std::shared_ptr<LiveTextTarget> target,
                               const QString& text);
    void pressReturnAfterPaste(const QString& trace, std::optional<qint64> pid, const QString& text);
    // Whether a voice command's Return may go now: its round has ended and no newer one began.
    bool commandReturnDue(const QString& trace);
    // Lets go of Return and Esc at once (the end of a round only schedules it).
    void releaseReturnAndEsc();
    // Presses Return in the application in front; false when no key could reach it.
    bool postReturn();
    void awaitCoroutines();
    // A round that started before its account's history was open gets its spool once it is, with the audio
    // recorded so far: a crash from then on leaves the audio for the recovery as it does for any round.
    void openLateSpool();

    RoundParts m_parts;
    HistoryStore& m_history;
    KeyEvents& m_keys;

    std::shared_ptr<LiveTextTarget> m_liveTarget;
    QString m_latestText;
    RoundTranscript m_transcript;
    CleanupRound m_round;
    std::optional<QString> m_stopReason;
    std::shared_ptr<RoundSpoolSink> m_spool;
    bool m_speechKeyFail = false;
    std::optional<qint64> m_frontPID;
    quint64 m_focusGeneration = 0; // a new value stops the running focus watch
    bool m_focusWatching = false;
    quint64 m_frontWindow = 0; // the X11 window in front at the start, 0 for none
    std::shared_ptr<AccessibleElement> m_commandElement;
    // A terminal without an accessible element: its window in front is the command's target.
    quint64 m_commandWindow = 0;
    bool m_commandAllowed = false;
    qint64 m_lastAudioUptime = 0; // recLock
    // recLock: the spool the capture writes to; set at the microphone's opening, or later when history opens
    // during the round.
    std::shared_ptr<RoundSpoolSink> m_captureSpool;
    QUuid m_utteranceID;
    bool m_keepForRecovery = false; // the keychain could not answer at the end: draft and spool stay
    // The round's entry went to history, which removes the spool once it holds the entry and its audio.
    bool m_spoolWithHistory = false;
    bool m_entryHanded = false;    // the round's entry, with its audio, went to history
    bool m_micOpened = false;      // this round's capture started
    bool m_draftBegun = false;     // this round's draft exists (the leftover was safe first)
    bool m_startContinued = false; // the start went past the draft safety and may have opened the microphone
    QString m_sessionOwner;
    QString m_observedOwner;
    std::shared_ptr<SonioxSession> m_stream;
    std::shared_ptr<RoundAudioCapture> m_audio;
    bool m_busy = false;
    bool m_cancelled = false;
    bool m_sendAfter = false;
    // Return was asked for, and the field or the application it was for went away before the delivery: the
    // user is told that the text was not sent. A click or a key of the user's own withdraws it.
    bool m_sendLost = false;
    bool m_audioUsageReported = false;
    std::shared_ptr<std::stop_source> m_finalizationStop;
    std::shared_ptr<Speculation> m_speculation;
    bool m_isRecording = false;
    quint64 m_capGeneration = 0;   // a new value cancels the armed recording cap
    std::optional<qint64> m_tDown; // ms since 1970
    std::optional<qint64> m_tTap;
    std::optional<qint64> m_tFirstFrom;
    bool m_micPrepared = false;
    std::optional<qint64> m_tFirst;
    std::optional<qint64> m_tAudio;
    bool m_warm = false;
    ShortcutAction m_action = ShortcutAction::dictate;
    bool m_livePillShown = false;
    std::optional<QString> m_livePillTag;
    std::optional<QString> m_frontApp;
    std::optional<QString> m_frontAppName;
    std::shared_ptr<ScreenFetch> m_screenFetch;

    std::mutex m_recLock; // recLock: m_recording and m_lastAudioUptime, shared with the capture thread
    QByteArray m_recording;

    QString m_diagnosticTrace;

    // A copy lives in the frame of each coroutine the controller waits for at its end (the finalization with
    // its clean-up and delivery, the speculation, the clean-up operation, the short round's finish); the
    // destructor lets them all end first.
    std::shared_ptr<int> m_coroutines = std::make_shared<int>();
    bool m_closing = false; // being destroyed: coroutines that resume end without acting
    // How long the destructor lets cancelled coroutines take to end.
    static constexpr int unwindLimitMs = 1000;
};
