/*
 * Converts the shared personal data types to and from JSON and decides when two field values are
 * equal. Writers put records together from common pieces for categories, field values and integer
 * maps; readers take them apart in the same way and throw at the first member that does not fit,
 * so no half-filled record is returned. Both operation forms pass through one pair of templates
 * and then add their own members. The stored bytes of a local operation come from
 * PersonalJsonWriter but are read back through fromJson, so that writer and toJson have to agree
 * on the members.
 */
#include "personal/PersonalModel.h"

#include "personal/PersonalJson.h"
#include "personal/PersonalJsonWriter.h"
#include "personal/PersonalOrder.h"

#include <nlohmann/json.hpp>

namespace PersonalCategories {

// These texts are part of stored records: changing one makes the records that already hold it fail
// to decode. The return after the switch serves only a value outside the enum.
QString rawValue(PersonalCategory category) {
    switch (category) {
    case PersonalCategory::Words:
        return QStringLiteral("words");
    case PersonalCategory::Frequency:
        return QStringLiteral("frequency");
    case PersonalCategory::Associations:
        return QStringLiteral("associations");
    case PersonalCategory::Corrections:
        return QStringLiteral("corrections");
    case PersonalCategory::Expression:
        return QStringLiteral("expression");
    case PersonalCategory::Settings:
        return QStringLiteral("settings");
    case PersonalCategory::LearningHistory:
        return QStringLiteral("learningHistory");
    }
    return {};
}

std::optional<PersonalCategory> fromRaw(const QString& raw) {
    // Searching through rawValue keeps the two directions in step. A new category must also be
    // listed in `all`, or its records can be written but not read.
    for (const PersonalCategory category : all) {
        if (rawValue(category) == raw) {
            return category;
        }
    }
    return std::nullopt;
}

} // namespace PersonalCategories

// MARK: - Values

std::optional<QString> PersonalValue::stringValue() const {
    return m_kind == Kind::String ? std::optional(m_text) : std::nullopt;
}

std::optional<qint64> PersonalValue::numberValue() const {
    return m_kind == Kind::Number ? std::optional(m_number) : std::nullopt;
}

std::optional<bool> PersonalValue::boolValue() const {
    return m_kind == Kind::Bool ? std::optional(m_number != 0) : std::nullopt;
}

// The defaulted comparisons of operations and rows use this for their field values, while their
// own texts, such as the entity, are compared exactly.
bool PersonalValue::operator==(const PersonalValue& other) const {
    if (m_kind != other.m_kind) {
        // Needed because a boolean shares the number's storage: without this check the number 1
        // would equal true.
        return false;
    }
    // An "é" stored as one character equals an "e" followed by a combining accent, which a plain
    // string comparison would tell apart.
    return m_kind == Kind::String ? PersonalOrder::textEqual(m_text, other.m_text)
                                  : m_number == other.m_number;
}

Json::Value PersonalValue::toJson() const {
    switch (m_kind) {
    case Kind::String:
        return Json::fromString(m_text);
    case Kind::Number:
        return Json::Value(m_number);
    case Kind::Bool:
        return Json::Value(m_number != 0);
    }
    return {};
}

PersonalValue PersonalValue::fromJson(const Json::Value& json) {
    // The JSON type decides, not the content: "5" in quotes stays a text, while a bare 5 becomes a
    // number.
    if (json.is_string()) {
        return string(Json::toQString(json));
    }
    if (const auto number = Json::toInt64(json)) {
        return PersonalValue::number(*number);
    }
    if (json.is_boolean()) {
        return boolean(json.get<bool>());
    }
    throw Json::DecodeError("value is neither text, a 64-bit integer nor a boolean");
}

// MARK: - Shared JSON pieces

namespace PersonalJson {

Json::Value categoryJson(PersonalCategory category) {
    return Json::fromString(PersonalCategories::rawValue(category));
}

PersonalCategory requireCategory(const Json::Value& object, const char* key) {
    const auto category = PersonalCategories::fromRaw(Json::requireString(object, key));
    // An unknown name fails instead of falling back to the default category, which would file the
    // record under Words.
    if (!category) {
        throw Json::DecodeError(std::string("unknown personal category in ") + key);
    }
    return *category;
}

void forEachMember(const Json::Value& json,
                   const std::function<void(const QString&, const Json::Value&)>& fn) {
    // Null is refused here too and does not count as an empty object. An exception thrown by `fn`
    // ends the walk and reaches the caller.
    if (!json.is_object()) {
        throw Json::DecodeError("expected an object");
    }
    for (auto it = json.cbegin(); it != json.cend(); ++it) {
        fn(QString::fromStdString(it.key()), it.value());
    }
}

void forEachElement(const Json::Value& json, const std::function<void(const Json::Value&)>& fn) {
    // An empty array is valid and leads to no calls, whereas null or a missing list must not pass
    // for one.
    if (!json.is_array()) {
        throw Json::DecodeError("expected an array");
    }
    for (const auto& element : json) {
        fn(element);
    }
}

Json::Value valuesJson(const PersonalValues& values) {
    // A default JSON value is null, so without this start an empty map would be written as null
    // and forEachMember would refuse it on reading. Now it becomes {}. The same holds for
    // integersJson.
    Json::Value out = Json::Value::object();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        out[it.key().toStdString()] = it.value().toJson();
    }
    return out;
}

PersonalValues requireValues(const Json::Value& object, const char* key) {
    PersonalValues values;
    forEachMember(Json::require(object, key), [&](const QString& name, const Json::Value& value) {
        values.insert(name, PersonalValue::fromJson(value));
    });
    return values;
}

Json::Value integersJson(const QMap<QString, qint64>& integers) {
    Json::Value out = Json::Value::object();
    for (auto it = integers.cbegin(); it != integers.cend(); ++it) {
        out[it.key().toStdString()] = it.value();
    }
    return out;
}

QMap<QString, qint64> integersFromJson(const Json::Value& json) {
    QMap<QString, qint64> integers;
    forEachMember(json, [&](const QString& name, const Json::Value& value) {
        const auto number = Json::toInt64(value);
        // One unsuitable member fails the whole map, so a device's counter cannot silently go
        // missing from a row.
        if (!number) {
            throw Json::DecodeError("member is not a 64-bit integer");
        }
        integers.insert(name, *number);
    });
    return integers;
}

QMap<QString, qint64> requireIntegers(const Json::Value& object, const char* key) {
    return integersFromJson(Json::require(object, key));
}

std::optional<QMap<QString, qint64>> optionalIntegers(const Json::Value& object, const char* key) {
    // Looking up a key in something other than an object finds nothing, so without this check a
    // malformed record would look like one that merely lacks the member.
    if (!object.is_object()) {
        throw Json::DecodeError("expected an object");
    }
    const auto it = object.find(key);
    // Absent and null both mean no map, which differs from the empty map that {} gives. A member
    // that is present with another type still throws.
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    return integersFromJson(*it);
}

Json::Value parseOrThrow(const QByteArray& bytes) {
    return Json::parseOrThrow(bytes);
}

} // namespace PersonalJson

// MARK: - Operations and rows

namespace {
// The members both operation forms share.
template <typename Operation>
Json::Value operationJson(const Operation& op) {
    // Each element is a pair that begins with a text, which is how the JSON library knows to build
    // an object and not an array. The names must match those read in operationFromJson.
    return {
        {"id", Json::fromString(op.id)},
        {"category", PersonalJson::categoryJson(op.category)},
        {"entity", Json::fromString(op.entity)},
        {"kind", Json::fromString(op.kind)},
        {"generation", op.generation},
        {"clock", op.clock},
        {"deviceId", Json::fromString(op.deviceId)},
    };
}

// Fills only the shared members; `fields`, or `payload` and `seq`, keep their defaults until the
// calling fromJson reads them.
template <typename Operation>
Operation operationFromJson(const Json::Value& json) {
    Operation op;
    op.id = Json::requireString(json, "id");
    op.category = PersonalJson::requireCategory(json, "category");
    op.entity = Json::requireString(json, "entity");
    op.kind = Json::requireString(json, "kind");
    op.generation = Json::requireInt64(json, "generation");
    op.clock = Json::requireInt64(json, "clock");
    op.deviceId = Json::requireString(json, "deviceId");
    return op;
}
} // namespace

Json::Value PersonalLocalOperation::toJson() const {
    Json::Value json = operationJson(*this);
    json["fields"] = PersonalJson::valuesJson(fields);
    return json;
}

PersonalLocalOperation PersonalLocalOperation::fromJson(const Json::Value& json) {
    auto op = operationFromJson<PersonalLocalOperation>(json);
    op.fields = PersonalJson::requireValues(json, "fields");
    return op;
}

QByteArray PersonalLocalOperation::encoded() const {
    QByteArray out;
    PersonalJsonWriter::append(out, *this);
    return out;
}

PersonalLocalOperation PersonalLocalOperation::decode(const QByteArray& bytes) {
    return fromJson(PersonalJson::parseOrThrow(bytes));
}

Json::Value PersonalOperation::toJson() const {
    Json::Value json = operationJson(*this);
    json["payload"] = Json::fromString(payload);
    // Without a number the member is left out altogether, not written as null, and fromJson reads
    // it as optional. An operation that has no number yet therefore survives the round trip.
    if (seq) {
        json["seq"] = *seq;
    }
    return json;
}

PersonalOperation PersonalOperation::fromJson(const Json::Value& json) {
    auto op = operationFromJson<PersonalOperation>(json);
    op.payload = Json::requireString(json, "payload");
    op.seq = Json::optionalInt64(json, "seq");
    return op;
}

// Both maps are written even when empty, because fromJson requires the two members to be there.
Json::Value PersonalLearningRow::toJson() const {
    return {
        {"category", PersonalJson::categoryJson(category)},
        {"entity", Json::fromString(entity)},
        {"generation", generation},
        {"deleted", deleted},
        {"fields", PersonalJson::valuesJson(fields)},
        {"components", PersonalJson::integersJson(components)},
    };
}

PersonalLearningRow PersonalLearningRow::fromJson(const Json::Value& json) {
    PersonalLearningRow row;
    row.category = PersonalJson::requireCategory(json, "category");
    row.entity = Json::requireString(json, "entity");
    row.generation = Json::requireInt64(json, "generation");
    row.deleted = Json::requireBool(json, "deleted");
    row.fields = PersonalJson::requireValues(json, "fields");
    row.components = PersonalJson::requireIntegers(json, "components");
    return row;
}
