#pragma once

#include "backend/PersonalFailure.h"
#include "personal/PersonalSyncState.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>
#include <optional>
#include <stop_token>

// The error of every personalization request and of the sync run: the HTTP status (0 when the answer was not
// HTTP), the answer's "error" text (else "network") and the answer as a JSON object.
using PersonalSyncFailure = Backend::PersonalFailure;

// The sync session (owner, backend token, device id, generation) kept in the personal keychain item
// "personal-sync-session", its revocation and the account's sync policy. Every function is synchronous and
// may run on any thread.
//
// Secrets fail closed: a keychain that is locked or does not answer makes the readers below throw
// PersonalCrypto::Failure::storage (or answer "not active"), never read as a missing item, so no session is
// made or replaced while the real one cannot be read.
namespace PersonalSync {

// Cancellation of a run is a std::stop_token: a requested stop makes sessionIsActive false, so the run's
// next repository change or request fails with PersonalCrypto::Failure::account.
using Cancellation = std::stop_token;

// The stored session; none when the item is missing or does not decode. Throws Failure::storage when the
// keychain cannot answer.
std::optional<PersonalSyncSession> loadSession();

// True only when the stored session equals `session` (owner, token, device id, generation), the active owner
// ("local" when the item is missing) is its owner, and `cancel` has not been stopped. A keychain that cannot
// answer makes it false.
bool sessionIsActive(const PersonalSyncSession& session, const Cancellation& cancel = {});

// Opens the sync session of an owner and backend token: the stored one when its owner and token are these,
// else a new one (this device's id, a new lower-case UUID as generation) stored in "personal-sync-session".
// Throws PersonalSyncFailure(401, "device_revoked") for a revoked token, Failure::storage when the keychain
// cannot be read or written.
PersonalSyncSession openSession(const QString& owner, const QString& token);
// The account binding's name for openSession: the same function.
inline PersonalSyncSession ensureSession(const QString& owner, const QString& token) {
    return openSession(owner, token);
}

// True when "personal-sync-revoked" holds the lower-case hex SHA-256 of the token's UTF-8 bytes. Throws
// Failure::storage when the keychain cannot answer.
bool isRevoked(const QString& token);

// Revokes an active session: records its token as revoked, blanks "personal-sync-session" and makes "local"
// the active owner. Does nothing for a session that is no longer active; throws when the revocation cannot
// be recorded. Run under the owner's learning lock.
void revokeSession(const PersonalSyncSession& session, const Cancellation& cancel = {});

// Adopts the "revision" and "policy" of a backend answer: a revision lower than the stored one changes
// nothing; a missing one keeps the stored revision. "revision" counts only as a finite integer in the
// 64-bit range; "policy" only as an object whose every value is a Boolean.
void policyChanged(const QJsonObject& answer, PersonalSyncState& state);

// Whether a refused batch is split until the refused operation stands alone: "invalid_operation" or
// "operation_conflict" without a "operationId" in the details.
bool isQuarantinable(const QString& code, const QJsonObject& details);

} // namespace PersonalSync

// The account binding's bookkeeping of managed sync attempts: the attempt that waits and the ticket of the
// one being carried out. A value changed by its owner on one thread.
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

    // The pending attempt of `owner` when none is in flight, after marking it in flight; else none and no
    // change.
    std::optional<Attempt> begin(const QString& owner);
    // True when `attempt` is the pending one (ticket and owner; the intent is not compared).
    bool isCurrent(const Attempt& attempt) const;
};
