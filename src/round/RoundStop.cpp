// The end of recording: stop, cancel, interruption, the end of the round and quitting.

#include "round/RoundController.h"

#include "round/RoundControllerPrivate.h"

#include "backend/Usage.h"
#include "base/Clock.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "cleanup/BackendCleanupRecovery.h"
#include "core/InterfaceLanguage.h"
#include "speech/SonioxSession.h"

#include <QPointer>
#include <thread>

using namespace Qt::StringLiterals;
using namespace RoundText;

// ---- stop, cancel, interruption

void RoundController::stop() {
    VELMORA_ASSERT_MAIN_THREAD();
    // The first call clears m_isRecording, so a second stop for the same recording returns here
    // and nothing is handed off twice.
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
    // A pending keepBackendWarm tick compares its generation with this counter, so it ends even if
    // a new recording has started by then.
    ++m_capGeneration;
    m_parts.surface->hidePanel();
    m_parts.surface->unmuteOutput();
    m_parts.surface->stopCue();
    if (signedIn()) {
        BackendCleanupRecovery::checkHealth();
    }
    // The transcript is fixed here, since onTranscript drops updates once m_isRecording is false.
    // The audio and stream are shared pointers, so they outlive a dropCapture that clears the
    // members.
    auto handOff = std::make_shared<HandOff>();
    handOff->stoppedAt = nowMs();
    handOff->trace = m_diagnosticTrace;
    handOff->transcript = m_transcript.text();
    handOff->audio = m_audio;
    handOff->stream = m_stream;
    handOff->startedAt = *m_tDown;

    // A round is dropped only if it was short, produced no text and has no stop reason.
    // interrupt() sets m_stopReason before calling stop(), so an interrupted round goes on to
    // finalization however short it was.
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
        // The lambda captures nothing and takes its state as parameters: these are copied into the
        // coroutine frame, while captures would die with the temporary lambda at the first
        // suspension.
        [](QPointer<RoundController> self, std::shared_ptr<HandOff> handOff,
           std::shared_ptr<std::stop_source> stopSource,
           [[maybe_unused]] std::shared_ptr<int> running) -> QCoro::Task<void> {
            co_await handOff->stream->finish();
            // While finish() was suspended the controller may have been destroyed, cancel() may
            // have requested a stop, or the trace may have changed. In each case the round is no
            // longer this coroutine's to end.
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
    // The capture is not stopped on this path before the delay, so audio can still arrive until
    // beginFinalization runs.
    Clock::current().schedule(handOffMs, this, [self, handOff] {
        if (self) {
            self->beginFinalization(handOff);
        }
    });
}

// With account set, the round ends here and its text is not passed on. Otherwise the usage is
// reported and the text goes to preserveInterrupted.
void RoundController::cancel(bool account) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_busy || m_cancelled) {
        return;
    }
    m_cancelled = true;
    const QString text = m_round.strippingInstructions(m_transcript.characters());
    if (m_finalizationStop) {
        // The short-round coroutine holds its own reference to the stop source, so it still sees
        // the request after the reset below.
        m_finalizationStop->request_stop();
        m_finalizationStop.reset();
    }
    if (m_speculation) {
        m_speculation->cancel();
        m_speculation.reset();
    }
    dropCapture();
    m_parts.surface->hidePanel();
    m_parts.surface->dismissResult();
    m_parts.surface->unmuteOutput();
    if (account) {
        // Recognizer callbacks carrying the old trace fail their comparison from here on.
        m_diagnosticTrace = newTrace();
        // Emptying m_spool first means endRound() finds no spool to wait for on the main thread.
        handOffSpool();
        endRound();
        return;
    }
    m_parts.surface->cancelCue();
    // 32 bytes count as one millisecond: 64000 bytes give 2000 ms, and a remainder is dropped.
    const qint64 audioMs = recordingBytes() / 32;
    reportAudioUsage(audioMs, false);
    preserveInterrupted(text, audioMs);
    m_diagnosticTrace = newTrace();
}

void RoundController::reportAudioUsage(qint64 audioMs, bool command) {
    // The flag is set only when a report is really made, so a call refused for the account leaves
    // a later one free to report, and a round is not counted twice.
    if (signedIn() && ownerUnchanged() && !m_audioUsageReported) {
        m_audioUsageReported = true;
        Backend::recordDictationUsage(audioMs, command);
    }
}

void RoundController::interrupt(const QString& reason) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!m_busy || m_cancelled) {
        return;
    }
    // The reason must be stored before stop() runs, because stop() reads it to decide whether a
    // short round is dropped.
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
    // Shown after stop(), which dismisses the current result and would take this message away.
    if (!m_latestText.isEmpty()) {
        m_parts.surface->showResult(m_latestText, interruptedMessage(), false, false);
    }
}

void RoundController::endRound() {
    if (m_keepForRecovery) {
        handOffSpool();
    } else if (m_spool) {
        // Saving the entry and its recording is still queued in history: until it reports them stored, the
        // closed file is what a kill leaves for the next start's recovery.
        m_spool->finishAndWait(!m_spoolWithHistory);
        m_spool.reset();
    }
    m_focusWatching = false;
    // Makes a focus tick that is already scheduled return without rescheduling itself.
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
    // The thread's copy of this pointer keeps the sink alive until it is closed, even if the
    // controller is gone by then.
    std::shared_ptr<RoundSpoolSink> spool = std::move(m_spool);
    m_spool.reset();
    if (!spool) {
        return;
    }
    // The close waits for the spool's queue; the main thread does not.
    std::thread([spool] { spool->finishAndWait(false); }).detach();
}

void RoundController::dropCapture() {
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
    // This waits in place instead of using handOffSpool(), whose detached thread could be cut off
    // when the process exits. It also runs when no round is busy but a spool remains.
    if (m_spool) {
        // The file stays: the next opening of this account's history recovers it.
        m_spool->finishAndWait(false);
        m_spool.reset();
    }
    m_parts.surface->unmuteOutput();
}
