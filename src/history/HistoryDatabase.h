#pragma once

#include "history/HistoryEntry.h"
#include "history/HistoryLocalCipher.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QJsonObject;
struct sqlite3;
struct sqlite3_stmt;
class SerialQueue;

// The SQLite file of one account's history: sealed entries in `records`, the change log of sync in
// `operations`, text settings in `meta`. Made by `open` off the main thread; every later call comes from the
// history store's serial queue (asserted when the store named its queue). Closing happens in the destructor.
class HistoryDatabase {
public:
    using MakeCipher = std::function<HistoryLocalCipher(const QString& owner, bool create)>;
    // A bound parameter: NULL, a 64-bit integer, UTF-8 text or a blob.
    using Value = std::variant<std::monostate, qint64, QString, QByteArray>;

    // A prepared statement, finalized when it goes.
    class Statement {
    public:
        explicit Statement(sqlite3_stmt* statement)
            : m_statement(statement) {}
        Statement(Statement&& other) noexcept;
        Statement& operator=(Statement&&) = delete;
        Statement(const Statement&) = delete;
        ~Statement();

        // The SQLite result code of one step (SQLITE_ROW 100, SQLITE_DONE 101, or an error).
        int step();
        int columnCount() const;
        bool isNull(int column) const;
        qint64 int64(int column) const;
        QString text(int column) const; // NULL reads as ""
        QByteArray blob(int column) const;
        // The same bytes without a copy, valid until the next step.
        QByteArrayView blobView(int column) const;

    private:
        sqlite3_stmt* m_statement;
    };

    // One operation as it travels to and from the backend; the payload is the sealed entry (base64), empty
    // for a tombstone or an entry dropped by expiry or retention.
    struct Envelope {
        QString id;
        QString version;
        qint64 updated = 0; // ms since 1970
        qint64 date = 0;    // ms since 1970
        bool deleted = false;
        qint64 expiresAt = 0; // ms since 1970, 0 = never
        QString payload;

        bool operator==(const Envelope&) const = default;
        QJsonObject toJson() const;
        // Strict: all seven members, each of its own type; integers finite and within 64 bits.
        static Envelope fromJson(const QJsonObject& object); // throws HistoryFailure::protocolError
    };

    static constexpr int busyTimeoutMs = 3000;
    static constexpr int uploadBatchLimit = 80;
    static constexpr qsizetype maxSyncPlaintext = 32740;
    static inline const QString fileName = QStringLiteral("history-v2.sqlite");

    // The open sequence: account folder, history lock, build or migrate, verify, WAL, base link. Throws
    // HistoryFailure, HistoryLocalCipher failures, PosixError or Json::DecodeError; nothing is handed out
    // then.
    static std::shared_ptr<HistoryDatabase> open(const QString& dir, const QString& owner,
                                                 const MakeCipher& makeCipher,
                                                 const SerialQueue* queue = nullptr);
    ~HistoryDatabase();
    HistoryDatabase(const HistoryDatabase&) = delete;
    HistoryDatabase& operator=(const HistoryDatabase&) = delete;

    const QString& owner() const { return m_owner; }
    const QString& url() const { return m_url; }
    const QString& folder() const { return m_folder; }
    const QString& audioFolder() const { return m_audioFolder; }
    const HistoryLocalCipher& cipher() const { return *m_cipher; }
    // The entry of every record as last loaded or saved, by row id (lower-case).
    const QHash<QString, HistoryEntry>& cachedEntries();

    Statement prepare(const char* sql, const QList<Value>& parameters = {});
    // Prepare, one step that must finish, protect the files.
    void execute(const char* sql, const QList<Value>& parameters = {});
    // A fixed SQL text without values (schema, pragmas, transaction control).
    void exec(const char* sql);
    void protectFiles();
    std::optional<QString> metaValue(const QString& key);
    void setMeta(const QString& key, const QString& value);
    void verifyMeta();

    // Writes the row of `entry` and returns the plain JSON it sealed; inside the caller's transaction.
    QByteArray saveRecord(const HistoryEntry& entry, qint64 updated, qint64 expiresAt);
    // Every entry, newest first; refills `cachedEntries`. Fails as a whole on the first bad row.
    QList<HistoryEntry> loadRecords();
    // `cachedEntries` as stored now: loads every record only when another connection wrote since the cache
    // was filled or this one could not keep it up to date, so a merge or an upload batch costs the same at
    // any history size.
    const QHash<QString, HistoryEntry>& currentEntries();
    // The save pass: the stored records become `entries` in one transaction, a removal row for each entry
    // that went. True without a focus id, else whether that entry is stored afterwards.
    bool replaceEntries(const QList<HistoryEntry>& entries, int days, const std::optional<QUuid>& focus);
    // Removes the records whose expiry has passed; their ids.
    QList<QString> expireRecords();
    bool isCached(const QUuid& id);

    // Sync (on the history queue). The key is the account's 32-byte history key, keyId its SHA-256 hex.
    // The next upload batch, at most 80, each live one sealed (and the seal kept) when it had none yet.
    QList<Envelope> pendingOperations(const QByteArray& key, const QString& keyId);
    // Clears `pending` of each row whose version is still the one sent.
    void markSynced(const QList<Envelope>& envelopes);
    // The "entries" of a backend answer; protocolError unless it is an array of valid envelopes.
    static QList<Envelope> decodeEnvelopes(const QJsonObject& response);
    // Merges received envelopes; the whole list is checked and opened before anything is written. True when
    // a record was removed.
    bool applyRemote(const QList<Envelope>& envelopes, const QByteArray& key, const QString& keyId,
                     int historyDays);
    bool applyResponse(const QJsonObject& response, const QByteArray& key, const QString& keyId,
                       int historyDays);
    // Once per database: every live entry queued again under a new version, so it goes up with a full
    // payload.
    void rebuildPayloads();
    // Every tombstone and every operation whose record exists goes up again, sealed afresh.
    void requeueAll();
    static QByteArray syncAssociatedData(const QString& keyId, const Envelope& envelope);
    // The plaintext of an entry's sync payload, built from its operation row.
    static QByteArray syncPayload(const Envelope& operation, const HistoryEntry& entry);
    // Seals a plaintext for `operation`: the base64 payload. protocolError above maxSyncPlaintext.
    static QString sealSyncPayload(const QByteArray& plaintext, const QByteArray& key, const QString& keyId,
                                   const Envelope& operation);

    static qint64 nowMilliseconds();
    static qint64 expiryFor(qint64 dateMs, int days);

private:
    HistoryDatabase(const QString& dir, const QString& owner, const SerialQueue* queue);
    void openSequence(const MakeCipher& makeCipher);
    void build(const QString& migrating);
    void openConnection(const QString& path);
    void closeConnection();
    void rollbackQuietly();
    void assertQueue() const;
    // The connection's view of commits by other connections; changes when another one writes the file.
    qint64 dataVersion();
    void forgetLoaded();
    void noteWrite(const char* sql);
    // The plain JSON of a stored record, read and opened again; empty when there is no such row.
    std::optional<QByteArray> storedJson(const QString& id);

    sqlite3* m_db = nullptr;
    std::optional<QString> m_openedURL;
    QString m_dir;
    QString m_owner;
    QString m_folder;
    QString m_url;
    QString m_audioFolder;
    // The stored entries by row id, kept in step with the records, so the save pass compares entries
    // instead of encoding every one of them again. Made from the loaded lists when first needed (an open
    // never needs it), then kept by the save pass and expiry.
    QHash<QString, HistoryEntry> m_cachedEntries;
    bool m_cacheBuilt = false;
    // What the last load read (row ids and entries, in order), reused while neither this connection wrote a
    // record nor another connection committed anything (the data version), so a retention pass or a save
    // right after a load does not decrypt every record again. Dropped once a write made it stale.
    QList<QString> m_loadedIds;
    QList<HistoryEntry> m_loadedEntries;
    std::optional<qint64> m_loadedEarliestExpiry; // of the loaded records that expire
    std::optional<qint64> m_entriesVersion;
    std::optional<qint64> m_cacheVersion;
    std::optional<HistoryLocalCipher> m_cipher;
    const SerialQueue* m_queue = nullptr;
};
