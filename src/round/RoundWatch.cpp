// While the round runs: its text and command targets, the recognizer's events, the focus watch and the
// stall check.

#include "round/RoundController.h"

#include "round/RoundControllerPrivate.h"

#include "base/Clock.h"
#include "base/SupportDiagnostics.h"
#include "cleanup/BackendCleanupRecovery.h"
#include "desktop/LiveTextTarget.h"
#include "platform/Accessibility.h"
#include "platform/Workspace.h"
#include "speech/SonioxSession.h"

#include <QPointer>

using namespace Qt::StringLiterals;
using namespace RoundText;

// Gives up the live target without ending the round: recording and the transcript continue, and
// only the writing target and a pending send are lost.
void RoundController::detachTarget(const QString& reason) {
    if (m_liveTarget) {
        QString detail;
        int rebases = 0;
        {
            // The writer is read under the target's lock, which is released before logging and
            // before the target is reset.
            std::lock_guard guard(m_liveTarget->lock);
            detail = m_liveTarget->writer().failureReason().value_or(QString());
            rebases = m_liveTarget->writer().rebaseCount();
        }
        SupportDiagnostics::log(u"dictation_target_detached"_s, m_diagnosticTrace,
                                {{u"reason"_s, reason}, {u"detail"_s, detail}, {u"rebases"_s, rebases}});
    }
    m_liveTarget.reset();
    // m_sendAfter must be read before it is cleared. A pending send turns m_sendLost true, and a
    // second detach keeps it true although m_sendAfter is false by then.
    m_sendLost = m_sendLost || m_sendAfter;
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
    // Set before the query below, so that an application slow to answer holds up the caller for a
    // limited time; focusTick can come here on every tick.
    app->setMessagingTimeout(0.15);
    return app->focusedElement();
}

bool RoundController::commandTargetUnchanged() {
    const std::optional<RunningApplication> front = Workspace::current().frontmostApplication();
    const std::optional<qint64> pid = front ? std::optional<qint64>(front->pid) : std::nullopt;
    if (pid != m_frontPID) {
        return false;
    }
    // Without a recorded element the window stands in for it: the command target counts as
    // unchanged only if a window was recorded and the same X11 window is in front.
    if (!m_commandElement) {
        return m_commandWindow != 0 && front->x11Window && front->window == m_commandWindow;
    }
    const std::shared_ptr<AccessibleElement> focused = focusedElement();
    // If no focused element can be read, the target counts as changed, so a command is refused
    // rather than aimed at an unknown place.
    return focused && focused->sameAs(*m_commandElement);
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
    // With a start of 1000 and first text at 1420 this logs 420; -1 means that no start time was
    // set.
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
        // The swap empties the box, so if two calls are queued for it, the first takes the newest
        // value and the second finds nothing and returns. The lock covers only the swap, not the
        // work on the text.
        value.swap(box->value);
    }
    if (!value || trace != m_diagnosticTrace || !m_busy || !m_isRecording) {
        return;
    }
    // The transcript is updated first because both texts below are built from its characters: the
    // composed one for display and results, the one without instructions for the draft.
    m_transcript.update(value->first, value->second);
    m_latestText = m_round.composeText(m_transcript.characters());
    updateDraft(m_round.strippingInstructions(m_transcript.characters()), true);
    updateStatus();
}

void RoundController::onRecognizerFailure(const QString& trace, const QString& reason) {
    // A failure from an earlier round carries another trace and must not interrupt the current
    // one.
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
        // Dismisses only while the hint is marked as showing, so a recovered network does not
        // remove another result.
        m_parts.surface->dismissResult();
    }
}

void RoundController::watchFocus() {
    // The new generation retires a watch already running, so calling this again leaves one chain
    // of ticks, not two.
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
                // The result is copied out so that the lock is released before detachTarget, which
                // takes the same lock.
                focused = m_liveTarget->writer().checkFocus();
            }
            if (!focused) {
                detachTarget(u"focus_changed"_s);
            }
        }
        if (m_commandAllowed && !commandTargetUnchanged()) {
            // Nothing in the tick sets this back: once focus has left the command target,
            // returning to it does not allow the command again.
            m_commandAllowed = false;
        }
        if (m_isRecording) {
            // The pill is how the user knows the microphone is on: whatever took it away while the round
            // records, it comes back.
            if (!m_parts.surface->panelVisible()) {
                updateStatus();
            }
            qint64 last = 0;
            {
                std::lock_guard guard(m_recLock);
                // Copied under m_recLock, so that interrupt() below runs without holding it.
                last = m_lastAudioUptime;
            }
            if (uptimeMs() - last > stallMs) {
                interrupt(u"audio_stalled"_s);
            }
        }
    }
    // The calls above can end the watch or start another, so the generation is checked again
    // before this chain is extended.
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
        // m_isRecording alone is not enough: if recording 7 stops and 8 starts within keepWarmMs,
        // the old chain would see true and run beside the new one. The generation ends it.
        if (self && self->m_isRecording && self->m_capGeneration == generation) {
            BackendCleanupRecovery::checkHealth();
            self->keepBackendWarm(generation);
        }
    });
}
