/*
 * Keeps one personal sync session in the keychain and decides whether work begun under it may go
 * on. openSession reuses the stored session for the same owner and token, or stores one with a
 * fresh generation, and sessionIsActive compares a caller's copy with what is stored now.
 * revokeSession leaves a hash of the token behind, which openSession checks first. Apart from the
 * keychain, policyChanged merges a server answer into the sync state, and the retry methods hand
 * out a pending attempt.
 */
#include "sync/PersonalSyncSession.h"

#include "base/Crypto.h"
#include "base/Json.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"

#include <QJsonValue>
#include <cmath>

namespace PersonalSync {

namespace {

const QString sessionItem = QStringLiteral("personal-sync-session");
const QString revokedItem = QStringLiteral("personal-sync-revoked");
const QString activeOwnerItem = QStringLiteral("active-owner");

QString newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

} // namespace

std::optional<PersonalSyncSession> loadSession() {
    // Read outside the try, so a keychain failure reaches the caller instead of looking like a
    // missing session.
    const std::optional<QString> text = PersonalKeychain::secret(sessionItem);
    if (!text) {
        return std::nullopt;
    }
    try {
        return PersonalSyncSession::decode(text->toUtf8());
    } catch (const std::exception&) {
        return std::nullopt; // a blanked or damaged item is no session
    }
}

bool sessionIsActive(const PersonalSyncSession& session, const Cancellation& cancel) {
    try {
        const std::optional<PersonalSyncSession> stored = loadSession();
        // The generation tells apart two sessions with equal owner, token and device, so a copy
        // from before a reopening no longer matches.
        if (!stored || stored->owner != session.owner || stored->token != session.token ||
            stored->deviceID != session.deviceID || stored->generation != session.generation) {
            return false;
        }
        if (PersonalKeychain::secret(activeOwnerItem).value_or(QStringLiteral("local")) != session.owner) {
            return false;
        }
    } catch (const PersonalCrypto::Failure&) {
        return false; // a keychain that cannot answer proves nothing
    }
    // Cancellation counts as inactive, so revokeSession does nothing for a cancelled caller.
    return !cancel.stop_requested();
}

bool isRevoked(const QString& token) {
    const std::optional<QString> revoked = PersonalKeychain::secret(revokedItem);
    return revoked && *revoked == Crypto::sha256Hex(token.toUtf8());
}

PersonalSyncSession openSession(const QString& owner, const QString& token) {
    // Must precede the lookup: when blanking failed in revokeSession, the stored session still
    // matches this token.
    if (isRevoked(token)) {
        throw PersonalSyncFailure(401, QStringLiteral("device_revoked"));
    }
    if (const std::optional<PersonalSyncSession> stored = loadSession();
        stored && stored->owner == owner && stored->token == token) {
        return *stored;
    }
    PersonalSyncSession session{owner, token, PersonalStorage::deviceID(), newUuid()};
    PersonalKeychain::set(sessionItem, QString::fromUtf8(session.encoded()));
    return session;
}

void revokeSession(const PersonalSyncSession& session, const Cancellation& cancel) {
    // A caller holding an outdated session must not end the one that replaced it.
    if (!sessionIsActive(session, cancel)) {
        return;
    }
    PersonalKeychain::set(revokedItem, Crypto::sha256Hex(session.token.toUtf8()));
    try {
        PersonalKeychain::set(sessionItem, QString());
    } catch (const std::exception&) {
        // The revoked mark alone already refuses the token.
    }
    PersonalStorage::setActiveOwner(QStringLiteral("local"));
}

void policyChanged(const QJsonObject& answer, PersonalSyncState& state) {
    const QJsonValue revision = answer.value(QStringLiteral("revision"));
    if (revision.isDouble()) {
        const double value = revision.toDouble();
        // Only a finite number inside the 64-bit range counts; anything else is as if it were absent.
        if (std::isfinite(value) && value > -9223372036854775808.0 && value < 9223372036854775808.0) {
            const qint64 number = revision.toInteger(qint64(value));
            // With state revision 7, an answer of 6 is dropped whole, policy included; 7 or 8 goes
            // on, as does an answer without a usable revision.
            if (number < state.revision) {
                return;
            }
            state.revision = number;
        }
    }
    const QJsonValue policy = answer.value(QStringLiteral("policy"));
    if (!policy.isObject()) {
        return;
    }
    // Filled aside so that a bad entry leaves no half-adopted policy; an empty object does replace
    // the policy with an empty map.
    QMap<QString, bool> adopted;
    const QJsonObject object = policy.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isBool()) {
            return; // not a map of category to Boolean: the stored policy stays
        }
        adopted.insert(it.key(), it.value().toBool());
    }
    state.policy = std::move(adopted);
}

// Accepts only refusals that leave the operation unnamed; the key's presence alone, even with a
// null value, rules one out.
bool isQuarantinable(const QString& code, const QJsonObject& details) {
    return (code == u"invalid_operation" || code == u"operation_conflict") &&
           !details.contains(QStringLiteral("operationId"));
}

} // namespace PersonalSync

std::optional<PersonalManagedSyncRetry::Attempt> PersonalManagedSyncRetry::begin(const QString& owner) {
    if (!pending || pending->owner != owner || inFlight) {
        return std::nullopt;
    }
    // The attempt stays in pending while in flight, so isCurrent can tell when another ticket has
    // replaced it.
    inFlight = pending->ticket;
    return pending;
}

bool PersonalManagedSyncRetry::isCurrent(const Attempt& attempt) const {
    return pending && pending->ticket == attempt.ticket && pending->owner == attempt.owner;
}
