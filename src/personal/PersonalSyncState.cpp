/*
 * Turns the repository state and the session into JSON and back, and recognises records and
 * operation ids whose text arrives in a different Unicode composition. Applied ids are normalised
 * when stored and when checked; records keep their original key bytes and are matched through a
 * side index from NFC form to stored key. A const findRecord may rebuild that index, so threads
 * sharing one state must take turns even for lookups. Loading tries PersonalJsonReader first, then
 * the JSON tree and fromJson, which fills a fresh state and throws on a wrong shape.
 */
#include "personal/PersonalSyncState.h"

#include "personal/PersonalJson.h"
#include "personal/PersonalJsonReader.h"
#include "personal/PersonalJsonWriter.h"
#include "personal/PersonalOrder.h"

#include <nlohmann/json.hpp>

namespace {
template <typename T>
Json::Value listJson(const QList<T>& list) {
    // Starts as an explicit array because a default JSON value is null: an empty list must be
    // written as [].
    Json::Value out = Json::Value::array();
    for (const T& element : list) {
        out.push_back(element.toJson());
    }
    return out;
}

// T appears only in the return type, so callers have to name it. If one element throws, the whole
// list is dropped and no partial result escapes.
template <typename T>
QList<T> requireList(const Json::Value& object, const char* key) {
    QList<T> list;
    PersonalJson::forEachElement(Json::require(object, key),
                                 [&](const Json::Value& element) { list.append(T::fromJson(element)); });
    return list;
}
} // namespace

Json::Value PersonalLegacyMigration::toJson() const {
    // The JSON library reads a braced list of pairs that each start with a string as an object,
    // not as an array of arrays.
    Json::Value json = {
        {"snapshotId", Json::fromString(snapshotId)},
        {"hasMore", hasMore},
        {"operations", listJson(operations)},
        {"complete", complete},
    };
    // An unset cursor leaves its key out, which keeps it distinct from a cursor that is set but
    // empty.
    if (cursor) {
        json["cursor"] = Json::fromString(*cursor);
    }
    return json;
}

PersonalLegacyMigration PersonalLegacyMigration::fromJson(const Json::Value& json) {
    PersonalLegacyMigration migration;
    migration.snapshotId = Json::requireString(json, "snapshotId");
    migration.cursor = Json::optionalString(json, "cursor");
    migration.hasMore = Json::requireBool(json, "hasMore");
    migration.operations = requireList<PersonalOperation>(json, "operations");
    migration.complete = Json::requireBool(json, "complete");
    return migration;
}

// The id is normalised before the lookup because the set holds NFC forms: "e" followed by U+0301
// finds an id stored as U+00E9.
bool PersonalSyncState::hasApplied(const QString& id) const {
    return applied.contains(PersonalOrder::identityKey(id));
}

void PersonalSyncState::markApplied(const QString& id) {
    applied.insert(PersonalOrder::identityKey(id));
}

// Hash iteration order may differ between runs, so the choice between equivalent keys must rest on
// the keys themselves and not on which one is met first.
void PersonalSyncState::rebuildRecordKeyIndex() const {
    m_recordKeys.storedKeys.clear();
    m_recordKeys.storedKeys.reserve(records.size());
    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        const QString identity = PersonalOrder::identityKey(it.key());
        auto known = m_recordKeys.storedKeys.find(identity);
        if (known == m_recordKeys.storedKeys.end()) {
            m_recordKeys.storedKeys.insert(identity, it.key());
        } else if (it.key() == identity || (*known != identity && it.key() < *known)) {
            // Twins stored before keys were compared canonically: every device picks the same one, the
            // NFC form if stored, else the least in code unit order.
            *known = it.key();
        }
    }
    // Counts records, not index entries: five records with one pair of twins give four entries but
    // 5 here. Using the entry count would force a rebuild on each inexact lookup.
    m_recordKeys.indexed = records.size();
}

// The pointer refers into the records hash, so inserting or removing records may invalidate it.
const PersonalRecord* PersonalSyncState::findRecord(const QString& key) const {
    // Exact bytes win before any normalising, so each of two twins is still reached by its own
    // key.
    const auto exact = records.constFind(key);
    if (exact != records.cend()) {
        return &*exact;
    }
    if (records.isEmpty()) {
        return nullptr;
    }
    const QString identity = PersonalOrder::identityKey(key);
    // Two steps, because the NFC form need not be a key of records itself. With a record stored
    // under "e" plus U+0301 and a request for U+00E9, the exact lookup misses, the index maps
    // U+00E9 to the decomposed key, and that key finds the record.
    const auto lookUp = [&]() -> const PersonalRecord* {
        const auto stored = m_recordKeys.storedKeys.constFind(identity);
        if (stored == m_recordKeys.storedKeys.cend()) {
            return nullptr;
        }
        const auto found = records.constFind(*stored);
        return found != records.cend() ? &*found : nullptr;
    };
    // A new index holds -1, which no size equals, so the first inexact lookup builds it.
    if (m_recordKeys.indexed != records.size()) {
        rebuildRecordKeyIndex();
    }
    if (const PersonalRecord* record = lookUp()) {
        return record;
    }
    // A known key that is gone means records changed behind the index's back: look again afresh.
    if (m_recordKeys.storedKeys.contains(identity)) {
        // Removing one record and adding another leaves the size equal, so the check above sees
        // nothing. The rebuild either settles on a remaining twin or drops the entry, and the
        // second lookup may still give null.
        rebuildRecordKeyIndex();
        return lookUp();
    }
    return nullptr;
}

PersonalRecord* PersonalSyncState::findRecord(const QString& key) {
    // as_const selects the const overload; without it this function would call itself forever.
    return const_cast<PersonalRecord*>(std::as_const(*this).findRecord(key));
}

void PersonalSyncState::insertRecord(const QString& key, PersonalRecord record) {
    // Has to be worked out before the insert, which changes the size being compared. Overwriting a
    // key already present adds no key, so the index needs no change then.
    const bool inStep = m_recordKeys.indexed == records.size() && !records.contains(key);
    records.insert(key, std::move(record));
    if (inStep) {
        const QString identity = PersonalOrder::identityKey(key);
        if (!m_recordKeys.storedKeys.contains(identity)) {
            m_recordKeys.storedKeys.insert(identity, key);
        }
        m_recordKeys.indexed = records.size();
    }
}

Json::Value PersonalSyncState::toJson() const {
    Json::Value recordsJson = Json::Value::object();
    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        // Keys go out with their stored composition, so twins remain two separate members.
        recordsJson[it.key().toStdString()] = it.value().toJson();
    }
    // A set has no order; sorting keeps the stored bytes stable from one save to the next.
    QStringList appliedList(applied.cbegin(), applied.cend());
    appliedList.sort();
    Json::Value appliedJson = Json::Value::array();
    for (const QString& id : appliedList) {
        appliedJson.push_back(Json::fromString(id));
    }
    Json::Value policyJson = Json::Value::object();
    for (auto it = policy.cbegin(); it != policy.cend(); ++it) {
        policyJson[it.key().toStdString()] = it.value();
    }
    Json::Value json = {
        {"records", std::move(recordsJson)},  {"pending", listJson(pending)},
        {"quarantine", listJson(quarantine)}, {"dirty", listJson(dirty)},
        {"applied", std::move(appliedJson)},  {"revision", revision},
        {"policy", std::move(policyJson)},
    };
    if (legacyMigration) {
        json["legacyMigration"] = legacyMigration->toJson();
    }
    if (cursor) {
        json["cursor"] = Json::fromString(*cursor);
    }
    if (lastSuccess) {
        json["lastSuccess"] = PersonalJson::integersJson(*lastSuccess);
    }
    return json;
}

PersonalSyncState PersonalSyncState::fromJson(const Json::Value& json) {
    PersonalSyncState state;
    // Calling find on an array or a string simply gives end, so the wrong kind of value is refused
    // here before any member is looked up.
    if (!json.is_object()) {
        throw Json::DecodeError("expected an object");
    }
    // An absent member and an explicit null both mean that there is no migration.
    if (const auto it = json.find("legacyMigration"); it != json.end() && !it->is_null()) {
        state.legacyMigration = PersonalLegacyMigration::fromJson(*it);
    }
    PersonalJson::forEachMember(Json::require(json, "records"),
                                [&](const QString& key, const Json::Value& record) {
                                    // Filling the hash directly leaves the key index unbuilt; the
                                    // first inexact lookup then indexes all records in one pass.
                                    state.records.insert(key, PersonalRecord::fromJson(record));
                                });
    state.pending = requireList<PersonalOperation>(json, "pending");
    state.quarantine = requireList<PersonalOperation>(json, "quarantine");
    state.dirty = requireList<PersonalLocalOperation>(json, "dirty");
    PersonalJson::forEachElement(Json::require(json, "applied"), [&](const Json::Value& id) {
        if (!id.is_string()) {
            throw Json::DecodeError("applied id is not text");
        }
        // Going through markApplied restores the NFC rule for any input: two stored ids that
        // differ only in composition become one entry.
        state.markApplied(Json::toQString(id));
    });
    state.cursor = Json::optionalString(json, "cursor");
    state.revision = Json::requireInt64(json, "revision");
    PersonalJson::forEachMember(Json::require(json, "policy"),
                                [&](const QString& name, const Json::Value& flag) {
                                    // Checked first so that a bad value raises DecodeError and not
                                    // the JSON library's own type error. A 0 or 1 is refused too.
                                    if (!flag.is_boolean()) {
                                        throw Json::DecodeError("policy switch is not a boolean");
                                    }
                                    state.policy.insert(name, flag.get<bool>());
                                });
    state.lastSuccess = PersonalJson::optionalIntegers(json, "lastSuccess");
    return state;
}

// The reservation is an estimate, not a limit: 1000 records and 2000 applied ids reserve 1024 +
// 400000 + 80000 = 481024 bytes, and the array still grows if more is needed.
QByteArray PersonalSyncState::encoded() const {
    QByteArray out;
    // Roughly what a record takes, so a large repository is not copied again and again as it grows.
    out.reserve(1024 + records.size() * 400 + applied.size() * 40);
    PersonalJsonWriter::append(out, *this);
    return out;
}

PersonalSyncState PersonalSyncState::decode(const QByteArray& bytes) {
    // The store's own form is read without a tree; anything else, damage included, goes to the tree decoder.
    if (auto state = PersonalJsonReader::state(bytes)) {
        return std::move(*state);
    }
    return fromJson(PersonalJson::parseOrThrow(bytes));
}

// The result carries the token as readable text, so it needs the same care as the token itself.
Json::Value PersonalSyncSession::toJson() const {
    return {
        {"owner", Json::fromString(owner)},
        {"token", Json::fromString(token)},
        {"deviceID", Json::fromString(deviceID)},
        {"generation", Json::fromString(generation)},
    };
}

PersonalSyncSession PersonalSyncSession::fromJson(const Json::Value& json) {
    PersonalSyncSession session;
    session.owner = Json::requireString(json, "owner");
    session.token = Json::requireString(json, "token");
    session.deviceID = Json::requireString(json, "deviceID");
    session.generation = Json::requireString(json, "generation");
    return session;
}

QByteArray PersonalSyncSession::encoded() const {
    return Json::encodeOrThrow(toJson());
}

PersonalSyncSession PersonalSyncSession::decode(const QByteArray& bytes) {
    return fromJson(PersonalJson::parseOrThrow(bytes));
}
