/*
 * Converts fields and whole records to and from JSON and derives a record's key and plain values.
 * A record writes its fields and conflicts through the field conversion, and reading reverses this
 * member by member, throwing at the first one that is missing or of the wrong type. Clocks and ids
 * travel with each value because later folds compare against them.
 */
#include "personal/PersonalRecord.h"

#include "personal/PersonalJson.h"

#include <nlohmann/json.hpp>

Json::Value PersonalField::toJson() const {
    return {{"value", value.toJson()}, {"clock", clock}, {"id", Json::fromString(id)}};
}

PersonalField PersonalField::fromJson(const Json::Value& json) {
    PersonalField field;
    field.value = PersonalValue::fromJson(Json::require(json, "value"));
    field.clock = Json::requireInt64(json, "clock");
    field.id = Json::requireString(json, "id");
    return field;
}

// Joins the texts as they are, without normalising, so canonically equivalent spellings of an
// entity give different keys here; fold finds the stored one through the state's findRecord.
QString PersonalRecord::key(PersonalCategory category, const QString& entity) {
    return PersonalCategories::rawValue(category) % u'|' % entity;
}

QString PersonalRecord::id() const {
    return key(category, entity);
}

// Drops what only the merge needs; PersonalProjection::rows uses this for the values of a learning
// row. The counter is not among them, as it lives in components.
PersonalValues PersonalRecord::values() const {
    PersonalValues values;
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        values.insert(it.key(), it.value().value);
    }
    return values;
}

Json::Value PersonalRecord::toJson() const {
    // Starts as an explicit object, since a default JSON value is null and a record without fields
    // must still write an empty object.
    Json::Value fieldsJson = Json::Value::object();
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        fieldsJson[it.key().toStdString()] = it.value().toJson();
    }
    Json::Value conflictsJson = Json::Value::object();
    for (auto it = conflicts.cbegin(); it != conflicts.cend(); ++it) {
        Json::Value list = Json::Value::array();
        for (const PersonalField& field : it.value()) {
            list.push_back(field.toJson());
        }
        conflictsJson[it.key().toStdString()] = std::move(list);
    }
    Json::Value json = {
        {"category", PersonalJson::categoryJson(category)},
        {"entity", Json::fromString(entity)},
        {"generation", generation},
        {"deleted", deleted},
        {"fields", std::move(fieldsJson)},
        {"components", PersonalJson::integersJson(components)},
        {"conflicts", std::move(conflictsJson)},
    };
    // The member is left out for a record without a reset clock, and fromJson reads its absence as
    // none, which keeps zero distinct from unset.
    if (resetClock) {
        json["resetClock"] = *resetClock;
    }
    return json;
}

// Builds a local record, so a throw part way leaves the caller with nothing half read.
PersonalRecord PersonalRecord::fromJson(const Json::Value& json) {
    PersonalRecord record;
    record.category = PersonalJson::requireCategory(json, "category");
    record.entity = Json::requireString(json, "entity");
    record.generation = Json::requireInt64(json, "generation");
    record.resetClock = Json::optionalInt64(json, "resetClock");
    record.deleted = Json::requireBool(json, "deleted");
    PersonalJson::forEachMember(Json::require(json, "fields"),
                                [&](const QString& name, const Json::Value& value) {
                                    record.fields.insert(name, PersonalField::fromJson(value));
                                });
    record.components = PersonalJson::requireIntegers(json, "components");
    PersonalJson::forEachMember(Json::require(json, "conflicts"),
                                [&](const QString& name, const Json::Value& list) {
                                    // Creating the entry before reading its elements keeps a name
                                    // whose list is empty. Entries stay in stored order; sorting
                                    // and trimming happen only when fold records another conflict.
                                    QList<PersonalField>& entries = record.conflicts[name];
                                    PersonalJson::forEachElement(list, [&](const Json::Value& entry) {
                                        entries.append(PersonalField::fromJson(entry));
                                    });
                                });
    return record;
}
