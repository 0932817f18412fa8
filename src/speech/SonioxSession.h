#pragma once

#include "net/SpeechSocket.h"
#include "speech/CJKText.h"
#include "speech/SonioxAccess.h"
#include "speech/SpeechFinalizationLedger.h"
#include "speech/SpeechFinalizationTiming.h"
#include "speech/SpeechSendBuffer.h"
#include "speech/SpeechUtteranceStats.h"
#include "speech/VoiceRelayRoute.h"

#include <QByteArray>
#include <QCoro/QCoroFwd>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>

class SerialQueue;

// One real-time recognition conversation with the recognizer over a WebSocket: it takes 16 kHz mono s16le
// audio from its caller, streams it (paced on the gateway route), assembles final and interim text from the
// recognizer's tokens, reconnects and resends the audio not yet final when a socket fails, finalizes at the
// end of an utterance and replays a tail the recognizer left uncovered.
//
// Threads: every field, socket and timer belongs to the session's serial queue "velmora.soniox"; the owner's
// operations submit to it synchronously (so an owner never calls them from the queue's own callbacks), socket
// and timer events asynchronously. The callbacks run on the queue and must not wait for the owner's thread.
// Made with create(); the owner closes it before dropping it.
class SonioxSession : public std::enable_shared_from_this<SonioxSession> {
public:
    enum class SlowNetworkReason { tail, stall };

    struct FinalizationObservation {
        qint64 id = 0;
        SpeechFinalizationLedger::Kind kind = SpeechFinalizationLedger::Kind::manual;
        double requestedAt = 0;
        std::optional<QString> trace;
        qint64 connectionGeneration = 0;
        QString connection;
    };

    // What the end of an utterance found about the voiced audio after the final text, in utterance ms.
    struct TailCoverage {
        qint64 audioMs = 0;
        qint64 lastVoicedMs = -1;
        qint64 coveredMs = 0;
        qint64 gapMs = 0;
        qint64 uncoveredVoicedMs = 0;
        bool needsReplay = false;
    };

    static std::shared_ptr<SonioxSession> create();
    ~SonioxSession();
    SonioxSession(const SonioxSession&) = delete;
    SonioxSession& operator=(const SonioxSession&) = delete;

    // ---- process-wide
    // The language hints of the current setting (only the first is used); ["en", "zh"] until the settings
    // store sets them.
    static QStringList languageHints();
    static void setLanguageHints(QStringList hints);
    // Milliseconds of utterance audio after which the session drops its own socket once per utterance (the
    // evaluation harness sets it from "VELMORA_TEST_DROP_MS").
    static std::optional<qint64> testDropMs();
    static void setTestDropMs(std::optional<qint64> ms);

    // ---- callbacks, installed by the owner before beginUtterance; called on the queue
    // Within an utterance the final text only grows at its end.
    std::function<void(const QString& finalText, const QString& interimText)> onUpdate;
    std::function<void()> onFirstText;
    std::function<void(bool slow)> onSlowNetwork;
    std::function<void(const QString& reason)> onFailure;
    std::function<void(const std::optional<QString>& contextText, bool reused)> onDiagnosticContext;
    std::function<void(const QString& rawMessage)> onDiagnosticTokens;

    // ---- the owner's operations
    void beginUtterance(const std::optional<QString>& trace);
    // Builds the configuration from the access and the context (a JSON object; "terms" and "text" are read)
    // and connects.
    void start(const SonioxAccess& access, const QJsonObject& context);
    // One chunk of PCM; any thread but the queue's.
    void sendAudio(const QByteArray& bytes);
    // Finalizes the utterance, waits for the tail and ends the session; returns the text (never fails).
    // Requesting `cancel` while it waits cancels the session. Resumes on the caller's thread.
    QCoro::Task<QString> finish(std::stop_token cancel = {});
    void close();
    void cancel();
    bool isOpen() const { return !m_closedFlag.load(); }
    bool matchesLanguageHints();
    bool accessMatchesAccount();
    SpeechUtteranceStats stats();
    QVariantMap finalizationTimingFields();
    QVariantMap currentStageFields();
    // Read after the utterance, for summary lines: the wall clock (ms since 1970) of the last opening, and
    // the latency of the first word.
    std::optional<qint64> tOpen() const;
    std::optional<qint64> firstWordLatencyMs() const;

    SerialQueue& queue() const { return *m_queue; }
    // Handles `text` as if it had arrived on the current socket (tests and benchmarks of the handler).
    void handleMessageForTesting(const QString& text);

    // How far final text covers the voiced audio of an utterance (50 ms windows, see VoicedAudio).
    static TailCoverage measureTailCoverage(const QByteArray& utterAudio, qint64 lastFinalEndMs,
                                            qint64 utterAudioStartMs);

    static constexpr qint64 maxPendingAudioBytes = 2'097'152;

private:
    SonioxSession();

    using Work = std::function<void(SonioxSession&)>;
    struct WaitState;

    // helpers
    double uptime() const;
    void post(Work work);
    void scheduleOnQueue(double seconds, Work work);
    std::shared_ptr<SpeechSocket> makeSocket(const QUrl& url,
                                             const QList<std::pair<QByteArray, QByteArray>>& headers);
    void arm(const std::shared_ptr<SpeechSocket>& socket);
    // A send's completion that closes the socket with `reason` when the send fails.
    SpeechSocket::SendCompletion closeOnSendFailure(const std::shared_ptr<SpeechSocket>& socket,
                                                    const QString& reason);
    void diagnostic(const QString& message);
    void publishClosed();

    // recognition session
    void startStep(const SonioxAccess& access, const QStringList& hints, qint64 contextChars,
                   const QString& configJSON);
    void fail(const QString& reason);
    QVariantMap stageFields(double now) const;
    void reportDiagnosticContext(bool reused);
    void updateStats();
    void setSlowReason(std::optional<SlowNetworkReason> reason);
    void startWatchdog();
    void scheduleWatchdogTick(quint64 watchdogGen);
    void checkStall();
    std::shared_ptr<SpeechSocket> acceptAudio(const QByteArray& bytes);
    void enqueuePaced(SpeechSocket::Message message);
    void startPaceTimer();
    void schedulePaceTick(quint64 paceGen, double delay);
    void paceTick();
    void paceSendCompleted(const std::shared_ptr<SpeechSocket>& socket,
                           const std::optional<FinalizationObservation>& observation, double at,
                           const std::optional<SpeechSocketError>& error);
    void stopPacing();
    void handleOpen(const std::shared_ptr<SpeechSocket>& socket, double at, qint64 wallMs);
    QString connectionKind() const;
    // No socket of this session has opened: none of its audio is with the recognizer. Once the user has
    // stopped, such a session ends at the first failed connection instead of trying again for up to 20 s; the
    // round keeps its recording for a retry.
    bool neverOpened() const { return m_tOpenMs.load() < 0; }

    // messages
    void handleReceive(const std::shared_ptr<SpeechSocket>& socket,
                       const SpeechSocket::ReceiveResult& result);
    void handleReceiveError(const std::shared_ptr<SpeechSocket>& socket, const SpeechSocketError& error);
    void handleMessage(const QString& text);

    // connection
    void connect(QList<QByteArray> audio, bool finalizeRequested, std::shared_ptr<SpeechSocket> given);
    void recordConnectMs(double at);
    void preconnectedSocketOpened(const std::shared_ptr<SpeechSocket>& socket, double at, qint64 wallMs);
    void relayConnectDeadline(const std::shared_ptr<SpeechSocket>& socket);
    void connectDeadline(const std::shared_ptr<SpeechSocket>& socket, double delay);
    void startHedge(const std::shared_ptr<SpeechSocket>& socket);
    void hedgeOpened(const std::shared_ptr<SpeechSocket>& socket);
    void handleClose(const std::shared_ptr<SpeechSocket>& socket, const QString& reason,
                     std::shared_ptr<SpeechSocket> winner = {});
    void reconnectCore(const std::shared_ptr<SpeechSocket>& socket, const QString& reason, double delay,
                       std::shared_ptr<SpeechSocket> winner);
    void reconnectWoke(quint64 token, qint64 generation, SonioxAccess access,
                       std::shared_ptr<SpeechSocket> winner, QList<QByteArray> pieces);
    void resumeReconnect(qint64 generation, std::shared_ptr<SpeechSocket> winner, SonioxAccess access,
                         QList<QByteArray> pieces);
    void cancelReconnect();
    void shutdown(const QString& reason);

    // finalization
    void beginFinish(std::function<void()> resume, double now);
    void finalize(SpeechFinalizationLedger::Kind kind, double requestedAt);
    void recordFinalizeSent(const FinalizationObservation& observation, bool handedNow);
    void finalizeSendCompleted(const std::shared_ptr<SpeechSocket>& socket,
                               const FinalizationObservation& observation,
                               const std::optional<SpeechSocketError>& error, double at);
    void armFinalizeTimeout();
    void finalizeTimeout(quint64 generation);
    void wakeWaiter(const QString& reason);
    void recordWake(const QString& reason);
    bool canReplayTail();
    void replayTail(std::function<void()> resume);
    void beginTailRecovery();
    QString tailCoverage(const TailCoverage& coverage);
    void logFinalizeStage(const QString& stage, const FinalizationObservation& observation,
                          std::optional<bool> success, double at);
    QCoro::Task<void> awaitFinalizeWake(std::function<void(SonioxSession&, std::function<void()>)> step);

    std::unique_ptr<SerialQueue> m_queue;
    std::atomic<bool> m_closedFlag{false};
    std::atomic<qint64> m_tOpenMs{-1};
    std::atomic<qint64> m_firstWordLatency{std::numeric_limits<qint64>::min()};

    // access and configuration
    std::optional<SonioxAccess> m_access;
    std::optional<QString> m_configJSON;
    std::optional<QStringList> m_connectionLanguageHints;
    qint64 m_contextChars = 0;

    // connection
    std::shared_ptr<SpeechSocket> m_task;
    std::shared_ptr<SpeechSocket> m_hedgeTask;
    QList<std::shared_ptr<SpeechSocket>> m_closingSockets; // ended sessions' sockets, closed 2 s later
    qint64 m_connectionGeneration = 0;
    bool m_taskOnRelay = false;
    bool m_taskOpened = false;
    bool m_taskGotMessage = false;
    VoiceRelayRoute m_route;
    quint64 m_reconnectToken = 0;
    bool m_reconnectPending = false;
    QString m_reconnectReason; // why the pending reconnect's socket was given up
    qint64 m_reconnects = 0;
    qint64 m_stallReconnects = 0;
    QList<QByteArray> m_pendingAudio;
    qint64 m_pendingAudioBytes = 0;
    bool m_pendingFinalize = false;
    std::optional<double> m_socketOpeningAt;
    std::optional<qint64> m_connectMs;
    bool m_closed = false;

    // utterance
    bool m_inUtterance = false;
    std::optional<QString> m_diagnosticTrace;
    std::optional<double> m_recordingStartedAt;
    double m_utterStart = 0; // monotonic start of the utterance
    qint64 m_bytesSent = 0;
    qint64 m_utterAudioStartMs = 0;
    QByteArray m_utterAudio;
    double m_lastAudioSent = -1e18;
    double m_lastServerMessage = 0;
    qint64 m_maxGapMs = 0;
    bool m_testDropped = false;
    std::optional<SlowNetworkReason> m_slowReason;
    quint64 m_slowGen = 0;

    // transcript
    CJKText::Joiner m_finalText; // the final text, collapsed as it arrives
    QString m_utterPartial;
    // A new connection took over mid-utterance: its first words start without a space of their own.
    bool m_seamPending = false;
    bool m_gotFirst = false;
    std::optional<qint64> m_firstTextMs;
    std::optional<qint64> m_firstWordLatencyMs;
    qint64 m_lastFinalEndMs = 0;
    bool m_languageLogged = false;

    // finalization and tail
    SpeechFinalizationLedger m_finalization;
    QList<FinalizationObservation> m_queuedFinalizations;
    QList<FinalizationObservation> m_sentFinalizations;
    qint64 m_finalizationSequence = 0;
    std::optional<qint64> m_endObservationID;
    SpeechFinalizationTiming m_finalizationTiming;
    quint64 m_finalizeGen = 0;
    std::function<void()> m_waiter;
    std::optional<double> m_finalizeStartedAt;
    std::optional<double> m_endRequestedAt;
    std::optional<double> m_finalizeHandedAt;
    bool m_tailRecovering = false;
    std::optional<qint64> m_recoveryCharsBase;
    std::optional<QString> m_recoveryTextBase;
    bool m_tailTimedOut = false;

    // pacing
    SpeechSendBuffer m_paced;
    bool m_paceTimer = false;
    quint64 m_paceGen = 0;
    bool m_paceSending = false;

    // watchdog and statistics
    bool m_watchdog = false;
    quint64 m_watchdogGen = 0;
    SpeechUtteranceStats m_stats;
    std::optional<QString> m_failureReason;
};
