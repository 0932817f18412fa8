// The record rows of the history database: sealing, loading, the save pass and expiry.
#include "history/HistoryDatabase.h"

#include "history/HistoryFailure.h"

#include <QSet>
#include <QUuid>

#include <pthread.h>
#include <sqlite3.h>
#include <thread>
#include <vector>

namespace {

struct SealedRow {
    QString id;
    QByteArray sealed;
    QByteArray json;
    std::optional<HistoryEntry> entry;
    std::exception_ptr failure;
};

constexpr size_t rowsPerWorker = 4096;
constexpr unsigned maxWorkers = 4;

// Opens and decodes rows in order, stopping at the first that fails.
void openRange(std::vector<SealedRow>& rows, size_t begin, size_t end, const HistoryLocalCipher& cipher) {
    const QString kind = QStringLiteral("record");
    std::optional<HistoryLocalCipher::Opener> opener;
    for (size_t i = begin; i < end; ++i) {
        SealedRow& row = rows[i];
        try {
            if (!opener) {
                opener.emplace(cipher);
            }
            row.json = opener->open(row.sealed, kind, row.id);
            row.entry = HistoryEntry::decode(row.json);
            row.sealed.clear();
        } catch (...) {
            row.failure = std::current_exception();
            return;
        }
    }
}

// Splits a long history over a few short-lived workers; the rows are disjoint and the cipher is immutable.
void openRows(std::vector<SealedRow>& rows, const HistoryLocalCipher& cipher) {
    const unsigned available = std::max(1u, std::min(maxWorkers, std::thread::hardware_concurrency()));
    const size_t workers = std::min<size_t>(available, (rows.size() + rowsPerWorker - 1) / rowsPerWorker);
    if (workers <= 1) {
        openRange(rows, 0, rows.size(), cipher);
        return;
    }
    const size_t chunk = (rows.size() + workers - 1) / workers;
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) {
        const size_t begin = w * chunk;
        const size_t end = std::min(rows.size(), begin + chunk);
        threads.emplace_back([&rows, &cipher, begin, end] {
            pthread_setname_np(pthread_self(), "velmora.hist.load");
            openRange(rows, begin, end, cipher);
        });
    }
    openRange(rows, 0, std::min(rows.size(), chunk), cipher);
    for (std::thread& thread : threads) {
        thread.join();
    }
}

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
    const qint64 version = dataVersion();
    if (m_entriesVersion == version && m_cacheVersion == version) {
        return m_loadedEntries;
    }
    // Read the rows first, then open and decode them, in parallel for a long history. The outcome is the
    // row-by-row one: the first bad row, in order, decides the error.
    std::vector<SealedRow> rows;
    rows.reserve(size_t(m_cached.size()));
    std::exception_ptr readFailure;
    {
        Statement statement = prepare("SELECT id,json FROM records ORDER BY date DESC,id");
        for (;;) {
            const int status = statement.step();
            if (status == SQLITE_DONE) {
                break;
            }
            if (status != SQLITE_ROW) {
                readFailure =
                    std::make_exception_ptr(HistoryFailure::database(QStringLiteral("load records")));
                break;
            }
            SealedRow row{statement.text(0), statement.blob(1), {}, {}, {}};
            if (row.sealed.isEmpty()) {
                readFailure =
                    std::make_exception_ptr(HistoryFailure::database(QStringLiteral("record without json")));
                break;
            }
            rows.push_back(std::move(row));
        }
    }
    openRows(rows, cipher());
    for (const SealedRow& row : rows) {
        if (row.failure) {
            std::rethrow_exception(row.failure);
        }
    }
    if (readFailure) {
        std::rethrow_exception(readFailure);
    }
    QList<HistoryEntry> entries;
    QHash<QString, QByteArray> plain;
    QHash<QString, HistoryEntry> decoded;
    entries.reserve(qsizetype(rows.size()));
    plain.reserve(qsizetype(rows.size()));
    decoded.reserve(qsizetype(rows.size()));
    for (SealedRow& row : rows) {
        decoded.insert(row.id, *row.entry);
        entries.append(std::move(*row.entry));
        plain.insert(row.id, std::move(row.json));
    }
    m_cached = std::move(plain);
    m_cachedEntries = std::move(decoded);
    m_loadedEntries = entries;
    m_entriesVersion = version;
    m_cacheVersion = version;
    return entries;
}

bool HistoryDatabase::isCached(const QUuid& id) const {
    return m_cached.contains(HistoryIds::lower(id));
}

bool HistoryDatabase::replaceEntries(const QList<HistoryEntry>& entries, int days,
                                     const std::optional<QUuid>& focus) {
    assertQueue();
    if (m_cacheVersion != dataVersion()) {
        loadRecords();
    }
    exec("BEGIN IMMEDIATE");
    protectFiles();
    QHash<QString, QByteArray> copy = m_cached;
    QHash<QString, HistoryEntry> copyEntries = m_cachedEntries;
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
            copyEntries.remove(id);
        }

        for (const HistoryEntry& entry : entries) {
            const QString id = entry.lowerId();
            const qint64 expiry = expiryFor(entry.date, days);
            // The JSON is a function of the entry, so an entry equal to the stored one needs no encoding.
            const auto storedIt = copyEntries.constFind(id);
            bool same = storedIt != copyEntries.constEnd() && *storedIt == entry;
            if (!same) {
                const auto cachedIt = copy.constFind(id);
                same = cachedIt != copy.constEnd() && *cachedIt == entry.encoded();
            }
            if (same && sameDays) {
                continue; // what the operations row says cannot change the outcome
            }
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
            copyEntries.insert(id, entry);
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
    m_cachedEntries = std::move(copyEntries);
    m_cacheVersion = dataVersion();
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
        m_cachedEntries.remove(id);
    }
    m_cacheVersion = dataVersion();
    return ids;
}
