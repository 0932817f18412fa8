/*
 * Ends an utterance: asks the recognizer to finalize, suspends the caller until an answer, a
 * failure or a timeout, and returns the text. finish waits through awaitFinalizeWake, while
 * beginFinish stores the resume callback in m_waiter and wakeWaiter calls it. If too much speech
 * is left without final results and time remains, the tail is replayed on a new connection for a
 * second wait. tailCoverage has to come last, because it clears the utterance and shuts the
 * session down.
 */
#include "speech/SonioxSession.h"

#include "base/Clock.h"
#include "base/LogRedaction.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/Text.h"
#include "base/ThreadCheck.h"
#include "learning/DictionaryStore.h"
#include "speech/CJKText.h"
#include "speech/LeadingForeign.h"
#include "speech/RelayPreconnect.h"
#include "speech/SonioxSessionParts.h"
#include "speech/SpeechAccess.h"
#include "speech/VoicedAudio.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRandomGenerator>
#include <QThread>
#include <cmath>
#include <coroutine>
#include <mutex>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using Kind = SpeechFinalizationLedger::Kind;
using namespace SonioxSessionParts;

namespace {

// Seconds allowed for an answer once the end request has been sent. It can only shorten the wait
// set by finalizeCap, not extend it.
constexpr double finalizeSentTimeout = 5.0;
// Manual and end requests look the same on the wire, so their kind is known only from the entries
// kept in m_finalization.requests.
const QString finalizeMessage = u"{\"type\":\"finalize\"}"_s;

QString kindText(Kind kind) {
    return kind == Kind::end ? u"end"_s : u"manual"_s;
}

} // namespace

// ---- finalization: the finish request, its wake-ups and timeouts, and the replayed tail

QCoro::Task<void>
SonioxSession::awaitFinalizeWake(std::function<void(SonioxSession&, std::function<void()>)> step) {
    // Turns a callback into something a coroutine can wait for: step runs on the session's queue
    // and receives a function that resumes the caller. The shared pointer keeps the session alive
    // meanwhile.
    struct Awaiter {
        std::shared_ptr<SonioxSession> session;
        std::function<void(SonioxSession&, std::function<void()>)> step;

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            // Resumed on the awaiting thread's event loop, never inside the session's queue.
            QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
            // A thread without an event dispatcher cannot take the resumption, so the
            // application's main thread is used and the coroutine goes on there.
            if (!dispatcher && QCoreApplication::instance()) {
                dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread());
            }
            // Resuming a coroutine handle twice is undefined behaviour. The flag is shared by all
            // copies of the callback, so only the first call gets through.
            auto resumed = std::make_shared<std::atomic<bool>>(false);
            std::function<void()> resume = [dispatcher, handle, resumed] {
                if (resumed->exchange(true)) {
                    return;
                }
                runOn(dispatcher, [handle] { handle.resume(); });
            };
            // Captures copies, because resuming may finish the coroutine and free this awaiter
            // while the step is still running on the queue.
            session->m_queue->async([session = session, step = step, resume] { step(*session, resume); });
        }
        void await_resume() const noexcept {}
    };
    Awaiter awaiter{shared_from_this(), std::move(step)};
    co_await awaiter;
}

QCoro::Task<QString> SonioxSession::finish(std::stop_token cancelToken) {
    const std::shared_ptr<SonioxSession> self = shared_from_this();
    // Taken before the hop to the queue, so the time limit counts from the caller's request even
    // if the queue is busy.
    const double now = uptime();
    auto cancelSession = [weak = weak_from_this()] {
        if (const std::shared_ptr<SonioxSession> session = weak.lock()) {
            session->cancel();
        }
    };
    {
        // Lives only as long as the wait: leaving the block removes the callback. If the stop was
        // requested earlier, the callback runs right here, before the wait begins.
        std::optional<std::stop_callback<std::function<void()>>> onCancel;
        if (cancelToken.stop_possible()) {
            onCancel.emplace(cancelToken, cancelSession);
        }
        auto wait = awaitFinalizeWake(
            [now](SonioxSession& s, std::function<void()> resume) { s.beginFinish(std::move(resume), now); });
        co_await std::move(wait);
    }
    TailCoverage coverage;
    // The audio and its times belong to the queue, so they are read there in one step. This
    // measurement is also the one logged at the end, so it describes the gap before any replay.
    m_queue->sync(
        [&] { coverage = measureTailCoverage(m_utterAudio, m_lastFinalEndMs, m_utterAudioStartMs); });
    if (coverage.needsReplay) {
        bool replay = false;
        m_queue->sync([&] { replay = canReplayTail(); });
        if (replay) {
            std::optional<std::stop_callback<std::function<void()>>> onCancel;
            if (cancelToken.stop_possible()) {
                onCancel.emplace(cancelToken, cancelSession);
            }
            auto wait = awaitFinalizeWake(
                [](SonioxSession& s, std::function<void()> resume) { s.replayTail(std::move(resume)); });
            co_await std::move(wait);
        }
    }
    QString text;
    m_queue->sync([&] { text = tailCoverage(coverage); });
    co_return text;
}

void SonioxSession::beginFinish(std::function<void()> resume, double now) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    m_finalizationTiming.startedAt = now;
    if (m_closed) {
        // No waiter has been stored yet, so wakeWaiter would record nothing; the wake is recorded
        // directly and the caller goes on at once.
        recordWake(u"closed"_s);
        resume();
        return;
    }
    // Stored before anything below can fail, because a failure wakes the caller through m_waiter.
    m_waiter = std::move(resume);
    m_endRequestedAt = now;
    m_finalizeStartedAt = now;
    if (!m_task && m_reconnectPending && neverOpened()) {
        fail(m_reconnectReason); // wakes the wait at once
        return;
    }
    finalize(Kind::end, now);
    armFinalizeTimeout();
    // Reports a slow network if the caller still waits after three seconds. Waking raises
    // m_slowGen, which makes this timer do nothing.
    const quint64 slowGen = ++m_slowGen;
    scheduleOnQueue(3.0, [slowGen](SonioxSession& s) {
        if (s.m_slowGen == slowGen && s.m_waiter && !s.m_closed) {
            s.setSlowReason(SlowNetworkReason::tail);
        }
    });
}

// Sends one finalize request, or remembers that one is due. The observation keeps the id, request
// time and connection generation, so a later completion can be matched to it.
void SonioxSession::finalize(Kind kind, double requestedAt) {
    const FinalizationObservation observation{++m_finalizationSequence,
                                              kind,
                                              requestedAt,
                                              m_diagnosticTrace,
                                              m_connectionGeneration,
                                              !m_access           ? u"pending"_s
                                              : m_access->gateway ? u"gateway"_s
                                                                  : u"direct"_s};
    logFinalizeStage(u"request"_s, observation, std::nullopt, requestedAt);
    // Without a socket only the flag is kept. connect asks again once there is one and takes the
    // kind from m_waiter.
    if (!m_task) {
        m_pendingFinalize = true;
        return;
    }
    if (kind == Kind::end) {
        m_finalizeHandedAt = uptime();
    }
    // Placed in the same paced queue as the audio, so the request cannot overtake audio that is
    // still waiting there.
    if (m_access && m_access->gateway) {
        m_queuedFinalizations.append(observation);
        enqueuePaced(SpeechSocket::Message::fromText(finalizeMessage));
        return;
    }
    if (m_finalization.requests.size() > ledgerLimit) {
        fail(u"speech_finalization_limit"_s);
        return;
    }
    // Entered before the send, so the request is already on record when an answer comes in.
    m_finalization.requests.append(kind);
    recordFinalizeSent(observation, false);
    const std::shared_ptr<SpeechSocket> socket = m_task;
    std::weak_ptr<SpeechSocket> weakSocket = socket;
    socket->send(
        SpeechSocket::Message::fromText(finalizeMessage),
        [weak = weak_from_this(), weakSocket, observation](const std::optional<SpeechSocketError>& error) {
            if (const std::shared_ptr<SonioxSession> session = weak.lock()) {
                const double at = session->uptime();
                session->post([weakSocket, observation, error, at](SonioxSession& s) {
                    s.finalizeSendCompleted(weakSocket.lock(), observation, error, at);
                });
            }
        });
}

void SonioxSession::recordFinalizeSent(const FinalizationObservation& observation, bool handedNow) {
    m_sentFinalizations.append(observation);
    if (observation.kind == Kind::end) {
        m_endObservationID = observation.id;
        m_finalizationTiming.sendCompletedAt.reset();
        m_finalizationTiming.acknowledgedAt.reset();
        // With handedNow the send time is known and the shorter timeout starts here. Otherwise it
        // stays empty until finalizeSendCompleted fills it in.
        if (handedNow) {
            m_finalizationTiming.sentAt = uptime();
            if (m_waiter) {
                armFinalizeTimeout();
            }
        } else {
            m_finalizationTiming.sentAt.reset();
        }
    }
    logFinalizeStage(u"sent"_s, observation, std::nullopt, uptime());
}

void SonioxSession::finalizeSendCompleted(const std::shared_ptr<SpeechSocket>& socket,
                                          const FinalizationObservation& observation,
                                          const std::optional<SpeechSocketError>& error, double at) {
    // A completion from an earlier connection is still logged, but must not change the timing of
    // the request sent since then.
    const bool current = observation.connectionGeneration == m_connectionGeneration;
    if (m_endObservationID == observation.id && current) {
        m_finalizationTiming.sendCompletedAt = at;
    }
    logFinalizeStage(u"send_complete"_s, observation, !error.has_value(), at);
    if (observation.kind != Kind::end || !current || !socket || socket != m_task) {
        return;
    }
    // A failed send of the end request is retried on a new connection while retries remain. If
    // that is not possible nothing is failed here, and a waiting caller still has its timeout.
    if (error) {
        if (m_waiter && m_inUtterance && m_reconnects <= 2 && m_access && m_configJSON) {
            beginTailRecovery();
            handleClose(socket, u"finalize_send_failed"_s);
        }
        return;
    }
    // If the answer came in ahead of this report, there is no reason to start the timeout for it
    // again.
    if (!m_finalizationTiming.acknowledgedAt && m_waiter) {
        m_finalizationTiming.sentAt = at;
        armFinalizeTimeout();
    }
}

// Replaces the running timeout; the older timer finds a changed generation and stops. The earlier
// of two limits counts: with a start at 10.0 s and a send at 10.2 s it fires at 15.2 s, unless
// 10.0 plus finalizeCap comes first. A limit already passed fires without delay.
void SonioxSession::armFinalizeTimeout() {
    const quint64 generation = ++m_finalizeGen;
    const double now = uptime();
    double deadline = now;
    if (m_finalizeStartedAt) {
        deadline = *m_finalizeStartedAt + finalizeCap;
        if (m_finalizationTiming.sentAt && *m_finalizationTiming.sentAt + finalizeSentTimeout < deadline) {
            deadline = *m_finalizationTiming.sentAt + finalizeSentTimeout;
        }
    }
    scheduleOnQueue(std::max(0.0, deadline - now),
                    [generation](SonioxSession& s) { s.finalizeTimeout(generation); });
}

void SonioxSession::finalizeTimeout(quint64 generation) {
    if (m_finalizeGen != generation || !m_waiter) {
        return;
    }
    const double now = uptime();
    // Time left is measured from the original end request, so earlier replays do not extend the
    // total.
    const double end = m_endRequestedAt.value_or(now);
    const double left = end + finalizeCap - now;
    if (!m_closed && m_task && m_inUtterance && m_reconnects <= 2 && m_access && m_configJSON &&
        left >= replayMinimumLeft) {
        diagnostic(u"soniox finalize timeout, replay tail (cap left %1ms)"_s.arg(wholeMs(left)));
        // Saves the text so far before handleClose starts the reconnect, so the replay has
        // something to be compared with.
        beginTailRecovery();
        handleClose(m_task, u"finalize_timeout"_s);
        return;
    }
    diagnostic(u"soniox finalize total timeout"_s);
    m_pendingFinalize = false;
    shutdown(u"timeout"_s);
}

void SonioxSession::recordWake(const QString& reason) {
    m_finalizationTiming.wokeAt = uptime();
    m_finalizationTiming.wakeReason = reason;
    SupportDiagnostics::log(u"speech_finalize_wake"_s, m_diagnosticTrace,
                            m_finalizationTiming.diagnosticFields());
}

void SonioxSession::wakeWaiter(const QString& reason) {
    if (m_waiter) {
        recordWake(reason);
    }
    if (reason == u"timeout"_s) {
        // Set for a timeout even when nobody is waiting.
        m_tailTimedOut = true;
    }
    ++m_slowGen;
    setSlowReason(std::nullopt);
    // m_waiter is emptied before the call, so the same caller cannot be woken a second time.
    if (std::function<void()> waiter = std::exchange(m_waiter, nullptr)) {
        waiter();
    }
    m_finalizeStartedAt.reset();
}

// Finds how much speech lies beyond the last final result. With 10,000 ms of audio, the last voice
// at 9000, a final end at 6500 and a start at 500, 6000 ms are covered and the gap is 3000. A
// replay also needs 1500 ms of voice after that point, so a short sound following a long silence
// does not cause one.
SonioxSession::TailCoverage SonioxSession::measureTailCoverage(const QByteArray& utterAudio,
                                                               qint64 lastFinalEndMs,
                                                               qint64 utterAudioStartMs) {
    TailCoverage coverage;
    coverage.audioMs = utterAudio.size() / bytesPerMs;
    coverage.lastVoicedMs = VoicedAudio::lastVoicedMillisecond(utterAudio);
    coverage.coveredMs = std::clamp<qint64>(lastFinalEndMs - utterAudioStartMs, 0, coverage.audioMs);
    const qint64 difference = coverage.lastVoicedMs - coverage.coveredMs;
    coverage.gapMs = coverage.lastVoicedMs >= 0 && difference >= 0 ? difference : 0;
    coverage.uncoveredVoicedMs = VoicedAudio::voicedMilliseconds(utterAudio, coverage.coveredMs);
    coverage.needsReplay =
        coverage.lastVoicedMs >= 0 && coverage.gapMs > 2000 && coverage.uncoveredVoicedMs >= 1500;
    return coverage;
}

// More than a question: when it answers true it has already saved the text for recovery, so the
// caller is expected to go on with replayTail.
bool SonioxSession::canReplayTail() {
    const double now = uptime();
    const double end = m_endRequestedAt.value_or(now);
    if (!m_closed && m_inUtterance && m_task && m_reconnects <= 2 && m_access && m_configJSON &&
        end + finalizeCap - now >= replayMinimumLeft) {
        beginTailRecovery();
        return true;
    }
    return false;
}

void SonioxSession::replayTail(std::function<void()> resume) {
    if (!m_closed && m_task) {
        m_waiter = std::move(resume);
        // The second wait keeps the start of the first, so both together stay within one
        // finalizeCap.
        m_finalizeStartedAt = m_endRequestedAt;
        // The reconnect resends the uncovered audio, and because m_waiter is set, connect follows
        // it with a new end request.
        handleClose(m_task, u"coverage_gap"_s);
        return;
    }
    // The session may have closed since canReplayTail; resuming directly keeps finish from waiting
    // for a wake that would not come.
    resume();
}

void SonioxSession::beginTailRecovery() {
    m_tailRecovering = true;
    // Only the first recovery sets the base, so a second one cannot replace it with the shorter
    // text of a replay that was cut off.
    if (!m_recoveryCharsBase) {
        m_recoveryTextBase = m_finalText.finalText() + m_utterPartial;
        m_recoveryCharsBase = Text::graphemeCount(*m_recoveryTextBase);
    }
}

QString SonioxSession::tailCoverage(const TailCoverage& coverage) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    QString text = m_finalText.finalText() + m_utterPartial;
    const std::optional<QString> wakeReason = m_finalizationTiming.wakeReason;
    // A replay that ended without an answer must not cost text. If 40 characters were saved and a
    // timeout leaves 25, the 40 are returned; after an acknowledgement the 25 stand.
    if (m_recoveryTextBase && wakeReason != u"ack"_s && wakeReason != u"finished"_s &&
        Text::graphemeCount(text) < Text::graphemeCount(*m_recoveryTextBase)) {
        text = *m_recoveryTextBase;
    }
    const bool recovered = m_recoveryCharsBase.has_value();
    const qint64 recoveredChars =
        recovered ? std::max<qint64>(0, Text::graphemeCount(text) - *m_recoveryCharsBase) : 0;
    SupportDiagnostics::log(u"speech_tail_coverage"_s, m_diagnosticTrace,
                            {{u"audio_ms"_s, coverage.audioMs},
                             {u"last_voiced_ms"_s, std::max<qint64>(0, coverage.lastVoicedMs)},
                             {u"covered_ms"_s, coverage.coveredMs},
                             {u"gap_ms"_s, coverage.gapMs},
                             {u"uncovered_voiced_ms"_s, coverage.uncoveredVoicedMs},
                             {u"wake_reason"_s, wakeReason.value_or(u"none"_s)},
                             {u"recovered"_s, recovered},
                             {u"recovered_chars"_s, recoveredChars}});
    diagnostic(
        u"soniox utterance audio=%1ms max_gap=%2ms reconnects=%3 stalls=%4 tail_gap=%5ms recovered=%6"_s
            .arg(m_utterAudio.size() / bytesPerMs)
            .arg(m_maxGapMs)
            .arg(m_reconnects)
            .arg(m_stallReconnects)
            .arg(coverage.gapMs)
            .arg(recovered ? u"true"_s : u"false"_s));
    // The text has been copied by now, so the utterance state can be cleared and the session
    // closed.
    m_watchdog = false;
    ++m_watchdogGen;
    updateStats();
    ++m_slowGen;
    setSlowReason(std::nullopt);
    m_inUtterance = false;
    m_utterAudio.clear();
    m_tailRecovering = false;
    if (!m_closed) {
        shutdown(u"closed"_s);
    }
    // The first language hint serves as the expected language when foreign text is split off the
    // beginning; without hints none is given.
    std::optional<QString> expected;
    if (m_connectionLanguageHints && !m_connectionLanguageHints->isEmpty()) {
        expected = m_connectionLanguageHints->first();
    }
    const LeadingForeign::Split split = LeadingForeign::split(text, expected);
    if (split.dropped > 0) {
        SupportDiagnostics::log(u"leading_foreign_dropped"_s, m_diagnosticTrace,
                                {{u"chars"_s, split.dropped}});
        return split.kept;
    }
    return text;
}

// Logs one step in the life of a request under the trace it was made with, not the session's
// present one. Elapsed time counts from the request, and success appears only for steps that have
// an outcome.
void SonioxSession::logFinalizeStage(const QString& stage, const FinalizationObservation& observation,
                                     std::optional<bool> success, double at) {
    QVariantMap fields{
        {u"request_id"_s, observation.id},
        {u"kind"_s, kindText(observation.kind)},
        {u"connection"_s, observation.connection},
        {u"connection_generation"_s, observation.connectionGeneration},
        {u"queue_bytes"_s, m_paced.byteCount + m_pendingAudioBytes},
        {u"pending_finalizations"_s, qint64(m_finalization.requests.size())},
        {u"elapsed_ms"_s, wholeMs(at - observation.requestedAt)},
    };
    if (success) {
        fields.insert(u"success"_s, *success);
    }
    SupportDiagnostics::log(u"speech_finalize_"_s + stage, observation.trace, fields);
}
