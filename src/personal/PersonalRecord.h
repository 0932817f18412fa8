#pragma once

#include "personal/PersonalModel.h"

// A field's current value with the clock and id of the operation that set it.
struct PersonalField {
    PersonalValue value;
    qint64 clock = 0;
    QString id;

    bool operator==(const PersonalField&) const = default;

    Json::Value toJson() const;
    static PersonalField fromJson(const Json::Value& json);
};

// The folded state of one personal entity (PersonalProjection::fold).
struct PersonalRecord {
    PersonalCategory category = PersonalCategory::Words;
    QString entity;
    qint64 generation = 0;            // 0 for a record never reset
    std::optional<qint64> resetClock; // clock of the "reset" that started the generation
    bool deleted = false;
    QMap<QString, PersonalField> fields;
    QMap<QString, qint64> components; // device id -> counter maximum
    // Values that competed for a field: at most 20, ascending by clock then id.
    QMap<QString, QList<PersonalField>> conflicts;

    bool operator==(const PersonalRecord&) const = default;

    // The record's identity and its key in the repository: raw category, "|", entity.
    QString id() const;
    static QString key(PersonalCategory category, const QString& entity);
    // The field values without their clocks and ids.
    PersonalValues values() const;

    Json::Value toJson() const;
    static PersonalRecord fromJson(const Json::Value& json);
};
