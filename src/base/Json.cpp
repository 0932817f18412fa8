/*
 * Turns JSON values into compact bytes and back, and reads typed members out of them. Writing runs
 * through encodeOrThrow: checkEncodable, dump, then escapeSlashes; appendString produces the same
 * string form straight into a buffer, without a Value. Reading runs through parseOrThrow, which
 * measures the nesting before it parses. The member readers look a key up, then narrow the value
 * with toInt64, toData or a type test. Failures come in two styles: the throwing functions raise
 * EncodeError or DecodeError, while encode, parse, toInt64 and toData answer with an empty
 * optional.
 */
#include "base/Json.h"

#include <nlohmann/json.hpp>

#include <QJsonValue>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace Json {

namespace {
// Seconds between 1970-01-01 and 2001-01-01.
constexpr qint64 referenceEpochOffsetSeconds = 978307200;

std::string escapeSlashes(const std::string& dumped) {
    // A "/" can only stand inside a string in serialized JSON, so a plain replacement is exact.
    std::string out;
    out.reserve(dumped.size() + 8);
    for (char c : dumped) {
        if (c == '/') {
            out += "\\/";
        } else {
            out += c;
        }
    }
    return out;
}
} // namespace

namespace {
// Refuses what the writer would recurse into too deeply, and numbers it would silently write as null. The
// walk keeps its own stack, so any depth is safe to check.
void checkEncodable(const Value& value) {
    // Each entry carries the number of containers around it, so the root starts at 0.
    std::vector<std::pair<const Value*, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [current, depth] = pending.back();
        pending.pop_back();
        if (current->is_number_float() && !std::isfinite(current->get<double>())) {
            throw EncodeError("number is not finite");
        }
        if (current->is_structured()) {
            // Agrees with nestsWithin: were the limit 2, [[1]] would pass and [[[]]] would not,
            // its innermost array standing at depth 2. What is written can thus be parsed again.
            if (depth >= maxDepth) {
                throw EncodeError("nested deeper than " + std::to_string(maxDepth) + " levels");
            }
            for (const Value& child : *current) {
                pending.emplace_back(&child, depth + 1);
            }
        }
    }
}

// True when the arrays and objects of `bytes` nest at most `limit` deep, counting brackets outside strings.
// For a document the parser accepts this is exactly its nesting; for one it refuses, the parser stops at the
// first error, up to which both see the same strings and brackets. The parser itself keeps its own stack;
// what would overflow is everything that walks the value afterwards.
bool nestsWithin(const char* text, const char* end, int limit) {
    int depth = 0;
    bool inString = false;
    for (const char* p = text; p < end; ++p) {
        const char c = *p;
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped character, so that \" does not end the string.
                ++p;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if (c == ']' || c == '}') {
            // A stray closer may take the count below zero; the parser refuses such text anyway.
            --depth;
        }
    }
    return true;
}
} // namespace

std::optional<QByteArray> encode(const Value& value) {
    try {
        return encodeOrThrow(value);
    } catch (const EncodeError&) {
        return std::nullopt;
    }
}

QByteArray encodeOrThrow(const Value& value) {
    checkEncodable(value);
    std::string dumped;
    try {
        // nlohmann keeps object members in a std::map, so keys come out in ascending byte order.
        dumped = escapeSlashes(value.dump(-1, ' ', false, Value::error_handler_t::strict));
    } catch (const nlohmann::json::exception&) {
        // The strict handler makes dump throw on bad bytes, in keys as well as values, instead of
        // replacing them.
        throw EncodeError("text is not valid UTF-8");
    }
    return QByteArray(dumped.data(), qsizetype(dumped.size()));
}

void appendEscapedUtf8(QByteArray& out, const char* begin, const char* end) {
    // The escapes of nlohmann's writer (ensure_ascii off) and of escapeSlashes.
    static constexpr char hex[] = "0123456789abcdef";
    // Start of the bytes not yet copied. Plain stretches are appended in one piece: for a"b the
    // quote flushes a, its escape follows, and b goes out after the loop.
    const char* run = begin;
    for (const char* p = begin; p < end; ++p) {
        // As a signed char, a UTF-8 byte from 0x80 up would be negative and be taken for a control
        // character.
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/') {
            continue;
        }
        out.append(run, p - run);
        run = p + 1;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += '\\';
            out += char(c);
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(escaped, 6);
        }
    }
    out.append(run, end - run);
}

void appendString(QByteArray& out, QStringView text) {
    // toUtf8 always yields valid UTF-8, so the strict writer would never refuse these bytes.
    const QByteArray utf8 = text.toUtf8();
    // Room for the text and its two quotes; escapes may still make the buffer grow.
    out.reserve(out.size() + utf8.size() + 2);
    out += '"';
    appendEscapedUtf8(out, utf8.constBegin(), utf8.constEnd());
    out += '"';
}

// The document "null" gives a filled optional holding a null Value; only a refused document gives
// an empty one.
std::optional<Value> parse(const QByteArray& bytes) {
    try {
        return parseOrThrow(bytes);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

Value parseOrThrow(const QByteArray& bytes) {
    if (!nestsWithin(bytes.constBegin(), bytes.constEnd(), maxDepth)) {
        throw DecodeError("nested deeper than " + std::to_string(maxDepth) + " levels");
    }
    // No callback and no exceptions: the parser reports an error, empty input included, as a
    // discarded value.
    Value value = Value::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (value.is_discarded()) {
        throw DecodeError("malformed JSON");
    }
    return value;
}

// The whole document is parsed before the first call. The callback may refuse an element by
// throwing DecodeError, but the elements before it have been handed over by then, so false does
// not mean that nothing was processed. Other exceptions pass through.
bool forEachArrayElement(const QByteArray& bytes, const std::function<void(const Value&)>& element) {
    const auto json = parse(bytes);
    if (!json || !json->is_array()) {
        return false;
    }
    try {
        for (const Value& item : *json) {
            element(item);
        }
    } catch (const DecodeError&) {
        return false;
    }
    return true;
}

std::optional<qint64> integerOf(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    // The bound lies below 2^53 (9007199254740992), so every whole number let through is exact in
    // a double. 2.0 gives 2, while 2.5 gives nothing.
    if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > 9.0e15) {
        return std::nullopt;
    }
    return qint64(number);
}

std::optional<qint64> toInt64(const Value& value) {
    if (value.is_number_integer()) {
        // The parser stores non-negative integers as unsigned, so they need their own upper check:
        // 2^63 would otherwise turn negative in the cast.
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > std::uint64_t(std::numeric_limits<qint64>::max())) {
                return std::nullopt;
            }
            return qint64(u);
        }
        return value.get<qint64>();
    }
    // A whole number written as a fraction or with an exponent counts as an integer: 1e3 gives
    // 1000.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly. -2^63 is refused as well: an
        // integer just below the 64-bit range, which the parser can only keep as a double, rounds to it.
        if (!std::isfinite(d) || d != std::trunc(d) || d <= -9223372036854775808.0 ||
            d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return qint64(d);
    }
    return std::nullopt;
}

std::optional<int> toInt(const Value& value) {
    const auto wide = toInt64(value);
    // Compared while still 64 bits wide; 2147483648 is refused, not wrapped.
    if (!wide || *wide < std::numeric_limits<int>::min() || *wide > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return int(*wide);
}

std::optional<double> toDouble(const Value& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    // Integers are accepted too, but above 2^53 they may round: 9007199254740993 becomes
    // 9007199254740992.
    const double d = value.get<double>();
    if (!std::isfinite(d)) {
        return std::nullopt;
    }
    return d;
}

Value fromString(const QString& text) {
    return Value(text.toStdString());
}

// A value that is not text gives the same result as empty text, so callers that must tell them
// apart test is_string first, as requireString does.
QString toQString(const Value& value) {
    if (!value.is_string()) {
        return {};
    }
    return QString::fromStdString(value.get_ref<const std::string&>());
}

Value fromData(const QByteArray& data) {
    return Value(data.toBase64().toStdString());
}

std::optional<QByteArray> toData(const Value& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    // A character outside the base64 alphabet fails the whole decode instead of being skipped.
    // Empty text is valid and gives empty data.
    auto result = QByteArray::fromBase64Encoding(QByteArray(text.data(), qsizetype(text.size())),
                                                 QByteArray::AbortOnBase64DecodingErrors);
    if (!result) {
        return std::nullopt;
    }
    return *result;
}

double referenceSecondsFromMs(qint64 msSince1970) {
    // 978307201500 ms gives 1.5; moments before 2001 come out negative.
    return double(msSince1970) / 1000.0 - double(referenceEpochOffsetSeconds);
}

qint64 msFromReferenceSeconds(double secondsSince2001) {
    // Rounding absorbs the error of the fractional seconds, where truncation could lose a
    // millisecond. 0.25 gives 978307200250.
    const double ms = std::round((secondsSince2001 + double(referenceEpochOffsetSeconds)) * 1000.0);
    // Has to precede the cast, since converting a double outside the 64-bit range is undefined.
    if (!std::isfinite(ms) || ms <= -9223372036854775808.0 || ms >= 9223372036854775808.0) {
        throw DecodeError("date out of range");
    }
    return qint64(ms);
}

// The result refers into the object passed in and is valid only while that object lives unchanged.
// An explicit null counts as missing.
const Value& require(const Value& object, const char* key) {
    if (!object.is_object()) {
        throw DecodeError("expected an object", DecodeError::Kind::TypeMismatch);
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        throw DecodeError(std::string("missing member ") + key, DecodeError::Kind::KeyNotFound);
    }
    return *it;
}

QString requireString(const Value& object, const char* key) {
    const Value& v = require(object, key);
    if (!v.is_string()) {
        throw DecodeError(std::string("member is not text: ") + key, DecodeError::Kind::TypeMismatch);
    }
    return toQString(v);
}

// Accepts whatever toInt64 does, so 3.0 reads as 3 while "3" is a type mismatch.
qint64 requireInt64(const Value& object, const char* key) {
    const auto n = toInt64(require(object, key));
    if (!n) {
        throw DecodeError(std::string("member is not an integer: ") + key, DecodeError::Kind::TypeMismatch);
    }
    return *n;
}

bool requireBool(const Value& object, const char* key) {
    const Value& v = require(object, key);
    if (!v.is_boolean()) {
        throw DecodeError(std::string("member is not a boolean: ") + key, DecodeError::Kind::TypeMismatch);
    }
    return v.get<bool>();
}

QByteArray requireData(const Value& object, const char* key) {
    const auto data = toData(require(object, key));
    if (!data) {
        throw DecodeError(std::string("member is not base64 data: ") + key, DecodeError::Kind::TypeMismatch);
    }
    return *data;
}

namespace {
// Treats null as absent, like require, but answers with nullptr. A parent that is not an object
// still throws, because then the shape is wrong and not just a member left out.
const Value* findOptional(const Value& object, const char* key) {
    if (!object.is_object()) {
        throw DecodeError("expected an object", DecodeError::Kind::TypeMismatch);
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}
} // namespace

// Empty only for an absent or null member; "" gives a filled optional with empty text.
std::optional<QString> optionalString(const Value& object, const char* key) {
    const Value* v = findOptional(object, key);
    if (!v) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        throw DecodeError(std::string("member is not text: ") + key, DecodeError::Kind::TypeMismatch);
    }
    return toQString(*v);
}

std::optional<qint64> optionalInt64(const Value& object, const char* key) {
    const Value* v = findOptional(object, key);
    if (!v) {
        return std::nullopt;
    }
    const auto n = toInt64(*v);
    // Returning the empty result as it is would make a wrong type look like an absent member.
    if (!n) {
        throw DecodeError(std::string("member is not an integer: ") + key, DecodeError::Kind::TypeMismatch);
    }
    return n;
}

// The outer optional tells presence, the inner bool the value: test has_value, as a stored false
// is also filled.
std::optional<bool> optionalBool(const Value& object, const char* key) {
    const Value* v = findOptional(object, key);
    if (!v) {
        return std::nullopt;
    }
    if (!v->is_boolean()) {
        throw DecodeError(std::string("member is not a boolean: ") + key, DecodeError::Kind::TypeMismatch);
    }
    return v->get<bool>();
}

std::optional<QByteArray> optionalData(const Value& object, const char* key) {
    const Value* v = findOptional(object, key);
    if (!v) {
        return std::nullopt;
    }
    auto data = toData(*v);
    // Undecodable text throws here, so that damaged data is not taken for data left out.
    if (!data) {
        throw DecodeError(std::string("member is not base64 data: ") + key, DecodeError::Kind::TypeMismatch);
    }
    return data;
}

} // namespace Json
