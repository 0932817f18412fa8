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

namespace {

constexpr qint64 bytesPerMs = 32;
constexpr qsizetype resendPieceBytes = 32'000;
constexpr qsizetype ledgerLimit = 255;
constexpr double finalizeCap = 20.0;
constexpr double finalizeSentTimeout = 5.0;
constexpr double replayMinimumLeft = 1.5;
const QString finalizeMessage = u"{\"type\":\"finalize\"}"_s;

struct ProcessWide {
    std::mutex lock;
    QStringList languageHints{u"en"_s, u"zh"_s};
    std::optional<qint64> testDropMs;
};

ProcessWide& processWide() {
    static ProcessWide* values = new ProcessWide;
    return *values;
}

// Whole milliseconds of a span in seconds, truncated, never negative.
qint64 wholeMs(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    return std::isfinite(ms) && ms > 0 ? qint64(ms) : 0;
}

// A JSON number that is an integer (finite, whole, within the exact range of a double).
std::optional<qint64> integerMember(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > 9.0e15) {
        return std::nullopt;
    }
    return qint64(number);
}

// Whether every number in the value is finite and nesting stays shallow: what the configuration may hold.
bool serialisable(const QJsonValue& value, int depth) {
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

// Recognizer text as the transcript takes it: without C0 controls other than tab and line feed (a NUL cuts
// the text short in other applications' fields) and without unpaired surrogates.
QString transcriptText(const QString& text) {
    auto unwanted = [](const QChar* unit, const QChar* begin, const QChar* end) {
        const char16_t c = unit->unicode();
        if (c < 0x20) {
            return c != u'\t' && c != u'\n';
        }
        if (QChar::isHighSurrogate(c)) {
            return unit + 1 == end || !unit[1].isLowSurrogate();
        }
        if (QChar::isLowSurrogate(c)) {
            return unit == begin || !unit[-1].isHighSurrogate();
        }
        return false;
    };
    const QChar* begin = text.constData();
    const QChar* end = begin + text.size();
    const QChar* first = begin;
    while (first != end && !unwanted(first, begin, end)) {
        ++first;
    }
    if (first == end) {
        return text;
    }
    QString kept;
    kept.reserve(text.size() - 1);
    kept.append(begin, first - begin);
    for (const QChar* unit = first; unit != end; ++unit) {
        if (!unwanted(unit, begin, end)) {
            kept.append(*unit);
        }
    }
    return kept;
}

// At the seam between two connections: one space when neither side has white space, except between CJK
// characters, which the transcript writes without spaces.
bool needsSeamSpace(char32_t before, const QString& after) {
    if (before == 0) {
        return false;
    }
    const char32_t next = QStringView(after).toUcs4().value(0);
    if (QChar::isSpace(before) || QChar::isSpace(next)) {
        return false;
    }
    return !(CJKText::isCJK(before) && CJKText::isCJK(next));
}

QString trimmedSpacesAndTabs(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) {
        return c == u' ' || c == u'\t';
    };
    while (start < end && blank(text[start])) {
        ++start;
    }
    while (end > start && blank(text[end - 1])) {
        --end;
    }
    return text.mid(start, end - start);
}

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

QString kindText(Kind kind) {
    return kind == Kind::end ? u"end"_s : u"manual"_s;
}

// A recognizer message reporting an error: "error_type", or the service's "error_code"/"error_message".
bool isErrorMessage(const QJsonObject& object) {
    if (object.value(u"error_type"_s).isString() || object.value(u"error_message"_s).isString()) {
        return true;
    }
    const QJsonValue code = object.value(u"error_code"_s);
    return code.isDouble() || code.isString();
}

// Lets the last reference to a session go on any thread: its queue cannot be stopped from its own thread, so
// there it is handed to a short-lived thread that waits for the queue to finish.
QList<std::pair<QByteArray, QByteArray>> bearer(const QString& credential) {
    return {{"Authorization", "Bearer " + credential.toUtf8()}};
}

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

void SonioxSession::post(Work work) {
    m_queue->async([weak = weak_from_this(), work = std::move(work)] {
        if (const std::shared_ptr<SonioxSession> session = weak.lock()) {
            work(*session);
        }
    });
}

void SonioxSession::scheduleOnQueue(double seconds, Work work) {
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

// ---- the owner's operations

void SonioxSession::beginUtterance(const std::optional<QString>& trace) {
    m_queue->sync([&] {
        VELMORA_ASSERT_ON_QUEUE(*m_queue);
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
        m_firstWordLatency = std::numeric_limits<qint64>::min();
        m_languageLogged = false;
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
    const QStringList hints = all.isEmpty() ? QStringList() : QStringList{all.first()};

    QJsonObject contextObject;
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
    if (!serialisable(config, 0)) {
        m_queue->sync([&] { fail(u"invalid_config"_s); });
        return;
    }
    const QString configJSON = QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
    m_queue->sync([&] { startStep(access, hints, contextChars, configJSON); });
}

void SonioxSession::sendAudio(const QByteArray& bytes) {
    std::shared_ptr<SpeechSocket> socket;
    m_queue->sync([&] { socket = acceptAudio(bytes); });
    if (!socket) {
        return;
    }
    std::weak_ptr<SpeechSocket> weakSocket = socket;
    socket->send(SpeechSocket::Message::fromBinary(bytes),
                 [weak = weak_from_this(), weakSocket](const std::optional<SpeechSocketError>& error) {
                     if (!error) {
                         return;
                     }
                     if (const std::shared_ptr<SonioxSession> session = weak.lock()) {
                         session->post([weakSocket](SonioxSession& s) {
                             if (const auto failed = weakSocket.lock()) {
                                 s.handleClose(failed, u"audio_send_failed"_s);
                             }
                         });
                     }
                 });
}

void SonioxSession::close() {
    post([](SonioxSession& s) { s.shutdown(u"closed"_s); });
}

void SonioxSession::cancel() {
    post([](SonioxSession& s) { s.shutdown(u"cancelled"_s); });
}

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
    if (owner) {
        return *owner == token;
    }
    return token.isEmpty();
}

SpeechUtteranceStats SonioxSession::stats() {
    SpeechUtteranceStats result;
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
    QList<QByteArray> pending = std::exchange(m_pendingAudio, {});
    m_pendingAudioBytes = 0;
    connect(std::move(pending), m_pendingFinalize, nullptr);
    m_pendingFinalize = false;
}

void SonioxSession::fail(const QString& reason) {
    if (m_closed) {
        return;
    }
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
        m_task->cancel(1001);
    }
    if (m_tailRecovering) {
        diagnostic(u"soniox tail recovery failed: "_s + reason + u", keep text"_s);
    } else if (onFailure) {
        onFailure(reason);
    }
}

QString SonioxSession::connectionKind() const {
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
    if (wasSet != reason.has_value() && onSlowNetwork) {
        onSlowNetwork(reason.has_value());
    }
}

void SonioxSession::startWatchdog() {
    m_watchdog = true;
    scheduleWatchdogTick(++m_watchdogGen);
}

void SonioxSession::scheduleWatchdogTick(quint64 watchdogGen) {
    scheduleOnQueue(1.0, [watchdogGen](SonioxSession& s) {
        if (!s.m_watchdog || s.m_watchdogGen != watchdogGen) {
            return;
        }
        s.checkStall();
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
        if (!(now - m_lastAudioSent < 1.5 && now - m_lastServerMessage > 8.0)) {
            return;
        }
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
    if (m_finalizationTiming.sentAt) {
        age = now - *m_finalizationTiming.sentAt;
        threshold = 3.0;
    } else if (m_finalizeHandedAt) {
        age = now - *m_finalizeHandedAt;
        threshold = 6.0;
    } else {
        return;
    }
    if (!(age > threshold && now - m_lastServerMessage > threshold)) {
        return;
    }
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
    m_bytesSent += bytes.size();
    if (m_inUtterance) {
        m_utterAudio.append(bytes);
        m_lastAudioSent = uptime();
    }
    std::shared_ptr<SpeechSocket> direct;
    if (m_task && m_access && m_access->gateway) {
        enqueuePaced(SpeechSocket::Message::fromBinary(bytes));
    } else if (!m_task) {
        if (m_pendingAudioBytes + bytes.size() > maxPendingAudioBytes) {
            fail(u"speech_buffer_limit"_s);
            return nullptr;
        }
        m_pendingAudio.append(bytes);
        m_pendingAudioBytes += bytes.size();
    } else {
        direct = m_task;
    }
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
    if (frame->isText()) {
        if (m_queuedFinalizations.isEmpty() || m_finalization.requests.size() > ledgerLimit) {
            fail(u"speech_finalization_limit"_s);
            return;
        }
        observation = m_queuedFinalizations.takeFirst();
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
    if (!socket || socket != m_task) {
        return;
    }
    if (observation) {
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

void SonioxSession::stopPacing() {
    m_paceTimer = false;
    ++m_paceGen;
    m_paceSending = false;
    m_paced = {};
    m_queuedFinalizations.clear();
}

void SonioxSession::handleOpen(const std::shared_ptr<SpeechSocket>& socket, double at, qint64) {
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
    if (!m_connectMs && m_socketOpeningAt) {
        m_connectMs = wholeMs(at - *m_socketOpeningAt);
    }
}

// ---- receiving

void SonioxSession::arm(const std::shared_ptr<SpeechSocket>& socket) {
    std::weak_ptr<SpeechSocket> weakSocket = socket;
    socket->receive([weak = weak_from_this(), weakSocket](const SpeechSocket::ReceiveResult& result) {
        const std::shared_ptr<SonioxSession> session = weak.lock();
        const std::shared_ptr<SpeechSocket> socket = weakSocket.lock();
        if (session && socket) {
            session->handleReceive(socket, result);
        }
    });
}

void SonioxSession::handleReceive(const std::shared_ptr<SpeechSocket>& socket,
                                  const SpeechSocket::ReceiveResult& result) {
    std::weak_ptr<SpeechSocket> weakSocket = socket;
    if (const auto* error = std::get_if<SpeechSocketError>(&result)) {
        post([weakSocket, error = *error](SonioxSession& s) {
            if (const auto failed = weakSocket.lock()) {
                s.handleReceiveError(failed, error);
            }
        });
        return;
    }
    const SpeechSocket::Message& message = std::get<SpeechSocket::Message>(result);
    if (message.isText()) {
        post([weakSocket, text = message.text](SonioxSession& s) {
            const auto current = weakSocket.lock();
            if (current && current == s.m_task) {
                s.handleMessage(text);
            }
        });
    }
    arm(socket);
}

void SonioxSession::handleReceiveError(const std::shared_ptr<SpeechSocket>& socket,
                                       const SpeechSocketError& error) {
    if (socket != m_task || m_closed) {
        return;
    }
    diagnostic(u"soniox receive error: "_s + error.description());
    handleClose(socket, u"connection_lost"_s);
}

void SonioxSession::handleMessage(const QString& text) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    const double now = uptime();
    if (m_inUtterance && now - m_lastAudioSent < 1.5) {
        m_maxGapMs =
            std::max(m_maxGapMs, qint64(std::max(0.0, std::trunc((now - m_lastServerMessage) * 1000.0))));
    }
    m_lastServerMessage = now;
    m_taskGotMessage = true;
    if (m_slowReason == SlowNetworkReason::stall) {
        setSlowReason(std::nullopt);
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        return;
    }
    const QJsonObject object = document.object();
    const bool hasTokens = object.contains(u"tokens"_s);
    if (hasTokens && onDiagnosticTokens) {
        onDiagnosticTokens(text);
    }
    if (isErrorMessage(object)) {
        SupportDiagnostics::log(u"recognition_failed"_s, std::nullopt,
                                {{u"code"_s, u"recognition_failed"_s}});
        fail(u"recognition_failed"_s);
        return;
    }

    QString interim;
    bool endAcknowledged = false;
    const QJsonArray tokens = object.value(u"tokens"_s).toArray();
    for (const QJsonValue& value : tokens) {
        if (!value.isObject()) {
            continue;
        }
        const QJsonObject token = value.toObject();
        if (!token.value(u"text"_s).isString()) {
            continue;
        }
        QString t = token.value(u"text"_s).toString();
        const bool isFinal = token.value(u"is_final"_s).toBool(false);
        const std::optional<qint64> startMs = integerMember(token, u"start_ms"_s);
        if (t == u"<fin>"_s) {
            if (!isFinal || m_finalization.requests.isEmpty()) {
                continue;
            }
            const Kind kind = m_finalization.requests.takeFirst();
            if (!m_sentFinalizations.isEmpty()) {
                const FinalizationObservation observation = m_sentFinalizations.takeFirst();
                const double at = uptime();
                if (kind == Kind::end) {
                    m_finalizationTiming.acknowledgedAt = at;
                }
                logFinalizeStage(u"ack"_s, observation, std::nullopt, at);
            }
            if (kind == Kind::end) {
                endAcknowledged = true;
            }
            continue;
        }
        if (t == u"<end>"_s) {
            continue;
        }
        t = transcriptText(t);
        if (m_seamPending && !t.isEmpty() && (isFinal || interim.isEmpty())) {
            // The first words of a new connection, final or still interim, meet the text of the old one.
            if (needsSeamSpace(m_finalText.lastScalar(), t)) {
                t.prepend(u' ');
            }
            m_seamPending = !isFinal;
        }
        if (isFinal) {
            if (!m_languageLogged && !t.trimmed().isEmpty()) {
                m_languageLogged = true;
                const QJsonValue language = token.value(u"language"_s);
                QVariantMap fields{
                    {u"first_language"_s, language.isString() ? language.toString() : u"none"_s},
                    {u"hints"_s, m_connectionLanguageHints.value_or(QStringList()).join(u'_')},
                    {u"context_chars"_s, m_contextChars},
                    {u"context_source"_s, m_contextChars < 1 ? u"none"_s : u"field"_s},
                };
                if (startMs) {
                    fields.insert(u"first_word_ms"_s, std::max<qint64>(0, *startMs - m_utterAudioStartMs));
                }
                SupportDiagnostics::log(u"speech_language"_s, m_diagnosticTrace, fields);
            }
            m_finalText.append(t);
            if (const std::optional<qint64> endMs = integerMember(token, u"end_ms"_s)) {
                m_lastFinalEndMs = std::max(m_lastFinalEndMs, *endMs);
            }
        } else {
            interim += t;
        }
        if (!m_firstWordLatencyMs && !t.trimmed().isEmpty() && startMs && *startMs >= m_utterAudioStartMs) {
            const double spokenAt = m_utterStart + double(*startMs - m_utterAudioStartMs) / 1000.0;
            m_firstWordLatencyMs = qint64(std::trunc((uptime() - spokenAt) * 1000.0));
            m_firstWordLatency = *m_firstWordLatencyMs;
        }
    }
    if (hasTokens) {
        m_utterPartial = m_finalText.interimText(interim);
    }
    if (!m_gotFirst && !trimmedSpacesAndTabs(m_finalText.finalText() + m_utterPartial).isEmpty()) {
        m_gotFirst = true;
        if (!m_firstTextMs) {
            m_firstTextMs = wholeMs(now - m_utterStart);
        }
        if (onFirstText) {
            onFirstText();
        }
    }
    if (onUpdate) {
        onUpdate(m_finalText.finalText(), m_utterPartial);
    }
    if (endAcknowledged) {
        wakeWaiter(u"ack"_s);
    }
    if (object.value(u"finished"_s).isBool() && object.value(u"finished"_s).toBool()) {
        stopPacing();
        publishClosed();
        wakeWaiter(u"finished"_s);
    }
}

// ---- connection

void SonioxSession::connect(QList<QByteArray> audio, bool finalizeRequested,
                            std::shared_ptr<SpeechSocket> given) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    if (!m_access || !m_configJSON || m_closed) {
        if (given) {
            given->cancel(1000);
        }
        return;
    }
    if (m_hedgeTask) {
        std::exchange(m_hedgeTask, nullptr)->cancel(1000);
    }
    const double now = uptime();
    if (!given) {
        m_socketOpeningAt = now;
    }
    qint64 audioBytes = 0;
    for (const QByteArray& buffer : std::as_const(audio)) {
        audioBytes += buffer.size();
    }
    QVariantMap openFields = stageFields(now);
    openFields.insert(u"replay_audio_ms"_s, audioBytes / bytesPerMs);
    SupportDiagnostics::log(u"speech_connection_open"_s, m_diagnosticTrace, openFields);

    const SonioxAccess access = *m_access;
    const bool relay = VoiceRelayRoute::canUseRelay(access.relayURL, access.relayTicket, m_route.failed);
    std::shared_ptr<SpeechSocket> socket = given;
    bool preconnected = false;
    bool preconnectedOpened = false;
    // The socket a pre-connected open report is for; set once the take returned (the report is read on the
    // queue, after this step).
    auto takenSocket = std::make_shared<std::weak_ptr<SpeechSocket>>();
    auto onPreconnectedOpen = [weak = weak_from_this(), takenSocket] {
        const std::shared_ptr<SonioxSession> session = weak.lock();
        if (!session) {
            return;
        }
        const qint64 wall = Clock::current().nowMs();
        const double at = session->uptime();
        session->post([takenSocket, at, wall](SonioxSession& s) {
            if (const auto opened = takenSocket->lock()) {
                s.preconnectedSocketOpened(opened, at, wall);
            }
        });
    };
    if (!socket) {
        if (relay) {
            RelayPreconnect::Taken taken =
                RelayPreconnect::shared().take(*access.relayURL, *access.relayTicket, onPreconnectedOpen);
            if (taken.socket) {
                socket = taken.socket;
                preconnected = true;
                preconnectedOpened = taken.opened;
            } else {
                QList<std::pair<QByteArray, QByteArray>> headers = bearer(*access.relayTicket);
                if (m_diagnosticTrace) {
                    headers.append({"X-Velmora-Trace", m_diagnosticTrace->toUtf8()});
                }
                socket = makeSocket(*access.relayURL, headers);
            }
        } else if (access.gateway) {
            socket = makeSocket(access.websocketURL, bearer(access.key));
        } else {
            RelayPreconnect::Taken taken =
                RelayPreconnect::shared().take(access.websocketURL, access.key, onPreconnectedOpen);
            if (taken.socket) {
                socket = taken.socket;
                preconnected = true;
                preconnectedOpened = taken.opened;
            } else {
                socket = makeSocket(access.websocketURL, bearer(access.key));
            }
        }
    }
    *takenSocket = socket;

    m_task = socket;
    m_taskOnRelay = relay;
    m_taskOpened = given || (preconnected && preconnectedOpened);
    if (given) {
        m_tOpenMs = Clock::current().nowMs();
        recordConnectMs(uptime());
        SupportDiagnostics::log(u"speech_connection_opened"_s, m_diagnosticTrace, stageFields(uptime()));
    }
    if (preconnected) {
        if (preconnectedOpened) {
            m_tOpenMs = Clock::current().nowMs();
            recordConnectMs(uptime());
        }
        SupportDiagnostics::log(u"speech_connection_preconnected"_s, m_diagnosticTrace,
                                stageFields(uptime()));
    }

    std::weak_ptr<SpeechSocket> weakSocket = socket;
    m_taskGotMessage = false;
    if (relay) {
        RelayPreconnect::shared().open(*access.relayURL, *access.relayTicket);
        scheduleOnQueue(3.0, [weakSocket](SonioxSession& s) {
            if (const auto current = weakSocket.lock()) {
                s.relayConnectDeadline(current);
            }
        });
    } else {
        scheduleOnQueue(5.0, [weakSocket](SonioxSession& s) {
            if (const auto current = weakSocket.lock()) {
                s.connectDeadline(current, 5.0);
            }
        });
        if (!given && !access.gateway) {
            scheduleOnQueue(2.0, [weakSocket](SonioxSession& s) {
                if (const auto current = weakSocket.lock()) {
                    s.startHedge(current);
                }
            });
        }
    }
    m_lastFinalEndMs = 0;
    m_lastServerMessage = uptime();

    QString configText = *m_configJSON;
    if (relay) {
        QJsonDocument document = QJsonDocument::fromJson(configText.toUtf8());
        if (document.isObject()) {
            QJsonObject config = document.object();
            config.insert(u"api_key"_s, access.key);
            configText = QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
        }
    }
    socket->send(SpeechSocket::Message::fromText(configText),
                 [weak = weak_from_this(), weakSocket](const std::optional<SpeechSocketError>& error) {
                     if (!error) {
                         return;
                     }
                     if (const std::shared_ptr<SonioxSession> session = weak.lock()) {
                         session->post([weakSocket](SonioxSession& s) {
                             if (const auto failed = weakSocket.lock()) {
                                 s.handleClose(failed, u"connection_failed"_s);
                             }
                         });
                     }
                 });
    reportDiagnosticContext(false);

    if (access.gateway) {
        for (QByteArray& buffer : audio) {
            if (m_closed) {
                return;
            }
            if (!m_paced.append(SpeechSocket::Message::fromBinary(std::move(buffer)))) {
                fail(u"speech_buffer_limit"_s);
                return;
            }
        }
        if (!m_paceTimer && !m_paced.messages.isEmpty()) {
            startPaceTimer();
        }
    } else {
        for (QByteArray& buffer : audio) {
            socket->send(SpeechSocket::Message::fromBinary(std::move(buffer)));
        }
    }
    if (finalizeRequested) {
        finalize(m_waiter ? Kind::end : Kind::manual, uptime());
    }
    if (m_closed) {
        return;
    }
    arm(socket);
}

void SonioxSession::preconnectedSocketOpened(const std::shared_ptr<SpeechSocket>& socket, double at,
                                             qint64 wall) {
    if (socket != m_task) {
        return;
    }
    m_tOpenMs = wall;
    m_taskOpened = true;
    recordConnectMs(at);
    SupportDiagnostics::log(u"speech_connection_opened"_s, m_diagnosticTrace, stageFields(at));
}

void SonioxSession::relayConnectDeadline(const std::shared_ptr<SpeechSocket>& socket) {
    if (socket == m_task && !m_taskOpened) {
        handleClose(socket, u"connect_timeout"_s);
    }
}

void SonioxSession::connectDeadline(const std::shared_ptr<SpeechSocket>& socket, double delay) {
    if (m_closed || socket != m_task || m_taskOpened || m_taskGotMessage) {
        return;
    }
    if (m_inUtterance) {
        SupportDiagnostics::log(u"speech_connect_timeout"_s, m_diagnosticTrace,
                                {{u"after_ms"_s, qint64(std::llround(delay * 1000.0))}});
        handleClose(socket, u"connect_timeout"_s);
        return;
    }
    std::weak_ptr<SpeechSocket> weakSocket = socket;
    scheduleOnQueue(1.0, [weakSocket](SonioxSession& s) {
        if (const auto current = weakSocket.lock()) {
            s.connectDeadline(current, 1.0);
        }
    });
}

void SonioxSession::startHedge(const std::shared_ptr<SpeechSocket>& socket) {
    if (m_closed || socket != m_task || m_taskOpened || m_taskGotMessage || m_hedgeTask || !m_inUtterance ||
        m_taskOnRelay || !m_access || m_access->gateway) {
        return;
    }
    m_hedgeTask = makeSocket(m_access->websocketURL, bearer(m_access->key));
    SupportDiagnostics::log(u"speech_hedge_start"_s, m_diagnosticTrace, stageFields(uptime()));
}

void SonioxSession::hedgeOpened(const std::shared_ptr<SpeechSocket>& socket) {
    if (m_hedgeTask == socket) {
        m_hedgeTask.reset();
    }
    if (!m_closed && m_task && !m_taskOpened && !m_taskGotMessage && m_inUtterance) {
        SupportDiagnostics::log(u"speech_hedge_win"_s, m_diagnosticTrace, stageFields(uptime()));
        handleClose(m_task, u"hedge_win"_s, socket);
        return;
    }
    socket->cancel(1000);
}

namespace {
bool isRejectionCloseCode(int code) {
    static constexpr int codes[] = {1008, 4001, 4002, 4003, 4029, 4401, 4403, 4429};
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}
bool isRejectionStatus(int status) {
    return status == 401 || status == 402 || status == 403 || status == 429;
}
double backoff(qint64 n) {
    const double base = std::min(0.2 * std::pow(2.0, double(n - 1)), 1.5);
    return base + QRandomGenerator::global()->bounded(0.15);
}
} // namespace

void SonioxSession::handleClose(const std::shared_ptr<SpeechSocket>& socket, const QString& reason,
                                std::shared_ptr<SpeechSocket> winner) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    if (m_closed || !m_task || socket != m_task) {
        if (winner) {
            winner->cancel(1000);
        }
        return;
    }
    if (!winner && m_hedgeTask) {
        std::exchange(m_hedgeTask, nullptr)->cancel(1000);
    }
    if (m_taskOnRelay) {
        if (!m_route.failed) {
            m_route.failed = true;
            m_route.failReason = reason;
            QVariantMap fields{
                {u"reason"_s, reason},
                {u"close_code"_s, socket->closeCode()},
                {u"opened"_s, m_taskOpened},
                {u"phase"_s, m_taskGotMessage ? u"after_first_message"_s : u"before_first_message"_s},
                {u"in_utterance"_s, m_inUtterance},
            };
            if (const std::optional<int> status = socket->responseStatus()) {
                fields.insert(u"http_status"_s, *status);
            }
            SupportDiagnostics::log(u"voice_relay_fallback"_s, m_diagnosticTrace, fields);
        }
        if (m_inUtterance && m_access && m_configJSON) {
            reconnectCore(socket, reason, winner ? 0.0 : 0.02, std::move(winner));
            return;
        }
    }
    if (winner) {
        reconnectCore(socket, reason, 0.0, std::move(winner));
        return;
    }
    if (isRejectionCloseCode(socket->closeCode())) {
        fail(u"speech_rejected"_s);
        return;
    }
    if (const std::optional<int> status = socket->responseStatus(); status && isRejectionStatus(*status)) {
        fail(u"speech_http_%1"_s.arg(*status));
        return;
    }
    if (m_waiter && neverOpened()) {
        fail(reason);
        return;
    }
    if (reason == u"stalled"_s) {
        if (m_inUtterance && m_stallReconnects <= 4 && m_access && m_configJSON) {
            ++m_stallReconnects;
            reconnectCore(socket, reason, backoff(m_stallReconnects), nullptr);
        } else {
            fail(u"stalled"_s);
        }
        return;
    }
    if (m_inUtterance && m_reconnects <= 2 && m_access && m_configJSON) {
        ++m_reconnects;
        reconnectCore(socket, reason, backoff(m_reconnects), nullptr);
        return;
    }
    fail(reason);
}

void SonioxSession::reconnectCore(const std::shared_ptr<SpeechSocket>& socket, const QString& reason,
                                  double delay, std::shared_ptr<SpeechSocket> winner) {
    socket->cancel(1001);
    if (m_waiter) {
        m_finalizationTiming.sentAt.reset();
        m_finalizationTiming.sendCompletedAt.reset();
        m_finalizationTiming.acknowledgedAt.reset();
        m_endObservationID.reset();
        m_finalizeHandedAt.reset();
    }
    const bool manualWaiting = m_finalization.requests.contains(Kind::manual) ||
                               std::any_of(m_queuedFinalizations.begin(), m_queuedFinalizations.end(),
                                           [](const FinalizationObservation& observation) {
                                               return observation.kind == Kind::manual;
                                           });
    if (manualWaiting) {
        m_pendingFinalize = true;
    }
    stopPacing();
    m_finalization.requests.clear();
    m_sentFinalizations.clear();
    m_task.reset();
    const qint64 generation = ++m_connectionGeneration;
    m_seamPending = true;
    m_reconnectReason = reason;

    const qint64 fromMs = std::max<qint64>(0, m_lastFinalEndMs - m_utterAudioStartMs);
    const qsizetype offset = qsizetype(std::min<qint64>(bytesPerMs * fromMs, m_utterAudio.size()));
    const QByteArray tail = m_utterAudio.mid(offset);
    diagnostic(u"soniox %1, reconnect and resend %2ms from %3ms"_s.arg(reason)
                   .arg(tail.size() / bytesPerMs)
                   .arg(fromMs));
    m_bytesSent = tail.size();
    m_utterAudioStartMs = -fromMs;
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < tail.size(); at += resendPieceBytes) {
        pieces.append(tail.mid(at, resendPieceBytes));
    }
    if (!m_access) {
        if (winner) {
            winner->cancel(1000);
        }
        fail(reason);
        return;
    }
    cancelReconnect();
    const quint64 token = ++m_reconnectToken;
    m_reconnectPending = true;
    if (m_waiter) {
        armFinalizeTimeout();
    }
    scheduleOnQueue(delay, [token, generation, access = *m_access, winner, pieces](SonioxSession& s) mutable {
        s.reconnectWoke(token, generation, std::move(access), std::move(winner), std::move(pieces));
    });
}

namespace {
// Renews the access of a reconnect off the queue's fields; the result goes back through the queue.
QCoro::Task<void> renewForReconnect(std::weak_ptr<SonioxSession> weak, SonioxAccess access,
                                    std::function<void(std::optional<SonioxAccess>)> done) {
    std::optional<SonioxAccess> renewed;
    try {
        auto pending = SpeechAccess::speechAccess(access.owner, access.sessionEffects);
        renewed = co_await std::move(pending);
    } catch (...) {
        renewed.reset();
    }
    if (weak.lock()) {
        done(std::move(renewed));
    }
}
} // namespace

void SonioxSession::reconnectWoke(quint64 token, qint64 generation, SonioxAccess access,
                                  std::shared_ptr<SpeechSocket> winner, QList<QByteArray> pieces) {
    if (!m_reconnectPending || token != m_reconnectToken) {
        if (winner) {
            winner->cancel(1000);
        }
        return;
    }
    if (!winner && access.owner) {
        renewForReconnect(
            weak_from_this(), access,
            [weak = weak_from_this(), token, generation, pieces](std::optional<SonioxAccess> renewed) {
                const std::shared_ptr<SonioxSession> session = weak.lock();
                if (!session) {
                    return;
                }
                session->post([token, generation, pieces, renewed](SonioxSession& s) {
                    if (!s.m_reconnectPending || token != s.m_reconnectToken) {
                        return;
                    }
                    if (!renewed) {
                        s.m_reconnectPending = false;
                        if (!s.m_closed && s.m_connectionGeneration == generation) {
                            s.fail(u"speech_access_unavailable"_s);
                        }
                        return;
                    }
                    s.resumeReconnect(generation, nullptr, *renewed, pieces);
                });
            });
        return;
    }
    resumeReconnect(generation, std::move(winner), std::move(access), std::move(pieces));
}

void SonioxSession::resumeReconnect(qint64 generation, std::shared_ptr<SpeechSocket> winner,
                                    SonioxAccess access, QList<QByteArray> pieces) {
    m_reconnectPending = false;
    if (m_closed || m_connectionGeneration != generation) {
        if (winner) {
            winner->cancel(1000);
        }
        return;
    }
    m_access = std::move(access);
    pieces.append(std::exchange(m_pendingAudio, {}));
    m_pendingAudioBytes = 0;
    const bool finalizeRequested = m_pendingFinalize || bool(m_waiter);
    m_pendingFinalize = false;
    connect(std::move(pieces), finalizeRequested, std::move(winner));
    if (m_waiter) {
        armFinalizeTimeout();
    }
}

void SonioxSession::cancelReconnect() {
    ++m_reconnectToken;
    m_reconnectPending = false;
}

void SonioxSession::shutdown(const QString& reason) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    if (m_closed) {
        return;
    }
    publishClosed();
    stopPacing();
    m_finalization.requests.clear();
    m_sentFinalizations.clear();
    cancelReconnect();
    if (m_hedgeTask) {
        std::exchange(m_hedgeTask, nullptr)->cancel(1000);
    }
    ++m_connectionGeneration;
    m_pendingAudio.clear();
    m_pendingAudioBytes = 0;
    m_watchdog = false;
    ++m_watchdogGen;
    wakeWaiter(reason);
    if (m_access && m_access->gateway) {
        if (m_task) {
            m_task->cancel(1000);
        }
        return;
    }
    if (!m_task) {
        return;
    }
    // The empty message is the recognizer's end of audio; the socket closes after it has had time to answer.
    const std::shared_ptr<SpeechSocket> socket = m_task;
    socket->send(SpeechSocket::Message::fromText(QString()));
    // Held here, not by the timer, so a session released sooner closes it at once (see the destructor).
    m_closingSockets.append(socket);
    scheduleOnQueue(2.0, [weakSocket = std::weak_ptr<SpeechSocket>(socket)](SonioxSession& s) {
        if (const std::shared_ptr<SpeechSocket> closing = weakSocket.lock()) {
            closing->cancel(1000);
            s.m_closingSockets.removeAll(closing);
        }
    });
}

// ---- finalization

QCoro::Task<void>
SonioxSession::awaitFinalizeWake(std::function<void(SonioxSession&, std::function<void()>)> step) {
    struct Awaiter {
        std::shared_ptr<SonioxSession> session;
        std::function<void(SonioxSession&, std::function<void()>)> step;

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            // Resumed on the awaiting thread's event loop, never inside the session's queue.
            QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
            if (!dispatcher && QCoreApplication::instance()) {
                dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread());
            }
            auto resumed = std::make_shared<std::atomic<bool>>(false);
            std::function<void()> resume = [dispatcher, handle, resumed] {
                if (resumed->exchange(true)) {
                    return;
                }
                runOn(dispatcher, [handle] { handle.resume(); });
            };
            session->m_queue->async([session = session, step = step, resume] { step(*session, resume); });
        }
        void await_resume() const noexcept {}
    };
    Awaiter awaiter{shared_from_this(), std::move(step)};
    co_await awaiter;
}

QCoro::Task<QString> SonioxSession::finish(std::stop_token cancelToken) {
    const std::shared_ptr<SonioxSession> self = shared_from_this();
    const double now = uptime();
    auto cancelSession = [weak = weak_from_this()] {
        if (const std::shared_ptr<SonioxSession> session = weak.lock()) {
            session->cancel();
        }
    };
    {
        std::optional<std::stop_callback<std::function<void()>>> onCancel;
        if (cancelToken.stop_possible()) {
            onCancel.emplace(cancelToken, cancelSession);
        }
        auto wait = awaitFinalizeWake(
            [now](SonioxSession& s, std::function<void()> resume) { s.beginFinish(std::move(resume), now); });
        co_await std::move(wait);
    }
    TailCoverage coverage;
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
        recordWake(u"closed"_s);
        resume();
        return;
    }
    m_waiter = std::move(resume);
    m_endRequestedAt = now;
    m_finalizeStartedAt = now;
    if (!m_task && m_reconnectPending && neverOpened()) {
        fail(m_reconnectReason); // wakes the wait at once
        return;
    }
    finalize(Kind::end, now);
    armFinalizeTimeout();
    const quint64 slowGen = ++m_slowGen;
    scheduleOnQueue(3.0, [slowGen](SonioxSession& s) {
        if (s.m_slowGen == slowGen && s.m_waiter && !s.m_closed) {
            s.setSlowReason(SlowNetworkReason::tail);
        }
    });
}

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
    if (!m_task) {
        m_pendingFinalize = true;
        return;
    }
    if (kind == Kind::end) {
        m_finalizeHandedAt = uptime();
    }
    if (m_access && m_access->gateway) {
        m_queuedFinalizations.append(observation);
        enqueuePaced(SpeechSocket::Message::fromText(finalizeMessage));
        return;
    }
    if (m_finalization.requests.size() > ledgerLimit) {
        fail(u"speech_finalization_limit"_s);
        return;
    }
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
    const bool current = observation.connectionGeneration == m_connectionGeneration;
    if (m_endObservationID == observation.id && current) {
        m_finalizationTiming.sendCompletedAt = at;
    }
    logFinalizeStage(u"send_complete"_s, observation, !error.has_value(), at);
    if (observation.kind != Kind::end || !current || !socket || socket != m_task) {
        return;
    }
    if (error) {
        if (m_waiter && m_inUtterance && m_reconnects <= 2 && m_access && m_configJSON) {
            beginTailRecovery();
            handleClose(socket, u"finalize_send_failed"_s);
        }
        return;
    }
    if (!m_finalizationTiming.acknowledgedAt && m_waiter) {
        m_finalizationTiming.sentAt = at;
        armFinalizeTimeout();
    }
}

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
    const double end = m_endRequestedAt.value_or(now);
    const double left = end + finalizeCap - now;
    if (!m_closed && m_task && m_inUtterance && m_reconnects <= 2 && m_access && m_configJSON &&
        left >= replayMinimumLeft) {
        diagnostic(u"soniox finalize timeout, replay tail (cap left %1ms)"_s.arg(wholeMs(left)));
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
        m_tailTimedOut = true;
    }
    ++m_slowGen;
    setSlowReason(std::nullopt);
    if (std::function<void()> waiter = std::exchange(m_waiter, nullptr)) {
        waiter();
    }
    m_finalizeStartedAt.reset();
}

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
        m_finalizeStartedAt = m_endRequestedAt;
        handleClose(m_task, u"coverage_gap"_s);
        return;
    }
    resume();
}

void SonioxSession::beginTailRecovery() {
    m_tailRecovering = true;
    if (!m_recoveryCharsBase) {
        m_recoveryTextBase = m_finalText.finalText() + m_utterPartial;
        m_recoveryCharsBase = Text::graphemeCount(*m_recoveryTextBase);
    }
}

QString SonioxSession::tailCoverage(const TailCoverage& coverage) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    QString text = m_finalText.finalText() + m_utterPartial;
    const std::optional<QString> wakeReason = m_finalizationTiming.wakeReason;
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
