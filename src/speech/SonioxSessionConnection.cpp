/*
 * Opens, replaces and closes the sockets that carry a speech session's audio over a relay, a
 * gateway or a direct connection. connect picks the route, sends the config, replays buffered
 * audio and sets the deadlines; a direct socket that is slow to open can be raced by a second one.
 * Failures meet in handleClose, which either fails the session or goes through reconnectCore,
 * reconnectWoke and resumeReconnect back to connect. The session's fields are shared on its serial
 * queue, and late timers and callbacks are recognized by socket identity, connection generation or
 * reconnect token.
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

// Upper size of one binary message when buffered audio is resent. A tail of 70,000 bytes goes out
// as 32,000, 32,000 and 6,000 bytes.
constexpr qsizetype resendPieceBytes = 32'000;

// Lets the last reference to a session go on any thread: its queue cannot be stopped from its own thread, so
// there it is handed to a short-lived thread that waits for the queue to finish.
QList<std::pair<QByteArray, QByteArray>> bearer(const QString& credential) {
    return {{"Authorization", "Bearer " + credential.toUtf8()}};
}

} // namespace

// ---- connection: the first socket, the hedge and relay routes, reconnecting and shutting down

void SonioxSession::connect(QList<QByteArray> audio, bool finalizeRequested,
                            std::shared_ptr<SpeechSocket> given) {
    VELMORA_ASSERT_ON_QUEUE(*m_queue);
    // A socket handed in belongs to this call from here on, so it has to be cancelled when no
    // connection can be set up; otherwise it would stay open with nobody using it.
    if (!m_access || !m_configJSON || m_closed) {
        if (given) {
            given->cancel(1000);
        }
        return;
    }
    // A hedge races one particular socket. That socket is being replaced, so a hedge left over
    // from it must not win later.
    if (m_hedgeTask) {
        std::exchange(m_hedgeTask, nullptr)->cancel(1000);
    }
    const double now = uptime();
    // A socket handed in began opening earlier, so the recorded start time is kept for it.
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
    // handleClose sets m_route.failed when a relay socket is lost, and that is how an earlier
    // relay failure reaches this choice.
    const bool relay = VoiceRelayRoute::canUseRelay(access.relayURL, access.relayTicket, m_route.failed);
    std::shared_ptr<SpeechSocket> socket = given;
    bool preconnected = false;
    bool preconnectedOpened = false;
    // The socket a pre-connected open report is for; set once the take returned (the report is read on the
    // queue, after this step).
    auto takenSocket = std::make_shared<std::weak_ptr<SpeechSocket>>();
    // The report holds the session weakly, so a pending pre-connection does not keep it alive.
    // Both clocks are read before the hop to the queue, so time spent waiting in the queue is not
    // counted as connect time.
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
    // The relay and direct routes first ask for a pre-connected socket and make a new one only if
    // there is none. The gateway route makes a new one each time. The relay is authorized with its
    // ticket, the other two with the access key.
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
    // A socket handed in counts as open because hedgeOpened passes it on only after it has opened.
    // A pre-connected socket may still be opening; then preconnectedSocketOpened sets this flag
    // later.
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

    // The timers below hold the socket weakly, so they do not prolong the life of one that has
    // been replaced. If it is still alive when they fire, the methods they call compare it with
    // m_task.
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
        // Two seconds in, a direct socket that is still silent may get a rival, well before its
        // own deadline at five seconds. A socket handed in is already open and needs none.
        if (!given && !access.gateway) {
            scheduleOnQueue(2.0, [weakSocket](SonioxSession& s) {
                if (const auto current = weakSocket.lock()) {
                    s.startHedge(current);
                }
            });
        }
    }
    // Result times start again from zero on a new connection. reconnectCore has already used the
    // old value to work out the resend position, so it can be cleared only here, after that step.
    m_lastFinalEndMs = 0;
    m_lastServerMessage = uptime();

    QString configText = *m_configJSON;
    // On the relay the bearer header carries the ticket, so the access key travels inside the
    // config instead. Config text that does not parse as a JSON object is sent unchanged.
    if (relay) {
        QJsonDocument document = QJsonDocument::fromJson(configText.toUtf8());
        if (document.isObject()) {
            QJsonObject config = document.object();
            config.insert(u"api_key"_s, access.key);
            configText = QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
        }
    }
    // The config goes out ahead of any audio or finalize message on this socket. A failed send is
    // reported for this very socket, so it cannot close a later one.
    socket->send(SpeechSocket::Message::fromText(configText),
                 closeOnSendFailure(socket, u"connection_failed"_s));
    reportDiagnosticContext(false);

    // On the gateway route the replayed audio joins the paced queue instead of being sent at once.
    // If the queue refuses a buffer the whole session fails, since going on would leave a hole in
    // the audio.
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
    // Requested after the replayed audio, so that the request covers it. A waiting finish makes it
    // an end request; without one it repeats a manual request.
    if (finalizeRequested) {
        finalize(m_waiter ? Kind::end : Kind::manual, uptime());
    }
    // The steps above can fail the session, and a closed session must not go on to arm the socket.
    if (m_closed) {
        return;
    }
    arm(socket);
}

// Handles the open report of a pre-connected socket that was still opening when connect took it. A
// report for a socket that has since been replaced is dropped, so it cannot mark the new one as
// open. The times passed in are those of the report, not of this call.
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

// Gives up on a relay socket that has not opened after three seconds, whether or not an utterance
// is running. handleClose then marks the relay route as failed.
void SonioxSession::relayConnectDeadline(const std::shared_ptr<SpeechSocket>& socket) {
    if (socket == m_task && !m_taskOpened) {
        handleClose(socket, u"connect_timeout"_s);
    }
}

// Closes a direct or gateway socket that has neither opened nor delivered a message. Outside an
// utterance nothing is lost by waiting, so it checks again every second until the socket opens, is
// replaced or an utterance needs it. The delay argument is the length of the last wait: 5000 ms is
// logged on the first check, 1000 ms on a later one.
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

// Starts a second direct socket beside the silent one. Nothing is sent on it yet: config and audio
// follow only if it wins and connect receives it as the given socket. The conditions allow one
// hedge at a time, and only during an utterance.
void SonioxSession::startHedge(const std::shared_ptr<SpeechSocket>& socket) {
    if (m_closed || socket != m_task || m_taskOpened || m_taskGotMessage || m_hedgeTask || !m_inUtterance ||
        m_taskOnRelay || !m_access || m_access->gateway) {
        return;
    }
    m_hedgeTask = makeSocket(m_access->websocketURL, bearer(m_access->key));
    SupportDiagnostics::log(u"speech_hedge_start"_s, m_diagnosticTrace, stageFields(uptime()));
}

// Settles the race once the hedge is open. The hedge wins only if the main socket has still
// neither opened nor delivered a message.
void SonioxSession::hedgeOpened(const std::shared_ptr<SpeechSocket>& socket) {
    // Must be cleared before the winner is passed on, because connect cancels whatever m_hedgeTask
    // still holds and would close the winner itself.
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
// Close codes after which handleClose fails the session instead of reconnecting. 1008 is the
// WebSocket code for a policy violation; codes from 4000 to 4999 are left by the protocol to
// applications.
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
    // Only the current socket may change the state, so a late close report from a replaced one
    // ends here. The winner is owned by this call and is cancelled on the way out.
    if (m_closed || !m_task || socket != m_task) {
        if (winner) {
            winner->cancel(1000);
        }
        return;
    }
    if (!winner && m_hedgeTask) {
        std::exchange(m_hedgeTask, nullptr)->cancel(1000);
    }
    // Losing the relay is recorded once, with the first reason. During an utterance the session
    // then reconnects after a short pause without using up m_reconnects. Outside one, the general
    // checks below decide.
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
    // Moving to a hedge that is already open is not a retry: it has no backoff and counts toward
    // no limit.
    if (winner) {
        reconnectCore(socket, reason, 0.0, std::move(winner));
        return;
    }
    // Rejections are checked ahead of the retry branches, so a refused connection fails at once
    // whatever is left of the retry counts.
    if (isRejectionCloseCode(socket->closeCode())) {
        fail(u"speech_rejected"_s);
        return;
    }
    if (const std::optional<int> status = socket->responseStatus(); status && isRejectionStatus(*status)) {
        fail(u"speech_http_%1"_s.arg(*status));
        return;
    }
    // The caller is already waiting for the final text. When no connection has opened, failing
    // wakes it now instead of spending its time on more attempts.
    if (m_waiter && neverOpened()) {
        fail(reason);
        return;
    }
    // Stalls have their own counter. It is tested before it is raised, so values 0 to 4 pass and
    // five stall reconnects are possible from zero, against three for the other reasons below.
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
    // These times belong to the request on the old socket. A kept sentAt would let
    // armFinalizeTimeout cut short the wait for the request that is sent again on the new one.
    if (m_waiter) {
        m_finalizationTiming.sentAt.reset();
        m_finalizationTiming.sendCompletedAt.reset();
        m_finalizationTiming.acknowledgedAt.reset();
        m_endObservationID.reset();
        m_finalizeHandedAt.reset();
    }
    // Has to be read before the lists are cleared. Any number of open manual requests shrink to
    // one flag, and connect asks once after the replay. An end request needs no flag, since
    // m_waiter stands for it.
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
    // Send completions and access renewals that carry the old generation no longer count as
    // current.
    const qint64 generation = ++m_connectionGeneration;
    m_seamPending = true;
    m_reconnectReason = reason;

    // Resends from the end of the last final result. If that was at 4000 ms and the utterance
    // began at 1000 ms, the first 3000 ms of the buffer are skipped. With no final result yet, the
    // difference is zero or less and the whole buffer is sent.
    const qint64 fromMs = std::max<qint64>(0, m_lastFinalEndMs - m_utterAudioStartMs);
    const qsizetype offset = qsizetype(std::min<qint64>(bytesPerMs * fromMs, m_utterAudio.size()));
    const QByteArray tail = m_utterAudio.mid(offset);
    diagnostic(u"soniox %1, reconnect and resend %2ms from %3ms"_s.arg(reason)
                   .arg(tail.size() / bytesPerMs)
                   .arg(fromMs));
    m_bytesSent = tail.size();
    // Time zero on the new connection is the start of the tail, so the utterance began before it.
    // After skipping 3000 ms the start is -3000, and a final result ending at 500 ms then covers
    // 500 + 3000 = 3500 ms of the utterance.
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
    // Makes any earlier scheduled reconnect stale before this one takes its own token, so only the
    // newest goes on.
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
    // An exception is treated like a missing access: the result stays empty, and the step posted
    // by reconnectWoke fails the session.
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
    // The timer itself is not stopped by cancelReconnect, so a stale wake-up arrives here. It
    // still holds the winner and must cancel it.
    if (!m_reconnectPending || token != m_reconnectToken) {
        if (winner) {
            winner->cancel(1000);
        }
        return;
    }
    // A winner is already open under the access in hand, so only a reconnect that has to open a
    // new socket renews it first. Access without an owner is reused as it is.
    if (!winner && access.owner) {
        renewForReconnect(
            weak_from_this(), access,
            [weak = weak_from_this(), token, generation, pieces](std::optional<SonioxAccess> renewed) {
                const std::shared_ptr<SonioxSession> session = weak.lock();
                if (!session) {
                    return;
                }
                session->post([token, generation, pieces, renewed](SonioxSession& s) {
                    // The renewal ran while the queue did other work. A shutdown or a newer
                    // reconnect in that time has changed the token, and this answer is then
                    // dropped.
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
    // Held-back audio goes behind the resent tail, which keeps the stream in the order it was
    // spoken.
    pieces.append(std::exchange(m_pendingAudio, {}));
    m_pendingAudioBytes = 0;
    const bool finalizeRequested = m_pendingFinalize || bool(m_waiter);
    m_pendingFinalize = false;
    connect(std::move(pieces), finalizeRequested, std::move(winner));
    // connect may have failed the session and woken the waiter, hence the second look at m_waiter.
    if (m_waiter) {
        armFinalizeTimeout();
    }
}

// Scheduled steps cannot be withdrawn, so the token is changed instead and they turn back when
// they compare it.
void SonioxSession::cancelReconnect() {
    ++m_reconnectToken;
    m_reconnectPending = false;
}

// Ends the session once; later calls return at the closed check. Requests, timers, the hedge and
// held-back audio are dropped and the waiter is woken before the socket is dealt with, so finish
// does not wait for the socket to close.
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
    // A gateway socket is cancelled at once. The other routes are told that the audio has ended
    // and get two seconds before they are cancelled.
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
