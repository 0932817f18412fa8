#include "backend/Backend.h"

#include "backend/BackendHooks.h"
#include "base/NotificationCenter.h"
#include "base/ThreadCheck.h"
#include "core/AuthKeychain.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"

using namespace Qt::Literals::StringLiterals;

namespace Backend {

std::mutex& authLock() {
    static std::mutex* lock = new std::mutex; // lives for the whole process
    return *lock;
}

AuthLockGuard::AuthLockGuard()
    : m_lock(authLock()) {}

AuthLockGuard::~AuthLockGuard() {
    unlock();
}

void AuthLockGuard::postAfterUnlock(const QString& notification) {
    m_pending.append(notification);
}

void AuthLockGuard::unlock() {
    if (m_lock.owns_lock()) {
        m_lock.unlock();
    }
    for (const QString& notification : std::exchange(m_pending, {})) {
        NotificationCenter::instance().post(notification);
    }
}

void postSessionChanged(const std::optional<QString>& token, AuthLockGuard& held) {
    BackendHooks::sessionChanging().run();
    AuthKeychain::replace(u"session"_s, token);
    // Observers of the session take authLock themselves, so they hear of it once the caller lets go.
    held.postAfterUnlock(Notifications::sessionChanged);
}

void signOutLocally() {
    VELMORA_ASSERT_MAIN_THREAD();
    BackendHooks::speechAccessReset().run();
    {
        AuthLockGuard held;
        postSessionChanged(std::nullopt, held);
        Defaults::standard().remove(u"email"_s);
        Defaults::standard().remove(u"personalAccountID"_s);
    }
    try {
        PersonalKeychain::set(u"personal-binding-token"_s, std::nullopt);
    } catch (const std::exception&) {
        // A binding token that cannot be deleted is checked again at the next binding.
    }
    try {
        PersonalStorage::setActiveOwner(std::nullopt);
    } catch (const std::exception&) {
        // The personal owner follows the account again when personal data is next opened.
    }
    BackendHooks::accountChanged().run();
    NotificationCenter::instance().post(Notifications::personalAccountChanged);
    NotificationCenter::instance().post(Notifications::historyAccountChanged);
}

} // namespace Backend
