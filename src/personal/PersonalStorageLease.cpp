/*
 * Hands out leases on the personal storage and ends each at most once. The open flag and each
 * lease have their own mutex, and neither is held while the other is taken.
 */
#include "personal/PersonalStorageLease.h"

namespace PersonalStorageLifecycle {

namespace {
std::mutex& lifecycleMutex() {
    // Never destroyed, so threads still running during exit can lock it.
    static auto* instance = new std::mutex;
    return *instance;
}
bool storageOpen = true; // nothing closes the storage yet
} // namespace

bool isOpen() {
    std::lock_guard lock(lifecycleMutex());
    return storageOpen;
}

} // namespace PersonalStorageLifecycle

std::shared_ptr<PersonalStorageLease> PersonalStorageLease::acquire() {
    if (!PersonalStorageLifecycle::isOpen()) {
        throw PersonalStorageLifecycle::Deferred();
    }
    // The constructor is private, out of std::make_shared's reach.
    std::shared_ptr<PersonalStorageLease> lease(new PersonalStorageLease);
    // Asked again, so a close since the first check still ends in Deferred, with the new lease
    // finished.
    if (!PersonalStorageLifecycle::isOpen()) {
        finish(lease);
        throw PersonalStorageLifecycle::Deferred();
    }
    return lease;
}

void PersonalStorageLease::finish(const std::shared_ptr<PersonalStorageLease>& lease) {
    std::function<void()> completion;
    {
        std::lock_guard lock(lease->m_lock);
        if (lease->m_finished) {
            return;
        }
        lease->m_finished = true;
        completion = std::exchange(lease->m_completion, nullptr);
    }
    // The mutex is not recursive: a completion that asks the lease for its state would deadlock
    // under it.
    if (completion) {
        completion();
    }
}

bool PersonalStorageLease::revoked() const {
    std::lock_guard lock(m_lock);
    return m_revoked;
}

bool PersonalStorageLease::finished() const {
    std::lock_guard lock(m_lock);
    return m_finished;
}

bool PersonalStorageLease::inUse() const {
    std::lock_guard lock(m_lock);
    return m_inUse;
}

bool PersonalStorageLease::isSpent() const {
    std::lock_guard lock(m_lock);
    return m_revoked || m_finished;
}

bool PersonalStorageLease::beginUse() {
    std::lock_guard lock(m_lock);
    // Checked and marked under one lock, so finish cannot come in between.
    if (m_revoked || m_finished) {
        return false;
    }
    m_inUse = true;
    return true;
}

void PersonalStorageLease::setCompletion(std::function<void()> completion) {
    std::lock_guard lock(m_lock);
    m_completion = std::move(completion);
}
