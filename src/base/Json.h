#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

// JSON with the writing rules that stored files and wire messages depend on: keys sorted, "/" written as
// "\/", UTF-8 written as is, binary data as base64, dates as seconds since 2001-01-01 UTC. Decoding is
// strict.
namespace Json {

using Value = nlohmann::json;

// Thrown by the strict decoders when a required member is missing or has the wrong type.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Encodes with sorted keys and "\/"; returns an empty optional when the value cannot be encoded (invalid
// UTF-8).
std::optional<QByteArray> encode(const Value& value);
// Same as encode, but throws DecodeError on failure; for values built from our own data.
QByteArray encodeOrThrow(const Value& value);

// Parses a whole document (any top-level value); empty optional on malformed input or trailing garbage.
std::optional<Value> parse(const QByteArray& bytes);
// Calls `element` with each element of the JSON array in `bytes`, in order; false when the bytes are not a
// JSON array or `element` refuses one by throwing DecodeError (decoded lists fail as a whole).
bool forEachArrayElement(const QByteArray& bytes, const std::function<void(const Value&)>& element);

// Integers from outside: only finite, integral values within range convert.
std::optional<qint64> toInt64(const Value& value);
std::optional<int> toInt(const Value& value);
std::optional<double> toDouble(const Value& value); // numbers only, never booleans

// Texts between QString and the UTF-8 strings nlohmann keeps.
Value fromString(const QString& text);
QString toQString(const Value& value); // empty unless the value is a string

// Binary data as base64, dates as seconds since 2001-01-01 UTC (stored times are ms since 1970).
Value fromData(const QByteArray& data);
std::optional<QByteArray> toData(const Value& value);
double referenceSecondsFromMs(qint64 msSince1970);
qint64 msFromReferenceSeconds(double secondsSince2001);

// Strict member access for decoders of stored records: missing, null or mistyped members throw DecodeError.
const Value& require(const Value& object, const char* key);
QString requireString(const Value& object, const char* key);
qint64 requireInt64(const Value& object, const char* key);
bool requireBool(const Value& object, const char* key);
QByteArray requireData(const Value& object, const char* key);
// Optional members: absent or null read as absent; present with the wrong type throws.
std::optional<QString> optionalString(const Value& object, const char* key);
std::optional<qint64> optionalInt64(const Value& object, const char* key);
std::optional<bool> optionalBool(const Value& object, const char* key);
std::optional<QByteArray> optionalData(const Value& object, const char* key);

} // namespace Json
