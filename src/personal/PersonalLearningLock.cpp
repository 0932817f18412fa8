/*
 * Runs code under a per-owner learning lock and hands out clock values built from the wall clock
 * and a stored last value. In the host application the lock is made up of a process mutex, a
 * storage lease and the owner's file lock, taken in that order; in an extension the journal lock
 * takes their place. Nested calls for the same owner reuse the outer lock and lease. reserveClocks
 * does not use the learning lock but guards its file with another mutex and file lock.
 */
#include "personal/PersonalStorage.h"

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/FileLock.h"
#include "base/SupportDiagnostics.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalKeyboardLearning.h"
#include "personal/PersonalStorageLease.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

namespace PersonalStorage {

namespace {
// The process-wide state of the learning lock; created on first use, never destroyed, and read or changed
// only under learningMutex.
struct LearningState {
    std::recursive_mutex learningMutex;
    QSet<QString> learningHolders;
    // Kept by owner so that a nested call can check whether the outer call's lease is still
    // usable.
    QHash<QString, std::shared_ptr<PersonalStorageLease>> learningLeases;
    std::function<void()> discardReadIndex;
};

LearningState& learning() {
    static auto* instance = new LearningState;
    return *instance;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

PersonalCrypto::Failure lockBusy() {
    return PersonalCrypto::Failure::storage(QStringLiteral("learning lock held elsewhere"));
}

// The file lock, waiting for another process at most until the deadline (none: as long as it takes).
std::optional<FileLock> acquireFileLock(const QString& path, const Deadline& deadline) {
    if (!deadline) {
        return FileLock::acquire(path);
    }
    // The attempt comes before the deadline check, so even a wait of 0 ms tries once.
    while (true) {
        if (std::optional<FileLock> lock =
                FileLock::acquire(path, FileLock::Mode::Exclusive, FileLock::Wait::TryOnce)) {
            return lock;
        }
        if (std::chrono::steady_clock::now() >= *deadline) {
            throw lockBusy();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void runAsFirstHolder(LearningState& state, const QString& owner, const std::function<void()>& body,
                      const Deadline& deadline) {
    const auto lease = PersonalStorageLease::acquire();
    // A lease that refuses use still has to be finished, as on the other failing paths below.
    if (!lease->beginUse()) {
        PersonalStorageLease::finish(lease);
        throw PersonalStorageLifecycle::Deferred();
    }
    std::optional<FileLock> fileLock;
    try {
        const QString folder = PersonalStorage::folder(owner);
        fileLock = acquireFileLock(folder + QStringLiteral("/learning.lock"), deadline);
    } catch (...) {
        PersonalStorageLease::finish(lease);
        throw;
    }
    // Reached only without a deadline; with one, acquireFileLock either returns a lock or throws.
    if (!fileLock) {
        PersonalStorageLease::finish(lease);
        throw PersonalCrypto::Failure::storage(QStringLiteral("learning lock unavailable"));
    }
    state.learningHolders.insert(owner);
    state.learningLeases.insert(owner, lease);
    // The owner leaves both tables before the file lock is given up, and the lease is finished
    // last, so it covers the whole time the lock is held.
    const auto release = [&] {
        state.learningLeases.remove(owner);
        state.learningHolders.remove(owner);
        fileLock->release();
        PersonalStorageLease::finish(lease);
    };
    try {
        // Waiting for the file lock can take long enough for the lease to be spent, so it is
        // checked again. Throwing inside the try block makes release run.
        if (lease->isSpent()) {
            throw PersonalStorageLifecycle::Deferred();
        }
        body();
    } catch (...) {
        release();
        throw;
    }
    release();
}

qint64 plusOne(qint64 value) {
    // Stays at the maximum, since adding one there would be signed overflow.
    return value == std::numeric_limits<qint64>::max() ? value : value + 1;
}

// The stored clock: an optional sign, then one or more digits and nothing else, within 64 bits; else 0.
qint64 parseClock(const QByteArray& text) {
    qsizetype i = 0;
    const bool negative = !text.isEmpty() && text[0] == '-';
    if (!text.isEmpty() && (text[0] == '+' || text[0] == '-')) {
        i = 1;
    }
    if (i == text.size()) {
        return 0;
    }
    quint64 magnitude = 0;
    // A negative number may be one larger in magnitude, because the smallest 64-bit value has no
    // positive counterpart.
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1
                                   : quint64(std::numeric_limits<qint64>::max());
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return 0;
        }
        const quint64 digit = quint64(c - '0');
        // Tested before multiplying, so the magnitude never passes the limit. With a limit of 127
        // and a magnitude of 12, digit 7 passes as (127 - 7) / 10 is 12, but digit 8 fails as (127
        // - 8) / 10 is 11.
        if (magnitude > (limit - digit) / 10) {
            return 0;
        }
        magnitude = magnitude * 10 + digit;
    }
    // Negating while still unsigned also yields the smallest 64-bit value, where negating a signed
    // number would overflow.
    return negative ? qint64(0 - magnitude) : qint64(magnitude);
}

void runLearningLocked(const QString& owner, const std::function<void()>& body, const Deadline& deadline) {
    if (!isHostApp()) {
        PersonalKeyboardLearning::withJournalLock(owner, body);
        return;
    }
    LearningState& state = learning();
    std::unique_lock lock(state.learningMutex, std::defer_lock);
    if (!deadline) {
        lock.lock();
    } else {
        // Polled rather than a timed lock: the thread sanitizer cannot see pthread_mutex_clocklock, which the
        // timed lock uses, and would report every access under this lock as a race.
        while (!lock.try_lock()) {
            // The file lock later uses the same deadline, so time spent here shortens the wait
            // left for it.
            if (std::chrono::steady_clock::now() >= *deadline) {
                throw lockBusy();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    try {
        if (state.learningHolders.contains(owner)) {
            // Only the thread holding the lock further up gets here.
            const auto lease = state.learningLeases.value(owner);
            // A nested run takes no lease of its own, so a spent outer lease stops it even though
            // the lock is held.
            if (!lease || lease->isSpent()) {
                throw PersonalStorageLifecycle::Deferred();
            }
            body();
        } else {
            runAsFirstHolder(state, owner, body, deadline);
        }
    } catch (...) {
        // Runs with the mutex still held, once for each nesting level the failure passes through.
        // A timeout while waiting for the mutex is thrown before this block and does not reach it.
        if (state.discardReadIndex) {
            state.discardReadIndex();
        }
        throw;
    }
}

} // namespace

void runWithLearningLock(const QString& owner, const std::function<void()>& body) {
    runLearningLocked(owner, body, std::nullopt);
}

void runWithLearningLockWithin(const QString& owner, int waitMs, const std::function<void()>& body) {
    runLearningLocked(owner, body, std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs));
}

void setReadIndexDiscarder(std::function<void()> discard) {
    LearningState& state = learning();
    // The discarder is called under this mutex, so it cannot be replaced during a call on another
    // thread.
    std::lock_guard lock(state.learningMutex);
    state.discardReadIndex = std::move(discard);
}

qint64 nextClock(qint64 after, const std::optional<QString>& owner) {
    return reserveClocks(after, 1, owner);
}

qint64 reserveClocks(qint64 after, qint64 count, const std::optional<QString>& owner) {
    std::lock_guard lock(mutex());
    const qint64 now = Clock::current().nowMs();
    QString clockFile;
    std::optional<FileLock> fileLock;
    try {
        const QString folder = PersonalStorage::folder(owner.value_or(activeOwner()));
        fileLock = FileLock::acquire(folder + QStringLiteral("/clock.lock"));
        clockFile = folder + QStringLiteral("/clock");
    } catch (const std::exception&) {
        // Without the folder or its lock, the clock file is left alone and the wall clock is the
        // answer.
        return now;
    }
    if (!fileLock) {
        return now;
    }
    qint64 stored = 0;
    try {
        stored = parseClock(AtomicFile::read(clockFile).value_or(QByteArray()));
    } catch (const std::exception&) {
        // An unreadable clock counts as 0.
    }
    // A stored value beyond the bound counts as 0, so it cannot carry the following clocks along
    // with it.
    if (stored > largestAdoptedClock) {
        SupportDiagnostics::log(QStringLiteral("personal_clock_reset"), {{QStringLiteral("stored"), stored}});
        stored = 0;
    }
    // With now 1000, a stored 1004, after 990 and a count of 3, the result is 1005 and the file
    // gets 1007, so the next call starts at 1008 or later.
    const qint64 result = std::max({now, plusOne(stored), plusOne(after)});
    // The room left is tested by subtraction because the sum itself could overflow; near the
    // maximum the last value is clamped. A count below 1 is treated as 1.
    const qint64 last = result > std::numeric_limits<qint64>::max() - (std::max<qint64>(count, 1) - 1)
                            ? std::numeric_limits<qint64>::max()
                            : result + (std::max<qint64>(count, 1) - 1);
    try {
        AtomicFile::writeOrThrow(clockFile, QByteArray::number(last));
    } catch (const std::exception&) {
        // The value is still handed out; the next call starts from the file as it is.
    }
    return result;
}

} // namespace PersonalStorage
