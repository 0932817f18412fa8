// The sync side of the operations table: sealed payloads, upload batches, acknowledgements and the merge of
// what the backend sends.
#include "history/HistoryDatabase.h"

#include "base/Crypto.h"
#include "base/Json.h"
#include "history/HistoryFailure.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QUuid>

#include <limits>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString recordKind = u"record"_s;
// Only the presence of this key counts; `rebuildPayloads` never looks at the stored value.
const QString fullPayloadKey = u"fullPayloadV2"_s;
// Columns go by position: id, version, updated, date, deleted, expiresAt, payload, pending. The
// fixed 0 at the end keeps a received row out of the next upload batch, so a merge does not echo
// back what it just took in.
const char* const receivedOperation = "INSERT OR REPLACE INTO operations VALUES(?,?,?,?,?,?,?,0)";

// A JSON number becomes a 64-bit integer only when it is whole and in range; toInteger answers its default
// otherwise, so two different defaults tell a real value from a refusal.
std::optional<qint64> strictInteger(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    // The number 7 comes back as 7 both times, and a real 0 as 0 both times, but 1.5 comes back as
    // 0 and then 1, which gives it away.
    const qint64 first = value.toInteger(0);
    if (first != value.toInteger(1)) {
        return std::nullopt;
    }
    return first;
}

// A missing member is an undefined value and fails the same test as one of the wrong type. An
// empty string passes, which a tombstone needs for its payload.
QString requiredText(const QJsonObject& object, const QString& key) {
    const QJsonValue value = object.value(key);
    if (!value.isString()) {
        throw HistoryFailure::protocolError(u"envelope "_s + key);
    }
    return value.toString();
}

qint64 requiredInteger(const QJsonObject& object, const QString& key) {
    const std::optional<qint64> value = strictInteger(object.value(key));
    if (!value) {
        throw HistoryFailure::protocolError(u"envelope "_s + key);
    }
    return *value;
}

// Standard alphabet, padded, nothing else: what the sealing side writes.
std::optional<QByteArray> strictBase64(const QString& text) {
    // The decoder itself accepts text without padding, so the length test is what refuses it:
    // "QUI" has 3 characters and fails, "QUI=" has 4 and goes on. Empty text passes and decodes to
    // no bytes, leaving the refusal to the opening step.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result) {
        return std::nullopt;
    }
    return *result;
}

// An envelope checked and opened, with the entry it carries (none for a tombstone, an expired entry or
// one older than retention).
struct Received {
    HistoryDatabase::Envelope envelope;
    std::optional<HistoryEntry> entry;
};

// Needs `raw` and `clean` to be present as strings, which `openEnvelope` checks first; `at` would
// throw otherwise. The remaining members are lenient: a missing or wrongly typed one reads as
// false, zero or unset instead of refusing the entry. Id and date come from the envelope.
HistoryEntry entryFromPayload(const nlohmann::json& object, const QUuid& id, qint64 dateMs) {
    HistoryEntry entry;
    entry.id = id;
    entry.date = dateMs;
    entry.raw = Json::toQString(object.at("raw"));
    entry.clean = Json::toQString(object.at("clean"));
    const auto boolean = [&object](const char* key) {
        const auto it = object.find(key);
        return it != object.end() && it->is_boolean() && it->get<bool>();
    };
    const auto text = [&object](const char* key) -> std::optional<QString> {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_string()) {
            return std::nullopt;
        }
        return Json::toQString(*it);
    };
    if (const auto it = object.find("audioMs"); it != object.end() && it->is_number()) {
        entry.audioMs = Json::toInt64(*it).value_or(0);
    }
    entry.flagged = boolean("flagged");
    entry.translated = boolean("translated");
    entry.synthetic = boolean("synthetic");
    entry.cancelled = boolean("cancelled");
    entry.original = text("original");
    entry.app = text("app");
    // Three states are kept apart here: absent stays unset and is not turned into false, matching
    // `syncPayload`, which leaves the member out when it is unset.
    if (const auto it = object.find("shared"); it != object.end() && it->is_boolean()) {
        entry.shared = it->get<bool>();
    }
    if (const std::optional<QString> failure = text("failure")) {
        entry.failure = HistoryFailureStages::fromRawValue(*failure);
    }
    return entry;
}

// Runs the cheap checks first: ids, then tombstone, then expiry and retention, and only then the
// decryption. A tombstone or outdated envelope returns without its payload being looked at, so the
// caller sees the missing entry and removes the record. A live envelope that fails a check throws
// and stops the whole merge.
Received openEnvelope(const HistoryDatabase::Envelope& envelope, const QByteArray& key, const QString& keyId,
                      int historyDays, qint64 now) {
    const std::optional<QUuid> id = HistoryIds::parse(envelope.id);
    if (!id || !HistoryIds::parse(envelope.version)) {
        throw HistoryFailure::protocolError(u"envelope id or version"_s);
    }
    if (envelope.deleted) {
        return {envelope, std::nullopt};
    }
    // Zero means no expiry and must be excluded first, or it would count as long past. An expiry
    // equal to `now` already counts as expired.
    const bool expired = envelope.expiresAt > 0 && envelope.expiresAt <= now;
    // The widening comes before the multiplication because 30 days are 2,592,000,000 ms, more than
    // a 32-bit int holds. An entry dated exactly at the cutoff stays, and a `historyDays` of zero
    // or less turns the limit off.
    const bool beyondRetention = historyDays > 0 && envelope.date < now - qint64(historyDays) * 86'400'000;
    if (expired || beyondRetention) {
        return {envelope, std::nullopt};
    }
    const std::optional<QByteArray> sealed = strictBase64(envelope.payload);
    if (!sealed) {
        throw HistoryFailure::key(u"payload is not base64"_s);
    }
    // The associated data is rebuilt from the envelope as received, so a payload sealed for
    // another version, time or expiry does not open here. The id and version must still have the
    // letter case they were sealed with; `applyRemote` lower-cases them only afterwards.
    const std::optional<QByteArray> plain =
        Crypto::open(key, *sealed, HistoryDatabase::syncAssociatedData(keyId, envelope));
    if (!plain) {
        throw HistoryFailure::key(u"payload does not open"_s);
    }
    const Json::Value object = Json::parseOrThrow(*plain);
    if (!object.is_object()) {
        throw HistoryFailure::protocolError(u"payload is no object"_s);
    }
    const auto member = [&object](const char* name) -> const Json::Value* {
        const auto it = object.find(name);
        return it == object.end() ? nullptr : &*it;
    };
    const Json::Value* payloadId = member("id");
    const Json::Value* date = member("date");
    const Json::Value* updated = member("updated");
    const Json::Value* raw = member("raw");
    const Json::Value* clean = member("clean");
    // Each type test stands before the conversion that relies on it. The id is compared as exact
    // text, and a number that does not convert to 64 bits equals no envelope value, so it fails
    // too.
    const bool consistent =
        payloadId && payloadId->is_string() && Json::toQString(*payloadId) == envelope.id && date &&
        date->is_number() && Json::toInt64(*date) == envelope.date && updated && updated->is_number() &&
        Json::toInt64(*updated) == envelope.updated && raw && raw->is_string() && clean && clean->is_string();
    if (!consistent) {
        throw HistoryFailure::protocolError(u"payload contradicts its envelope"_s);
    }
    return {envelope, entryFromPayload(object, *id, envelope.date)};
}

} // namespace

// Envelope

QJsonObject HistoryDatabase::Envelope::toJson() const {
    // Writes all seven members even when the payload is empty, since `fromJson` refuses an object
    // that lacks one.
    return QJsonObject{{u"id"_s, id},          {u"version"_s, version}, {u"updated"_s, updated},
                       {u"date"_s, date},      {u"deleted"_s, deleted}, {u"expiresAt"_s, expiresAt},
                       {u"payload"_s, payload}};
}

// Checks types only. Whether id and version are well-formed ids is decided later, in
// `openEnvelope`.
HistoryDatabase::Envelope HistoryDatabase::Envelope::fromJson(const QJsonObject& object) {
    Envelope envelope;
    envelope.id = requiredText(object, u"id"_s);
    envelope.version = requiredText(object, u"version"_s);
    envelope.updated = requiredInteger(object, u"updated"_s);
    envelope.date = requiredInteger(object, u"date"_s);
    const QJsonValue deleted = object.value(u"deleted"_s);
    if (!deleted.isBool()) {
        throw HistoryFailure::protocolError(u"envelope deleted"_s);
    }
    envelope.deleted = deleted.toBool();
    envelope.expiresAt = requiredInteger(object, u"expiresAt"_s);
    envelope.payload = requiredText(object, u"payload"_s);
    return envelope;
}

// Sealing

QByteArray HistoryDatabase::syncAssociatedData(const QString& keyId, const Envelope& envelope) {
    // Sealing and opening must produce the same bytes, so the order, the separator and the number
    // format are fixed; changing one makes payloads sealed earlier unopenable. A live entry
    // updated at 1700, dated 1600 and without expiry ends in "|1700|1600|0|0".
    const QStringList fields = {u"velmora.history.v1"_s,
                                keyId,
                                envelope.id,
                                envelope.version,
                                QString::number(envelope.updated),
                                QString::number(envelope.date),
                                envelope.deleted ? u"1"_s : u"0"_s,
                                QString::number(envelope.expiresAt)};
    return fields.join(u'|').toUtf8();
}

QByteArray HistoryDatabase::syncPayload(const Envelope& operation, const HistoryEntry& entry) {
    // Id, date and updated come from the operation row, not the entry, because the receiver
    // compares them with the envelope made from that same row. Unset booleans are written as
    // false, except `shared`, which is left out like the unset texts.
    Json::Value object = Json::Value::object();
    object["id"] = Json::fromString(operation.id);
    object["date"] = operation.date;
    object["raw"] = Json::fromString(entry.raw);
    object["clean"] = Json::fromString(entry.clean);
    object["audioMs"] = entry.audioMs;
    object["cancelled"] = entry.cancelled.value_or(false);
    object["translated"] = entry.translated.value_or(false);
    object["updated"] = operation.updated;
    object["flagged"] = entry.flagged;
    object["synthetic"] = entry.synthetic.value_or(false);
    if (entry.original) {
        object["original"] = Json::fromString(*entry.original);
    }
    if (entry.shared) {
        object["shared"] = *entry.shared;
    }
    if (entry.app) {
        object["app"] = Json::fromString(*entry.app);
    }
    if (entry.failure) {
        object["failure"] = Json::fromString(HistoryFailureStages::rawValue(*entry.failure));
    }
    return Json::encodeOrThrow(object);
}

QString HistoryDatabase::sealSyncPayload(const QByteArray& plaintext, const QByteArray& key,
                                         const QString& keyId, const Envelope& operation) {
    // The limit counts the JSON bytes before encryption and base64 make them longer; exactly 32740
    // still passes.
    if (plaintext.size() > maxSyncPlaintext) {
        throw HistoryFailure::protocolError(u"sync payload too large"_s);
    }
    const std::optional<QByteArray> sealed =
        Crypto::seal(key, plaintext, syncAssociatedData(keyId, operation));
    if (!sealed) {
        throw HistoryFailure::key(u"sync payload not sealed"_s);
    }
    // The default encoding is padded, which `strictBase64` requires on the way back.
    return QString::fromLatin1(sealed->toBase64());
}

// Upload

QList<HistoryDatabase::Envelope> HistoryDatabase::pendingOperations(const QByteArray& key,
                                                                    const QString& keyId) {
    assertQueue();
    // Brings the cache in line with the records before the loop below looks entries up in it. The
    // rebuild follows because it may queue further rows, which the select must see; it writes no
    // records, so the cache still holds.
    currentEntries();
    rebuildPayloads();
    QList<Envelope> rows;
    {
        // The limit is written into the SQL, so changing `uploadBatchLimit` alone does not change
        // the batch. There is no ordering, so which pending rows come first is unspecified. The
        // inner block finalizes the statement before the loop below updates the same table.
        Statement select = prepare("SELECT id,version,updated,date,deleted,expiresAt,payload FROM operations "
                                   "WHERE pending=1 LIMIT 80");
        for (;;) {
            const int status = select.step();
            if (status == SQLITE_DONE) {
                break;
            }
            if (status != SQLITE_ROW) {
                throw HistoryFailure::database(u"select pending"_s);
            }
            rows.append(Envelope{select.text(0), select.text(1), select.int64(2), select.int64(3),
                                 select.int64(4) == 1, select.int64(5), select.text(6)});
        }
    }
    for (Envelope& row : rows) {
        // Tombstones travel without a payload. A row sealed by an earlier call is sent again
        // unchanged. A NULL payload reads as "" and so counts as not sealed yet.
        if (row.deleted || !row.payload.isEmpty()) {
            continue;
        }
        // The records were all opened and decoded just now; their entries are what the cache holds.
        const auto cachedIt = cachedEntries().constFind(row.id);
        if (cachedIt == cachedEntries().constEnd()) {
            throw HistoryFailure::database(u"pending operation without its record"_s);
        }
        row.payload = sealSyncPayload(syncPayload(row, *cachedIt), key, keyId, row);
        // The seal is bound to the version, so it may only be stored on the row that still has
        // that version.
        execute("UPDATE operations SET payload=? WHERE id=? AND version=?",
                {row.payload, row.id, row.version});
    }
    return rows;
}

void HistoryDatabase::markSynced(const QList<Envelope>& envelopes) {
    assertQueue();
    for (const Envelope& envelope : envelopes) {
        // When version A was sent and an edit has since stored version B, the acknowledgement of A
        // matches no row and B stays pending for the next batch.
        execute("UPDATE operations SET pending=0 WHERE id=? AND version=?", {envelope.id, envelope.version});
    }
}

// Download

QList<HistoryDatabase::Envelope> HistoryDatabase::decodeEnvelopes(const QJsonObject& response) {
    const QJsonValue entries = response.value(u"entries"_s);
    // An empty array is a valid answer and gives an empty list; a missing or differently typed
    // member is refused.
    if (response.isEmpty() || !entries.isArray()) {
        throw HistoryFailure::protocolError(u"answer without entries"_s);
    }
    const QJsonArray array = entries.toArray();
    QList<Envelope> envelopes;
    envelopes.reserve(array.size());
    for (const QJsonValue& element : array) {
        if (!element.isObject()) {
            throw HistoryFailure::protocolError(u"entry is no object"_s);
        }
        envelopes.append(Envelope::fromJson(element.toObject()));
    }
    return envelopes;
}

bool HistoryDatabase::applyRemote(const QList<Envelope>& envelopes, const QByteArray& key,
                                  const QString& keyId, int historyDays) {
    assertQueue();
    // Every stored record opens: checked by the load that filled the cache, or written by this connection.
    currentEntries();
    // What the merge changes, applied to the cache once it is committed.
    std::vector<std::pair<QString, const HistoryEntry*>> changed;
    const qint64 now = nowMilliseconds();
    // `changed` keeps pointers into this vector, so it is filled completely before the first
    // pointer is taken and must live until the cache has been updated.
    std::vector<Received> received;
    received.reserve(size_t(envelopes.size()));
    for (const Envelope& envelope : envelopes) {
        received.push_back(openEnvelope(envelope, key, keyId, historyDays, now));
    }
    if (received.empty()) {
        return false;
    }

    // Takes the write lock at once, so no other connection can change a row between reading its
    // local version and replacing it. SQLite does not nest transactions: the caller must not have
    // one open.
    exec("BEGIN IMMEDIATE");
    protectFiles();
    bool removed = false;
    try {
        for (const Received& item : received) {
            const Envelope& envelope = item.envelope;
            // Rows are keyed by lower-case text; a peer writing upper case must meet the same row.
            const QString id = envelope.id.toLower();
            const QString version = envelope.version.toLower();
            std::optional<qint64> localUpdated;
            QString localVersion;
            bool localDeleted = false;
            {
                // No row leaves `localUpdated` unset, and the envelope is then accepted without
                // comparison. The block ends the statement before the writes to the same table.
                Statement select = prepare("SELECT updated,version,deleted FROM operations WHERE id=?", {id});
                const int status = select.step();
                if (status == SQLITE_ROW) {
                    localUpdated = select.int64(0);
                    localVersion = select.text(1);
                    localDeleted = select.int64(2) == 1;
                } else if (status != SQLITE_DONE) {
                    throw HistoryFailure::database(u"select operation"_s);
                }
            }
            // A local tombstone is final: not even a newer live version brings the entry back.
            if (localDeleted) {
                continue;
            }
            // A received tombstone skips this comparison and wins over a local edit, however
            // recent.
            if (!envelope.deleted && localUpdated) {
                if (envelope.updated < *localUpdated) {
                    continue;
                }
                if (envelope.updated == *localUpdated) {
                    // With equal times the greater version text wins, so two devices holding the
                    // same pair settle on the same one: local "a…" gives way to received "b…". The
                    // same version again is skipped when it carries an entry, but goes on when it
                    // has expired or fallen out of retention, so that its record is removed.
                    const int order = version.compare(localVersion);
                    if (order < 0 || (order == 0 && item.entry)) {
                        continue;
                    }
                }
            }
            if (!item.entry) {
                execute("DELETE FROM records WHERE id=?", {id});
                // Must follow the DELETE directly, since the next write replaces the count. A
                // tombstone for an entry that was not stored here therefore does not report a
                // removal.
                if (sqlite3_changes(m_db) > 0) {
                    removed = true;
                }
                changed.emplace_back(id, nullptr);
                // The operation row outlives the record. A tombstone is stored with deleted 1 and
                // expiry 0; an outdated live entry keeps deleted 0 and its own expiry. Both get an
                // empty payload.
                execute(receivedOperation,
                        {id, version, envelope.updated, envelope.date, qint64(envelope.deleted ? 1 : 0),
                         envelope.deleted ? qint64(0) : envelope.expiresAt, QString()});
            } else {
                saveRecord(*item.entry, envelope.updated, envelope.expiresAt);
                // Appended in processing order, so when one id occurs twice in the list the later
                // change also wins in the cache.
                changed.emplace_back(id, &*item.entry);
                execute(receivedOperation, {id, version, envelope.updated, envelope.date, qint64(0),
                                            envelope.expiresAt, envelope.payload});
            }
        }
        exec("COMMIT");
        protectFiles();
    } catch (...) {
        rollbackQuietly();
        throw;
    }
    // The cache follows the merge instead of being read and opened again; the list in date order is not
    // kept, and the next full load makes it.
    for (const auto& [id, entry] : changed) {
        if (entry) {
            m_cachedEntries.insert(id, *entry);
        } else {
            m_cachedEntries.remove(id);
        }
    }
    // Records that the cache matches this state of the file, so `currentEntries` need not load
    // everything again.
    m_cacheVersion = dataVersion();
    m_loadedIds.clear();
    m_loadedEntries.clear();
    m_entriesVersion.reset(); // a load reads them again, even when no record changed
    return removed;
}

bool HistoryDatabase::applyResponse(const QJsonObject& response, const QByteArray& key, const QString& keyId,
                                    int historyDays) {
    return applyRemote(decodeEnvelopes(response), key, keyId, historyDays);
}

// Maintenance

void HistoryDatabase::rebuildPayloads() {
    assertQueue();
    if (metaValue(fullPayloadKey)) {
        return;
    }
    // The new rows and the marker are committed together. After a failure neither is there, and
    // the next call starts over.
    exec("BEGIN IMMEDIATE");
    protectFiles();
    try {
        struct Row {
            QString id;
            qint64 date;
            qint64 expiresAt;
            qint64 updated;
        };
        QList<Row> rows;
        {
            // The join leaves out live operations whose record is gone: there is nothing to seal
            // for them, and `pendingOperations` throws on a pending one.
            Statement select =
                prepare("SELECT o.id,o.date,o.expiresAt,o.updated FROM operations o JOIN records r "
                        "ON r.id=o.id WHERE o.deleted=0");
            for (;;) {
                const int status = select.step();
                if (status == SQLITE_DONE) {
                    break;
                }
                if (status != SQLITE_ROW) {
                    throw HistoryFailure::database(u"select live operations"_s);
                }
                rows.append(Row{select.text(0), select.int64(1), select.int64(2), select.int64(3)});
            }
        }
        const qint64 now = nowMilliseconds();
        for (const Row& row : rows) {
            // A received time at the very top of the range cannot grow; it keeps its value.
            const qint64 next =
                row.updated == std::numeric_limits<qint64>::max() ? row.updated : row.updated + 1;
            // The time must grow, or devices holding the old version could refuse the new one:
            // with updated 5000, a clock at 9000 gives 9000, while a clock behind at 4000 gives
            // 5001. The NULL payload makes `pendingOperations` seal the entry again for its new
            // version.
            execute("INSERT OR REPLACE INTO operations VALUES(?,?,?,?,?,?,NULL,1)",
                    {row.id, HistoryIds::lower(QUuid::createUuid()), std::max(now, next), row.date, qint64(0),
                     row.expiresAt});
        }
        setMeta(fullPayloadKey, u"1"_s);
        exec("COMMIT");
        protectFiles();
    } catch (...) {
        rollbackQuietly();
        throw;
    }
}

void HistoryDatabase::requeueAll() {
    assertQueue();
    // Unlike `rebuildPayloads`, this keeps version and time, so a device that already has the same
    // version skips the entry. Live operations without a record stay untouched, as they could not
    // be sealed. The sealing itself happens in the next `pendingOperations`, with the key given
    // there.
    execute("UPDATE operations SET payload=NULL,pending=1 WHERE deleted=1 OR id IN (SELECT id FROM records)");
}
