#pragma once

#include "personal/PersonalModel.h"

#include <functional>

// Pieces of the personal store's JSON forms shared by its record types. Decoders throw Json::DecodeError.
namespace PersonalJson {

Json::Value categoryJson(PersonalCategory category);
PersonalCategory requireCategory(const Json::Value& object, const char* key);

Json::Value valuesJson(const PersonalValues& values);
PersonalValues requireValues(const Json::Value& object, const char* key);

Json::Value integersJson(const QMap<QString, qint64>& integers);
QMap<QString, qint64> integersFromJson(const Json::Value& json); // an object of integers
QMap<QString, qint64> requireIntegers(const Json::Value& object, const char* key);
std::optional<QMap<QString, qint64>> optionalIntegers(const Json::Value& object, const char* key);

// The members of `json`, which must be an object, in key order.
void forEachMember(const Json::Value& json,
                   const std::function<void(const QString&, const Json::Value&)>& fn);
// The elements of `json`, which must be an array.
void forEachElement(const Json::Value& json, const std::function<void(const Json::Value&)>& fn);

// Parses a whole document; malformed bytes throw Json::DecodeError.
Json::Value parseOrThrow(const QByteArray& bytes);

} // namespace PersonalJson
