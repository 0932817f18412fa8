// The record rows of the history database: sealing, loading, the save pass and expiry.
#include "history/HistoryDatabase.h"

#include "history/HistoryFailure.h"

#include <QSet>
#include <QUuid>

#include <sqlite3.h>

namespace {
const QString recordKind = QStringLiteral("record");
const QString appliedDaysKey = QStringLiteral("appliedHistoryDays");
const char* const writeOperation = "INSERT OR REPLACE INTO operations VALUES(?,?,?,?,?,?,NULL,1)";
} // namespace

QByteArray HistoryDatabase::saveRecord(const HistoryEntry& entry, qint64 updated, qint64 expiresAt) {
    assertQueue();
    const QByteArray json = entry.encoded();
    const QString id = entry.lowerId();
    const QByteArray sealed = cipher().seal(json, recordKind, id);
    execute("INSERT OR REPLACE INTO records VALUES(?,?,?,?,?,?,?,?,?,?,?)",
            {id, entry.date, QString(), QString(), entry.audioMs, qint64(entry.cancelled == true ? 1 : 0),
             std::monostate{}, qint64(entry.translated == true ? 1 : 0), updated, sealed, expiresAt});
    return json;
}

QList<HistoryEntry> HistoryDatabase::loadRecords() {
    assertQueue();
    Statement statement = prepare("SELECT id,json FROM records ORDER BY date DESC,id");
    QList<HistoryEntry> entries;
    QHash<QString, QByteArray> plain;
    for (;;) {
        const int status = statement.step();
        if (status == SQLITE_DONE) {
            break;
        }
        if (status != SQLITE_ROW) {
            throw HistoryFailure::database(QStringLiteral("load records"));
        }
        const QByteArray sealed = statement.blob(1);
        if (sealed.isEmpty()) {
            throw HistoryFailure::database(QStringLiteral("record without json"));
        }
        const QString id = statement.text(0);
        QByteArray json = cipher().open(sealed, recordKind, id);
        entries.append(HistoryEntry::decode(json));
        plain.insert(id, std::move(json));
    }
    m_cached = std::move(plain);
    return entries;
}

bool HistoryDatabase::isCached(const QUuid& id) const {
    return m_cached.contains(HistoryIds::lower(id));
}

bool HistoryDatabase::replaceEntries(const QList<HistoryEntry>& entries, int days,
                                     const std::optional<QUuid>& focus) {
    assertQueue();
    loadRecords();
    exec("BEGIN IMMEDIATE");
    protectFiles();
    QHash<QString, QByteArray> copy = m_cached;
    try {
        const QString daysText = QString::number(days);
        const bool sameDays = metaValue(appliedDaysKey) == daysText;
        const qint64 now = nowMilliseconds();

        QSet<QString> keep;
        keep.reserve(entries.size());
        for (const HistoryEntry& entry : entries) {
            keep.insert(entry.lowerId());
        }
        const QStringList storedIds = copy.keys();
        for (const QString& id : storedIds) {
            if (keep.contains(id)) {
                continue;
            }
            execute(writeOperation,
                    {id, HistoryIds::lower(QUuid::createUuid()), now, now, qint64(1), qint64(0)});
            execute("DELETE FROM records WHERE id=?", {id});
            copy.remove(id);
        }

        for (const HistoryEntry& entry : entries) {
            const QString id = entry.lowerId();
            const QByteArray json = entry.encoded();
            const qint64 expiry = expiryFor(entry.date, days);
            const auto cachedIt = copy.constFind(id);
            const bool same = cachedIt != copy.constEnd() && *cachedIt == json;
            std::optional<qint64> storedExpiry;
            std::optional<qint64> deleted;
            {
                Statement select = prepare("SELECT expiresAt,deleted FROM operations WHERE id=?", {id});
                const int status = select.step();
                if (status == SQLITE_ROW) {
                    storedExpiry = select.int64(0);
                    deleted = select.int64(1);
                } else if (status != SQLITE_DONE) {
                    throw HistoryFailure::database(QStringLiteral("select operation"));
                }
            }
            if (same && (sameDays || storedExpiry == expiry)) {
                continue;
            }
            // An entry once removed is never written back.
            if (deleted == 1) {
                continue;
            }
            const qint64 expiryToStore = sameDays ? storedExpiry.value_or(expiry) : expiry;
            copy.insert(id, saveRecord(entry, now, expiryToStore));
            execute(writeOperation,
                    {id, HistoryIds::lower(QUuid::createUuid()), now, entry.date, qint64(0), expiryToStore});
        }
        setMeta(appliedDaysKey, daysText);
        exec("COMMIT");
        protectFiles();
    } catch (...) {
        rollbackQuietly();
        throw;
    }
    m_cached = std::move(copy);
    return !focus || isCached(*focus);
}

QList<QString> HistoryDatabase::expireRecords() {
    assertQueue();
    QList<QString> ids;
    {
        Statement select =
            prepare("SELECT id FROM records WHERE expiresAt>0 AND expiresAt<=?", {nowMilliseconds()});
        for (;;) {
            const int status = select.step();
            if (status == SQLITE_DONE) {
                break;
            }
            if (status != SQLITE_ROW) {
                throw HistoryFailure::database(QStringLiteral("select expired"));
            }
            ids.append(select.text(0));
        }
    }
    // Nothing expired leaves the records and so the cache as they are; skipping the reload spares every open
    // and retention pass a full decryption of the history.
    if (ids.isEmpty()) {
        return ids;
    }
    loadRecords();
    exec("BEGIN IMMEDIATE");
    protectFiles();
    try {
        for (const QString& id : ids) {
            execute("DELETE FROM records WHERE id=?", {id});
            execute("UPDATE operations SET payload='',pending=0 WHERE id=? AND deleted=0", {id});
        }
        exec("COMMIT");
        protectFiles();
    } catch (...) {
        rollbackQuietly();
        throw;
    }
    for (const QString& id : ids) {
        m_cached.remove(id);
    }
    return ids;
}
