#pragma once

#include "personal/PersonalSync.h"
#include "sync/PersonalSyncOperations.h"
#include "sync/PersonalSyncSession.h"

#include <QJsonObject>
#include <QSet>
#include <functional>

// The repository changes the engine makes, the guarded repository change for a session, and the
// diagnostics of an isolation.
namespace PersonalSync {

// The repository change for a session: under the owner's learning lock (refused in an app extension with
// Failure::storage), failing with Failure::account when the session is not active or `cancel` was stopped.
PersonalSyncState changeRepository(const PersonalSyncSession& session, const Change& change,
                                   const Cancellation& cancel = {});

void clearCursor(PersonalSyncState& state);
// Stamps `lastSuccess` now for every enabled category without pending or dirty operations. A stamp less than
// `stampResolutionMs` old stays: a run every 30 s that finds nothing new leaves the repository as it is.
inline constexpr qint64 stampResolutionMs = 3'600'000;
void markSynced(PersonalSyncState& state);
// The pre-check then the sealing of the dirty queue; returns the pre-check's counts.
IsolationCounts prepareRound(PersonalSyncState& state, const QByteArray& key, const QString& deviceId,
                             const QString& owner);
// Sets one pending operation aside and clears the cursor.
void quarantinePending(PersonalSyncState& state, const QString& operationId);
// Sets aside an operation the server refused on its own; a conflicting one is also re-issued as dirty.
void isolateOperation(PersonalSyncState& state, const PersonalOperation& operation,
                      const PersonalSyncFailure& failure, const QByteArray& key,
                      const PersonalSyncSession& session);

// Counts of a pull: operations folded, and operations set aside because they failed the checks or did not
// open (counted with stage "pulled").
struct PullCounts {
    int folded = 0;
    int quarantined = 0;
};
// Folds the pulled operations of enabled categories. An operation that fails the wire checks, carries a clock
// beyond PersonalStorage::largestAdoptedClock or does not open goes to `quarantine` and is not folded; what
// is kept of such operations is bounded (their sealed bodies by bytes, their number by dropping the oldest of
// other devices). The variants add: after an isolation batch, removing the
// confirmed ids from `pending`; after a push of the run, the same and then the cursor (when it did not move
// meanwhile) and the answer's policy; after a legacy import, only the policy.
enum class PullKind { Isolation, Push, LegacyImport };
struct PulledAnswer {
    PullKind kind = PullKind::Push;
    QSet<QString> confirmed;
    std::optional<QString> sentCursor;
    qint64 sentRevision = 0;
    QJsonObject answer;
};
PullCounts applyPulled(PersonalSyncState& state, const QList<PersonalOperation>& pulled,
                       const QByteArray& key, const PersonalSyncSession& session,
                       const PulledAnswer& context);

// Writes "personal_sync_isolated stage=... quarantined=... rebound=..." to the system log and posts
// "velmora.personalSyncIsolated"; nothing when both counts are 0.
void logIsolation(const QString& stage, int quarantined, int rebound);
// Where the isolation line goes: syslog(3) unless a test installed its own sink; none restores syslog.
void setSystemLogSink(std::optional<std::function<void(const QString& line)>> sink);

} // namespace PersonalSync
