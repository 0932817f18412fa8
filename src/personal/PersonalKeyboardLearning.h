#pragma once

#include "personal/PersonalLockedCall.h"
#include "personal/PersonalModel.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

struct PersonalLocalOperation;
struct PersonalSyncState;

// The exchange with a keyboard extension of the product through files in the owner's personal folder: a
// sealed journal of the operations it recorded ("keyboard-journal.sealed") and a sealed snapshot of learned
// rows
// ("keyboard-snapshot.sealed"). The host application applies the journal to the repository; inside an
// extension operations are appended to the journal and rows are read from the snapshot and the journal.
// Every access happens under withJournalLock. The journal and snapshot are implemented in
// PersonalKeyboardIntake.cpp.
namespace PersonalKeyboardLearning {

// Runs `body` under the owner's journal lock: a process-wide recursive lock and an exclusive flock on
// "keyboard-journal.lock" (0600) in the owner's folder. A body that re-enters for the same owner on the same
// thread skips the file lock. Throws PersonalCrypto::Failure::storage when the lock file cannot be opened or
// locked, the folder's PosixError, or the body's failure.
void runWithJournalLock(const QString& owner, const std::function<void()>& body);
template <typename Body>
auto withJournalLock(const QString& owner, Body&& body) {
    return PersonalLockedCall::call([&](const std::function<void()>& run) { runWithJournalLock(owner, run); },
                                    std::forward<Body>(body));
}

// Adds one operation to the owner's journal as an entry without "amount" or "generationKnown"; called under
// withJournalLock, in an app extension only.
void appendOperation(const PersonalLocalOperation& operation, const QString& owner);

// ---- The journal and the snapshot

inline constexpr qint64 snapshotLimit = 262'144;
inline constexpr qint64 journalLimit = 131'072;
inline constexpr int maxEntries = 128;
inline constexpr int maxEntryBytes = 4096;
inline constexpr int maxSnapshotRows = 512;
inline constexpr double staleSnapshotSeconds = 86'400;

inline const QString journalFileName = QStringLiteral("keyboard-journal.sealed");
inline const QString snapshotFileName = QStringLiteral("keyboard-snapshot.sealed");
inline const QString pendingFileName = QStringLiteral("keyboard-pending");

// One journal entry: an operation, optionally an increment of the device's counter of the entity by
// `amount`, and whether the writer knew the entity's current generation (absent means it did).
struct Entry {
    PersonalLocalOperation op;
    std::optional<qint64> amount;
    std::optional<bool> generationKnown;

    bool operator==(const Entry&) const = default;

    Json::Value toJson() const;
    static Entry fromJson(const Json::Value& json);
};

// The learned rows the extension keeps, and the ids of the journal operations they already contain.
struct Snapshot {
    qint64 version = 1;
    double created = 0; // seconds since 2001-01-01 UTC
    QString id;
    QList<PersonalLearningRow> rows;
    QStringList mergedIDs;
    std::optional<QMap<QString, qint64>> sourceCounts;

    static Snapshot fromJson(const Json::Value& json);
};

// Adds one entry to the owner's journal (under withJournalLock). Refuses an owner that is not the active one
// (Failure::account) and a journal over 128 entries (Failure::storage); a full journal, an entry over 4,096
// bytes of JSON or a journal that would outgrow its limit drops the entry without a failure.
void appendEntry(const Entry& entry, const QString& owner);

// The rows of the categories from the snapshot with the journal applied on top (under withJournalLock).
QList<PersonalLearningRow> merge(const QString& owner, const QList<PersonalCategory>& categories,
                                 bool includeDeleted);

// Host application only: folds the journal's operations not yet applied into the state and adds them to its
// dirty operations. The journal itself is left as it is; applied ids recognise its entries next time.
void applyJournal(const QString& owner, PersonalSyncState& state);

// The sealed files, bounded before they are read: absent when missing; Failure::storage when over the limit.
std::optional<Snapshot> loadSnapshot(const QString& owner, qint64 limit = snapshotLimit);
std::optional<QList<Entry>> loadJournal(const QString& owner, qint64 limit = journalLimit);
void writeJournal(const QList<Entry>& entries, const QString& owner, qint64 limit = journalLimit);
// Creates the empty marker "keyboard-pending" when missing; never fails.
void markPending(const QString& owner);

// The associated data of a sealed keyboard file: owner, "|keyboard-", the name without "keyboard-".
QByteArray fileContext(const QString& owner, const QString& fileName);

} // namespace PersonalKeyboardLearning
