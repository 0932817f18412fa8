#pragma once

#include "history/HistoryDatabase.h"
#include "history/HistoryEntry.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QVariantMap>
#include <any>
#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <QCoro/QCoroFwd>

class AppState;
class QTimer;
class SerialQueue;
struct PersonalRecord;

// Tells the caller of an add, once and on the main thread, whether the entry's record reached the database.
// A report dropped on the way (an account switch clearing the waiting adds, the store going away) arrives as
// "not stored", so a caller that keeps data until the entry is safe never waits forever.
class HistoryStoredReport {
public:
    HistoryStoredReport() = default;
    HistoryStoredReport(QObject* context, std::function<void(bool stored)> done);
    explicit operator bool() const { return m_state != nullptr; }
    void operator()(bool stored) const; // the first call counts

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The current owner's dictation history on this device: the entries (newest first), the day statistics, a
// storage-failure flag and a status text for the pages, and the one door through which rounds are added and
// entries removed. State lives on the main thread; every file, key and database call runs on the store's
// serial queue "velmora.history", and each result is applied only while it still belongs to the current owner
// and the same database. While an open, a save or a retention pass runs, changes wait and replay in order.
class HistoryStore : public QObject {
    Q_OBJECT

public:
    using Entry = HistoryEntry;
    using Day = HistoryDay;
    using StatisticState = HistoryStatisticState;
    using MakeCipher = HistoryDatabase::MakeCipher;
    // Called with the round's spool file once a recovered round and its recording are stored.
    using Completion = std::function<void(const QString& spoolFile)>;

    // Hands an old value to the queue, released there after all work queued before it.
    struct RetiredSnapshot {
        std::any payload;
    };

    // One round to add; `owner` defaults to the owner at the time of the call. An entry made for another
    // owner than the one open when it is applied is not stored (reported false).
    struct NewEntry {
        QUuid id;
        qint64 date = 0; // ms since 1970
        QString raw;
        QString clean;
        qint64 audioMs = 0;
        bool translated = false;
        bool cancelled = false;
        std::optional<HistoryFailureStage> failure;
        std::optional<QString> app;
        std::optional<QByteArray> audio; // 16 kHz mono s16le PCM
        std::optional<QString> owner;
        Completion completion;
        HistoryStoredReport stored;
    };

    struct PendingAudio {
        QUuid id;
        QByteArray pcm;
    };

    // What the sweep needs of an entry.
    struct RecordingRecord {
        QUuid id;
        qint64 date = 0;
        std::optional<HistoryFailureStage> failure;
    };

    // The background half of opening an owner's history, handed to the main thread.
    struct OpenResult {
        std::shared_ptr<HistoryDatabase> database;
        QList<Entry> entries;
        StatisticState statistics;
        bool failed = false;
        QString errorDomain;
        qint64 errorCode = 0;
        QVariantMap failureFields; // the diagnostics fields of a failed open's error
    };

    static constexpr int keptRecordingLimit = 200;
    static constexpr int syncIntervalMs = 60'000;
    // A failed open is retried by the usual triggers, but no sooner than this after the failure, and twice as
    // long after each further failure for the same owner, up to the cap.
    static constexpr qint64 openRetryFirstMs = syncIntervalMs;
    static constexpr qint64 openRetryCapMs = 30 * 60'000;

    // The one store of the process over Application Support / "Velmora", the keychain cipher and the
    // settings; created on first use.
    static HistoryStore& shared();

    // `observe` installs the account observer, the sync timer and the activation observer and follows the
    // settings' history signals.
    HistoryStore(const QString& dir, MakeCipher makeCipher, bool observe, AppState& settings,
                 QObject* parent = nullptr);
    ~HistoryStore() override;

    // Published state.
    const QList<Entry>& entries() const { return m_entries; }
    const QMap<QString, Day>& days() const { return m_days; }
    bool storageFailed() const { return m_storageFailed; }
    const QString& syncMessage() const { return m_syncMessage; }

    bool isBusy() const;
    bool demoOnly() const { return m_demoOnly; }
    const std::optional<QString>& openingOwner() const { return m_openingOwner; }
    const std::shared_ptr<HistoryDatabase>& database() const { return m_database; }
    const QString& dir() const { return m_dir; }
    // The store's queue; every database call goes through it.
    SerialQueue& io() { return *m_io; }

    // Entry operations (main thread).
    void addEntry(NewEntry round);
    void deleteEntry(const QUuid& id);
    bool hasAudio(const QUuid& id) const;
    // The recordings folder and key of the open database, taken together on the main thread so that a read
    // on another thread uses one owner's folder and key even when the account changes meanwhile.
    struct RecordingReader {
        QString folder;
        HistoryLocalCipher cipher;
        // The decrypted WAV of an entry's recording; any thread. Throws the cipher's or the file's error.
        QByteArray audioData(const QUuid& id) const;
    };
    // None while no database is open (main thread).
    std::optional<RecordingReader> recordingReader() const;
    // The decrypted WAV of an entry's recording in the open database (main thread). Throws the cipher's or
    // the file's error, or when no database is open.
    QByteArray audioData(const QUuid& id) const;
    void applySettings();
    void applyRetention();
    void updateTexts(const QUuid& id, const QString& owner, const QString& raw, const QString& clean,
                     std::optional<HistoryFailureStage> failure);
    // Writes the list. `focus` names the entry whose storing `stored` reports (the recording's entry when
    // audio is given).
    void persist(std::optional<PendingAudio> audio = std::nullopt, Completion completion = {},
                 std::optional<QUuid> focus = std::nullopt, HistoryStoredReport stored = {});

    bool deferIfBusy(std::function<void()> operation);
    void runDeferredMutations();
    void retire(std::any value);

    // Owner and lifecycle.
    static QString ownerID();
    static QString accountFolderName(const QString& owner);
    QString audioFolder() const; // of the current owner
    void ensureOwner();
    void seedDemoEntries();
    static void protectStoredHistory(const QString& dir);
    // Removes dir / "history.sqlite" when it is a symbolic link; errors are ignored.
    static void removeBaseLink(const QString& dir);

    // The history sync key item of the current owner in "app.velmora.auth".
    static QString historyKeyAccount();
    static std::optional<QByteArray> historyKey();
    // The key kept under that account name: 64 hexadecimal digits, else none (missing or unreadable).
    static std::optional<QByteArray> historyKey(const QString& account);
    static std::optional<QByteArray> decodeHistoryKey(const QString& text);
    static void storeHistoryKey(const QString& hex); // throws HistoryFailure::key

    // Retention (on the queue).
    struct PruneResult {
        QList<Entry> entries;
        bool changed = false;
    };
    static PruneResult prune(int days, HistoryDatabase& database);

    // Recordings.
    static QSet<QUuid> keptRecordingIDs(const QList<RecordingRecord>& records, bool saveHistory, int limit,
                                        qint64 nowMs);
    static QByteArray wavFileData(const QByteArray& pcm);
    static void writeAudio(const QByteArray& wav, const QUuid& id, const QString& folder,
                           const HistoryLocalCipher& cipher);
    static bool hasAudioArchives(const QString& folder);
    // Checks every recording of the owner and seals plain ones. A damaged recording is moved aside when the
    // key is known good (`keyProven`: records opened with it, or another recording does); else it fails.
    static void migrateAudio(const QString& folder, const QString& legacyFolder,
                             const QString& legacyOwnerFile, const QString& owner,
                             const HistoryLocalCipher& cipher, bool keyProven);
    // Deletes the recordings not in `keep`, decided by their names; only those are read, each checked to
    // open under the key before any goes. Stray plain files and names that are no id stay.
    static void pruneAudioFiles(const QSet<QUuid>& keep, const QString& folder,
                                const HistoryLocalCipher& cipher);
    void planAudioSweep();

    // Opening and AI access (on the queue).
    static OpenResult openDatabase(const QString& dir, const QString& owner, const MakeCipher& makeCipher,
                                   bool aiAllowed, int historyDays, const SerialQueue* queue);
    static void setHistoryPermissions(HistoryDatabase* database, bool aiAllowed, int historyDays,
                                      const QString& dir, const std::function<void()>& reportFailure);
    static void revokeAIAccess(HistoryDatabase* database);

    // Statistics file of this device.
    static QString statisticsFile(const QString& dir, const QString& owner);
    void saveStatistics();

    // Day statistics. A day key is the local calendar date "yyyy-MM-dd" (Gregorian, ASCII digits).
    static QString dayKey(qint64 msSince1970);
    // CJK ideographs count one each; every other run of letters and digits counts one.
    static qint64 countWords(const QString& text);
    void publishStatistics();
    void mergeSyncedStatistics(const QList<PersonalRecord>& records);
    // The folding half of a merge: other devices' "historyStats" records plus this device's days.
    static QMap<QString, Day> mergedDays(const QList<PersonalRecord>& records, const QString& component,
                                         const QMap<QString, Day>& ownDays);
    const StatisticState& statisticState() const { return m_statisticState; }
    bool statisticsReady() const { return m_statisticsReady; }

    // What the statistics need of the personal data binding, which lives in a later layer; the composition
    // root fills it in. Called on the main thread; an unset function reads as no binding.
    struct StatisticsBinding {
        std::function<QString()> owner;
        std::function<bool()> learningHistoryAllowed; // the policy holds learningHistory, switched on
        std::function<QList<PersonalRecord>()> records;
        std::function<void(const QString& component, const QMap<QString, Day>& days, const QString& owner)>
            recordLearningHistory;
    };
    static StatisticsBinding& statisticsBinding();

    // Round spools. The spool itself belongs to the round, a later layer: history hands out where a new
    // round's spool goes and with which cipher, and the round registers the pass over leftover spools.
    struct SpoolTarget {
        QString folder;
        HistoryLocalCipher cipher;
    };
    // Nothing when storage failed or no database of the current owner is open.
    std::optional<SpoolTarget> spoolTarget() const;
    static QString spoolFolder(const HistoryDatabase& database);
    static QString spoolFile(const QString& accountFolder, const QUuid& id);
    // The pass over a folder of leftover spools; runs on the store's queue and asks recoverSpooledRound
    // about each leftover.
    using SpoolRecovery =
        std::function<void(const QString& folder, const HistoryLocalCipher& cipher, HistoryStore& store,
                           const std::shared_ptr<HistoryDatabase>& database)>;
    static SpoolRecovery& spoolRecovery();
    // The current owner's dictation draft, when it belongs to the round being recovered; main thread.
    struct RecoveredDraft {
        QUuid id;
        qint64 date = 0; // ms since 1970
        QString raw;
        std::optional<QString> clean;
        std::optional<QString> app;
    };
    using DraftLookup = std::function<std::optional<RecoveredDraft>()>;
    static DraftLookup& draftLookup();

    static constexpr qint64 spoolKeepBytes = 16'000; // 0.5 s of audio
    static constexpr qint64 spoolKeepVoicedMs = 500;
    void scheduleSpoolRecovery();
    // On the queue: true when the spool holds nothing worth keeping and goes now; false when its round was
    // handed to the main thread to be stored (the file stays until it is).
    static bool recoverSpooledRound(const QUuid& id, const QByteArray& audio, HistoryStore& store,
                                    const std::shared_ptr<HistoryDatabase>& database);
    void saveRecoveredRound(const std::weak_ptr<HistoryDatabase>& database, const QByteArray& audio,
                            const QUuid& id);
    void finishRecoveredSpool(const QString& spoolFile, qint64 audioBytes);

    // History sync. Scheduling, starting and the checks run on the main thread; the run is a coroutine there
    // whose database steps go to the queue through onIOQueue.
    void scheduleSync(bool forcePull, bool interactive);
    void startSync();
    // Keeps the account's history key; a key once stored is never replaced by another. Throws
    // HistoryFailure::account (signed out, no or another database), HistoryFailure::key (another key, or the
    // keychain refused it) or the hex decoder's failure.
    void adoptHistoryKey(const QString& key);
    // Whether a run started for these still serves the store: same owner, session, database and key, storage
    // fine and sync on.
    bool isCurrentOwner(const QString& owner, const std::optional<QString>& sessionToken,
                        const HistoryDatabase* database, const std::optional<QByteArray>& key) const;
    // Queues every tombstone and every stored entry for upload again, on the store's queue. Throws
    // HistoryFailure::account without an open database, or the database's failure.
    QCoro::Task<void> requeueAll();
    bool syncing() const { return m_syncing; }
    bool needsSync() const { return m_needsSync; }
    bool syncScheduled() const { return m_pendingSync.has_value(); }

    struct PullPolicy {
        std::optional<QString> owner;
        std::optional<qint64> finishedAt; // ms since 1970
        std::optional<qint64> attemptedAt;
    };
    const PullPolicy& pullPolicy() const { return m_pullPolicy; }
    static constexpr int syncDelayMs = 1000;
    static constexpr int maxPullPage = 1000;
    static constexpr int recentLimit = 30;

    // `co_await store.onIOQueue(work)`: runs `work` on the store's queue and resumes the awaiting coroutine
    // on the main thread exactly once, with the work's value or its error, or with CancellationError when the
    // store went meanwhile. Await a named object (g++ 12).
    struct IOStepState {
        QPointer<HistoryStore> store;
        std::exception_ptr error;
        std::atomic<bool> abandoned{false};
    };
    template <typename T>
    class IOStep {
    public:
        IOStep(HistoryStore& store, std::function<T()> work)
            : m_store(&store)
            , m_work(std::move(work)) {}
        // The awaiting machinery may copy the step before suspending; each copy gets its own state then.
        IOStep(const IOStep& other)
            : m_store(other.m_store)
            , m_work(other.m_work) {}
        IOStep& operator=(const IOStep&) = delete;
        ~IOStep() {
            if (m_state) {
                m_state->abandoned = true;
            }
        }
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            m_state = std::make_shared<State>();
            m_state->store = m_store;
            auto state = m_state;
            m_store->dispatchIO(
                [state, work = std::move(m_work)] {
                    try {
                        if constexpr (std::is_void_v<T>) {
                            work();
                        } else {
                            state->value.emplace(work());
                        }
                    } catch (...) {
                        state->error = std::current_exception();
                    }
                },
                state, handle);
        }
        T await_resume() {
            if (m_state->error) {
                std::rethrow_exception(m_state->error);
            }
            if constexpr (!std::is_void_v<T>) {
                return std::move(*m_state->value);
            }
        }

    private:
        struct Value {
            std::optional<T> value;
        };
        struct Empty {};
        struct State : IOStepState, std::conditional_t<std::is_void_v<T>, Empty, Value> {};
        HistoryStore* m_store;
        std::function<T()> m_work;
        std::shared_ptr<State> m_state;
    };
    template <typename Work>
    IOStep<std::invoke_result_t<Work>> onIOQueue(Work work) {
        return IOStep<std::invoke_result_t<Work>>(
            *this, std::function<std::invoke_result_t<Work>()>(std::move(work)));
    }

Q_SIGNALS:
    void entriesChanged();
    void daysChanged();
    void storageFailedChanged();
    void syncMessageChanged();

private:
    void dispatchIO(std::function<void()> work, std::shared_ptr<IOStepState> state,
                    std::coroutine_handle<> handle);
    struct SyncRun;
    // isCurrentOwner without the key, which the run checks on the queue before each database step.
    bool runStillServes(const QString& owner, const std::optional<QString>& sessionToken,
                        const HistoryDatabase* database) const;
    QCoro::Task<void> runSync(std::shared_ptr<HistoryDatabase> database, QString owner,
                              std::optional<QString> sessionToken, QByteArray key, QString keyId);
    void endSync(const std::weak_ptr<HistoryDatabase>& database);
    void open(const QString& owner);
    void finishOpen(OpenResult result, const QUuid& generation, const QString& owner);
    void noteFailedOpen(const QString& owner, const QVariantMap& cause);
    // Nobody is known to be signed in or out yet: the history stays closed and says it cannot be opened.
    void waitForOwner();
    void runAdd(NewEntry round);
    void replayDeferredAdd(NewEntry round);
    void finishPersist(const std::weak_ptr<HistoryDatabase>& database, bool failed, bool stored,
                       std::optional<PendingAudio> audio, Completion completion, HistoryStoredReport report);
    void countRound(const QString& clean, qint64 audioMs);
    void finishPrune(const std::weak_ptr<HistoryDatabase>& database, std::optional<PruneResult> result);
    void markStorageFailed(const std::weak_ptr<HistoryDatabase>& database);
    void failAudioSweep(const std::weak_ptr<HistoryDatabase>& database);
    bool isCurrentDatabase(const std::weak_ptr<HistoryDatabase>& database) const;

    void setEntries(QList<Entry> entries);
    void setDays(QMap<QString, Day> days);
    void setStorageFailed(bool failed);
    void setSyncMessage(const QString& message);

    QString m_dir;
    MakeCipher m_makeCipher;
    AppState& m_settings;
    std::unique_ptr<SerialQueue> m_io;

    QList<Entry> m_entries;
    QMap<QString, Day> m_days;
    bool m_storageFailed = false;
    QString m_syncMessage;

    std::shared_ptr<HistoryDatabase> m_database;
    std::optional<QString> m_openingOwner;
    // The owner of the latest open; a new open for the same owner is a retry, not an account change.
    std::optional<QString> m_lastOwner;
    // The last failed open: whose, when it may be tried again, the wait after the next failure and the cause
    // last logged, so a history that cannot be opened is not reopened or logged over and over.
    struct FailedOpen {
        QString owner;
        qint64 retryAfterUptimeMs = 0;
        qint64 nextBackoffMs = 0;
        QVariantMap loggedCause;
    };
    std::optional<FailedOpen> m_failedOpen;
    QUuid m_openGeneration;
    bool m_saving = false;
    bool m_pruning = false;
    bool m_syncing = false;
    bool m_changingAccount = false;
    bool m_demoOnly = false;
    bool m_interactivePull = false;
    bool m_forcePull = false;
    bool m_needsSync = false;
    std::optional<quint64> m_pendingSync;
    quint64 m_syncTicket = 0;
    PullPolicy m_pullPolicy;
    std::vector<std::function<void()>> m_deferred;

    StatisticState m_statisticState;
    QString m_statisticOwner;
    bool m_statisticsReady = false;
    QUuid m_statisticsGeneration;

    QTimer* m_syncTimer = nullptr;
};
