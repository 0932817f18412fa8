/*
 * Receives the recognizer's messages from a socket and folds them into the transcript. A received
 * text is posted to the session before the socket is armed for the next one; on the session's
 * queue the message is read as JSON, final tokens are appended to m_finalText, the interim text is
 * rebuilt, and "<fin>" tokens are matched to the finalizations sent. The update callback and the
 * waiters run after the token loop, so they see all the text of the message. Results of a socket
 * that is no longer m_task are ignored.
 */
#include "speech/SonioxSession.h"

#include "base/Clock.h"
#include "base/Json.h"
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

// Recognizer text as the transcript takes it: without C0 controls other than tab and line feed (a NUL cuts
// the text short in other applications' fields) and without unpaired surrogates.
QString transcriptText(const QString& text) {
    // Looks at the neighbours in the original text, not in what has been kept: a high surrogate, a
    // NUL and a low surrogate in a row all go, since neither half has its partner beside it.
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
    // With nothing to drop, the string comes back without copying its characters. Past this point
    // at least one unit goes, hence the reserve of one less.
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
    // A `before` of 0 means there is no earlier character to separate from.
    if (before == 0) {
        return false;
    }
    // Read as a whole code point, so that a CJK character stored as a surrogate pair is recognized
    // too; empty text gives 0.
    const char32_t next = QStringView(after).toUcs4().value(0);
    if (QChar::isSpace(before) || QChar::isSpace(next)) {
        return false;
    }
    return !(CJKText::isCJK(before) && CJKText::isCJK(next));
}

// Strips spaces and tabs only, so a line feed counts as text: " \t" becomes empty, "\n" stays.
// handleMessage uses this to decide whether the first text has come.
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

// A recognizer message reporting an error: "error_type", or the service's "error_code"/"error_message".
bool isErrorMessage(const QJsonObject& object) {
    if (object.value(u"error_type"_s).isString() || object.value(u"error_message"_s).isString()) {
        return true;
    }
    const QJsonValue code = object.value(u"error_code"_s);
    return code.isDouble() || code.isString();
}

} // namespace

// ---- receiving: the recognizer's messages, turned into the transcript and its stages

void SonioxSession::arm(const std::shared_ptr<SpeechSocket>& socket) {
    // The callback holds session and socket weakly, so a pending receive keeps neither alive, and
    // a result arriving after either is gone is dropped. handleReceive has to arm again for the
    // next message.
    std::weak_ptr<SpeechSocket> weakSocket = socket;
    socket->receive([weak = weak_from_this(), weakSocket](const SpeechSocket::ReceiveResult& result) {
        const std::shared_ptr<SonioxSession> session = weak.lock();
        const std::shared_ptr<SpeechSocket> socket = weakSocket.lock();
        if (session && socket) {
            session->handleReceive(socket, result);
        }
    });
}

// Leaves the session's state to posted closures. An error ends the chain of receives; a message
// that is not text is dropped, but the socket is still armed again.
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
        // The socket is compared when the closure runs, not now: by then m_task may be another
        // connection, and late text of the old one must not enter the transcript.
        post([weakSocket, text = message.text](SonioxSession& s) {
            const auto current = weakSocket.lock();
            if (current && current == s.m_task) {
                s.handleMessage(text);
            }
        });
    }
    // Armed only after the post, so the next message cannot be queued ahead of this one.
    arm(socket);
}

// A failure counts only while its socket is the current one and the session is open; otherwise the
// end of an old connection would close its successor.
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
    // The recognizer's longest silence is measured only within 1.5 s of the last audio sent, when
    // an answer can be expected. A gap from 10.0 to 10.75 s gives 750. This must come before
    // m_lastServerMessage is overwritten below.
    if (m_inUtterance && now - m_lastAudioSent < 1.5) {
        m_maxGapMs =
            std::max(m_maxGapMs, qint64(std::max(0.0, std::trunc((now - m_lastServerMessage) * 1000.0))));
    }
    m_lastServerMessage = now;
    m_taskGotMessage = true;
    // Any message, even one that does not parse, shows the connection moving again and so ends a
    // stall; other slow reasons stay.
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
    // Handling ends here, so tokens in an error message do not reach the transcript.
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
        const std::optional<qint64> startMs = Json::integerOf(token.value(u"start_ms"_s));
        if (t == u"<fin>"_s) {
            // Acknowledgements are matched to requests in the order these were made; one that is
            // not final, or that no request waits for, is ignored. Taking the first entry of both
            // lists keeps them in step.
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
            // Only noted here: the waiter is woken after the loop, when tokens that follow in this
            // message are in the transcript too.
            if (kind == Kind::end) {
                endAcknowledged = true;
            }
            continue;
        }
        if (t == u"<end>"_s) {
            continue;
        }
        t = transcriptText(t);
        // Interim text is replaced by the next message, so it needs the space anew each time; only
        // a final token settles the seam. After "hello", interim "wor" and "ld" give " world"; a
        // later final "world" is stored as " world" and clears m_seamPending.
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
            // The maximum keeps the end from moving back when a later token reports an earlier
            // time.
            if (const std::optional<qint64> endMs = Json::integerOf(token.value(u"end_ms"_s))) {
                m_lastFinalEndMs = std::max(m_lastFinalEndMs, *endMs);
            }
        } else {
            interim += t;
        }
        // Measures from when the word was spoken to now, skipping words that began before this
        // utterance's audio. With m_utterAudioStartMs 4000, start_ms 4500 and m_utterStart 100.0,
        // the word was spoken at 100.5; at uptime 101.0 the latency is 500 ms.
        if (!m_firstWordLatencyMs && !t.trimmed().isEmpty() && startMs && *startMs >= m_utterAudioStartMs) {
            const double spokenAt = m_utterStart + double(*startMs - m_utterAudioStartMs) / 1000.0;
            m_firstWordLatencyMs = qint64(std::trunc((uptime() - spokenAt) * 1000.0));
            m_firstWordLatency = *m_firstWordLatencyMs;
        }
    }
    // A message without "tokens" leaves the partial text as it was; an empty token list replaces
    // it.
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
    // Pacing is stopped and the close published before the wake, so whoever waits for "finished"
    // finds both done.
    if (object.value(u"finished"_s).isBool() && object.value(u"finished"_s).toBool()) {
        stopPacing();
        publishClosed();
        wakeWaiter(u"finished"_s);
    }
}
