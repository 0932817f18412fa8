// Where a round's spool goes, and turning the spools of rounds that never finished into history entries.
#include "history/HistoryStore.h"

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "speech/VoicedAudio.h"

#include <QFile>
#include <QFileInfo>

// Returns a reference so that the hook can be installed from outside. Until then it is empty, and
// scheduleSpoolRecovery does nothing.
HistoryStore::SpoolRecovery& HistoryStore::spoolRecovery() {
    static SpoolRecovery recovery;
    return recovery;
}

HistoryStore::DraftLookup& HistoryStore::draftLookup() {
    static DraftLookup lookup;
    return lookup;
}

QString HistoryStore::spoolFolder(const HistoryDatabase& database) {
    // The spool folder lies beside the audio folder: x/audio gives x/spool. It must match the path
    // spoolFile builds, or a saved round's spool would not be found for removal.
    return QFileInfo(database.audioFolder()).path() + QStringLiteral("/spool");
}

QString HistoryStore::spoolFile(const QString& accountFolder, const QUuid& id) {
    return accountFolder + QStringLiteral("/spool/") + HistoryIds::lower(id) + QStringLiteral(".spool");
}

std::optional<HistoryStore::SpoolTarget> HistoryStore::spoolTarget() const {
    VELMORA_ASSERT_MAIN_THREAD();
    // No target is given while the database belongs to another owner, so a recording cannot be
    // spooled into the wrong account.
    if (m_storageFailed || !m_database || m_database->owner() != ownerID()) {
        return std::nullopt;
    }
    return SpoolTarget{spoolFolder(*m_database), m_database->cipher()};
}

void HistoryStore::scheduleSpoolRecovery() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_storageFailed || !m_database || !spoolRecovery()) {
        return;
    }
    m_io->async([this, recovery = spoolRecovery(), folder = spoolFolder(*m_database),
                 cipher = m_database->cipher(),
                 database = m_database] { recovery(folder, cipher, *this, database); });
}

bool HistoryStore::recoverSpooledRound(const QUuid& id, const QByteArray& audio, HistoryStore& store,
                                       const std::shared_ptr<HistoryDatabase>& database) {
    // True means there is too little sound to keep. False means the round was handed to the main
    // thread and its spool is still needed. The cheap size test spares short files the voice scan.
    if (audio.size() < spoolKeepBytes || VoicedAudio::voicedMilliseconds(audio, 0) < spoolKeepVoicedMs) {
        return true;
    }
    runOn(&store, [store = &store, weak = std::weak_ptr<HistoryDatabase>(database), audio, id] {
        store->saveRecoveredRound(weak, audio, id);
    });
    return false;
}

void HistoryStore::saveRecoveredRound(const std::weak_ptr<HistoryDatabase>& database, const QByteArray& audio,
                                      const QUuid& id) {
    VELMORA_ASSERT_MAIN_THREAD();
    // Another account or database now: the file stays for the next open of its own account.
    if (!isCurrentDatabase(database) || ownerID() != m_database->owner()) {
        return;
    }
    std::optional<RecoveredDraft> draft;
    if (m_settings.saveHistory() && draftLookup()) {
        draft = draftLookup()();
        // A draft left by a different round must not lend its text to this recording.
        if (draft && draft->id != id) {
            draft.reset();
        }
    }
    NewEntry round;
    round.id = id;
    round.date = draft ? draft->date : Clock::current().nowMs();
    round.raw = draft ? draft->raw : QString();
    round.clean = draft && draft->clean ? *draft->clean : QString();
    // 32 bytes make one millisecond, so 320,000 bytes give 10,000 ms.
    round.audioMs = audio.size() / 32;
    // Without finished text the entry is marked as interrupted; this includes every round
    // recovered while history saving is off, as the draft is not read then.
    if (round.clean.isEmpty()) {
        round.failure = HistoryFailureStage::interrupted;
    }
    if (draft) {
        round.app = draft->app;
    }
    round.audio = audio;
    round.owner = m_database->owner();
    // Setting a completion sends the round down runAdd's recovery path, where the spool is deleted
    // only after the save.
    round.completion = [this, bytes = qint64(audio.size())](const QString& file) {
        finishRecoveredSpool(file, bytes);
    };
    addEntry(std::move(round));
}

void HistoryStore::finishRecoveredSpool(const QString& spoolFile, qint64 audioBytes) {
    VELMORA_ASSERT_MAIN_THREAD();
    QFile::remove(spoolFile);
    SupportDiagnostics::log(QStringLiteral("spool_recovered"),
                            {{QStringLiteral("audio_ms"), audioBytes / 32}});
}
