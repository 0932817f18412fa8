/*
 * Serialises work on the keyboard journal, between threads by a recursive mutex and between
 * processes by a file lock, and appends plain operations through appendEntry. The outermost call
 * for an owner takes both locks, and calls nested in it run their body directly.
 */
#include "personal/PersonalKeyboardLearning.h"

#include "base/FileLock.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalStorage.h"

#include <QSet>

#include <mutex>

namespace PersonalKeyboardLearning {

namespace {
std::recursive_mutex& journalLock() {
    static auto* instance = new std::recursive_mutex;
    return *instance;
}
// Owners whose journal file lock this process holds; changed only under journalLock.
QSet<QString>& journalHolders() {
    static auto* instance = new QSet<QString>;
    return *instance;
}
} // namespace

void runWithJournalLock(const QString& owner, const std::function<void()>& body) {
    std::lock_guard lock(journalLock());
    // With the mutex held, a listed owner can only come from this thread further up; acquiring the
    // file lock a second time could wait on itself.
    if (journalHolders().contains(owner)) {
        body();
        return;
    }
    const QString folder = PersonalStorage::folder(owner);
    auto fileLock = FileLock::acquire(folder + QStringLiteral("/keyboard-journal.lock"));
    if (!fileLock) {
        throw PersonalCrypto::Failure::storage(QStringLiteral("keyboard journal lock unavailable"));
    }
    journalHolders().insert(owner);
    try {
        body();
    } catch (...) {
        journalHolders().remove(owner);
        throw;
    }
    journalHolders().remove(owner);
}

void appendOperation(const PersonalLocalOperation& operation, const QString& owner) {
    appendEntry(Entry{operation, std::nullopt, std::nullopt}, owner);
}

} // namespace PersonalKeyboardLearning
