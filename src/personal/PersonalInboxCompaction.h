#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>

class QObject;
class SerialQueue;

// Folding a large inbox into the repository in the background, so that reads do not apply ever more inbox
// files on top of the projection.
namespace PersonalInbox {

// The inbox of the active owner is compacted from this many files on.
inline constexpr qint64 compactionMinimum = 1024;

// The serial queue "app.velmora.learning" on which compactions run; created on first use, kept for the
// process.
SerialQueue& learningQueue();

// The count from which the next compaction runs when above the minimum: 0 at start and after a success, the
// count seen plus 1024 after a failure.
qint64 compactionThreshold();

// Host application only: when the owner is the active owner and the inbox holds enough files, folds it under
// the owner's learning lock. Yes when a compaction ran and succeeded; never fails (a failure is logged as
// "personal_inbox_compaction_failed").
bool compactIfNeeded(const QString& owner);

// Returns at once. In the host application, on the learning queue: asks check, compacts the inbox of the
// owner active now when it answers yes, then posts completion, when given, to the thread of context, the
// object it belongs to (the main thread's, as a rule); a completion whose context is gone by then is
// dropped. In an app extension the completion is called at once.
void scheduleCompaction(std::function<bool()> check, QObject* context = nullptr,
                        std::function<void()> completion = {});

// The task scheduleCompaction runs on the learning queue: asks the guard, compacts when it says yes, then
// calls done, when given, on the learning queue whatever the guard said.
void compactionTask(const std::function<bool()>& guard, const QString& owner,
                    const std::function<void()>& done);

// Folds the owner's inbox into the repository with the empty change, then brings the owner's read index up
// to date. Does nothing for an owner that is no longer the active one. Runs under the owner's learning lock.
void foldInbox(const QString& owner);

} // namespace PersonalInbox
