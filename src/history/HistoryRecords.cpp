// The record rows of the history database: sealing, loading, the save pass and expiry.
#include "history/HistoryDatabase.h"

#include "history/HistoryFailure.h"

#include <QSet>
#include <QUuid>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <sqlite3.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr size_t rowsPerChunk = 1024;
// Helpers start once a history is longer than this; a short one opens on the loading thread alone.
constexpr size_t rowsBeforeHelpers = 4096;
constexpr unsigned maxHelpers = 3;

// Opens the rows the loading thread reads, on a few short-lived helpers while it reads on, and on the
// loading thread itself once it has read everything. Chunks are disjoint and the cipher is immutable.
// A chunk keeps its sealed rows in one buffer: per-row buffers made on the loading thread and freed on a
// helper made the two fight over the allocator's lock.
class OpenPipeline {
public:
    explicit OpenPipeline(const HistoryLocalCipher& cipher)
        : m_cipher(cipher) {}
    OpenPipeline(const OpenPipeline&) = delete;
    OpenPipeline& operator=(const OpenPipeline&) = delete;
    ~OpenPipeline() { close(); }

    void add(QString id, QByteArrayView sealed) {
        if (!m_filling) {
            m_filling = &m_chunks.emplace_back();
            m_filling->index = m_chunks.size() - 1;
            m_filling->ids.reserve(rowsPerChunk);
            m_filling->ends.reserve(rowsPerChunk);
        }
        m_filling->ids.push_back(std::move(id));
        m_filling->sealed.append(sealed);
        m_filling->ends.push_back(m_filling->sealed.size());
        if (m_filling->ids.size() == rowsPerChunk) {
            submit();
        }
    }

    // Opens what is left, waits for the helpers and hands out the ids and entries in order. The first row
    // in order that failed throws its error.
    void finish(QList<QString>& ids, QList<HistoryEntry>& entries) {
        close();
        for (const Chunk& chunk : m_chunks) {
            if (chunk.failure) {
                std::rethrow_exception(chunk.failure);
            }
        }
        ids.reserve(qsizetype(m_rows));
        entries.reserve(qsizetype(m_rows));
        for (Chunk& chunk : m_chunks) {
            for (size_t i = 0; i < chunk.ids.size(); ++i) {
                ids.append(std::move(chunk.ids[i]));
                entries.append(std::move(chunk.entries[i]));
            }
        }
    }

private:
    struct Chunk {
        size_t index = 0;
        std::vector<QString> ids;
        QByteArray sealed;
        std::vector<qsizetype> ends; // of each row's bytes in `sealed`
        std::vector<HistoryEntry> entries;
        std::exception_ptr failure; // of the first row that did not open or decode
    };

    void submit() {
        Chunk* chunk = std::exchange(m_filling, nullptr);
        if (!chunk) {
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_pending.push_back(chunk);
        }
        m_ready.notify_one();
        m_rows += chunk->ids.size();
        if (m_helpers.empty() && m_rows > rowsBeforeHelpers) {
            const unsigned helpers =
                std::min(maxHelpers, std::max(1u, std::thread::hardware_concurrency()) - 1);
            for (unsigned i = 0; i < helpers; ++i) {
                m_helpers.emplace_back([this] {
                    pthread_setname_np(pthread_self(), "velmora.hist.load");
                    work();
                });
            }
        }
    }

    void close() {
        submit();
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_ready.notify_all();
        work();
        for (std::thread& helper : m_helpers) {
            helper.join();
        }
        m_helpers.clear();
    }

    void work() {
        std::optional<HistoryLocalCipher::Opener> opener;
        for (;;) {
            Chunk* chunk = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_pending.empty() || m_closed; });
                if (m_pending.empty()) {
                    return;
                }
                chunk = m_pending.front();
                m_pending.pop_front();
            }
            // Nothing after a row that failed is needed.
            if (chunk->index > m_firstFailed.load()) {
                continue;
            }
            // Rows in order; the first that does not open or decode ends the chunk.
            try {
                chunk->entries.resize(chunk->ids.size());
                qsizetype begin = 0;
                for (size_t i = 0; i < chunk->ids.size(); ++i) {
                    const QByteArrayView sealed(chunk->sealed.constData() + begin, chunk->ends[i] - begin);
                    begin = chunk->ends[i];
                    if (!opener) {
                        opener.emplace(m_cipher);
                    }
                    chunk->entries[i] = HistoryEntry::decode(opener->open(sealed, m_kind, chunk->ids[i]));
                }
            } catch (...) {
                chunk->failure = std::current_exception();
                size_t first = m_firstFailed.load();
                while (chunk->index < first && !m_firstFailed.compare_exchange_weak(first, chunk->index)) {
                }
            }
            chunk->sealed = QByteArray();
        }
    }

    const HistoryLocalCipher& m_cipher;
    const QString m_kind = QStringLiteral("record");
    std::deque<Chunk> m_chunks; // grown by the loading thread only; a chunk never moves
    Chunk* m_filling = nullptr;
    size_t m_rows = 0;
    std::vector<std::thread> m_helpers;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Chunk*> m_pending;
    bool m_closed = false;
    std::atomic<size_t> m_firstFailed{std::numeric_limits<size_t>::max()};
};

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
    // The rows are opened and decoded while the next ones are read, in parallel for a long history. The
    // outcome is the row-by-row one: the first bad row, in order, decides the error.
    OpenPipeline pipeline(cipher());
    std::exception_ptr readFailure;
    std::optional<qint64> earliestExpiry;
    {
        Statement statement = prepare("SELECT id,json,expiresAt FROM records ORDER BY date DESC,id");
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
            const QByteArrayView sealed = statement.blobView(1);
            if (sealed.isEmpty()) {
                readFailure =
                    std::make_exception_ptr(HistoryFailure::database(QStringLiteral("record without json")));
                break;
            }
            if (const qint64 expiresAt = statement.int64(2); expiresAt > 0) {
                earliestExpiry = std::min(earliestExpiry.value_or(expiresAt), expiresAt);
            }
            pipeline.add(statement.text(0), sealed);
        }
    }
    QList<QString> ids;
    QList<HistoryEntry> entries;
    pipeline.finish(ids, entries);
    if (readFailure) {
        std::rethrow_exception(readFailure);
    }
    // The entries by id are made when a save pass or an upload first needs them.
    m_cachedEntries.clear();
    m_cacheBuilt = false;
    m_loadedIds = std::move(ids);
    m_loadedEntries = entries;
    m_loadedEarliestExpiry = earliestExpiry;
    m_entriesVersion = version;
    m_cacheVersion = version;
    return entries;
}

const QHash<QString, HistoryEntry>& HistoryDatabase::cachedEntries() {
    if (!m_cacheBuilt) {
        QHash<QString, HistoryEntry> byId;
        byId.reserve(m_loadedIds.size());
        for (qsizetype i = 0; i < m_loadedIds.size(); ++i) {
            byId.insert(m_loadedIds.at(i), m_loadedEntries.at(i));
        }
        m_cachedEntries = std::move(byId);
        m_cacheBuilt = true;
    }
    return m_cachedEntries;
}

const QHash<QString, HistoryEntry>& HistoryDatabase::currentEntries() {
    if (m_cacheVersion != dataVersion()) {
        loadRecords();
    }
    return cachedEntries();
}

bool HistoryDatabase::isCached(const QUuid& id) {
    return cachedEntries().contains(HistoryIds::lower(id));
}

std::optional<QByteArray> HistoryDatabase::storedJson(const QString& id) {
    Statement select = prepare("SELECT json FROM records WHERE id=?", {id});
    const int status = select.step();
    if (status == SQLITE_DONE) {
        return std::nullopt;
    }
    if (status != SQLITE_ROW) {
        throw HistoryFailure::database(QStringLiteral("select record"));
    }
    return cipher().open(select.blob(0), recordKind, id);
}

bool HistoryDatabase::replaceEntries(const QList<HistoryEntry>& entries, int days,
                                     const std::optional<QUuid>& focus) {
    assertQueue();
    if (m_cacheVersion != dataVersion()) {
        loadRecords();
    }
    QHash<QString, HistoryEntry> copyEntries = cachedEntries();
    exec("BEGIN IMMEDIATE");
    protectFiles();
    try {
        const QString daysText = QString::number(days);
        const bool sameDays = metaValue(appliedDaysKey) == daysText;
        const qint64 now = nowMilliseconds();

        QSet<QString> keep;
        keep.reserve(entries.size());
        for (const HistoryEntry& entry : entries) {
            keep.insert(entry.lowerId());
        }
        const QStringList storedIds = copyEntries.keys();
        for (const QString& id : storedIds) {
            if (keep.contains(id)) {
                continue;
            }
            execute(writeOperation,
                    {id, HistoryIds::lower(QUuid::createUuid()), now, now, qint64(1), qint64(0)});
            execute("DELETE FROM records WHERE id=?", {id});
            copyEntries.remove(id);
        }

        for (const HistoryEntry& entry : entries) {
            const QString id = entry.lowerId();
            const qint64 expiry = expiryFor(entry.date, days);
            // The JSON is a function of the entry, so an entry equal to the stored one needs no encoding.
            // Another entry may still encode to the stored bytes (texts the encoder mends, a date's
            // rounding): only a stored record that differs is read back to compare its bytes.
            const auto storedIt = copyEntries.constFind(id);
            bool same = storedIt != copyEntries.constEnd() && *storedIt == entry;
            if (!same && storedIt != copyEntries.constEnd()) {
                same = storedJson(id) == entry.encoded();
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
            saveRecord(entry, now, expiryToStore);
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
    m_cachedEntries = std::move(copyEntries);
    m_cacheVersion = dataVersion();
    // What the last load read is no longer what is stored; the store holds its own list.
    m_loadedIds.clear();
    m_loadedEntries.clear();
    m_entriesVersion.reset(); // a load reads them again, even when no record changed
    return !focus || isCached(*focus);
}

QList<QString> HistoryDatabase::expireRecords() {
    assertQueue();
    const qint64 now = nowMilliseconds();
    // The load that is still current saw every expiry: nothing due spares a scan of the whole table.
    const qint64 version = dataVersion();
    if (m_entriesVersion == version && m_cacheVersion == version &&
        (!m_loadedEarliestExpiry || *m_loadedEarliestExpiry > now)) {
        return {};
    }
    QList<QString> ids;
    {
        Statement select = prepare("SELECT id FROM records WHERE expiresAt>0 AND expiresAt<=?", {now});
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
    cachedEntries();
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
        m_cachedEntries.remove(id);
    }
    m_cacheVersion = dataVersion();
    m_loadedIds.clear();
    m_loadedEntries.clear();
    m_entriesVersion.reset(); // a load reads them again, even when no record changed
    return ids;
}
