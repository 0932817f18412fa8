#pragma once

#include "personal/PersonalLockedCall.h"

#include <QString>
#include <functional>
#include <optional>

namespace PersonalStorage {

// Runs `body` under the owner's learning lock and returns its result; the body's failure is passed on.
// In the host application: the process-wide recursive learning mutex, a storage lease, and an exclusive flock
// on "learning.lock" in the owner's folder, which serialises the host with other processes of the product.
// A body that re-enters for the same owner on the same thread runs at once, without a second file lock.
// Adds PersonalStorageLifecycle::Deferred, PersonalCrypto::Failure::storage (the lock file cannot be opened
// or locked) and the folder's PosixError. In an app extension the body runs under the keyboard journal lock.
void runWithLearningLock(const QString& owner, const std::function<void()>& body);
template <typename Body>
auto withLearningLock(const QString& owner, Body&& body) {
    return PersonalLockedCall::call(
        [&](const std::function<void()>& run) { runWithLearningLock(owner, run); }, std::forward<Body>(body));
}

// Work that fails under the learning lock may leave the learning read index behind the files; the index
// registers here how to discard the process's current index, which then reopens from the files.
void setReadIndexDiscarder(std::function<void()> discard);

// The owner's next clock value in milliseconds since 1970: larger than every value handed out before for that
// owner (in any thread or process sharing the folder) and than `after`, and at least the wall clock. Kept in
// the file "clock" under "clock.lock". Without a usable folder or lock file it returns the wall clock as it
// is. Never fails; at the largest 64-bit value it stays there. No owner means the active owner.
qint64 nextClock(qint64 after, const std::optional<QString>& owner = std::nullopt);

} // namespace PersonalStorage
