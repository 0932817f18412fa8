// The round's start: the leftover draft, the targets, the recognizer session and the microphone.

#include "round/RoundController.h"

#include "round/RoundControllerPrivate.h"

#include "base/Clock.h"
#include "base/LogRedaction.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "cleanup/BackendCleanupRecovery.h"
#include "cleanup/LLMCleanup.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "core/CurrentOwnerKey.h"
#include "core/InterfaceLanguage.h"
#include "desktop/EditWatcher.h"
#include "desktop/LiveTextTarget.h"
#include "desktop/ScreenContext.h"
#include "desktop/ScreenFetch.h"
#include "history/HistoryStore.h"
#include "platform/KnownApplications.h"
#include "platform/Workspace.h"
#include "round/DictationDraftStore.h"
#include "round/RoundSpool.h"
#include "round/VoiceLevel.h"
#include "speech/SonioxSession.h"
#include "speech/SpeechAccess.h"

#include <QEventLoop>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

using namespace Qt::StringLiterals;
using namespace RoundText;

namespace {

bool isCommandApp(const std::optional<QString>& bundleID) {
    return bundleID && KnownApplications::terminalBundleIDs().contains(*bundleID);
}

} // namespace

// ---- start

void RoundController::start(ShortcutAction action) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_busy) {
        SupportDiagnostics::log(u"key_ignored"_s,
                                {{u"reason"_s, u"busy"_s}, {u"action"_s, shortcutActionName(action)}});
        return;
    }
    EditWatcher::shared().check();
    m_action = action;
    m_livePillShown = false;

    const std::optional<RunningApplication> front = Workspace::current().frontmostApplication();
    m_frontPID = front ? std::optional<qint64>(front->pid) : std::nullopt;
    m_frontWindow = front && front->x11Window ? front->window : 0;
    m_frontApp = front ? std::optional<QString>(front->bundleIdentifier) : std::nullopt;
    m_frontAppName = front ? std::optional<QString>(front->name) : std::nullopt;

    const bool isSignedIn = signedIn();
    m_screenFetch = isSignedIn ? ScreenFetch::start(front, 0.15) : nullptr;

    // No session read because the keyring did not answer is not signed out: a round started that way would
    // land in the local history instead of the account's, and signing in again would not help. Opening the
    // window asks the keyring again.
    if (!isSignedIn && AuthKeychain::sessionUnavailable()) {
        SupportDiagnostics::log(u"key_ignored"_s, {{u"reason"_s, u"keyring_unavailable"_s},
                                                   {u"action"_s, shortcutActionName(action)}});
        m_parts.surface->showResult(QString(), keyringUnavailableMessage(), false, false);
        return;
    }
    if (!isSignedIn && !keys.contains(u"SONIOX_API_KEY"_s)) {
        m_parts.surface->showResult(
            QString(), InterfaceLanguage::localized(u"Sign in to Velmora first"_s, u"请先登录 Velmora"_s),
            false, false);
        return;
    }

    m_diagnosticTrace = newTrace();
    SupportDiagnostics::log(u"record_start"_s, m_diagnosticTrace, {});

    m_busy = true;
    setBusy();
    m_audioUsageReported = false;
    m_cancelled = false;
    m_sendAfter = false;
    m_sendLost = false;
    m_stopReason.reset();
    m_latestText.clear();
    m_transcript.clear();
    m_round = CleanupRound();
    m_parts.surface->dismissResult();

    const std::optional<qint64> tTap = m_tTap;
    m_tTap.reset();
    // The round's id is its own from the start: the spool is named after it, and the draft takes it once the
    // leftover draft of an earlier round is safe in history, which may take a while; the microphone does not
    // wait for that.
    m_utteranceID = QUuid::createUuid();
    m_draftBegun = false;
    m_keepForRecovery = false;
    m_spoolWithHistory = false;
    m_entryHanded = false;
    m_micOpened = false;
    m_startContinued = false;
    const QString trace = m_diagnosticTrace;
    QPointer<RoundController> self(this);
    m_parts.drafts->recoverLeftover([self, trace](bool mayStart) {
        if (self && self->m_diagnosticTrace == trace && self->m_busy && !self->m_cancelled) {
            self->leftoverSaved(mayStart);
        }
    });
    if (m_diagnosticTrace != trace || !m_busy || m_cancelled) {
        return; // refused at once
    }
    continueStart(isSignedIn, tTap);
}

void RoundController::leftoverSaved(bool mayStart) {
    if (mayStart && m_parts.drafts->begin(m_frontAppName, m_utteranceID)) {
        m_draftBegun = true;
        if (!m_transcript.text().isEmpty()) {
            m_parts.drafts->update(m_round.strippingInstructions(m_transcript.characters()), false);
        }
        return;
    }
    refuseStart();
}

void RoundController::refuseStart() {
    const QString trace = m_diagnosticTrace;
    const std::optional<QString> problem = m_parts.drafts->lastError();
    if (problem == DictationDraftStore::setAsideCode) {
        m_parts.surface->showResult(QString(), damagedDraftMessage(), false, false);
    } else if (problem == DictationDraftStore::diskFullCode) {
        m_parts.surface->showResult(QString(), diskFullMessage(), false, false);
    } else if (problem == u"draft_read_failed"_s) {
        m_parts.surface->showResult(QString(), unreadableDraftMessage(), false, false);
    } else if (const std::optional<RoundDrafts::Draft> draft = m_parts.drafts->restore()) {
        const QString text = draft->clean && !draft->clean->isEmpty() ? *draft->clean : draft->raw;
        m_parts.surface->showResult(
            text, InterfaceLanguage::localized(u"Previous text preserved"_s, u"上次文字已保留"_s), false,
            false);
    }
    SupportDiagnostics::log(u"draft_preservation_failed"_s, trace, {});
    if (m_startContinued) {
        // The microphone may be open already: the round ends without a trace, its spool deleted.
        m_cancelled = true;
        dropCapture();
        m_parts.surface->hidePanel();
        m_parts.surface->unmuteOutput();
        m_diagnosticTrace = newTrace();
    }
    endRound();
}

void RoundController::continueStart(bool isSignedIn, std::optional<qint64> tTap) {
    m_startContinued = true;
    m_sessionOwner = currentOwnerKey();

    m_commandWindow = 0;
    if (AppState::shared().commands() && isCommandApp(m_frontApp)) {
        m_commandAllowed = true;
        m_commandElement = focusedElement();
        // Most terminals (xterm, kitty, Alacritty, foot...) show nothing on the accessibility bus: their X11
        // window, which names the terminal, is the target then.
        if (!m_commandElement && KnownApplications::terminals().contains(*m_frontApp)) {
            m_commandWindow = m_frontWindow;
        }
    } else {
        m_commandAllowed = false;
        m_commandElement.reset();
    }

    m_liveTarget = LiveTextTarget::focused();
    const QString trace = m_diagnosticTrace;
    if (m_liveTarget) {
        bool readsRanges = false;
        bool writesSelected = false;
        {
            std::lock_guard guard(m_liveTarget->lock);
            m_liveTarget->writer().onEvent = [trace](const QString& event, const QVariantMap& fields) {
                SupportDiagnostics::log(event, trace, fields);
            };
            readsRanges = m_liveTarget->writer().readsRanges();
            writesSelected = m_liveTarget->writer().writesSelectedText();
        }
        SupportDiagnostics::log(
            u"dictation_target_captured"_s, trace,
            {{u"reads_ranges"_s, readsRanges}, {u"writes_selected_text"_s, writesSelected}});
    } else {
        const LiveTextTarget::Failure failure = LiveTextTarget::lastFailure();
        if (failure.reason) {
            const QString bundle = failure.bundleIdentifier.value_or(QString());
            SupportDiagnostics::log(
                u"dictation_target_capture_failed"_s, trace,
                {{u"reason"_s, *failure.reason}, {u"bundle_id"_s, bundle.isEmpty() ? u"unknown"_s : bundle}});
        }
    }

    m_tDown = nowMs();
    m_tFirstFrom = tTap ? tTap : m_tDown;
    m_tFirst.reset();

    if (isSignedIn) {
        BackendCleanupRecovery::checkHealth();
    } else if (keys.contains(u"OPENAI_API_KEY"_s)) {
        LLMCleanup::probeModel(keys.value(u"OPENAI_API_KEY"_s));
    }

    std::shared_ptr<SonioxSession> session = m_stream;
    if (session && session->isOpen() && session->matchesLanguageHints() && session->accessMatchesAccount()) {
        m_warm = true;
    } else {
        if (session) {
            session->close();
        }
        session = SonioxSession::create();
        m_warm = false;
    }

    // The session's callbacks run on its queue; each hops to the main thread and checks the trace there.
    auto box = std::make_shared<TranscriptBox>();
    QPointer<RoundController> self(this);
    session->onDiagnosticContext = nullptr;
    session->onDiagnosticTokens = nullptr;
    if (m_parts.beginJournal) {
        const QString journal = m_parts.beginJournal(trace);
        if (m_parts.journalContext) {
            session->onDiagnosticContext = [record = m_parts.journalContext,
                                            journal](const std::optional<QString>& text, bool reused) {
                record(journal, text, reused);
            };
        }
        if (m_parts.journalTokens) {
            session->onDiagnosticTokens = [record = m_parts.journalTokens, journal](const QString& tokens) {
                record(journal, tokens);
            };
        }
    }
    session->onFirstText = [self, trace] {
        if (RoundController* c = self.data()) {
            runOn(c, [self, trace] {
                if (self) {
                    self->onFirstText(trace);
                }
            });
        }
    };
    session->onUpdate = [self, trace, box](const QString& finalText, const QString& partial) {
        bool waiting = false;
        {
            std::lock_guard guard(box->lock);
            waiting = box->value.has_value();
            box->value = std::make_pair(finalText, partial);
        }
        if (waiting) {
            return;
        }
        if (RoundController* c = self.data()) {
            runOn(c, [self, trace, box] {
                if (self) {
                    self->onTranscript(trace, box);
                }
            });
        }
    };
    session->onFailure = [self, trace](const QString& reason) {
        if (RoundController* c = self.data()) {
            runOn(c, [self, trace, reason] {
                if (self) {
                    self->onRecognizerFailure(trace, reason);
                }
            });
        }
    };
    session->onSlowNetwork = [self, trace](bool slow) {
        if (RoundController* c = self.data()) {
            runOn(c, [self, trace, slow] {
                if (self) {
                    self->onSlowNetwork(trace, slow);
                }
            });
        }
    };

    m_speechKeyFail = false;
    session->beginUtterance(trace);

    if (!m_warm) {
        if (isSignedIn) {
            prepareSpeech(m_screenFetch, trace, session);
        } else {
            SonioxAccess access = SonioxAccess::developerKey(keys.value(u"SONIOX_API_KEY"_s));
            if (speechURLForTesting) {
                access.websocketURL = *speechURLForTesting;
            }
            session->start(access, QJsonObject());
        }
    }

    m_stream = session;
    updateStatus();

    // The microphone runs from before the pass, so the first words do not wait for it; what it hears
    // meanwhile is held until the round takes it, and dropped with the microphone when the pass ends the
    // round.
    auto held = std::make_shared<HeldAudio>();
    std::shared_ptr<RoundAudioCapture> capture = startMicrophone(held);
    if (!capture) {
        return;
    }

    // One short pass of the main loop so the pill is drawn and an Esc or Return already pressed is seen. A
    // timer ends it; the loop sleeps until then instead of spinning.
    {
        QEventLoop pass;
        QTimer::singleShot(startPassMs, &pass, &QEventLoop::quit);
        pass.exec();
    }
    if (!self || m_diagnosticTrace != trace || !m_busy || m_cancelled || !ownerUnchanged()) {
        capture->stop();
        return;
    }
    openMicrophone(isSignedIn, std::move(capture), held);
}

// The microphone's chunks from its start until the round takes them; then each goes on to the round's
// consumer. The capture thread and the main thread (which hands over what was held) take turns under the
// lock, so the chunks keep their order.
struct RoundController::HeldAudio {
    std::mutex lock;
    QList<QByteArray> chunks;
    std::function<void(const QByteArray&)> consumer;

    void take(const QByteArray& pcm) {
        std::lock_guard guard(lock);
        if (consumer) {
            consumer(pcm);
        } else {
            chunks.append(pcm);
        }
    }
    void release(std::function<void(const QByteArray&)> to) {
        std::lock_guard guard(lock);
        for (const QByteArray& pcm : std::as_const(chunks)) {
            to(pcm);
        }
        chunks.clear();
        consumer = std::move(to);
    }
};

std::shared_ptr<RoundAudioCapture> RoundController::startMicrophone(const std::shared_ptr<HeldAudio>& held) {
    std::shared_ptr<RoundAudioCapture> capture =
        m_parts.makeCapture ? std::shared_ptr<RoundAudioCapture>(m_parts.makeCapture()) : nullptr;
    try {
        if (!capture) {
            throw Error(u"AudioCapture"_s, 1, u"no microphone capture"_s);
        }
        capture->setConsumer([held](const QByteArray& pcm) { held->take(pcm); });
        capture->start();
    } catch (const std::exception& error) {
        m_parts.surface->hidePanel();
        SupportDiagnostics::log(
            u"diagnostic"_s,
            {{u"message"_s, redactForLog(u"audio start error: "_s + QString::fromUtf8(error.what()))}});
        m_parts.surface->showResult(
            QString(), InterfaceLanguage::localized(u"Can't open the microphone"_s, u"麦克风打不开"_s), false,
            false);
        discardDraft();
        endRound();
        return nullptr;
    }
    return capture;
}

void RoundController::openLateSpool() {
    if (!m_busy || m_closing || m_spool || m_entryHanded || !m_micOpened || !m_parts.openSpool) {
        return;
    }
    m_spool = m_parts.openSpool(m_utteranceID);
    SupportDiagnostics::log(u"spool_open"_s, m_diagnosticTrace,
                            {{u"ok"_s, bool(m_spool)}, {u"late"_s, true}});
    if (!m_spool) {
        return;
    }
    {
        std::lock_guard guard(m_recLock);
        // In slices of a record each, so that a kill during these writes keeps all but the last.
        for (qsizetype at = 0; at < m_recording.size(); at += RoundSpool::recordBytes) {
            m_spool->append(m_recording.mid(at, RoundSpool::recordBytes));
        }
        m_captureSpool = m_spool;
    }
    if (!m_isRecording) {
        // The stop's flush has passed: what the round recorded reaches the disk before anything waits longer.
        m_spool->flushAndWait();
    }
}

void RoundController::openMicrophone(bool isSignedIn, std::shared_ptr<RoundAudioCapture> capture,
                                     const std::shared_ptr<HeldAudio>& held) {
    const QString trace = m_diagnosticTrace;
    {
        std::lock_guard guard(m_recLock);
        m_recording.clear();
    }
    if (m_spool) {
        m_spool->finishAndWait(true);
        m_spool.reset();
    }
    m_spool = m_parts.openSpool ? m_parts.openSpool(m_utteranceID) : nullptr;
    SupportDiagnostics::log(u"spool_open"_s, trace,
                            {{u"ok"_s, bool(m_spool)}, {u"storage_failed"_s, m_history.storageFailed()}});

    {
        std::lock_guard guard(m_recLock);
        m_captureSpool = m_spool;
    }
    m_micOpened = true;

    // Capture thread (and here, for what was held): the recognizer first, then under recLock the spool and
    // the round's own copy, so that a spool opened later starts with that copy and misses nothing.
    std::weak_ptr<SonioxSession> weakSession = m_stream;
    VoiceLevel* level = &VoiceLevel::shared();
    held->release([this, weakSession, level](const QByteArray& pcm) {
        if (std::shared_ptr<SonioxSession> session = weakSession.lock()) {
            session->sendAudio(pcm);
        }
        level->update(pcm);
        const qint64 now = uptimeMs();
        std::lock_guard guard(m_recLock);
        if (m_captureSpool) {
            m_captureSpool->append(pcm);
        }
        m_recording.append(pcm);
        m_lastAudioUptime = now;
    });
    {
        std::lock_guard guard(m_recLock);
        m_lastAudioUptime = uptimeMs();
    }
    m_tAudio = nowMs();
    m_micPrepared = capture->wasPrepared();
    m_audio = capture;
    m_isRecording = true;
    if (onStatus) {
        onStatus(statusText());
    }
    watchFocus();
    const quint64 cap = ++m_capGeneration;
    QPointer<RoundController> self(this);
    Clock::current().schedule(recordingCapMs, this, [self, cap] {
        if (self && self->m_capGeneration == cap && self->m_isRecording) {
            SupportDiagnostics::log(u"diagnostic"_s,
                                    {{u"message"_s, redactForLog(u"recording hit 300s cap, auto stop"_s)}});
            self->stop();
        }
    });
    if (isSignedIn) {
        keepBackendWarm(m_capGeneration);
    }
    m_parts.surface->startCue();
    Clock::current().schedule(muteDelayMs, this, [self, trace] {
        if (self && self->m_diagnosticTrace == trace && self->m_isRecording) {
            self->m_parts.surface->muteOutput();
        }
    });
    updateStatus();
}

QCoro::Task<void> RoundController::prepareSpeech(std::shared_ptr<ScreenFetch> fetch, QString trace,
                                                 std::shared_ptr<SonioxSession> session) {
    QPointer<RoundController> self(this);
    std::optional<SonioxAccess> access;
    try {
        // The screen read has its own 0.15 s limit and finishes while the access request is in flight.
        access = co_await SpeechAccess::speechAccess(std::nullopt, true);
    } catch (...) {
        SupportDiagnostics::log(u"diagnostic"_s,
                                {{u"message"_s, redactForLog(u"speech access unavailable"_s)}});
    }
    if (!self) {
        co_return;
    }
    if (!access) {
        self->speechAccessFailed(trace, session);
        co_return;
    }
    QJsonObject context;
    if (fetch && fetch->isFinished()) {
        if (const std::optional<ScreenContext> screen = fetch->value()) {
            context = QJsonObject::fromVariantMap(screen->recognitionContext());
        }
    }
    if (self->speechURLForTesting) {
        access->websocketURL = *self->speechURLForTesting;
    }
    if (self->m_diagnosticTrace == trace && self->m_busy && !self->m_cancelled && !self->m_stopReason) {
        session->start(*access, context);
    }
}

void RoundController::speechAccessFailed(const QString& trace,
                                         const std::shared_ptr<SonioxSession>& session) {
    if (trace != m_diagnosticTrace || !m_busy || m_cancelled) {
        return;
    }
    m_speechKeyFail = true;
    // Without access the session never opens: closed, it lets the finalization end at once (also when the
    // failure comes before the microphone opened or after the stop) rather than wait out the recognizer's
    // 20 s. The recording goes on into history for a retry.
    session->close();
    if (m_isRecording) {
        interrupt(u"speech_access_unavailable"_s);
    }
}
