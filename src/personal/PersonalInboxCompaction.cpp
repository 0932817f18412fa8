#include "personal/PersonalInboxCompaction.h"

#include "base/SupportDiagnostics.h"
#include "base/SerialQueue.h"
#include "personal/PersonalDiskLearningIndex.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorageLease.h"
#include "personal/PersonalSync.h"
#include "personal/PersonalSyncState.h"

#include <QObject>
#include <atomic>
#include <memory>
#include <mutex>

namespace PersonalInbox {

namespace {
// Read and written on the learning queue; atomic so that a direct call from another thread stays sound.
std::atomic<qint64> threshold{0};

// Posts work to its owner's thread from any thread, unless the owner is gone by then. The owner may go at any
// time on its own thread: its destroyed signal and the post take one lock, so a post never reaches an owner
// that is being destroyed, and Qt drops a posted call whose receiver is destroyed afterwards.
class Delivery {
public:
    explicit Delivery(QObject* owner)
        : m_state(std::make_shared<State>()) {
        m_state->owner = owner;
        // Without a context object the handler runs directly, on the thread that destroys the owner.
        m_state->watch = QObject::connect(owner, &QObject::destroyed, [state = m_state] {
            const std::lock_guard lock(state->mutex);
            state->owner = nullptr;
        });
    }

    void post(std::function<void()> work) const {
        {
            const std::lock_guard lock(m_state->mutex);
            if (m_state->owner) {
                runOn(m_state->owner, std::move(work));
            }
        }
        QObject::disconnect(m_state->watch);
    }

private:
    struct State {
        std::mutex mutex;
        QObject* owner = nullptr;
        QMetaObject::Connection watch;
    };
    std::shared_ptr<State> m_state;
};

void logFailure(qint64 count, SupportDiagnostics::Fields fields) {
    fields.insert(QStringLiteral("count"), count);
    SupportDiagnostics::log(QStringLiteral("personal_inbox_compaction_failed"), fields);
}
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
    } catch (const std::exception& error) {
        // Never passed on: the next attempt comes once the inbox has grown by another minimum.
        threshold = count + compactionMinimum;
        logFailure(count, SupportDiagnostics::errorFields(error));
        return false;
    } catch (...) {
        threshold = count + compactionMinimum;
        logFailure(count, {{QStringLiteral("error_domain"), QStringLiteral("unknown")},
                           {QStringLiteral("error_code"), 0}});
        return false;
    }
    threshold = 0;
    return true;
}

void scheduleCompaction(std::function<bool()> check, QObject* context, std::function<void()> completion) {
    if (!PersonalStorage::isHostApp()) {
        if (completion) {
            completion();
        }
        return;
    }
    // A completion without an owner has nowhere it is known to be safe to run: it is dropped.
    Q_ASSERT(!completion || context);
    std::function<void()> done;
    if (completion && context) {
        done = [delivery = Delivery(context), completion = std::move(completion)] {
            delivery.post(completion);
        };
    }
    const QString owner = PersonalStorage::activeOwner();
    learningQueue().async(
        [check = std::move(check), owner, done = std::move(done)] { compactionTask(check, owner, done); });
}

void compactionTask(const std::function<bool()>& guard, const QString& owner,
                    const std::function<void()>& done) {
    if (guard()) {
        compactIfNeeded(owner);
    }
    if (done) {
        done();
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
