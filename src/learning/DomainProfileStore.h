#pragma once

#include <QJsonObject>
#include <mutex>
#include <optional>

// The domain profile learned from dictated sentences. What exists so far is what clean-up requests read of
// it: the profile to send, which learning fills in.
class DomainProfileStore {
public:
    static DomainProfileStore& shared();

    // Under the store's lock: none while the domain profile is turned off, else the current profile (none
    // until one has been learned).
    std::optional<QJsonObject> requestProfile() const;

    void setEnabled(bool enabled);
    void setProfile(const std::optional<QJsonObject>& profile);

private:
    mutable std::mutex m_lock;
    bool m_enabled = true;
    std::optional<QJsonObject> m_profile;
};
