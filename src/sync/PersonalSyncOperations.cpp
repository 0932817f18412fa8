/*
 * Turns local operations into sealed ones and back, and decides which operations may stay in the
 * queues of a repository state. A local change waits in `dirty` as plain fields; sealDirty moves
 * it to `pending` as ciphertext bound to its metadata, and openOperation reverses that under the
 * same key. precheck tests `pending` with validateRemote, moves what does not belong there to
 * `quarantine`, and lets rebind re-issue operations of another device id into `dirty`. It
 * therefore has to run before sealDirty for those to be sealed in the same round. localOperations
 * instead rebuilds the whole queue from the stored records.
 */
#include "sync/PersonalSyncOperations.h"

#include "base/Crypto.h"
#include "base/Json.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalJson.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalStorage.h"

#include <QRegularExpression>
#include <QUuid>
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace PersonalSync {

namespace {

// Up to this bound a JSON number read as a double still has its exact integer value; above it
// neighbouring integers fall together.
constexpr qint64 largestWireInteger = 9007199254740991; // 2^53 - 1
constexpr qsizetype largestPayload = 65536;
// Nonce and tag alone, so a decoded payload shorter than this cannot hold a sealed box.
constexpr qsizetype smallestBox = PersonalCrypto::nonceLength + PersonalCrypto::tagLength;

QString newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// The length is tested separately because Qt's decoder accepts text whose padding is missing:
// "QUI" is refused here, "QUI=" passes.
std::optional<QByteArray> strictBase64(const QString& text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(decoded.decoded);
}

bool isLowerHex(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

// Upper-case digits are refused, so an id has one spelling and the sets that compare ids as text
// cannot take two spellings for two operations.
bool isLowerUuid(const QString& text) {
    if (text.size() != 36) {
        return false;
    }
    for (qsizetype i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text.at(i) != u'-' : !isLowerHex(text.at(i))) {
            return false;
        }
    }
    return true;
}

bool isEntity(const QString& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), isLowerHex);
}

// The id breaks ties, so operations that share a clock still come out in one fixed order.
bool byClockThenId(qint64 clockA, const QString& idA, qint64 clockB, const QString& idB) {
    return clockA != clockB ? clockA < clockB : idA < idB;
}

// Notes in a counter's fields which device it belongs to before `deviceId` is replaced. A value
// already there wins, so a counter rebound twice still names its first device.
void keepCounterDevice(PersonalLocalOperation& operation, const QString& deviceId) {
    if (operation.kind == u"counter" && !operation.fields.contains(PersonalFieldNames::counterDeviceId)) {
        operation.fields.insert(PersonalFieldNames::counterDeviceId, PersonalValue::string(deviceId));
    }
}

} // namespace

// The first call steps the stored clock and later calls count on in memory. If the first value is
// 100, three calls give 100, 101 and 102 while the file holds 100 until finish. At the largest
// qint64 the value repeats instead of overflowing.
qint64 ClockSequence::next() {
    if (!m_last) {
        m_last = PersonalStorage::nextClock(0, m_owner);
    } else if (*m_last < std::numeric_limits<qint64>::max()) {
        ++*m_last;
        m_stored = false;
    }
    return *m_last;
}

// Passes one less than the last value because a step goes past the number it is given: after 102
// it passes 101. With no value or a single one handed out there is nothing to store.
void ClockSequence::finish() {
    if (m_last && !m_stored) {
        PersonalStorage::nextClock(*m_last - 1, m_owner);
        m_stored = true;
    }
}

QString keyId(const QByteArray& key) {
    return Crypto::sha256Hex(key);
}

// A payload opens only under the same bytes, so changing the order, the separator or the text form
// of a part here makes operations sealed earlier unreadable. `seq` is not part of it and may
// differ between sealing and opening.
QByteArray operationContext(const QString& keyId, const PersonalOperation& operation) {
    const QString text = QStringLiteral("velmora.personalization.v1|") + keyId + u'|' + operation.id + u'|' +
                         PersonalCategories::rawValue(operation.category) + u'|' + operation.entity + u'|' +
                         operation.kind + u'|' + QString::number(operation.generation) + u'|' +
                         QString::number(operation.clock) + u'|' + operation.deviceId;
    return text.toUtf8();
}

PersonalOperation sealOperation(const PersonalLocalOperation& local, const QByteArray& key) {
    const QByteArray fields = Json::encodeOrThrow(PersonalJson::valuesJson(local.fields));
    // Filled in without a payload first, since the context is computed from this metadata and is
    // needed before the payload exists.
    PersonalOperation sealed{local.id,    local.category, local.entity, local.kind,  local.generation,
                             local.clock, local.deviceId, QString(),    std::nullopt};
    const QByteArray box = PersonalCrypto::seal(fields, key, operationContext(keyId(key), sealed));
    sealed.payload = QString::fromLatin1(box.toBase64());
    return sealed;
}

PersonalValues openOperation(const PersonalOperation& operation, const QByteArray& key) {
    const std::optional<QByteArray> box = strictBase64(operation.payload);
    if (!box) {
        throw PersonalCrypto::Failure::payload(QStringLiteral("payload is not Base64"));
    }
    // The context is rebuilt from the metadata as it stands now, so an operation sealed with clock
    // 5 and presented with clock 6 does not open.
    const QByteArray plain = PersonalCrypto::open(*box, key, operationContext(keyId(key), operation));
    const Json::Value json = PersonalJson::parseOrThrow(plain);
    if (!json.is_object()) {
        throw Json::DecodeError("fields are not an object", Json::DecodeError::Kind::TypeMismatch);
    }
    PersonalValues values;
    PersonalJson::forEachMember(json, [&](const QString& name, const Json::Value& value) {
        values.insert(name, PersonalValue::fromJson(value));
    });
    return values;
}

void sealDirty(PersonalSyncState& state, const QByteArray& key) {
    std::stable_sort(state.dirty.begin(), state.dirty.end(), [](const auto& a, const auto& b) {
        return byClockThenId(a.clock, a.id, b.clock, b.id);
    });
    // Holds the ids already pending and those added by this loop, so a duplicate within `dirty` is
    // dropped as well.
    QSet<QString> pendingIds;
    for (const PersonalOperation& operation : std::as_const(state.pending)) {
        pendingIds.insert(operation.id);
    }
    QList<PersonalLocalOperation> kept;
    for (const PersonalLocalOperation& operation : std::as_const(state.dirty)) {
        if (!state.policy.value(PersonalCategories::rawValue(operation.category), false)) {
            kept.append(operation);
            continue;
        }
        if (pendingIds.contains(operation.id)) {
            continue;
        }
        state.pending.append(sealOperation(operation, key));
        pendingIds.insert(operation.id);
    }
    // Replaced last: if sealing throws midway, `dirty` still holds everything, and the id check
    // drops those already in `pending` on a later call.
    state.dirty = std::move(kept);
}

// `otherDevice` is filled in even for an invalid operation, so callers have to look at `invalid`
// first.
RemoteCheck validateRemote(const PersonalOperation& operation, const QString& deviceId) {
    RemoteCheck check;
    check.otherDevice = operation.deviceId != deviceId;
    const auto inRange = [](qint64 value) {
        return value >= 0 && value <= largestWireInteger;
    };
    if (!isLowerUuid(operation.id) || !isEntity(operation.entity) ||
        !(operation.kind == u"set" || operation.kind == u"counter" || operation.kind == u"delete" ||
          operation.kind == u"reset") ||
        !inRange(operation.generation) || !inRange(operation.clock)) {
        check.invalid = true;
        return check;
    }
    // UTF-8 length without encoding: only ASCII can be Base64, so a longer payload is refused either way.
    if (operation.payload.size() > largestPayload || operation.payload.toUtf8().size() > largestPayload) {
        check.invalid = true;
        return check;
    }
    const std::optional<QByteArray> box = strictBase64(operation.payload);
    check.invalid = !box || box->size() < smallestBox;
    return check;
}

// The payload is opened with the old metadata before a new id and clock are given, and the result
// stays unsealed because the old ciphertext is bound to the old identity. The clock step lies
// outside the try, so its failure reaches the caller.
std::optional<PersonalLocalOperation> rebind(const PersonalOperation& operation, const QByteArray& key,
                                             const QString& deviceId, const QString& owner) {
    PersonalValues fields;
    try {
        fields = openOperation(operation, key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    PersonalLocalOperation local{newUuid(),      operation.category,   operation.entity,
                                 operation.kind, operation.generation, PersonalStorage::nextClock(0, owner),
                                 deviceId,       std::move(fields)};
    keepCounterDevice(local, operation.deviceId);
    return local;
}

IsolationCounts precheck(PersonalSyncState& state, const QByteArray& key, const QString& deviceId,
                         const QString& owner) {
    IsolationCounts counts;
    QSet<QString> quarantined;
    for (const PersonalOperation& operation : std::as_const(state.quarantine)) {
        quarantined.insert(operation.id);
    }
    QList<PersonalOperation> kept;
    for (const PersonalOperation& operation : std::as_const(state.pending)) {
        const RemoteCheck check = validateRemote(operation, deviceId);
        if (!check.invalid && !check.otherDevice) {
            kept.append(operation);
            continue;
        }
        // An id already in quarantine is not stored twice, but its operation still leaves
        // `pending`, is counted and, when valid, is rebound.
        if (!quarantined.contains(operation.id)) {
            state.quarantine.append(operation);
            quarantined.insert(operation.id);
        }
        if (check.invalid) {
            ++counts.quarantined;
        } else if (auto rebound = rebind(operation, key, deviceId, owner)) {
            state.dirty.append(std::move(*rebound));
            ++counts.rebound;
        } else {
            ++counts.quarantined;
        }
    }
    state.pending = std::move(kept);
    // Operations rebound above already carry this device's id and are not counted again. The
    // others keep their id and clock; they are unsealed, so no ciphertext depends on the device id
    // yet.
    for (PersonalLocalOperation& operation : state.dirty) {
        if (operation.deviceId != deviceId) {
            keepCounterDevice(operation, operation.deviceId);
            operation.deviceId = deviceId;
            ++counts.rebound;
        }
    }
    return counts;
}

// The queue stays dirty until a new policy enables a category, since sealDirty passes over those
// that are off.
void localOperations(PersonalSyncState& state) {
    state.cursor.reset();
    state.revision = 0;
    state.pending.clear();
    state.dirty.clear();
    state.policy.clear();
    for (PersonalCategory category : PersonalCategories::all) {
        state.policy.insert(PersonalCategories::rawValue(category), false);
    }
    const QString deviceId = PersonalStorage::deviceID();
    ClockSequence clock;
    QList<PersonalLocalOperation> issued;
    for (const PersonalRecord& record : std::as_const(state.records)) {
        if (record.deleted) {
            continue;
        }
        // A record of generation 0 is issued as "set"; one of generation 3 becomes a "reset" that
        // carries the 3.
        issued.append({newUuid(), record.category, record.entity,
                       record.generation < 1 ? QStringLiteral("set") : QStringLiteral("reset"),
                       record.generation, clock.next(), deviceId, record.values()});
        // Each component gets its own counter operation. Components A: 5 and B: 2 give two
        // operations made under this device, whose fields name A and B, so the two counts stay
        // apart.
        for (auto it = record.components.begin(); it != record.components.end(); ++it) {
            issued.append({newUuid(),
                           record.category,
                           record.entity,
                           QStringLiteral("counter"),
                           record.generation,
                           clock.next(),
                           deviceId,
                           {{PersonalFieldNames::count, PersonalValue::number(it.value())},
                            {PersonalFieldNames::counterDeviceId, PersonalValue::string(it.key())}}});
        }
    }
    clock.finish();
    // Folded only after the walk: folding changes the records being visited.
    for (const PersonalLocalOperation& operation : std::as_const(issued)) {
        if (!state.hasApplied(operation.id)) {
            state.dirty.append(operation);
        }
        PersonalProjection::fold(operation, state);
    }
}

} // namespace PersonalSync
