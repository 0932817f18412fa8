#pragma once

#include "base/Json.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <array>
#include <optional>

// The values every part of the personal store shares: categories, field values, operations and learning
// rows, with their stored JSON forms. Decoding is strict: a record missing a required member, or holding one
// of the wrong type, fails as a whole with Json::DecodeError; members the form does not know are ignored.

// The kinds of personal data. The raw value of a case is its name ("words" ... "learningHistory").
enum class PersonalCategory {
    Words,
    Frequency,
    Associations,
    Corrections,
    Expression,
    Settings,
    LearningHistory
};

namespace PersonalCategories {
// Every case, in declaration order.
inline constexpr std::array<PersonalCategory, 7> all = {
    PersonalCategory::Words,          PersonalCategory::Frequency,  PersonalCategory::Associations,
    PersonalCategory::Corrections,    PersonalCategory::Expression, PersonalCategory::Settings,
    PersonalCategory::LearningHistory};

QString rawValue(PersonalCategory category);
// Exact, case-sensitive match against the seven raw values.
std::optional<PersonalCategory> fromRaw(const QString& raw);
} // namespace PersonalCategories

// One field value: a text, a signed 64-bit number or a boolean, written as the bare JSON value. Values of
// different kinds are never equal, whatever their text; texts compare by canonical equivalence.
class PersonalValue {
public:
    enum class Kind { String, Number, Bool };

    PersonalValue() = default; // the empty text
    static PersonalValue string(QString text) { return PersonalValue(Kind::String, std::move(text), 0); }
    static PersonalValue number(qint64 number) { return PersonalValue(Kind::Number, {}, number); }
    static PersonalValue boolean(bool flag) { return PersonalValue(Kind::Bool, {}, flag ? 1 : 0); }

    Kind kind() const { return m_kind; }
    // The payload when the value is of that kind.
    std::optional<QString> stringValue() const;
    std::optional<qint64> numberValue() const;
    std::optional<bool> boolValue() const;

    bool operator==(const PersonalValue& other) const;

    Json::Value toJson() const;
    // Tries a text, then an integer, then a boolean; anything else (a fraction, null, an object) fails.
    static PersonalValue fromJson(const Json::Value& json);

private:
    PersonalValue(Kind kind, QString text, qint64 number)
        : m_kind(kind)
        , m_text(std::move(text))
        , m_number(number) {}
    Kind m_kind = Kind::String;
    QString m_text;
    qint64 m_number = 0; // the number, or 0 and 1 for a boolean
};

using PersonalValues = QMap<QString, PersonalValue>;

// One change to personal data as created on this device.
struct PersonalLocalOperation {
    QString id; // a lower-case UUID text
    PersonalCategory category = PersonalCategory::Words;
    QString entity; // PersonalStorage::entityID of the category and key
    QString kind;   // "reset", "delete", or a field update ("set")
    qint64 generation = 0;
    qint64 clock = 0; // PersonalStorage::nextClock at creation
    QString deviceId; // PersonalStorage::deviceID of the creating device
    PersonalValues fields;

    bool operator==(const PersonalLocalOperation&) const = default;

    Json::Value toJson() const;
    static PersonalLocalOperation fromJson(const Json::Value& json);
    QByteArray encoded() const; // the stored bytes (sorted keys)
    static PersonalLocalOperation decode(const QByteArray& bytes);
};

// One operation as held for and exchanged with the account's sync service; its fields travel sealed in
// `payload`. Identified by its id.
struct PersonalOperation {
    QString id;
    PersonalCategory category = PersonalCategory::Words;
    QString entity;
    QString kind;
    qint64 generation = 0;
    qint64 clock = 0;
    QString deviceId;
    QString payload;
    std::optional<qint64> seq; // assigned by the sync service; written only when present

    bool operator==(const PersonalOperation&) const = default;

    Json::Value toJson() const;
    static PersonalOperation fromJson(const Json::Value& json);
};

// The plain view of one folded record that readers get: no clocks, ids, reset clock or conflicts.
struct PersonalLearningRow {
    PersonalCategory category = PersonalCategory::Words;
    QString entity;
    qint64 generation = 0;
    bool deleted = false;
    PersonalValues fields;
    QMap<QString, qint64> components; // device id -> counter maximum

    bool operator==(const PersonalLearningRow&) const = default;

    Json::Value toJson() const;
    static PersonalLearningRow fromJson(const Json::Value& json);
};

namespace PersonalKinds {
inline const QString reset = QStringLiteral("reset");
inline const QString remove = QStringLiteral("delete");
inline const QString set = QStringLiteral("set");
} // namespace PersonalKinds

namespace PersonalFieldNames {
// Reserved: turned into per-device counters by the fold, never stored as fields.
inline const QString count = QStringLiteral("count");
inline const QString counterDeviceId = QStringLiteral("counterDeviceId");
} // namespace PersonalFieldNames
