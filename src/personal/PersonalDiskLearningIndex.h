#pragma once

#include "personal/PersonalReadProjectionCache.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

struct sqlite3;
struct PersonalLearningRow;
struct PersonalLocalOperation;
enum class PersonalCategory;

// The host application's read index of an owner's learning rows: a SQLite database private to this process
// ("read-index-<pid>.sqlite" in the owner's personal folder), built from the sealed learning projection with
// the inbox operations still waiting applied on top. Each open compares a fingerprint of those sources: when
// nothing changed it costs no SQL, new inbox files are applied incrementally, anything else rebuilds it. Row
// payloads and operations are sealed with the owner's key; only positions, categories, entities, operation
// ids and clocks are stored in clear.
//
// An index takes no lock of its own: callers open and read it under the owner's learning lock.
class PersonalDiskLearningIndex final {
public:
    // The owner's up-to-date index, also left as the current one. Fails with PersonalCrypto::Failure::storage
    // in an app extension, and otherwise with the failure of the step that failed (the current index is then
    // dropped, so the next open starts from a fresh database).
    static std::shared_ptr<PersonalDiskLearningIndex> open(const QString& owner);

    // The process's current index, absent at start.
    static std::shared_ptr<PersonalDiskLearningIndex> current();
    // Drops the current index (torn down once no reader holds it), so that the next open starts afresh.
    static void discardCurrent();

    // Hands `body` the rows of the categories, category by category in the order given and within one in
    // ascending position; deleted rows only when includeDeleted is set. A failure of body stops the walk and
    // is passed on.
    void rows(const QList<PersonalCategory>& categories, bool includeDeleted,
              const std::function<void(const PersonalLearningRow&)>& body);

    // Closes the database and deletes its files.
    ~PersonalDiskLearningIndex();
    PersonalDiskLearningIndex(const PersonalDiskLearningIndex&) = delete;
    PersonalDiskLearningIndex& operator=(const PersonalDiskLearningIndex&) = delete;

    // A restorable copy of an index: "read-index-snapshot.sqlite" (a database of the index's form) and
    // "read-index-snapshot.sealed" (the record describing it, sealed under snapshotContext).
    static inline const QString snapshotDatabaseName = QStringLiteral("read-index-snapshot.sqlite");
    static inline const QString snapshotRecordName = QStringLiteral("read-index-snapshot.sealed");
    static QByteArray snapshotContext(const QString& owner);
    // Lower-case hex SHA-256 of a file's whole content, read in chunks; throws PosixError when it cannot be
    // read.
    static QString fileDigest(const QString& path);
    // The identity text of the owner's learning-projection file in `folder`: changes whenever any field of
    // its stamp changes, and is a fixed text of its own when the file is missing.
    static QString projectionIdentity(const QString& folder);

    // What the index reflects, as a snapshot writer records it.
    const QString& owner() const { return m_owner; }
    const QString& folder() const { return m_folder; }
    QString databasePath() const;
    const QString& fingerprint() const { return m_fingerprint; }
    const QString& builtProjectionIdentity() const { return m_projectionIdentity; }
    const QHash<QString, PersonalReadProjectionCache::Stamp>& sourceFiles() const { return m_sourceFiles; }
    qint64 nextPosition() const { return m_nextPosition; }
    const std::optional<std::pair<qint64, QString>>& lastOrder() const { return m_lastOrder; }

    // How the index came to be as it is, for tests and benchmarks.
    struct Activity {
        quint64 statements = 0; // SQL statements prepared or executed
        quint64 rebuilds = 0;
        quint64 incrementalUpdates = 0;
        quint64 restores = 0;
    };
    const Activity& activity() const { return m_activity; }

private:
    struct Sources;
    class Statement;
    struct Damage {
        int count = 0;     // inbox files that did not open or decode
        QStringList moved; // the names of those moved aside
    };

    PersonalDiskLearningIndex(QString owner, QByteArray key, QString folder);
    void createDatabase();
    Sources computeFingerprint() const;
    QString projectionPath() const;
    void restoreSnapshot();
    bool catchUp(const Sources& sources);
    void rebuild(const Sources& sources);
    void finishBuild(const Sources& sources, const Damage& damage);
    void commit(const QString& fingerprint, const QList<PersonalReadProjectionCache::Stamp>& stamps);
    void loadProjection(const QString& path);
    Damage loadEvents(const QList<PersonalReadProjectionCache::Stamp>& files);
    bool insertEvent(const QString& id, const QString& path);
    void applyEvents();
    void apply(const PersonalLocalOperation& operation);
    std::optional<std::pair<qint64, PersonalLearningRow>> findRow(PersonalCategory category,
                                                                  const QString& entity);
    PersonalLearningRow decodeRow(Statement& statement) const;
    void insertRow(const PersonalLearningRow& row, qint64 position);
    QByteArray rowContext(qint64 position, const QString& category, const QString& entity) const;
    QByteArray eventContext(const QString& id) const;
    void rejectRestoredSnapshot() const;
    void execute(const char* sql);
    void rollback();

    sqlite3* m_db = nullptr;
    QString m_owner;
    QByteArray m_key;
    QString m_folder;
    QString m_fingerprint;
    QHash<QString, PersonalReadProjectionCache::Stamp> m_sourceFiles;
    QString m_projectionIdentity;
    qint64 m_nextPosition = 0;
    std::optional<std::pair<qint64, QString>> m_lastOrder;
    // The digest of the snapshot this index was restored from, until it has been built on successfully.
    std::optional<QString> m_restoredDigest;
    mutable Activity m_activity;
};
