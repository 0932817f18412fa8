/*
 * Runs a speech recognition session over a WebSocket, with most of its state confined to one
 * serial queue. Callers enter through sync or post, while socket callbacks and timers return
 * through weak pointers, so work for a vanished session is dropped. beginUtterance() resets the
 * state of one utterance, and start() builds the configuration and connects. Audio is buffered
 * while there is no socket, paced through a gateway, or sent directly by the caller. A watchdog
 * looks for a silent server each second, and fail() closes the session. Timer loops carry a
 * generation number, and raising the counter turns ticks already scheduled into no-ops.
 */
#include "speech/SonioxSession.h"

#include "speech/SonioxSessionParts.h"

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

struct ProcessWide {
    std::mutex lock;
    QStringList languageHints{u"en"_s, u"zh"_s};
    std::optional<qint64> testDropMs;
};

ProcessWide& processWide() {
    // Allocated once and not deleted, so a thread still reading these values while the process
    // exits does not meet a destroyed mutex.
    static ProcessWide* values = new ProcessWide;
    return *values;
}

// Whether every number in the value is finite and nesting stays shallow: what the configuration may hold.
bool serialisable(const QJsonValue& value, int depth) {
    // The outermost value has depth 0, so a value at depth 32 still passes and one at 33 is
    // refused. This also bounds the recursion.
    if (depth > 32) {
        return false;
    }
    if (value.isDouble()) {
        return std::isfinite(value.toDouble());
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::all_of(array.begin(), array.end(),
                           [depth](const QJsonValue& item) { return serialisable(item, depth + 1); });
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        return std::all_of(object.begin(), object.end(),
                           [depth](const QJsonValue& item) { return serialisable(item, depth + 1); });
    }
    return true;
}

// Accepts 1 to 96 ASCII letters, digits, dots, underscores and hyphens. Code units are compared
// directly because QChar's letter test would also admit letters of other scripts.
bool isValidTrace(const QString& trace) {
    if (trace.isEmpty() || trace.size() > 96) {
        return false;
    }
    return std::all_of(trace.begin(), trace.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') ||
               u == u'.' || u == u'_' || u == u'-';
    });
}

// The last reference to a session can be released by work running on its own queue. Destroying the
// queue there would make it wait for itself, so in that case a detached thread destroys it;
// otherwise it is destroyed in place.
void retireQueue(std::unique_ptr<SerialQueue> queue) {
    if (!queue->isCurrent()) {
        queue.reset();
        return;
    }
    std::thread([queue = std::move(queue)]() mutable { queue.reset(); }).detach();
}

} // namespace

// ---- process-wide values

QStringList SonioxSession::languageHints() {
    std::lock_guard guard(processWide().lock);
    return processWide().languageHints;
}

void SonioxSession::setLanguageHints(QStringList hints) {
    std::lock_guard guard(processWide().lock);
    processWide().languageHints = std::move(hints);
}

std::optional<qint64> SonioxSession::testDropMs() {
    std::lock_guard guard(processWide().lock);
    return processWide().testDropMs;
}

void SonioxSession::setTestDropMs(std::optional<qint64> ms) {
    std::lock_guard guard(processWide().lock);
    processWide().testDropMs = ms;
}

// ---- creation

std::shared_ptr<SonioxSession> SonioxSession::create() {
    // post(), the timers and the socket callbacks rely on weak_from_this(), which yields nothing
    // unless a shared_ptr owns the session.
    return std::shared_ptr<SonioxSession>(new SonioxSession);
}

SonioxSession::SonioxSession()
    : m_queue(std::make_unique<SerialQueue>(u"velmora.soniox"_s, SerialQueue::AtQuit::GiveUp)) {
    m_lastServerMessage = uptime();
    m_utterStart = m_lastServerMessage;
}

SonioxSession::~SonioxSession() {
    // No queued work can hold the session any more. Sockets still here are closed now; their connections are
    // released on their threads before the queue stops.
    for (std::shared_ptr<SpeechSocket>* socket : {&m_task, &m_hedgeTask}) {
        if (*socket && !(*socket)->hasEnded()) {
            (*socket)->cancel(1000);
        }
        socket->reset();
    }
    for (const std::shared_ptr<SpeechSocket>& socket : std::as_const(m_closingSockets)) {
        socket->cancel(1000);
    }
    m_closingSockets.clear();
    m_waiter = nullptr;
    retireQueue(std::move(m_queue));
}

// ---- helpers

double SonioxSession::uptime() const {
    return double(Clock::current().uptimeMs()) / 1000.0;
}

// Queued work does not prolong the session's life: if the last owner lets go first, the work is
// skipped. Once it starts, the locked pointer keeps the session alive until it returns.
void SonioxSession::post(Work work) {
    m_queue->async([weak = weak_from_this(), work = std::move(work)] {
        if (const std::shared_ptr<SonioxSession> session = weak.lock()) {
            work(*session);
        }
    });
}

void SonioxSession::scheduleOnQueue(double seconds, Work work) {
    // A delay of zero or less still goes through the queue, so the work does not run inside the
    // caller's own step. Other delays are rounded to whole milliseconds, so 0.1 s becomes 100 ms.
    if (seconds <= 0) {
        post(std::move(work));
        return;
    }
    Clock::current().schedule(qint64(std::llround(seconds * 1000.0)), m_queue->context(),
                              [weak = weak_from_this(), work = std::move(work)] {
                                  if (const std::shared_ptr<SonioxSession> session = weak.lock()) {
                                      work(*session);
                                  }
                              });
}

void SonioxSession::diagnostic(const QString& message) {
    SupportDiagnostics::log(u"diagnostic"_s, {{u"message"_s, redactForLog(message)}});
}

void SonioxSession::publishClosed() {
    m_closed = true;
    m_closedFlag = true;
}

std::shared_ptr<SpeechSocket>
SonioxSession::makeSocket(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers) {
    std::shared_ptr<SpeechSocket> socket = SpeechSocket::create({url, headers, 60.0});
    std::weak_ptr<SpeechSocket> weakSocket = socket;
    socket->setOpenHandler([weak = weak_from_this(), weakSocket] {
        const std::shared_ptr<SonioxSession> session = weak.lock();
        if (!session) {
            return;
        }
        // Both clocks are read before the work is queued, so a busy queue does not lengthen the
        // measured connection time.
        const qint64 wall = Clock::current().nowMs();
        const double at = session->uptime();
        session->m_tOpenMs = wall;
        session->post([weakSocket, at, wall](SonioxSession& s) {
            if (const std::shared_ptr<SpeechSocket> opened = weakSocket.lock()) {
                s.handleOpen(opened, at, wall);
            }
        });
    });
    socket->resume();
    return socket;
}

// Builds a completion that does nothing on success and, on an error, hands the failed socket to
// handleClose() on the queue. The socket is held weakly, so a pending completion does not keep it
// alive.
SpeechSocket::SendCompletion SonioxSession::closeOnSendFailure(const std::shared_ptr<SpeechSocket>& socket,
                                                               const QString& reason) {
    std::weak_ptr<SpeechSocket> weakSocket = socket;
    return [weak = weak_from_this(), weakSocket, reason](const std::optional<SpeechSocketError>& error) {
        if (!error) {
            return;
        }
        if (const std::shared_ptr<SonioxSession> session = weak.lock()) {
            session->post([weakSocket, reason](SonioxSession& s) {
                if (const auto failed = weakSocket.lock()) {
                    s.handleClose(failed, reason);
                }
            });
        }
    };
}

// ---- the owner's operations

void SonioxSession::beginUtterance(const std::optional<QString>& trace) {
    // Runs synchronously, so audio the caller sends after this returns is counted in the new
    // utterance.
    m_queue->sync([&] {
        VELMORA_ASSERT_ON_QUEUE(*m_queue);
        // A malformed trace is dropped and the utterance goes on without one.
        m_diagnosticTrace = trace && isValidTrace(*trace) ? trace : std::nullopt;
        const double now = uptime();
        m_recordingStartedAt = now;
        m_finalizationTiming = {};
        m_endObservationID.reset();
        m_finalText.clear();
        m_utterPartial.clear();
        m_seamPending = false;
        m_gotFirst = false;
        m_firstWordLatencyMs.reset();
        // The lowest qint64 stands for "no value yet" in this atomic, which firstWordLatencyMs()
        // reads without entering the queue.
        m_firstWordLatency = std::numeric_limits<qint64>::min();
        m_languageLogged = false;
        // Several utterances can share a connection, so the start is an offset into all audio
        // accepted so far. In the format start() declares, one millisecond is 32 bytes: after
        // 64,000 bytes the utterance starts at 2,000 ms.
        m_utterAudioStartMs = m_bytesSent / bytesPerMs;
        m_utterStart = now;
        m_firstTextMs.reset();
        m_failureReason.reset();
        m_tailTimedOut = false;
        ++m_slowGen;
        setSlowReason(std::nullopt);
        m_inUtterance = true;
        m_utterAudio.clear();
        m_tailRecovering = false;
        m_recoveryCharsBase.reset();
        m_recoveryTextBase.reset();
        m_finalizeHandedAt.reset();
        m_endRequestedAt.reset();
        m_reconnects = 0;
        m_stallReconnects = 0;
        m_maxGapMs = 0;
        m_testDropped = false;
        // Without this, the quiet time between two utterances on a kept connection would count as
        // server silence, and the watchdog could report a stall at once.
        m_lastServerMessage = now;
        startWatchdog();
        QVariantMap fields = stageFields(uptime());
        fields.insert(u"connection_reused"_s, bool(m_task));
        SupportDiagnostics::log(u"speech_connection_begin"_s, m_diagnosticTrace, fields);
        if (m_task) {
            reportDiagnosticContext(true);
        }
    });
}

void SonioxSession::start(const SonioxAccess& access, const QJsonObject& context) {
    const QStringList all = languageHints();
    // Only the first hint is used: "en", "zh" gives a configuration with "en" alone, marked
    // strict. An empty list leaves both hint fields out.
    const QStringList hints = all.isEmpty() ? QStringList() : QStringList{all.first()};

    QJsonObject contextObject;
    // Dictionary terms are read only when the caller passes no "terms" key; an empty array counts
    // as passed. The loop below then copies the caller's other fields.
    if (context.contains(u"terms"_s)) {
        contextObject.insert(u"terms"_s, context.value(u"terms"_s));
    } else {
        contextObject.insert(u"terms"_s,
                             QJsonArray::fromStringList(DictionaryStore::sharedSpeechContextTerms()));
    }
    for (auto it = context.begin(); it != context.end(); ++it) {
        contextObject.insert(it.key(), it.value());
    }
    const QJsonValue text = contextObject.value(u"text"_s);
    const qint64 contextChars = text.isString() ? Text::graphemeCount(text.toString()) : 0;

    QJsonObject config{{u"model"_s, u"stt-rt-v5"_s},  {u"audio_format"_s, u"s16le"_s},
                       {u"sample_rate"_s, 16000},     {u"num_channels"_s, 1},
                       {u"context"_s, contextObject}, {u"enable_language_identification"_s, true}};
    if (!hints.isEmpty()) {
        config.insert(u"language_hints"_s, QJsonArray::fromStringList(hints));
        config.insert(u"language_hints_strict"_s, true);
    }
    // Checked before serialising, because Qt writes NaN and infinity as null, which would change
    // the configuration without an error.
    if (!serialisable(config, 0)) {
        m_queue->sync([&] { fail(u"invalid_config"_s); });
        return;
    }
    const QString configJSON = QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
    m_queue->sync([&] { startStep(access, hints, contextChars, configJSON); });
}

void SonioxSession::sendAudio(const QByteArray& bytes) {
    std::shared_ptr<SpeechSocket> socket;
    // The queue decides where the bytes go and returns a socket only for a direct connection; null
    // means they were buffered, paced or refused. The send itself happens after leaving the queue,
    // so chunks keep their order only if one thread delivers them.
    m_queue->sync([&] { socket = acceptAudio(bytes); });
    if (!socket) {
        return;
    }
    socket->send(SpeechSocket::Message::fromBinary(bytes),
                 closeOnSendFailure(socket, u"audio_send_failed"_s));
}

void SonioxSession::close() {
    post([](SonioxSession& s) { s.shutdown(u"closed"_s); });
}

void SonioxSession::cancel() {
    post([](SonioxSession& s) { s.shutdown(u"cancelled"_s); });
}

// Compares the hint fixed by start() with today's first hint. Changing "en", "zh" to "en", "fr"
// still matches, while "zh", "en" does not. Before start() the answer is false.
bool SonioxSession::matchesLanguageHints() {
    bool matches = false;
    m_queue->sync([&] {
        if (!m_connectionLanguageHints) {
            return;
        }
        const QStringList all = languageHints();
        matches = *m_connectionLanguageHints == (all.isEmpty() ? QStringList() : QStringList{all.first()});
    });
    return matches;
}

bool SonioxSession::accessMatchesAccount() {
    std::optional<QString> owner;
    m_queue->sync([&] {
        if (m_access) {
            owner = m_access->owner;
        }
    });
    const QString token = SpeechAccess::speechAccountToken();
    // An access without an owner, or no access yet, fits only while the account token is empty.
    if (owner) {
        return *owner == token;
    }
    return token.isEmpty();
}

SpeechUtteranceStats SonioxSession::stats() {
    SpeechUtteranceStats result;
    // Returns the copy last built by updateStats(), so counters changed since then are not in it.
    m_queue->sync([&] { result = m_stats; });
    return result;
}

QVariantMap SonioxSession::finalizationTimingFields() {
    QVariantMap fields;
    m_queue->sync([&] { fields = m_finalizationTiming.diagnosticFields(); });
    return fields;
}

QVariantMap SonioxSession::currentStageFields() {
    QVariantMap fields;
    m_queue->sync([&] { fields = stageFields(uptime()); });
    return fields;
}

std::optional<qint64> SonioxSession::tOpen() const {
    const qint64 value = m_tOpenMs.load();
    return value < 0 ? std::nullopt : std::optional(value);
}

std::optional<qint64> SonioxSession::firstWordLatencyMs() const {
    const qint64 value = m_firstWordLatency.load();
    return value == std::numeric_limits<qint64>::min() ? std::nullopt : std::optional(value);
}

void SonioxSession::handleMessageForTesting(const QString& text) {
    m_queue->sync([&] { handleMessage(text); });
}

// ---- the session's own steps (on the queue)

void SonioxSession::startStep(const SonioxAccess& access, const QStringList& hints, qint64 contextChars,
                              const QString& configJSON) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    // The account can change between obtaining the access and this step. The mismatch is caught
    // before the access is stored or a connection is opened.
    if (access.owner && *access.owner != SpeechAccess::speechAccountToken()) {
        fail(u"speech_account_changed"_s);
        return;
    }
    m_connectionLanguageHints = hints;
    m_contextChars = contextChars;
    m_access = access;
    m_configJSON = configJSON;
    if (m_closed) {
        return;
    }
    SupportDiagnostics::log(u"speech_connection_start"_s, m_diagnosticTrace, stageFields(uptime()));
    // Audio accepted before start() goes to the new connection. The list and its byte count are
    // cleared together, or acceptAudio() would measure its limit against bytes that are no longer
    // waiting.
    QList<QByteArray> pending = std::exchange(m_pendingAudio, {});
    m_pendingAudioBytes = 0;
    connect(std::move(pending), m_pendingFinalize, nullptr);
    m_pendingFinalize = false;
}

void SonioxSession::fail(const QString& reason) {
    // Only the first failure counts: later ones find the session closed, so neither the reason nor
    // the callback is repeated.
    if (m_closed) {
        return;
    }
    // During tail recovery there is already text to keep, so a failure then is logged below
    // instead of being recorded or passed to onFailure.
    if (!m_tailRecovering) {
        m_failureReason = reason;
    }
    publishClosed();
    if (m_hedgeTask) {
        std::exchange(m_hedgeTask, nullptr)->cancel(1000);
    }
    stopPacing();
    m_finalization.requests.clear();
    m_sentFinalizations.clear();
    cancelReconnect();
    ++m_connectionGeneration;
    m_pendingAudio.clear();
    m_pendingAudioBytes = 0;
    m_watchdog = false;
    ++m_watchdogGen;
    wakeWaiter(u"failure"_s);
    if (m_task) {
        // The socket is cancelled but stays in m_task. Code 1001 means "going away" in the
        // WebSocket protocol, where 1000 is a normal closure.
        m_task->cancel(1001);
    }
    if (m_tailRecovering) {
        diagnostic(u"soniox tail recovery failed: "_s + reason + u", keep text"_s);
    } else if (onFailure) {
        onFailure(reason);
    }
}

QString SonioxSession::connectionKind() const {
    // Until start() stores an access the kind is "pending". A gateway access is reported as such
    // before the relay flag is looked at.
    if (!m_access) {
        return u"pending"_s;
    }
    if (m_access->gateway) {
        return u"gateway"_s;
    }
    return m_taskOnRelay ? u"relay"_s : u"direct"_s;
}

QVariantMap SonioxSession::stageFields(double now) const {
    QVariantMap fields{
        {u"pending_audio_ms"_s, m_pendingAudioBytes / bytesPerMs},
        {u"queue_bytes"_s, m_pendingAudioBytes + m_paced.byteCount},
        {u"connection"_s, connectionKind()},
        {u"connection_generation"_s, m_connectionGeneration},
    };
    if (m_recordingStartedAt) {
        fields.insert(u"record_to_stage_ms"_s, wholeMs(now - *m_recordingStartedAt));
    }
    if (m_socketOpeningAt) {
        fields.insert(u"open_to_stage_ms"_s, wholeMs(now - *m_socketOpeningAt));
    }
    return fields;
}

void SonioxSession::reportDiagnosticContext(bool reused) {
    if (!m_configJSON || !onDiagnosticContext) {
        return;
    }
    // The text is read back from the stored configuration, so the report matches what the
    // connection is configured with. A missing or non-string text is reported as absent, which
    // differs from an empty one.
    const QJsonDocument document = QJsonDocument::fromJson(m_configJSON->toUtf8());
    if (!document.isObject()) {
        return;
    }
    const QJsonValue context = document.object().value(u"context"_s);
    std::optional<QString> text;
    if (context.isObject() && context.toObject().value(u"text"_s).isString()) {
        text = context.toObject().value(u"text"_s).toString();
    }
    onDiagnosticContext(text, reused);
}

void SonioxSession::updateStats() {
    m_stats = SpeechUtteranceStats{m_connectMs, m_firstTextMs,
                                   std::min<qint64>(m_reconnects + m_stallReconnects, 50), m_tailTimedOut,
                                   m_failureReason};
}

void SonioxSession::setSlowReason(std::optional<SlowNetworkReason> reason) {
    if (reason == m_slowReason) {
        return;
    }
    const bool wasSet = m_slowReason.has_value();
    m_slowReason = reason;
    // The owner hears only about the change between slow and not slow. Going from no reason to a
    // stall reports true, swapping one reason for another reports nothing, and clearing it reports
    // false.
    if (wasSet != reason.has_value() && onSlowNetwork) {
        onSlowNetwork(reason.has_value());
    }
}

void SonioxSession::startWatchdog() {
    m_watchdog = true;
    // The new number ends a loop left from an earlier utterance at its next tick; otherwise both
    // would run side by side.
    scheduleWatchdogTick(++m_watchdogGen);
}

void SonioxSession::scheduleWatchdogTick(quint64 watchdogGen) {
    scheduleOnQueue(1.0, [watchdogGen](SonioxSession& s) {
        if (!s.m_watchdog || s.m_watchdogGen != watchdogGen) {
            return;
        }
        s.checkStall();
        // Tested again because checkStall() may have stopped or restarted the watchdog; a
        // restarted one has its own loop.
        if (s.m_watchdog && s.m_watchdogGen == watchdogGen) {
            s.scheduleWatchdogTick(watchdogGen);
        }
    });
}

void SonioxSession::checkStall() {
    if (m_closed || !m_inUtterance || !m_task) {
        return;
    }
    const double now = uptime();
    const qint64 silentMs = wholeMs(now - m_lastServerMessage);
    if (!m_waiter) {
        // While the user is speaking, silence is a stall only if audio went out less than 1.5 s
        // ago and the server has been quiet for over 8 s. With audio 0.1 s ago and the last
        // message 8.5 s ago this goes on; with the last audio 2 s ago it returns.
        if (!(now - m_lastAudioSent < 1.5 && now - m_lastServerMessage > 8.0)) {
            return;
        }
        // Once m_stallReconnects reaches 5, or if the access or configuration needed to connect
        // again is missing, the stall is left alone.
        if (m_stallReconnects > 4 || !m_access || !m_configJSON) {
            return;
        }
        diagnostic(u"soniox stalled %1ms"_s.arg(silentMs));
        setSlowReason(SlowNetworkReason::stall);
        handleClose(m_task, u"stalled"_s);
        return;
    }
    double age = 0;
    double threshold = 0;
    // A finalize request known to be sent gets 3 s. One that was only handed over gets 6 s, since
    // it may still be waiting behind paced audio.
    if (m_finalizationTiming.sentAt) {
        age = now - *m_finalizationTiming.sentAt;
        threshold = 3.0;
    } else if (m_finalizeHandedAt) {
        age = now - *m_finalizeHandedAt;
        threshold = 6.0;
    } else {
        return;
    }
    // Both the request's age and the server's silence must pass the threshold. A request sent 4 s
    // ago is not stalled if a message came 1 s ago.
    if (!(age > threshold && now - m_lastServerMessage > threshold)) {
        return;
    }
    // Replaying the tail needs time, so it starts only if enough of the cap counted from the end
    // request remains. With no end request recorded, the full cap counts as left.
    const double end = m_endRequestedAt.value_or(now);
    if (m_stallReconnects > 4 || !m_access || !m_configJSON || end + finalizeCap - now < replayMinimumLeft) {
        return;
    }
    diagnostic(u"soniox stalled after finalize %1ms, replay tail"_s.arg(silentMs));
    beginTailRecovery();
    handleClose(m_task, u"stalled"_s);
}

std::shared_ptr<SpeechSocket> SonioxSession::acceptAudio(const QByteArray& bytes) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    if (m_closed) {
        return nullptr;
    }
    // Counted even while the audio is only buffered, because beginUtterance() derives the next
    // start offset from this total.
    m_bytesSent += bytes.size();
    if (m_inUtterance) {
        m_utterAudio.append(bytes);
        m_lastAudioSent = uptime();
    }
    std::shared_ptr<SpeechSocket> direct;
    if (m_task && m_access && m_access->gateway) {
        enqueuePaced(SpeechSocket::Message::fromBinary(bytes));
    } else if (!m_task) {
        // Checked before appending, so the buffer stays within its limit. Going over fails the
        // session instead of leaving a silent gap in the audio.
        if (m_pendingAudioBytes + bytes.size() > maxPendingAudioBytes) {
            fail(u"speech_buffer_limit"_s);
            return nullptr;
        }
        m_pendingAudio.append(bytes);
        m_pendingAudioBytes += bytes.size();
    } else {
        direct = m_task;
    }
    // The simulated loss happens once per utterance, after its audio reaches the set length: at
    // 2,000 ms, that is 64,000 bytes. On a direct connection the current chunk is then not sent,
    // though it remains in m_utterAudio.
    if (const std::optional<qint64> dropMs = testDropMs();
        dropMs && m_inUtterance && !m_testDropped && m_utterAudio.size() / bytesPerMs >= *dropMs) {
        m_testDropped = true;
        diagnostic(u"soniox test drop at %1ms"_s.arg(*dropMs));
        if (m_task) {
            // 1006 is never sent: the socket is aborted without a close frame, as a network loss would.
            m_task->cancel(1006);
        }
        return nullptr;
    }
    return direct;
}

void SonioxSession::enqueuePaced(SpeechSocket::Message message) {
    if (m_closed) {
        return;
    }
    if (!m_paced.append(std::move(message))) {
        fail(u"speech_buffer_limit"_s);
        return;
    }
    // The pacer stops itself when it runs dry, so a new frame has to start it again.
    if (!m_paceTimer) {
        startPaceTimer();
    }
}

void SonioxSession::startPaceTimer() {
    m_paceTimer = true;
    const quint64 paceGen = ++m_paceGen;
    // The first tick comes at once (as its own queue item), then one every 100 ms.
    post([paceGen](SonioxSession& s) {
        if (!s.m_paceTimer || s.m_paceGen != paceGen) {
            return;
        }
        s.paceTick();
        if (s.m_paceTimer && s.m_paceGen == paceGen) {
            s.schedulePaceTick(paceGen, 0.1);
        }
    });
}

void SonioxSession::schedulePaceTick(quint64 paceGen, double delay) {
    scheduleOnQueue(delay, [paceGen](SonioxSession& s) {
        if (!s.m_paceTimer || s.m_paceGen != paceGen) {
            return;
        }
        s.paceTick();
        if (s.m_paceTimer && s.m_paceGen == paceGen) {
            s.schedulePaceTick(paceGen, 0.1);
        }
    });
}

void SonioxSession::paceTick() {
    // Only one frame is in flight at a time: a tick that comes before the previous send completes
    // is skipped, and the frame waits for a later one.
    if (m_closed || m_paceSending || !m_task) {
        return;
    }
    std::optional<SpeechSocket::Message> frame = m_paced.trim();
    if (!frame) {
        m_paceTimer = false;
        ++m_paceGen;
        return;
    }
    std::optional<FinalizationObservation> observation;
    // Text frames in this queue are finalize requests, matched to m_queuedFinalizations by order
    // alone. A text frame without an entry means the two are out of step, so the session fails.
    if (frame->isText()) {
        if (m_queuedFinalizations.isEmpty() || m_finalization.requests.size() > ledgerLimit) {
            fail(u"speech_finalization_limit"_s);
            return;
        }
        observation = m_queuedFinalizations.takeFirst();
        // Entered in the ledger before the send, so the server's answer cannot arrive ahead of its
        // request.
        m_finalization.requests.append(observation->kind);
        recordFinalizeSent(*observation, true);
    }
    m_paceSending = true;
    const std::shared_ptr<SpeechSocket> socket = m_task;
    std::weak_ptr<SpeechSocket> weakSocket = socket;
    socket->send(std::move(*frame), [weak = weak_from_this(), weakSocket,
                                     observation](const std::optional<SpeechSocketError>& error) {
        if (const std::shared_ptr<SonioxSession> session = weak.lock()) {
            const double at = session->uptime();
            session->post([weakSocket, observation, at, error](SonioxSession& s) {
                s.paceSendCompleted(weakSocket.lock(), observation, at, error);
            });
        }
    });
}

void SonioxSession::paceSendCompleted(const std::shared_ptr<SpeechSocket>& socket,
                                      const std::optional<FinalizationObservation>& observation, double at,
                                      const std::optional<SpeechSocketError>& error) {
    // A completion from a replaced socket must not clear m_paceSending, which by then belongs to
    // the new connection; that would let two frames go out at once.
    if (!socket || socket != m_task) {
        return;
    }
    if (observation) {
        // The timing takes only the current end request on the current connection. Other requests
        // are still logged.
        if (m_endObservationID == observation->id &&
            observation->connectionGeneration == m_connectionGeneration) {
            m_finalizationTiming.sendCompletedAt = at;
        }
        logFinalizeStage(u"send_complete"_s, *observation, !error.has_value(), at);
    }
    m_paceSending = false;
    if (error) {
        handleClose(socket, u"audio_send_failed"_s);
    }
}

// Frames and observations are emptied together because they are paired by order. Clearing
// m_paceSending keeps an abandoned send from blocking the next connection, and raising the
// generation disarms pending ticks.
void SonioxSession::stopPacing() {
    m_paceTimer = false;
    ++m_paceGen;
    m_paceSending = false;
    m_paced = {};
    m_queuedFinalizations.clear();
}

void SonioxSession::handleOpen(const std::shared_ptr<SpeechSocket>& socket, double at, qint64) {
    // Two sockets can be racing to open. If the hedge reports first it is handled by
    // hedgeOpened(); if the main one does, the hedge is closed below. A report from any other
    // socket is late and ignored.
    if (m_hedgeTask && socket == m_hedgeTask) {
        hedgeOpened(socket);
        return;
    }
    if (socket != m_task) {
        return;
    }
    if (m_hedgeTask) {
        std::exchange(m_hedgeTask, nullptr)->cancel(1000);
    }
    m_taskOpened = true;
    recordConnectMs(at);
    SupportDiagnostics::log(u"speech_connection_opened"_s, m_diagnosticTrace, stageFields(at));
}

void SonioxSession::recordConnectMs(double at) {
    // Keeps the first measurement, so a later reconnect does not overwrite it. Opening at 10.0 s
    // and connected at 10.25 s gives 250 ms.
    if (!m_connectMs && m_socketOpeningAt) {
        m_connectMs = wholeMs(at - *m_socketOpeningAt);
    }
}
