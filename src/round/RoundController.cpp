#include "round/RoundController.h"

#include "round/RoundControllerPrivate.h"

#include "backend/Backend.h"
#include "backend/Usage.h"
#include "base/Clock.h"
#include "base/DeveloperEnv.h"
#include "base/LogRedaction.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "cleanup/BackendCleanupRecovery.h"
#include "cleanup/LLMCleanup.h"
#include "cleanup/VoiceCommand.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "core/CurrentOwnerKey.h"
#include "core/InterfaceLanguage.h"
#include "desktop/EditWatcher.h"
#include "desktop/LiveTextTarget.h"
#include "desktop/ScreenContext.h"
#include "desktop/ScreenFetch.h"
#include "history/HistoryStore.h"
#include "platform/Accessibility.h"
#include "platform/KnownApplications.h"
#include "platform/Workspace.h"
#include "round/DictationDraftStore.h"
#include "round/VoiceLevel.h"
#include "speech/SonioxSession.h"
#include "speech/SpeechAccess.h"
#include "speech/VoicedAudio.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace RoundText {

QString newTrace() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

qint64 nowMs() {
    return Clock::current().nowMs();
}

qint64 uptimeMs() {
    return Clock::current().uptimeMs();
}

QString msText(std::optional<qint64> from, std::optional<qint64> to) {
    if (!from || !to) {
        return u"-"_s;
    }
    return QString::number(*to - *from);
}

QString recordingMessage() {
    return InterfaceLanguage::localized(u"Recording"_s, u"录音中"_s);
}
QString interruptedMessage() {
    return InterfaceLanguage::localized(u"Recording interrupted. Text preserved"_s,
                                        u"录音已中断，文字已保留"_s);
}
QString preservedMessage() {
    return InterfaceLanguage::localized(u"Text preserved"_s, u"整段文字已保留"_s);
}
QString slowNetworkMessage() {
    return InterfaceLanguage::localized(u"Slow network, retrying…"_s, u"网络较慢，正在重试…"_s);
}
QString noConnectionMessage() {
    return InterfaceLanguage::localized(u"No connection. Recording saved."_s, u"网络不通，这段话已保存"_s);
}
QString translationFailedMessage() {
    return InterfaceLanguage::localized(u"Cleanup failed. Original text preserved"_s,
                                        u"整理失败，原话已保留"_s);
}

QString damagedDraftMessage() {
    return InterfaceLanguage::localized(u"The last draft was damaged and has been set aside"_s,
                                        u"上次的草稿已损坏，已另行保存"_s);
}
QString unreadableDraftMessage() {
    return InterfaceLanguage::localized(u"The last draft cannot be read"_s, u"上次的草稿无法读取"_s);
}
QString keyringLockedMessage() {
    return InterfaceLanguage::localized(u"Keyring locked. History will be saved once it opens"_s,
                                        u"钥匙环已锁定，解锁后再存入历史记录"_s);
}
QString keyringUnavailableMessage() {
    return InterfaceLanguage::localized(u"Keyring locked. Open Velmora to unlock it"_s,
                                        u"钥匙环已锁定，请打开 Velmora 解锁"_s);
}
QString diskFullMessage() {
    return InterfaceLanguage::localized(u"Disk full. Nothing could be recorded"_s, u"磁盘已满，无法录音"_s);
}

QString translationLabel(const QString& target) {
    return InterfaceLanguage::localized(u"Translating → "_s + target, u"翻译成"_s + target + u"…"_s);
}

} // namespace RoundText

using namespace RoundText;

namespace {

bool isCommandApp(const std::optional<QString>& bundleID) {
    return bundleID && KnownApplications::terminalBundleIDs().contains(*bundleID);
}

} // namespace

RoundController::RoundController(RoundParts parts, HistoryStore& history, KeyEvents& keys, QObject* parent)
    : QObject(parent)
    , m_parts(std::move(parts))
    , m_history(history)
    , m_keys(keys)
    , m_utteranceID(QUuid::createUuid())
    , m_diagnosticTrace(newTrace()) {
    this->keys = SupportDiagnostics::loadDeveloperEnv();
    m_lastAudioUptime = uptimeMs();
    m_observedOwner = currentOwnerKey();
}

RoundController::~RoundController() {
    // What the round's coroutines wait for is cancelled, and they run to their end now, while the controller
    // and everything they touch are still here. Left suspended (at quit the main loop has stopped and would
    // never deliver their resumption) their frames, with the session, capture and spool they hold, would
    // stay.
    m_closing = true;
    if (m_finalizationStop) {
        m_finalizationStop->request_stop();
    }
    if (m_speculation) {
        m_speculation->cancel();
    }
    if (m_audio) {
        m_audio->stop();
    }
    if (m_stream) {
        m_stream->close();
    }
    awaitCoroutines();
    if (m_spool) {
        m_spool->finishAndWait(false);
    }
}

void RoundController::awaitCoroutines() {
    const std::weak_ptr<int> running = std::exchange(m_coroutines, nullptr);
    if (running.expired() || !QCoreApplication::instance()) {
        return;
    }
    QEventLoop loop;
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (running.expired() || elapsed.hasExpired(unwindLimitMs)) {
            loop.quit();
        }
    });
    check.start(5);
    loop.exec();
    if (!running.expired()) {
        SupportDiagnostics::log(u"diagnostic"_s,
                                {{u"message"_s, redactForLog(u"round work still running at the end"_s)}});
    }
}

bool RoundController::signedIn() {
    return AuthKeychain::string(u"session"_s).has_value() || Backend::inviteToken().has_value();
}

bool RoundController::sameUTF16(const QString& a, const QString& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a.at(i).unicode() != b.at(i).unicode()) {
            return false;
        }
    }
    return true;
}

// ---- entry points

void RoundController::handleShortcut(ShortcutAction action) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_parts.shortcutOverride && m_parts.shortcutOverride()) {
        return;
    }
    if (!m_isRecording) {
        if (m_parts.allowsDictation && !m_parts.allowsDictation()) {
            if (m_parts.showOnboarding) {
                m_parts.showOnboarding();
            }
            return;
        }
        m_tTap = nowMs();
        start(action);
        return;
    }
    stop();
}

void RoundController::toggleAction() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!isActive()) {
        return;
    }
    m_action = m_action == ShortcutAction::dictate ? ShortcutAction::translate : ShortcutAction::dictate;
    updateStatus();
    m_parts.surface->startCue();
}

void RoundController::sendAfterPaste() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_busy || m_cancelled) {
        return;
    }
    SupportDiagnostics::log(u"send_after_paste"_s, m_diagnosticTrace, {});
    m_sendAfter = true;
    if (m_isRecording) {
        stop();
    }
}

void RoundController::setBusy() {
    const bool value = m_busy;
    QPointer<RoundController> self(this);
    runOn(this, [self, value] {
        if (self && self->m_busy == value && self->m_parts.setInterceptActive) {
            self->m_parts.setInterceptActive(value);
        }
    });
}

std::optional<QString> RoundController::pillTag() const {
    if (m_action == ShortcutAction::translate) {
        return translationLabel(AppState::shared().translateTarget());
    }
    return std::nullopt;
}

QString RoundController::statusText() const {
    const std::optional<QString> tag = pillTag();
    return tag ? *tag : recordingMessage();
}

void RoundController::updateStatus() {
    if (onStatus) {
        onStatus(statusText());
    }
    const std::optional<QString> tag = pillTag();
    if (m_livePillShown && m_parts.surface->panelVisible() && m_livePillTag == tag) {
        m_parts.surface->dismissResult();
        return;
    }
    m_parts.surface->showRecording(tag);
    m_livePillShown = true;
    m_livePillTag = tag;
    m_parts.surface->dismissResult();
}

void RoundController::applicationActivated(std::optional<qint64> pid) {
    if (!m_busy || pid == m_frontPID) {
        return;
    }
    m_commandAllowed = false;
    detachTarget(u"application_changed"_s);
}

void RoundController::historyAccountChanged() {
    // A keychain that cannot answer is no change of account.
    const std::optional<QString> known = knownOwnerKey();
    if (!known || *known == m_observedOwner) {
        return;
    }
    const QString owner = *known;
    m_observedOwner = owner;
    m_parts.surface->dismissResult();
    if (!m_busy) {
        m_diagnosticTrace = newTrace();
    } else {
        cancel(true);
    }
}

void RoundController::userInput() {
    if (m_busy) {
        m_commandAllowed = false;
        m_sendAfter = false;
    }
}

void RoundController::detachTarget(const QString& reason) {
    if (m_liveTarget) {
        QString detail;
        int rebases = 0;
        {
            std::lock_guard guard(m_liveTarget->lock);
            detail = m_liveTarget->writer().failureReason().value_or(QString());
            rebases = m_liveTarget->writer().rebaseCount();
        }
        SupportDiagnostics::log(u"dictation_target_detached"_s, m_diagnosticTrace,
                                {{u"reason"_s, reason}, {u"detail"_s, detail}, {u"rebases"_s, rebases}});
    }
    m_liveTarget.reset();
    m_sendAfter = false;
    if (m_isRecording) {
        updateStatus();
    }
}

std::shared_ptr<AccessibleElement> RoundController::focusedElement() {
    const std::optional<RunningApplication> front = Workspace::current().frontmostApplication();
    if (!front) {
        return nullptr;
    }
    std::shared_ptr<AccessibleElement> app = Accessibility::current().application(front->pid);
    if (!app) {
        return nullptr;
    }
    app->setMessagingTimeout(0.15);
    return app->focusedElement();
}

bool RoundController::commandTargetUnchanged() {
    const std::optional<RunningApplication> front = Workspace::current().frontmostApplication();
    const std::optional<qint64> pid = front ? std::optional<qint64>(front->pid) : std::nullopt;
    if (pid != m_frontPID || !m_commandElement) {
        return false;
    }
    const std::shared_ptr<AccessibleElement> focused = focusedElement();
    return focused && focused->sameAs(*m_commandElement);
}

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
        ++m_capGeneration;
        m_isRecording = false;
        if (m_audio) {
            m_audio->stop();
            m_audio.reset();
        }
        if (m_stream) {
            m_stream->close();
            m_stream.reset();
        }
        m_parts.surface->hidePanel();
        m_parts.surface->unmuteOutput();
        m_diagnosticTrace = newTrace();
    }
    endRound();
}

bool RoundController::ownerUnchanged() const {
    const std::optional<QString> owner = knownOwnerKey();
    return !owner || *owner == m_sessionOwner;
}

bool RoundController::historyTakesRound(const QString& raw, const QString& clean) {
    const std::optional<QString> owner = knownOwnerKey();
    if (owner) {
        return *owner == m_sessionOwner;
    }
    // The keychain cannot say whose history this is now (a locked keyring): nothing goes to history, which
    // might be another account's by now. The text stays in the round's draft and the audio in its spool,
    // both the owner's, for the recovery at the next opening of their history.
    finishDraft(raw, clean);
    if (!m_keepForRecovery) {
        m_keepForRecovery = true;
        SupportDiagnostics::log(u"round_kept_for_recovery"_s, m_diagnosticTrace,
                                {{u"reason"_s, u"keychain_unavailable"_s}});
        m_parts.surface->showResult(clean.isEmpty() ? raw : clean, keyringLockedMessage(), false, false);
    }
    return false;
}

bool RoundController::ownsDraft() const {
    // Only the draft this round began: an earlier round's leftover may still be on its way to history.
    return m_draftBegun && m_parts.drafts->currentId() == m_utteranceID;
}

void RoundController::discardDraft() {
    if (ownsDraft()) {
        m_parts.drafts->discard();
    }
}

void RoundController::updateDraft(const QString& raw, bool throttled) {
    if (ownsDraft()) {
        m_parts.drafts->update(raw, throttled);
    }
}

void RoundController::finishDraft(const QString& raw, const QString& clean) {
    if (ownsDraft()) {
        m_parts.drafts->finish(raw, clean);
    }
}

void RoundController::continueStart(bool isSignedIn, std::optional<qint64> tTap) {
    m_startContinued = true;
    m_sessionOwner = currentOwnerKey();

    if (AppState::shared().commands() && isCommandApp(m_frontApp)) {
        m_commandAllowed = true;
        m_commandElement = focusedElement();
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

    // Capture thread (and here, for what was held): the recognizer first, then the spool, then the round's
    // own copy under recLock.
    std::weak_ptr<SonioxSession> weakSession = m_stream;
    std::shared_ptr<RoundSpoolSink> spool = m_spool;
    VoiceLevel* level = &VoiceLevel::shared();
    held->release([this, weakSession, spool, level](const QByteArray& pcm) {
        if (std::shared_ptr<SonioxSession> session = weakSession.lock()) {
            session->sendAudio(pcm);
        }
        if (spool) {
            spool->append(pcm);
        }
        level->update(pcm);
        const qint64 now = uptimeMs();
        std::lock_guard guard(m_recLock);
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

// ---- audio and recognizer events

void RoundController::onFirstText(const QString& trace) {
    if (trace != m_diagnosticTrace) {
        return;
    }
    m_tFirst = nowMs();
    QString transport = u"pending"_s;
    if (m_stream) {
        const QString connection = m_stream->currentStageFields().value(u"connection"_s).toString();
        if (!connection.isEmpty()) {
            transport = connection;
        }
    }
    const qint64 firstMs = m_tFirstFrom && m_tFirst ? *m_tFirst - *m_tFirstFrom : -1;
    SupportDiagnostics::log(u"first_text"_s, trace,
                            {{u"first_text_ms"_s, firstMs},
                             {u"mic_prepared"_s, m_micPrepared ? 1 : 0},
                             {u"warm"_s, m_warm ? 1 : 0},
                             {u"transport"_s, transport}});
}

void RoundController::onTranscript(const QString& trace, const std::shared_ptr<TranscriptBox>& box) {
    std::optional<std::pair<QString, QString>> value;
    {
        std::lock_guard guard(box->lock);
        value.swap(box->value);
    }
    if (!value || trace != m_diagnosticTrace || !m_busy || !m_isRecording) {
        return;
    }
    m_transcript.update(value->first, value->second);
    m_latestText = m_round.composeText(m_transcript.characters());
    updateDraft(m_round.strippingInstructions(m_transcript.characters()), true);
    updateStatus();
}

void RoundController::onRecognizerFailure(const QString& trace, const QString& reason) {
    if (trace == m_diagnosticTrace && m_busy) {
        interrupt(reason);
    }
}

void RoundController::onSlowNetwork(const QString& trace, bool slow) {
    if (trace != m_diagnosticTrace || !m_busy) {
        return;
    }
    if (slow) {
        m_parts.surface->showResult(QString(), slowNetworkMessage(), true, true);
        m_parts.surface->setHintShowing(true);
    } else if (m_parts.surface->hintShowing()) {
        m_parts.surface->dismissResult();
    }
}

void RoundController::watchFocus() {
    const quint64 generation = ++m_focusGeneration;
    m_focusWatching = true;
    QPointer<RoundController> self(this);
    Clock::current().schedule(focusWatchMs, this, [self, generation] {
        if (self) {
            self->focusTick(generation);
        }
    });
}

void RoundController::focusTick(quint64 generation) {
    if (generation != m_focusGeneration || !m_focusWatching) {
        return;
    }
    if (m_busy) {
        if (m_liveTarget) {
            bool focused = false;
            {
                std::lock_guard guard(m_liveTarget->lock);
                focused = m_liveTarget->writer().checkFocus();
            }
            if (!focused) {
                detachTarget(u"focus_changed"_s);
            }
        }
        if (m_commandAllowed && !commandTargetUnchanged()) {
            m_commandAllowed = false;
        }
        if (m_isRecording) {
            qint64 last = 0;
            {
                std::lock_guard guard(m_recLock);
                last = m_lastAudioUptime;
            }
            if (uptimeMs() - last > stallMs) {
                interrupt(u"audio_stalled"_s);
            }
        }
    }
    if (generation != m_focusGeneration || !m_focusWatching) {
        return;
    }
    QPointer<RoundController> self(this);
    Clock::current().schedule(focusWatchMs, this, [self, generation] {
        if (self) {
            self->focusTick(generation);
        }
    });
}

void RoundController::keepBackendWarm(quint64 generation) {
    QPointer<RoundController> self(this);
    Clock::current().schedule(keepWarmMs, this, [self, generation] {
        if (self && self->m_isRecording && self->m_capGeneration == generation) {
            BackendCleanupRecovery::checkHealth();
            self->keepBackendWarm(generation);
        }
    });
}

// ---- stop, cancel, interruption

void RoundController::stop() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_busy || !m_isRecording || !m_stream || !m_tDown) {
        return;
    }
    SupportDiagnostics::log(u"record_stop"_s, m_diagnosticTrace, {});
    m_isRecording = false;
    if (onStatus) {
        onStatus(m_action == ShortcutAction::translate
                     ? InterfaceLanguage::localized(u"Translating…"_s, u"翻译中"_s)
                     : InterfaceLanguage::localized(u"Cleaning up…"_s, u"整理中"_s));
    }
    m_parts.surface->dismissResult();
    ++m_capGeneration;
    m_parts.surface->hidePanel();
    m_parts.surface->unmuteOutput();
    m_parts.surface->stopCue();
    if (signedIn()) {
        BackendCleanupRecovery::checkHealth();
    }
    auto handOff = std::make_shared<HandOff>();
    handOff->stoppedAt = nowMs();
    handOff->trace = m_diagnosticTrace;
    handOff->transcript = m_transcript.text();
    handOff->audio = m_audio;
    handOff->stream = m_stream;
    handOff->startedAt = *m_tDown;

    if (handOff->stoppedAt - *m_tDown < shortRoundMs && m_latestText.isEmpty() && !m_stopReason) {
        SupportDiagnostics::log(u"record_dropped_short"_s, handOff->trace,
                                {{u"held_ms"_s, handOff->stoppedAt - *m_tDown}});
        if (m_audio) {
            m_audio->stop();
        }
        m_parts.surface->hidePanel();
        auto stopSource = std::make_shared<std::stop_source>();
        m_finalizationStop = stopSource;
        QPointer<RoundController> self(this);
        [](QPointer<RoundController> self, std::shared_ptr<HandOff> handOff,
           std::shared_ptr<std::stop_source> stopSource,
           [[maybe_unused]] std::shared_ptr<int> running) -> QCoro::Task<void> {
            co_await handOff->stream->finish();
            if (!self || stopSource->stop_requested() || self->m_diagnosticTrace != handOff->trace) {
                co_return;
            }
            self->m_focusWatching = false;
            ++self->m_focusGeneration;
            self->discardDraft();
            self->endRound();
        }(self, handOff, stopSource, m_coroutines);
        return;
    }
    m_parts.surface->showProcessing(m_action == ShortcutAction::translate);
    QPointer<RoundController> self(this);
    Clock::current().schedule(handOffMs, this, [self, handOff] {
        if (self) {
            self->beginFinalization(handOff);
        }
    });
}

void RoundController::cancel(bool account) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_busy || m_cancelled) {
        return;
    }
    m_cancelled = true;
    const QString text = m_round.strippingInstructions(m_transcript.characters());
    if (m_finalizationStop) {
        m_finalizationStop->request_stop();
        m_finalizationStop.reset();
    }
    if (m_speculation) {
        m_speculation->cancel();
        m_speculation.reset();
    }
    ++m_capGeneration;
    m_isRecording = false;
    if (m_audio) {
        m_audio->stop();
        m_audio.reset();
    }
    if (m_stream) {
        m_stream->close();
        m_stream.reset();
    }
    m_parts.surface->hidePanel();
    m_parts.surface->dismissResult();
    m_parts.surface->unmuteOutput();
    if (account) {
        m_diagnosticTrace = newTrace();
        handOffSpool();
        endRound();
        return;
    }
    m_parts.surface->cancelCue();
    const qint64 audioMs = recordingBytes() / 32;
    reportAudioUsage(audioMs, false);
    preserveInterrupted(text, audioMs);
    m_diagnosticTrace = newTrace();
}

void RoundController::reportAudioUsage(qint64 audioMs, bool command) {
    if (signedIn() && ownerUnchanged() && !m_audioUsageReported) {
        m_audioUsageReported = true;
        Backend::recordDictationUsage(audioMs, command);
    }
}

void RoundController::preserveInterrupted(const QString& text, qint64 audioMs) {
    const QByteArray copy = recordingCopy();
    const bool sameOwner = historyTakesRound(text, QString());
    const bool keepAudio = copy.size() >= 16'000 && VoicedAudio::voicedMilliseconds(copy, 0) >= 500 &&
                           !m_history.storageFailed() && sameOwner;
    QString trimmed = text;
    while (!trimmed.isEmpty() && (trimmed.front() == u' ' || trimmed.front() == u'\t' ||
                                  trimmed.front().category() == QChar::Separator_Space)) {
        trimmed.remove(0, 1);
    }
    while (!trimmed.isEmpty() && (trimmed.back() == u' ' || trimmed.back() == u'\t' ||
                                  trimmed.back().category() == QChar::Separator_Space)) {
        trimmed.chop(1);
    }
    const bool empty = trimmed.isEmpty();
    if (keepAudio) {
        SupportDiagnostics::log(
            u"round_interrupted_saved"_s, m_diagnosticTrace,
            {{u"audio_ms"_s, audioMs}, {u"raw_chars"_s, text.size()}, {u"had_spool"_s, bool(m_spool)}});
        if (empty) {
            addHistory(QString(), QString(), audioMs, false, false, HistoryFailureStage::interrupted);
        } else {
            finishDraft(text, QString());
            SupportDiagnostics::log(u"history_saved"_s, m_diagnosticTrace,
                                    {{u"translated"_s, false}, {u"cancelled"_s, false}});
            addHistory(text, QString(), audioMs, false, false, HistoryFailureStage::interrupted);
        }
    } else if (sameOwner) {
        if (empty) {
            discardDraft();
        } else {
            finishDraft(text, QString());
            SupportDiagnostics::log(u"history_saved"_s, m_diagnosticTrace,
                                    {{u"translated"_s, false}, {u"cancelled"_s, true}});
            addHistory(text, QString(), audioMs, false, true, std::nullopt);
        }
    }
    SupportDiagnostics::log(u"record_cancelled"_s, m_diagnosticTrace, {{u"raw_chars"_s, text.size()}});
    endRound();
}

void RoundController::interrupt(const QString& reason) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_busy || m_cancelled) {
        return;
    }
    m_stopReason = reason;
    m_commandAllowed = false;
    m_liveTarget.reset();
    m_sendAfter = false;
    updateDraft(m_latestText, false);
    SupportDiagnostics::log(u"record_interrupted"_s, m_diagnosticTrace,
                            {{u"reason"_s, reason}, {u"chars"_s, m_latestText.size()}});
    if (m_isRecording) {
        stop();
    }
    if (!m_latestText.isEmpty()) {
        m_parts.surface->showResult(m_latestText, interruptedMessage(), false, false);
    }
}

void RoundController::endRound() {
    if (m_keepForRecovery) {
        handOffSpool();
    } else if (m_spool) {
        m_spool->finishAndWait(true);
        m_spool.reset();
    }
    m_focusWatching = false;
    ++m_focusGeneration;
    m_liveTarget.reset();
    m_commandAllowed = false;
    m_busy = false;
    setBusy();
    if (onStatus) {
        onStatus(std::nullopt);
    }
    m_parts.surface->warmUpCapture();
}

void RoundController::handOffSpool() {
    std::shared_ptr<RoundSpoolSink> spool = std::move(m_spool);
    m_spool.reset();
    if (!spool) {
        return;
    }
    // The close waits for the spool's queue; the main thread does not.
    std::thread([spool] { spool->finishAndWait(false); }).detach();
}

void RoundController::shutdown() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_busy) {
        // The capture goes first, so its last chunks reach the spool before it closes (it may still be
        // running during the hand-off after a stop).
        if (m_audio) {
            m_audio->stop();
        }
        m_isRecording = false;
        ++m_capGeneration;
        // Now, not throttled: the newest words would otherwise stay up to a second behind on disk.
        updateDraft(m_latestText, false);
        if (m_stream) {
            m_stream->close();
        }
        m_focusWatching = false;
        ++m_focusGeneration;
    }
    if (m_spool) {
        // The file stays: the next opening of this account's history recovers it.
        m_spool->finishAndWait(false);
        m_spool.reset();
    }
    m_parts.surface->unmuteOutput();
}

QByteArray RoundController::recordingCopy() {
    std::lock_guard guard(m_recLock);
    return m_recording;
}

qint64 RoundController::recordingBytes() {
    std::lock_guard guard(m_recLock);
    return m_recording.size();
}

void RoundController::addHistory(const QString& raw, const QString& clean, qint64 audioMs, bool translated,
                                 bool cancelled, std::optional<HistoryFailureStage> failure) {
    HistoryStore::NewEntry entry;
    entry.id = m_utteranceID;
    entry.date = nowMs();
    entry.raw = raw;
    entry.clean = clean;
    entry.audioMs = audioMs;
    entry.translated = translated;
    entry.cancelled = cancelled;
    entry.failure = failure;
    entry.app = m_frontAppName;
    entry.audio = recordingCopy();
    entry.owner = m_sessionOwner;
    // The draft goes only once history reports the entry's record in the database; a later round that
    // began its own draft meanwhile keeps it.
    QPointer<RoundController> self(this);
    const QUuid id = m_utteranceID;
    entry.stored = HistoryStoredReport(this, [self, id](bool stored) {
        if (self && stored && self->m_parts.drafts->currentId() == id) {
            self->m_parts.drafts->discard();
        }
    });
    m_history.addEntry(std::move(entry));
}

void RoundController::keepResult(const QString& raw, const QString& clean, qint64 audioMs, bool translated) {
    if (historyTakesRound(raw, clean)) {
        finishDraft(raw, clean);
        SupportDiagnostics::log(u"history_saved"_s, m_diagnosticTrace,
                                {{u"translated"_s, translated}, {u"cancelled"_s, false}});
        addHistory(raw, clean, audioMs, translated, false, std::nullopt);
    }
    if (!clean.isEmpty()) {
        m_parts.surface->showResult(clean, preservedMessage(), false, false);
    }
}
