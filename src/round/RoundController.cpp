/*
 * Reacts to the shortcut, to application and account changes and to the user's own input, keeps
 * the recording pill in step and unwinds the round's coroutines at destruction. A shortcut press
 * starts a round when none is recording and otherwise stops it. m_busy can outlast m_isRecording,
 * so a request such as sendAfterPaste() still counts after the recording has ended.
 * m_diagnosticTrace marks the round, and a new value makes earlier work stale.
 */
#include "round/RoundController.h"

#include "round/RoundControllerPrivate.h"

#include "backend/Backend.h"
#include "base/Clock.h"
#include "base/DeveloperEnv.h"
#include "base/LogRedaction.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "core/CurrentOwnerKey.h"
#include "core/InterfaceLanguage.h"
#include "history/HistoryStore.h"
#include "platform/Workspace.h"
#include "speech/SonioxSession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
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

// Both ends are needed: 1000 and 1350 give "350", while a missing one gives "-".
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

RoundController::RoundController(RoundParts parts, HistoryStore& history, KeyEvents& keys, QObject* parent)
    : QObject(parent)
    , m_parts(std::move(parts))
    , m_history(history)
    , m_keys(keys)
    , m_utteranceID(QUuid::createUuid())
    , m_diagnosticTrace(newTrace()) {
    this->keys = SupportDiagnostics::loadDeveloperEnv();
    m_lastAudioUptime = uptimeMs();
    // The baseline that historyAccountChanged() compares with, so only a later change of account
    // counts.
    m_observedOwner = currentOwnerKey();
    connect(&m_history, &HistoryStore::entriesChanged, this, [this] { openLateSpool(); });
}

RoundController::~RoundController() {
    // What the round's coroutines wait for is cancelled, and they run to their end now, while the controller
    // and everything they touch are still here. Left suspended (at quit the main loop has stopped and would
    // never deliver their resumption) their frames, with the session, capture and spool they hold, would
    // stay.
    m_closing = true;
    // m_closing is already set here, so a coroutine woken by one of these cancellations ends
    // without acting.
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
    // Comes after the wait, because coroutines that are still unwinding may hold the spool.
    if (m_spool) {
        m_spool->finishAndWait(false);
    }
}

// Each awaited coroutine keeps a copy of m_coroutines in its frame. Giving up the controller's own
// copy leaves the weak pointer to expire when the last frame is gone, or at once when none is
// running.
void RoundController::awaitCoroutines() {
    const std::weak_ptr<int> running = std::exchange(m_coroutines, nullptr);
    if (running.expired() || !QCoreApplication::instance()) {
        return;
    }
    // The nested loop delivers the resumptions the coroutines wait for. The timer looks every 5 ms
    // and gives up after unwindLimitMs (1000), so a stuck coroutine delays the end by about a
    // second and is logged.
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

// Lengths first, then unit by unit: é as one code unit and e with a combining accent have sizes 1
// and 2 and so differ, though they look alike.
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
        // Asked only before a start, so a running round can still be stopped when dictation is no
        // longer allowed.
        if (m_parts.allowsDictation && !m_parts.allowsDictation()) {
            if (m_parts.showOnboarding) {
                m_parts.showOnboarding();
            }
            return;
        }
        // Stamped before start(), so the tap time does not include the work of starting.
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
    // Set before stop(), so the work that stop() begins already finds the request. A round past
    // recording only needs the flag.
    m_sendAfter = true;
    if (m_isRecording) {
        stop();
    }
}

// The caller changes m_busy first. The value is handed on later, so it is compared again then: if
// m_busy went true and back to false in between, the first call does nothing and the second passes
// false. The QPointer covers a controller destroyed meanwhile.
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
    // A visible pill with the same tag is not shown again; toggling the action changes the tag, so
    // the pill is then shown anew. Either way a result capsule is dismissed.
    if (m_livePillShown && m_parts.surface->panelVisible() && m_livePillTag == tag) {
        m_parts.surface->dismissResult();
        return;
    }
    m_parts.surface->showRecording(tag);
    m_livePillShown = true;
    m_livePillTag = tag;
    m_parts.surface->dismissResult();
}

void RoundController::applicationActivated() {
    if (!m_busy) {
        return;
    }
    // The notice only says to look: a toolkit also announces a window of ours active that never got the
    // focus (Qt does on an X server without a window manager). What is in front decides.
    const std::optional<RunningApplication> front = Workspace::current().frontmostApplication();
    // No application in front compares as an empty value: against an empty m_frontPID it counts as
    // unchanged, against a known pid as a switch.
    if ((front ? std::optional<qint64>(front->pid) : std::nullopt) == m_frontPID) {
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
    // Stored before cancel(), so a repeated notice for the same account returns early above.
    m_observedOwner = owner;
    m_parts.surface->dismissResult();
    if (!m_busy) {
        // With no round to cancel, a new trace is enough to make work still out for the old
        // account stale.
        m_diagnosticTrace = newTrace();
    } else {
        cancel(true);
    }
}

void RoundController::userInput() {
    // The user acted on their own, so a pending command or Return is withdrawn, along with the
    // notice that the text was not sent; the round itself goes on.
    if (m_busy) {
        m_commandAllowed = false;
        m_sendAfter = false;
        m_sendLost = false;
    }
}
