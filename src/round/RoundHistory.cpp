// What the round keeps: whose history takes it, its draft, its recording and its history entry.

#include "round/RoundController.h"

#include "round/RoundControllerPrivate.h"

#include "base/SupportDiagnostics.h"
#include "core/AppState.h"
#include "core/CurrentOwnerKey.h"
#include "history/HistoryStore.h"
#include "speech/VoicedAudio.h"

#include <QPointer>

using namespace Qt::StringLiterals;
using namespace RoundText;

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
    // The draft and the spool go only once history reports the entry's record and its recording stored; a
    // later round that began its own draft meanwhile keeps it. Not stored, both stay for the recovery at the
    // next start, unless history is not kept, when nothing would take the audio.
    QPointer<RoundController> self(this);
    const QUuid id = m_utteranceID;
    std::shared_ptr<RoundSpoolSink> spool = m_spool;
    m_spoolWithHistory = m_spoolWithHistory || bool(spool);
    m_entryHanded = true;
    entry.stored = HistoryStoredReport(this, [self, id, spool](bool stored) {
        if (spool && (stored || !AppState::shared().saveHistory())) {
            spool->finishAndWait(true);
        }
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
