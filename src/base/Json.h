#pragma once

#include "base/Error.h"

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <string>

class QJsonValue;

// JSON with the writing rules that stored files and wire messages depend on: keys sorted, "/" written as
// "\/", UTF-8 written as is, binary data as base64, dates as seconds since 2001-01-01 UTC. Decoding is
// strict.
namespace Json {

using Value = nlohmann::json;

// Thrown by the strict decoders when a document is malformed or too deep, or a member is missing, mistyped or
// out of range. Domain and codes are those of the design's platform decoding error, so logged errors read
// the same on every platform.
class DecodeError : public Error {
public:
    enum class Kind { TypeMismatch = 0, ValueNotFound = 1, KeyNotFound = 2, DataCorrupted = 3 };

    explicit DecodeError(const std::string& description, Kind kind = Kind::DataCorrupted)
        : Error(QStringLiteral("Swift.DecodingError"), qint64(kind), QString::fromStdString(description))
        , m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// Thrown when a value cannot be written as JSON (invalid UTF-8, a number that is not finite, nesting too
// deep); the platform's encoding error, case "invalid value".
class EncodeError : public Error {
public:
    explicit EncodeError(const std::string& description)
        : Error(QStringLiteral("Swift.EncodingError"), 0, QString::fromStdString(description)) {}
};

// The deepest nesting of arrays and objects that is read or written. Everything that walks a value recurses
// once a level, so a deeper document from outside is refused before anything walks it.
inline constexpr int maxDepth = 512;

// Encodes with sorted keys and "\/"; returns an empty optional when the value cannot be encoded (invalid
// UTF-8, a number that is not finite, nesting deeper than maxDepth).
std::optional<QByteArray> encode(const Value& value);
// Same as encode, but throws EncodeError on failure; for values built from our own data.
QByteArray encodeOrThrow(const Value& value);

// Appends `text` as a JSON string, byte for byte as encode writes it inside a value: for hot paths that
// build a small fixed document by concatenation instead of through a tree.
void appendString(QByteArray& out, QStringView text);
// Appends the UTF-8 bytes [begin, end) escaped as appendString escapes them, without the quotes.
void appendEscapedUtf8(QByteArray& out, const char* begin, const char* end);

// Parses a whole document (any top-level value); empty optional on malformed input, trailing garbage or
// nesting deeper than maxDepth.
std::optional<Value> parse(const QByteArray& bytes);
// Same as parse, but throws DecodeError (data corrupted) saying which.
Value parseOrThrow(const QByteArray& bytes);
// Calls `element` with each element of the JSON array in `bytes`, in order; false when the bytes are not a
// JSON array or `element` refuses one by throwing DecodeError (decoded lists fail as a whole).
bool forEachArrayElement(const QByteArray& bytes, const std::function<void(const Value&)>& element);

// Integers from outside: only finite, integral values within range convert.
std::optional<qint64> toInt64(const Value& value);
std::optional<int> toInt(const Value& value);
std::optional<double> toDouble(const Value& value); // numbers only, never booleans
// The same for a Qt JSON value: a number (never a boolean or a numeric string), whole and within ±9e15, where
// a double still holds every integer exactly.
std::optional<qint64> integerOf(const QJsonValue& value);

// Texts between QString and the UTF-8 strings nlohmann keeps.
Value fromString(const QString& text);
QString toQString(const Value& value); // empty unless the value is a string

// Binary data as base64, dates as seconds since 2001-01-01 UTC (stored times are ms since 1970).
Value fromData(const QByteArray& data);
std::optional<QByteArray> toData(const Value& value);
double referenceSecondsFromMs(qint64 msSince1970);
// Throws DecodeError when the seconds are not finite or the milliseconds would not fit 64 bits.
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
