#pragma once

#include "base/Error.h"

#include <functional>
#include <memory>
#include <mutex>

// Whether the personal storage is open. It opens with the process and nothing here closes it; a closed
// storage or a spent lease makes storage work wait for a later try.
namespace PersonalStorageLifecycle {

bool isOpen();

// The storage action has to wait and be retried later; never a failure of the data.
class Deferred : public Error {
public:
    Deferred()
        : Error(QStringLiteral("PersonalStorageLifecycle.Deferred"), 0) {}
};

} // namespace PersonalStorageLifecycle

// Held by every action under the learning lock, from acquire to finish.
class PersonalStorageLease {
public:
    // Throws PersonalStorageLifecycle::Deferred when the storage is closed.
    static std::shared_ptr<PersonalStorageLease> acquire();
    // Marks the lease finished and runs its completion, at most once and outside the lease's mutex.
    static void finish(const std::shared_ptr<PersonalStorageLease>& lease);

    bool revocable() const { return false; }
    bool revoked() const;
    bool finished() const;
    bool inUse() const;
    bool isSpent() const; // revoked or finished
    // Marks the lease in use unless it is revoked or finished; false then.
    bool beginUse();
    void setCompletion(std::function<void()> completion);

private:
    PersonalStorageLease() = default;
    mutable std::mutex m_lock;
    bool m_revoked = false;
    bool m_finished = false;
    bool m_inUse = false;
    std::function<void()> m_completion;
};

// A gate that personal sync keeps while it opens an account's personal data: an opening's result applies only
// while the gate is active and its epoch is still the one the opening recorded.
struct PersonalAccountRefreshGate {
    bool active = true;
    qint64 epoch = 0;
    bool pending = false; // an opening was deferred and must be retried
};
