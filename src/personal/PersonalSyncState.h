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
    // Keyed by PersonalRecord::key, with the bytes the first operation of the entity brought. Canonically
    // equivalent keys name one record: look records up with findRecord and add them with insertRecord.
    QHash<QString, PersonalRecord> records;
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

    // The record whose key is canonically equivalent to `key`, else null. One hash lookup when the bytes
    // match; otherwise one more in an index of the keys' NFC forms.
    PersonalRecord* findRecord(const QString& key);
    const PersonalRecord* findRecord(const QString& key) const;
    // Stores a record under a key that findRecord does not know yet, keeping its index current.
    void insertRecord(const QString& key, PersonalRecord record);

    bool operator==(const PersonalSyncState&) const = default;

    Json::Value toJson() const;
    static PersonalSyncState fromJson(const Json::Value& json);
    QByteArray encoded() const;
    static PersonalSyncState decode(const QByteArray& bytes);

private:
    // Where canonically equivalent record keys meet: the NFC form of each stored key to the stored key. A
    // lookup aid, not part of the state (it never makes two states differ). Built on the first lookup that
    // misses, and again whenever records changed in size behind its back.
    struct RecordKeyIndex {
        QHash<QString, QString> storedKeys;
        qsizetype indexed = -1; // the size of records when last in step with it
        bool operator==(const RecordKeyIndex&) const { return true; }
    };
    void rebuildRecordKeyIndex() const;
    mutable RecordKeyIndex m_recordKeys;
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
