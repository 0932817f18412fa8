// Adding, removing and updating entries, and the save step that makes the database follow the list.
#include "history/HistoryStore.h"

#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/AppState.h"
#include "core/InterfaceLanguage.h"
#include "learning/ContextualCorrectionStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include <atomic>

namespace {
QString saveFailedMessage() {
    return InterfaceLanguage::localized(
        QStringLiteral("History could not be saved. Original data was preserved."),
        QStringLiteral("历史保存失败，原数据已保留。"));
}

QString permissionFailedMessage() {
    return InterfaceLanguage::localized(QStringLiteral("History permission could not be saved."),
                                        QStringLiteral("历史权限保存失败。"));
}

void logFailure(const QString& event, const std::exception& error) {
    SupportDiagnostics::log(event, SupportDiagnostics::errorFields(error));
}
} // namespace

// Copies of a report share one State, so the callback runs at most once however many copies exist.
// If the last copy goes away without an answer, the destructor answers false.
struct HistoryStoredReport::State {
    // Qt clears this pointer when the object is destroyed; the call posted by the destructor tests
    // it before running the callback.
    QPointer<QObject> context;
    std::function<void(bool)> done;
    // Atomic because the report may be answered on one thread and dropped on another; whoever
    // exchanges the flag first decides.
    std::atomic<bool> reported = false;

    ~State() {
        if (!reported.exchange(true) && done) {
            // Dropped unreported, possibly on the queue: "not stored", on the main thread.
            runOn(QCoreApplication::instance(), [context = context, done = std::move(done)] {
                if (context) {
                    done(false);
                }
            });
        }
    }
};

HistoryStoredReport::HistoryStoredReport(QObject* context, std::function<void(bool stored)> done)
    : m_state(std::make_shared<State>()) {
    m_state->context = context;
    m_state->done = std::move(done);
}

void HistoryStoredReport::operator()(bool stored) const {
    // exchange returns the earlier value, so a second answer finds true and does nothing. A report
    // without a state is accepted and ignored.
    if (m_state && !m_state->reported.exchange(true) && m_state->done) {
        m_state->done(stored);
    }
}

// Fixes the round's owner, then either queues the round behind running work or adds it now. The
// result is delivered through round.stored, not by a return value.
void HistoryStore::addEntry(NewEntry round) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!round.owner) {
        // Set before ensureOwner and before any deferral, so that a replay after an account switch
        // is compared with the owner at the time of the call.
        round.owner = ownerID();
    }
    ensureOwner();
    if (round.completion) {
        // The round is copied into the deferred call, not moved, because it is still needed below
        // when nothing is busy.
        if (deferIfBusy([this, round]() mutable { replayDeferredAdd(std::move(round)); })) {
            return;
        }
    } else if (deferIfBusy([this, round]() mutable { runAdd(std::move(round)); })) {
        return;
    }
    runAdd(std::move(round));
}

void HistoryStore::replayDeferredAdd(NewEntry round) {
    // The owner can be dereferenced because addEntry filled it in before deferring. A recovered
    // round whose account or database has changed is answered with false, and its completion does
    // not run, so the spool stays.
    if (round.completion &&
        (round.owner != ownerID() || !m_database || m_database->owner() != *round.owner)) {
        round.stored(false);
        return;
    }
    addEntry(std::move(round));
}

// Three outcomes: a recovered round is saved together with its audio, a round whose id is already
// listed is only saved again, and a new round is listed, counted and saved as the settings allow.
void HistoryStore::runAdd(NewEntry round) {
    // An entry belongs to the owner it was made for: one that arrives after an account switch must not land
    // in the next account's history (its round keeps the draft and spool for its own account's recovery).
    if (*round.owner != ownerID() || (m_database && m_database->owner() != *round.owner)) {
        round.stored(false);
        return;
    }
    Entry entry;
    entry.id = round.id;
    entry.date = round.date;
    entry.raw = round.raw;
    entry.clean = round.clean;
    entry.audioMs = round.audioMs;
    // The optional flags are set only when true and otherwise stay unset.
    if (round.translated) {
        entry.translated = true;
    }
    if (round.cancelled) {
        entry.cancelled = true;
    }
    entry.app = round.app;
    entry.failure = round.failure;

    const auto existing = std::find_if(m_entries.cbegin(), m_entries.cend(),
                                       [&](const Entry& candidate) { return candidate.id == entry.id; });
    // -1 stands for an id that is not in the list yet.
    const qsizetype index = existing == m_entries.cend() ? -1 : existing - m_entries.cbegin();
    const bool hasAudio = round.audio && !round.audio->isEmpty();

    if (round.completion) {
        // A round recovered from its spool: stored only with its recording, for the owner it was made for.
        if (m_storageFailed || ownerID() != *round.owner || !m_database ||
            m_database->owner() != *round.owner || !hasAudio) {
            round.stored(false);
            return;
        }
        QList<Entry> entries = m_entries;
        if (index < 0) {
            entries.prepend(entry);
        } else {
            // The entry is already listed, for example from an earlier save, so the recovered
            // round is merged into it at its place instead of being listed twice.
            entries[index] = Entry::merging(entries[index], entry);
        }
        // The list must change first, because persist saves a copy of m_entries taken at the
        // moment of the call.
        setEntries(std::move(entries));
        // The audio travels with the save, so recording and database row are written in one queue
        // step, and the completion runs only after both succeeded.
        persist(PendingAudio{entry.id, *round.audio}, std::move(round.completion), entry.id,
                std::move(round.stored));
        return;
    }
    // A repeated id neither changes the listed entry nor counts its words again. The save is
    // repeated with this id as focus, so the report tells whether that entry is stored.
    if (index >= 0) {
        persist(std::nullopt, {}, entry.id, std::move(round.stored));
        return;
    }

    // With history saving off, a failed round that can be retried is still listed, since its
    // recording is needed for the retry. A cancelled round never gets this exception.
    const bool keepRecording =
        !round.cancelled && hasAudio && HistoryFailureStages::isRetryable(round.failure);
    const bool listed = m_settings.saveHistory() || keepRecording;
    if (!m_storageFailed && listed && m_database && hasAudio) {
        // The entry counts as stored only with its recording: the round keeps its spool until then.
        auto audioWritten = std::make_shared<std::atomic<bool>>(true);
        // Queued ahead of the save step below. The order matters: the flag has to be settled by
        // the time the save's report reads it.
        m_io->async([this, pcm = *round.audio, entry, database = m_database, audioWritten,
                     weak = std::weak_ptr<HistoryDatabase>(m_database)] {
            try {
                writeAudio(wavFileData(pcm), entry.id, database->audioFolder(), database->cipher());
            } catch (const std::exception& error) {
                audioWritten->store(false);
                logFailure(QStringLiteral("history_audio_write_failed"), error);
                runOn(this, [this, weak] { markStorageFailed(weak); });
            }
        });
        // Wraps the caller's report so that both writes count. If the database row was stored but
        // the audio write threw, the caller hears false.
        round.stored =
            HistoryStoredReport(this, [report = std::move(round.stored), audioWritten](bool stored) {
                report(stored && audioWritten->load());
            });
    }
    const bool inserted = !m_storageFailed && m_database && listed;
    if (inserted) {
        // The entry goes to the front before persist copies the list.
        m_entries.prepend(entry);
        Q_EMIT entriesChanged();
    }
    // Counting does not depend on the entry being listed: with history off, a finished round still
    // adds its words and time. It comes before persist because finishPersist writes the statistics
    // file.
    if (!round.cancelled && m_statisticsReady) {
        countRound(round.clean, round.audioMs);
    }
    if (inserted) {
        persist(std::nullopt, {}, entry.id, std::move(round.stored));
    } else {
        round.stored(false);
        // The list has not changed, but a successful save leads to saveStatistics, which is how
        // the new counts reach the disk.
        persist();
    }
}

void HistoryStore::markStorageFailed(const std::weak_ptr<HistoryDatabase>& database) {
    // The failure comes from the queue and may arrive after another database was opened, which
    // must not be marked for it.
    if (isCurrentDatabase(database)) {
        setStorageFailed(true);
    }
}

// Removes the entry from the list and lets the save step drop it from the database. An id that is
// not listed leaves the list as it was and still triggers a save.
void HistoryStore::deleteEntry(const QUuid& id) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (deferIfBusy([this, id] { deleteEntry(id); })) {
        return;
    }
    // Corrections learned from history entries go with them.
    ContextualCorrectionStore::shared().reload(true);
    QList<Entry> entries = m_entries;
    entries.removeIf([&](const Entry& entry) { return entry.id == id; });
    setEntries(std::move(entries));
    persist();
}

void HistoryStore::updateTexts(const QUuid& id, const QString& owner, const QString& raw,
                               const QString& clean, std::optional<HistoryFailureStage> failure) {
    VELMORA_ASSERT_MAIN_THREAD();
    // Captures by value, because the references may no longer be valid when the deferred call
    // runs.
    if (deferIfBusy([=, this] { updateTexts(id, owner, raw, clean, failure); })) {
        return;
    }
    if (ownerID() != owner) {
        return;
    }
    // In demo mode no database is required: the texts change in memory and persist returns without
    // writing.
    if (!m_demoOnly && (!m_database || m_database->owner() != owner)) {
        return;
    }
    if (m_storageFailed) {
        return;
    }
    const auto it = std::find_if(m_entries.cbegin(), m_entries.cend(),
                                 [&](const Entry& entry) { return entry.id == id; });
    if (it == m_entries.cend()) {
        return;
    }
    const qsizetype index = it - m_entries.cbegin();
    QList<Entry> entries = m_entries;
    entries[index].raw = raw;
    entries[index].clean = clean;
    // Passing no failure clears an earlier one, as after a retry that worked.
    entries[index].failure = failure;
    setEntries(std::move(entries));
    persist();
}

// Writes the whole list, not a difference, on the queue and comes back through finishPersist. An
// audio recording is optional. The focus names the entry the report is about; when audio is given,
// its id is used.
void HistoryStore::persist(std::optional<PendingAudio> audio, Completion completion,
                           std::optional<QUuid> focus, HistoryStoredReport report) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_demoOnly || m_storageFailed || !m_database || m_database->owner() != ownerID()) {
        report(false);
        return;
    }
    if (audio) {
        focus = audio->id;
    }
    const int days = m_settings.historyDays();
    // Stays set until finishPersist; meanwhile startSync only notes that a sync is wanted.
    m_saving = true;
    m_io->async([this, audio = std::move(audio), completion = std::move(completion), database = m_database,
                 entries = m_entries, days, focus, report = std::move(report)]() mutable {
        bool failed = false;
        bool stored = true;
        try {
            if (audio) {
                // The file name uses the uppercase id, while the cipher is given the lowercase
                // one.
                const QString file = database->audioFolder() + QLatin1Char('/') +
                                     HistoryIds::upper(audio->id) + QStringLiteral(".vlha");
                // A recording already on disk is kept if it decrypts to something. One that is
                // missing, empty, unreadable or larger than 64 << 20 (67,108,864) bytes is written
                // anew.
                bool usable = false;
                try {
                    QFile existing(file);
                    if (existing.open(QIODevice::ReadOnly) && existing.size() <= (qint64(64) << 20)) {
                        usable = !database->cipher()
                                      .open(existing.readAll(), QStringLiteral("audio"),
                                            HistoryIds::lower(audio->id))
                                      .isEmpty();
                    }
                } catch (const std::exception&) {
                    usable = false;
                }
                // The recording is written before the rows. If it throws, replaceEntries is
                // skipped, so no row is saved for audio that failed.
                if (!usable) {
                    writeAudio(wavFileData(audio->pcm), audio->id, database->audioFolder(),
                               database->cipher());
                }
            }
            // A false result is not an error: the report says not stored, but the storage is not
            // marked as failed. Only an exception does that.
            stored = database->replaceEntries(entries, days, focus);
            // The empty suffix is the database file itself; the others are SQLite's write-ahead
            // log, shared memory and rollback journal.
            for (const QString& suffix :
                 {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")}) {
                HistoryLocalCipher::protectItem(database->url() + suffix, false);
            }
        } catch (const std::exception& error) {
            logFailure(QStringLiteral("history_save_failed"), error);
            failed = true;
        }
        runOn(this, [this, weak = std::weak_ptr<HistoryDatabase>(database), failed, stored,
                     audio = std::move(audio), completion = std::move(completion),
                     report = std::move(report)]() mutable {
            finishPersist(weak, failed, stored, std::move(audio), std::move(completion), std::move(report));
        });
    });
}

void HistoryStore::finishPersist(const std::weak_ptr<HistoryDatabase>& database, bool failed, bool stored,
                                 std::optional<PendingAudio> audio, Completion completion,
                                 HistoryStoredReport report) {
    VELMORA_ASSERT_MAIN_THREAD();
    // For a replaced database only the report is answered. m_saving is left alone, since it may
    // now describe a save of the current database.
    if (!isCurrentDatabase(database)) {
        report(false);
        return;
    }
    m_saving = false;
    if (failed) {
        report(false);
        setStorageFailed(true);
        setSyncMessage(saveFailedMessage());
    } else {
        report(stored);
        // The completion of a recovered round deletes its spool, so it runs only once both entry
        // and recording are stored. After any failure the spool remains for another try.
        if (stored && audio && completion) {
            const QString accountFolder = m_database->folder();
            completion(spoolFile(accountFolder, audio->id));
        }
        saveStatistics();
        planAudioSweep();
        scheduleSync(false, false);
    }
    // Runs after a failure too, so that waiting changes are not stuck; they then meet
    // m_storageFailed and end by themselves.
    runDeferredMutations();
}

void HistoryStore::applySettings() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_changingAccount) {
        return;
    }
    ensureOwner();
    if (deferIfBusy([this] { applySettings(); })) {
        return;
    }
    // Failed storage withdraws AI access whatever the setting says.
    const bool aiAllowed = m_settings.aiHistory() && !m_storageFailed;
    const int days = m_settings.historyDays();
    m_io->async([this, database = m_database, aiAllowed, days, dir = m_dir] {
        // The failure callback is called on the queue, so it hops to the main thread and checks
        // the database again before showing a message.
        setHistoryPermissions(database.get(), aiAllowed, days, dir,
                              [this, weak = std::weak_ptr<HistoryDatabase>(database)] {
                                  runOn(this, [this, weak] {
                                      if (isCurrentDatabase(weak)) {
                                          setSyncMessage(permissionFailedMessage());
                                      }
                                  });
                              });
    });
    if (m_settings.syncHistory()) {
        scheduleSync(false, false);
    }
    // With sync off, a scheduled sync and its pull flags are forgotten; sync keeps them once it exists.
}

// Applies the current number of days to the open database on the queue; finishPrune then takes
// over the entries that remain.
void HistoryStore::applyRetention() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (deferIfBusy([this] { applyRetention(); })) {
        return;
    }
    if (m_storageFailed || !m_database || m_database->owner() != ownerID()) {
        return;
    }
    const int days = m_settings.historyDays();
    m_pruning = true;
    m_io->async([this, database = m_database, days] {
        // Stays empty when prune throws, which finishPrune reads as a storage failure.
        std::optional<PruneResult> result;
        try {
            result = prune(days, *database);
        } catch (const std::exception& error) {
            logFailure(QStringLiteral("history_prune_failed"), error);
        }
        runOn(this, [this, weak = std::weak_ptr<HistoryDatabase>(database),
                     result = std::move(result)]() mutable { finishPrune(weak, std::move(result)); });
    });
}

void HistoryStore::finishPrune(const std::weak_ptr<HistoryDatabase>& database,
                               std::optional<PruneResult> result) {
    VELMORA_ASSERT_MAIN_THREAD();
    // m_pruning is not touched for a replaced database, for the same reason as m_saving in
    // finishPersist.
    if (!isCurrentDatabase(database)) {
        return;
    }
    m_pruning = false;
    if (!result) {
        setStorageFailed(true);
    } else {
        setEntries(std::move(result->entries));
        // The learned corrections are reloaded only when entries were removed; a mere change of
        // the days setting leaves them as they are.
        if (result->changed) {
            ContextualCorrectionStore::shared().reload(true);
        }
        planAudioSweep();
    }
    runDeferredMutations();
}
