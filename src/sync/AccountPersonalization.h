#pragma once

#include "learning/DictionaryStore.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalSyncState.h"
#include "sync/PersonalSyncSession.h"

#include <QCoro/QCoroFwd>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class AppState;
class ContextualCorrectionStore;
class DictionaryStore;
class DomainProfileStore;
class HistoryStore;
struct HistoryDay;
class SerialQueue;
class StyleLearner;
struct AccountProjection;
namespace Backend {
class PersonalBinding;
}

// The one object that binds the personal data of this device to the signed-in account: it decides whose
// personal data is open (the account key: "personalAccountID" while a session exists, else "local"), keeps
// that owner's sync state in memory, hands its records to the stores that own them, checks that the stored
// data still belongs to the session (the binding token), keeps the per-account sync flags and keys, and runs
// the sync. Every member lives on the main thread; file and projection work goes to the queue
// "velmora.account-projection" with copies, and its results come back by ticket and generation, so a result
// of older work is dropped. Secrets fail closed: while the keychain cannot answer, nothing is opened, bound,
// switched to "local" or created.
class AccountPersonalization : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString owner READ owner NOTIFY ownerChanged)
    Q_PROPERTY(bool projectionReady READ projectionReady NOTIFY projectionReadyChanged)
    Q_PROPERTY(QMap<QString, bool> policy READ policy NOTIFY policyChanged)
    Q_PROPERTY(QList<PersonalRecord> records READ records NOTIFY recordsChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(int conflicts READ conflicts NOTIFY conflictsChanged)
    Q_PROPERTY(bool dictionarySync READ dictionarySync NOTIFY dictionarySyncChanged)

public:
    // What asynchronous account work carries, compared again before its result is adopted.
    struct Context {
        QString owner;
        QString token;
        QUuid generation;
        quint64 epoch = 0;
    };
    // One gate for the life of the object: a context is current only while it is active and its epoch is
    // the captured one; `pending` records an open or reload deferred by the storage lifecycle.
    struct RefreshGate {
        bool active = true;
        quint64 epoch = 0;
        bool pending = false;
    };
    using Attempt = PersonalManagedSyncRetry::Attempt;

    // The stores the projection feeds, in this order: corrections, dictionary, settings profile, domain
    // profile, style learner, history. The application's shared ones; tests pass their own, and a null store
    // is skipped.
    struct Stores {
        ContextualCorrectionStore* corrections = nullptr;
        DictionaryStore* dictionary = nullptr;
        DomainProfileStore* domainProfile = nullptr;
        HistoryStore* history = nullptr;
        StyleLearner* styleLearner = nullptr;
    };
    // The settings profile's apply step: the settings records (deleted ones included) and the owner.
    using SettingsApply = std::function<void(const QList<PersonalRecord>& records, const QString& owner)>;

    static constexpr int checkIntervalMs = 30'000;
    // The longest a cloud switch waits for the account to open before it gives up (a safety net: the
    // opening and the binding each end by themselves).
    static constexpr int settleWaitMs = 30'000;

    // The one instance, made on first use on the main thread over the shared stores; lives for the process.
    static AccountPersonalization& shared();
    // Ends the shared instance's sync run and waits for its queued work (nothing when it was never made).
    // Called as the application ends: that work writes through keychains that are statics of their own.
    static void finishSharedWork();

    // As shared() is made: observes the account and sync notifications, opens the account present now (on
    // the next turn of the event loop) and starts the 30 s check on the current clock.
    AccountPersonalization(AppState& settings, Stores stores, QObject* parent = nullptr);
    ~AccountPersonalization() override;

    const QString& owner() const { return m_owner; }
    bool projectionReady() const { return m_projectionReady; }
    const QMap<QString, bool>& policy() const { return m_policy; }
    const QList<PersonalRecord>& records() const { return m_records; }
    const QString& message() const { return m_message; }
    bool busy() const { return m_busy; }
    int conflicts() const { return m_conflicts; }
    bool dictionarySync() const { return m_dictionarySync; }

    // ---- Binding and readiness

    // The binding check and sync request: starts the backend binding when the stored binding does not hold
    // the session, else a sync run while cloud sync is active (queued while one runs), else runs the waiting
    // completions. `completion` runs once, when the check or the run it joined ends.
    void verifyBinding(std::function<void()> completion = {});
    std::optional<Context> currentContext() const;
    bool isCurrent(const Context& context) const;
    void runSyncCompletions();
    // The sync key of the published owner ("sync." + owner); empty when missing or unreadable.
    QString syncKey() const;
    void refreshDictionarySync();
    // Whether local changes may be recorded now: loaded, projected, not applying, no word batch in flight,
    // the same session as when opened and the owner still the store's active owner.
    bool isReadyForChanges() const;
    // Whether the account's data is on its way to open: an account change is queued (the launch's, or the
    // one an opening for a replaced session asks for), an opening is in flight, or the session's binding
    // runs. `settlingChanged` follows each of them.
    bool isSettling() const;
    // The context once the account has settled: at once while it is open, after the opening (or binding)
    // in flight has ended, and none without a session, when it settled without opening, or after
    // settleWaitMs.
    QCoro::Task<std::optional<Context>> settledContext();

    // ---- Local changes as personal operations

    // The longest the main thread waits for the learning lock before it refuses a dictionary edit.
    static constexpr int learningLockWaitMs = 1000;

    // Records the difference of two word lists as "words" operations, synchronously; false refuses the edit
    // (not ready, or recording failed: the message then says so).
    bool recordDictionaryChange(const QList<DictionaryStore::Word>& next,
                                const QList<DictionaryStore::Word>& current);
    // Records the new words of a multi-line addition on the projection queue; they come back through the
    // projection.
    void recordWordBatch(const QString& text);

    // The steps, for tests and benchmarks. `commitDictionaryChange` runs under the owner's learning lock and
    // returns the new state; the others change `state` in place.
    static PersonalValues wordFields(const DictionaryStore::Word& word);
    // Without a clock the operation takes the owner's next one.
    static void recordWordOperation(const DictionaryStore::Word& word, const QString& owner,
                                    PersonalSyncState& state, std::optional<qint64> clock = std::nullopt);
    static void diffDictionaryWords(PersonalSyncState& state, const QStringList& removed,
                                    const QString& owner, const QList<DictionaryStore::Word>& next,
                                    const QList<DictionaryStore::Word>& current);
    static PersonalSyncState commitDictionaryChange(const QList<DictionaryStore::Word>& next,
                                                    const QList<DictionaryStore::Word>& current,
                                                    const QString& owner);
    // Queues the fold of the operations an edit left in the owner's inbox into the repository.
    void foldRecordedOperations(const QString& owner);
    static PersonalSyncState recordWordBatchLocked(const QString& text, const QString& owner);

    // Records the history's day statistics of `owner` as "historyStats" operations on the projection queue,
    // only the totals that changed; nothing while not loaded, for another owner or with learningHistory off.
    void recordLearningHistory(const QString& component, const QMap<QString, HistoryDay>& days,
                               const QString& owner);
    // Its change body: true when at least one operation was recorded.
    static bool recordHistoryStatistics(PersonalSyncState& state, const QString& component,
                                        const QMap<QString, HistoryDay>& days, const QString& owner);

    // ---- Open, switch, projection

    void accountChanged();
    void publishProjection();
    void reloadFromStorage();
    void setSettingsProfileApply(SettingsApply apply);

    // ---- Flags and keys

    // The server flag: "server-enabled." + owner when "1" or "0", else on when "cloud-sync." + owner is "1",
    // else undecided.
    std::optional<bool> syncFlag(const QString& owner) const;
    void applyHistorySync(const QString& owner, bool allowed);
    // Stores the answer's "epoch"; a changed one turns cloud sync off on this device unless `adopt`. Throws
    // PersonalCrypto::Failure (storage) when a keychain write fails.
    void applyEpoch(const QJsonObject& response, const QString& owner, bool adopt);
    // POST "v1/sync/keys": sends the keys this device has, takes the account's, adopts the history key.
    QCoro::Task<QJsonObject> uploadSyncKeys(Context context, Attempt attempt);

    // ---- Switches and sync runs

    void setHistorySync(bool enabled);
    QCoro::Task<void> setCloudSync(bool enabled);
    QCoro::Task<void> clearCloudData();
    QCoro::Task<void> resumeManagedSync();
    QCoro::Task<void> runManagedRetry();
    // The 30 s check, also run by the timer.
    void periodicCheck();

    // ---- For tests and benchmarks

    bool loaded() const { return m_loaded; }
    bool applying() const { return m_applying; }
    const std::optional<QString>& openingAccount() const { return m_openingAccount; }
    const std::optional<QString>& activeToken() const { return m_activeToken; }
    const PersonalSyncState& saved() const { return m_saved; }
    const PersonalManagedSyncRetry& managedRetry() const { return m_managedRetry; }
    const RefreshGate& lifecycle() const { return m_lifecycle; }
    bool needsSync() const { return m_needsSync; }
    const QUuid& generation() const { return m_generation; }
    SerialQueue& io() const { return *m_io; }
    // Marks a multi-line word addition in flight for the current generation (or none).
    void setWordBatchInFlight(bool inFlight);

Q_SIGNALS:
    void ownerChanged();
    void projectionReadyChanged();
    void policyChanged();
    void recordsChanged();
    void messageChanged();
    void busyChanged();
    void conflictsChanged();
    void dictionarySyncChanged();
    // A projection was handed to the stores (tests and benchmarks wait for it).
    void projectionApplied();
    // An opening ended, with or without success.
    void openingFinished();
    // What isSettling() reads may have changed.
    void settlingChanged();

private:
    struct OpenResult;
    struct ReloadResult;

    void scheduleCheck();
    void finishWork();

    // Account change.
    void changeAccount();
    // The keychain could not tell whose data to open: unless `keepOpen`, the failure is said where the
    // account's data shows; the next check runs the account change again.
    void cannotOpenNow(bool keepOpen);
    void upgrade(const std::optional<QString>& token);
    void switchTo(const QString& accountKey);
    void finishOpening(const std::optional<QString>& token, const std::shared_ptr<OpenResult>& result,
                       const QString& accountKey, const QUuid& generation);
    void migrateLegacyHistorySync(const QString& owner);
    void startBinding(const QString& token);
    void resetForSwitch();

    // Projection.
    // `previous` is the list the queue compared the projection's records with, and `recordsChanged` what it
    // found: while the published records are that list, they are not compared again here.
    void applyProjection(const QUuid& publication, const QUuid& generation, const QString& owner,
                         const std::shared_ptr<const AccountProjection>& projection,
                         const QList<PersonalRecord>& previous, bool recordsChanged);
    void dictionaryProjected(const QUuid& publication, const QUuid& generation, const QString& owner);
    void finishReload(const QUuid& ticket, const QUuid& generation, const QString& owner,
                      const std::shared_ptr<ReloadResult>& result);

    // Sync runs.
    QCoro::Task<void> performSync(Context context, PersonalSyncSession session, std::stop_token cancel);
    void finishSync(const Context& context);
    void cancelTask();
    // Runs a repository change for the owner on the projection queue and returns the new state.
    QCoro::Task<PersonalSyncState> changeRepository(QString owner,
                                                    std::function<void(PersonalSyncState&)> change);

    void setOwner(const QString& owner);
    void setProjectionReady(bool ready);
    void setMessage(const QString& message);
    void setBusy(bool busy);
    void setDictionarySync(bool on);
    void setPublished(QList<PersonalRecord> records, QMap<QString, bool> policy, int conflicts,
                      std::optional<bool> recordsChanged = std::nullopt);

    AppState& m_settings;
    Stores m_stores;
    SettingsApply m_settingsApply;

    // Published.
    QString m_owner = QStringLiteral("local");
    bool m_projectionReady = false;
    QMap<QString, bool> m_policy;
    QList<PersonalRecord> m_records;
    QString m_message;
    bool m_busy = false;
    int m_conflicts = 0;
    bool m_dictionarySync = false;

    // Private.
    QUuid m_publication;
    QUuid m_reloadTicket;
    std::optional<QString> m_openingAccount;
    PersonalSyncState m_saved;
    QUuid m_generation;
    std::optional<QUuid> m_wordBatchGeneration;
    std::optional<std::stop_source> m_task;
    PersonalManagedSyncRetry m_managedRetry;
    QUuid m_cloudAction;
    bool m_applying = false;
    // The live records of the last projection built, touched on m_io only: a new projection whose records
    // are the same hands over this list, so that the main thread tells them apart at once.
    QList<PersonalRecord> m_builtLive;
    bool m_loaded = false;
    std::optional<QString> m_activeToken;
    bool m_needsSync = false;
    QList<std::function<void()>> m_syncCompletions;
    RefreshGate m_lifecycle;
    // An account change is queued on the event loop: the launch's, until it has run.
    bool m_accountChangeQueued = true;
    // The last account change stopped at a keychain that did not answer; the 30 s check runs it again.
    bool m_accountUndecided = false;
    // The binding of the session started last, while this object waits for it.
    std::shared_ptr<Backend::PersonalBinding> m_binding;

    // Last, so they are destroyed first: their threads stop while the members above still exist, as work
    // on them reads this object. The worker goes before the projection queue it hands changes to.
    std::unique_ptr<SerialQueue> m_io;
    std::unique_ptr<SerialQueue> m_syncWorker; // the sync runs, which block on the network
};
