#include "personal/PersonalInboxCompaction.h"

#include "base/SerialQueue.h"
#include "personal/PersonalDiskLearningIndex.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalLearningLock.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalStorageLease.h"
#include "personal/PersonalSync.h"
#include "personal/PersonalSyncState.h"

#include <QCoreApplication>
#include <atomic>

namespace PersonalInbox {

namespace {
// Read and written on the learning queue; atomic so that a direct call from another thread stays sound.
std::atomic<qint64> threshold{0};
} // namespace

SerialQueue& learningQueue() {
    // Never destroyed: stopping it at exit, after the application object is gone, could wait forever.
    static auto* queue = new SerialQueue(QStringLiteral("app.velmora.learning"));
    return *queue;
}

qint64 compactionThreshold() {
    return threshold.load();
}

bool compactIfNeeded(const QString& owner) {
    if (!PersonalStorage::isHostApp() || owner != PersonalStorage::activeOwner()) {
        return false;
    }
    const qint64 count = PersonalInbox::count(owner);
    if (count < std::max(compactionMinimum, threshold.load())) {
        return false;
    }
    try {
        PersonalStorage::withLearningLock(owner, [&] { foldInbox(owner); });
    } catch (const PersonalStorageLifecycle::Deferred&) {
        return false;
    } catch (...) {
        threshold = count + compactionMinimum;
        return false;
    }
    threshold = 0;
    return true;
}

void scheduleCompaction(std::function<bool()> check, std::function<void()> completion) {
    if (!PersonalStorage::isHostApp()) {
        if (completion) {
            completion();
        }
        return;
    }
    const QString owner = PersonalStorage::activeOwner();
    learningQueue().async([check = std::move(check), owner, completion = std::move(completion)]() mutable {
        compactionTask(check, owner, std::move(completion));
    });
}

void compactionTask(const std::function<bool()>& guard, const QString& owner,
                    std::function<void()> completion) {
    if (guard()) {
        compactIfNeeded(owner);
    }
    if (completion) {
        runOn(QCoreApplication::instance(), std::move(completion));
    }
}

void foldInbox(const QString& owner) {
    if (owner != PersonalKeychain::string(QStringLiteral("active-owner")).value_or(QStringLiteral("local"))) {
        return;
    }
    PersonalSync::withRepository(owner, [&] { return PersonalSync::mutateRepository(owner); });
    PersonalDiskLearningIndex::open(owner);
}

} // namespace PersonalInbox
