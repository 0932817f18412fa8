#pragma once

#include <QString>
#include <QUuid>
#include <optional>

// The bookkeeping of managed sync attempts: at most one attempt waits to succeed (a resume after an account
// was opened, or the user's enable), and at most one run of it is under way.
struct PersonalManagedSyncRetry {
    enum class Intent { Resume, Enable };
    struct Attempt {
        QString owner;
        Intent intent = Intent::Resume;
        QUuid ticket;

        bool operator==(const Attempt&) const = default;
    };

    std::optional<Attempt> pending;
    std::optional<QUuid> inFlight;

    // The pending attempt of `owner` when no run of an attempt is under way, which it then records as in
    // flight; otherwise none and no change.
    std::optional<Attempt> begin(const QString& owner) {
        if (!pending || pending->owner != owner || inFlight) {
            return std::nullopt;
        }
        inFlight = pending->ticket;
        return pending;
    }
    // Whether `attempt` is still the pending one (same ticket and owner).
    bool isCurrent(const Attempt& attempt) const {
        return pending && pending->ticket == attempt.ticket && pending->owner == attempt.owner;
    }
    void clear() {
        pending.reset();
        inFlight.reset();
    }
};
