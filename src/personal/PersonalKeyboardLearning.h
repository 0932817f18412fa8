#pragma once

#include "personal/PersonalLockedCall.h"

#include <QString>
#include <functional>

struct PersonalLocalOperation;

// The exchange with a keyboard extension of the product through files in the owner's personal folder.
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

} // namespace PersonalKeyboardLearning
