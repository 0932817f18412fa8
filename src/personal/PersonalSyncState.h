#pragma once

#include "personal/PersonalRecord.h"

#include <QHash>
#include <QSet>

// Progress of the import of legacy dictionary data, kept inside the repository state.
struct PersonalLegacyMigration {
    QString snapshotId;
    std::optional<QString> cursor;
    bool hasMore = false;
    QList<PersonalOperation> operations;
    bool complete = false;

    bool operator==(const PersonalLegacyMigration&) const = default;

    Json::Value toJson() const;
    static PersonalLegacyMigration fromJson(const Json::Value& json);
};

// The repository state: the folded records with the sync bookkeeping. Stored as the sealed file
// "repository".
struct PersonalSyncState {
    std::optional<PersonalLegacyMigration> legacyMigration;
    QHash<QString, PersonalRecord> records; // keyed by PersonalRecord::key
    QList<PersonalOperation> pending;
    QList<PersonalOperation> quarantine;
    QList<PersonalLocalOperation> dirty;
    // Ids of every operation already folded. Held in NFC (PersonalOrder::identityKey) so canonically
    // equivalent ids meet: go through hasApplied and markApplied.
    QSet<QString> applied;
    std::optional<QString> cursor;
    qint64 revision = 0;
    QMap<QString, bool> policy;
    std::optional<QMap<QString, qint64>> lastSuccess;

    bool hasApplied(const QString& id) const;
    void markApplied(const QString& id);

    bool operator==(const PersonalSyncState&) const = default;

    Json::Value toJson() const;
    static PersonalSyncState fromJson(const Json::Value& json);
    QByteArray encoded() const;
    static PersonalSyncState decode(const QByteArray& bytes);
};

// The personal sync session, kept as the JSON text of the keychain item "personal-sync-session". Note the
// key "deviceID", unlike the "deviceId" of operations.
struct PersonalSyncSession {
    QString owner;
    QString token;
    QString deviceID;
    QString generation;

    bool operator==(const PersonalSyncSession&) const = default;

    Json::Value toJson() const;
    static PersonalSyncSession fromJson(const Json::Value& json);
    QByteArray encoded() const;
    static PersonalSyncSession decode(const QByteArray& bytes);
};
