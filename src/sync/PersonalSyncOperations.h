#pragma once

#include "personal/PersonalSyncState.h"

#include <QByteArray>
#include <QString>
#include <optional>

// Sealing of operations, the checks every operation passes before it is pushed or folded, and the rebuilding
// of all local operations. The key is the account's sync key (the keychain item "sync." + owner, 32 bytes),
// never the key that seals files at rest. Functions that take a state change it in place and run inside a
// repository change.
namespace PersonalSync {

// Consecutive clock values for a batch of new operations: one step of the owner's monotonic clock for the
// first and one at the end to store the last, in place of a clock file write (with its fsync) per operation.
class ClockSequence {
public:
    explicit ClockSequence(std::optional<QString> owner = std::nullopt)
        : m_owner(std::move(owner)) {}
    qint64 next();
    // Stores the last value handed out, so every later clock of the owner exceeds it.
    void finish();

private:
    std::optional<QString> m_owner;
    std::optional<qint64> m_last;
    bool m_stored = true; // the last value is the one the clock file holds
};

// Lower-case hex SHA-256 of the key's 32 bytes, sent as "keyId".
QString keyId(const QByteArray& key);

// The associated data that binds a sealed payload to its operation: "velmora.personalization.v1|" key id,
// id, category, entity, kind, generation, clock and device id, joined by "|".
QByteArray operationContext(const QString& keyId, const PersonalOperation& operation);

// The fields as JSON sealed under the key with the operation's context, as strict Base64 in `payload`.
// Throws what sealing throws.
PersonalOperation sealOperation(const PersonalLocalOperation& operation, const QByteArray& key);

// The fields of a sealed operation: strict Base64, opened under the key and the operation's context, decoded
// as a map of field values. Throws Failure::payload for Base64 that does not decode, the cipher's error for a
// box that does not open, Json::DecodeError for fields that do not decode.
PersonalValues openOperation(const PersonalOperation& operation, const QByteArray& key);

// Moves the dirty operations of enabled categories, by clock then id, into `pending` sealed (one whose id is
// pending already is dropped); the others stay dirty. Throws what sealing throws.
void sealDirty(PersonalSyncState& state, const QByteArray& key);

struct RemoteCheck {
    bool invalid = false;     // fails the wire checks: id, entity, kind, generation, clock, payload size
    bool otherDevice = false; // made under another device id
};
RemoteCheck validateRemote(const PersonalOperation& operation, const QString& deviceId);

// A valid operation of another device id re-issued under this device: a new id and clock, the fields (a
// counter keeps its "counterDeviceId"). None when it does not open.
std::optional<PersonalLocalOperation> rebind(const PersonalOperation& operation, const QByteArray& key,
                                             const QString& deviceId, const QString& owner);

struct IsolationCounts {
    int quarantined = 0;
    int rebound = 0;
    bool operator==(const IsolationCounts&) const = default;
};
// Sets aside the pending operations that fail the wire checks or belong to another device id (re-issuing the
// latter as dirty operations of this device) and rebinds dirty operations of another device id.
IsolationCounts precheck(PersonalSyncState& state, const QByteArray& key, const QString& deviceId,
                         const QString& owner);

// Starting over after the account's cloud data was cleared: no cursor, revision 0, nothing pending or dirty,
// every category off, and every record that is not deleted queued again as local operations of this device.
// Throws when the clock or keychain step fails.
void localOperations(PersonalSyncState& state);

} // namespace PersonalSync
