#include "learning/DomainProfileStore.h"

DomainProfileStore& DomainProfileStore::shared() {
    static DomainProfileStore* store = new DomainProfileStore; // lives for the whole process
    return *store;
}

std::optional<QJsonObject> DomainProfileStore::requestProfile() const {
    std::lock_guard lock(m_lock);
    return m_enabled ? m_profile : std::nullopt;
}

void DomainProfileStore::setEnabled(bool enabled) {
    std::lock_guard lock(m_lock);
    m_enabled = enabled;
}

void DomainProfileStore::setProfile(const std::optional<QJsonObject>& profile) {
    std::lock_guard lock(m_lock);
    m_profile = profile;
}
