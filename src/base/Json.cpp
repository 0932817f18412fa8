#include "base/Json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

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

std::optional<QByteArray> encode(const Value& value) {
    try {
        // nlohmann keeps object members in a std::map, so keys come out in ascending byte order.
        const std::string dumped = escapeSlashes(value.dump(-1, ' ', false, Value::error_handler_t::strict));
        return QByteArray(dumped.data(), qsizetype(dumped.size()));
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

QByteArray encodeOrThrow(const Value& value) {
    auto encoded = encode(value);
    if (!encoded) {
        throw DecodeError("value cannot be encoded as JSON");
    }
    return *encoded;
}

std::optional<Value> parse(const QByteArray& bytes) {
    Value value = Value::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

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

std::optional<qint64> toInt64(const Value& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > std::uint64_t(std::numeric_limits<qint64>::max())) {
                return std::nullopt;
            }
            return qint64(u);
        }
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
            d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return qint64(d);
    }
    return std::nullopt;
}

std::optional<int> toInt(const Value& value) {
    const auto wide = toInt64(value);
    if (!wide || *wide < std::numeric_limits<int>::min() || *wide > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return int(*wide);
}

std::optional<double> toDouble(const Value& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    const double d = value.get<double>();
    if (!std::isfinite(d)) {
        return std::nullopt;
    }
    return d;
}

Value fromString(const QString& text) {
    return Value(text.toStdString());
}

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
    auto result = QByteArray::fromBase64Encoding(QByteArray(text.data(), qsizetype(text.size())),
                                                 QByteArray::AbortOnBase64DecodingErrors);
    if (!result) {
        return std::nullopt;
    }
    return *result;
}

double referenceSecondsFromMs(qint64 msSince1970) {
    return double(msSince1970) / 1000.0 - double(referenceEpochOffsetSeconds);
}

qint64 msFromReferenceSeconds(double secondsSince2001) {
    return qint64(std::llround((secondsSince2001 + double(referenceEpochOffsetSeconds)) * 1000.0));
}

const Value& require(const Value& object, const char* key) {
    if (!object.is_object()) {
        throw DecodeError("expected an object");
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        throw DecodeError(std::string("missing member ") + key);
    }
    return *it;
}

QString requireString(const Value& object, const char* key) {
    const Value& v = require(object, key);
    if (!v.is_string()) {
        throw DecodeError(std::string("member is not text: ") + key);
    }
    return toQString(v);
}

qint64 requireInt64(const Value& object, const char* key) {
    const auto n = toInt64(require(object, key));
    if (!n) {
        throw DecodeError(std::string("member is not an integer: ") + key);
    }
    return *n;
}

bool requireBool(const Value& object, const char* key) {
    const Value& v = require(object, key);
    if (!v.is_boolean()) {
        throw DecodeError(std::string("member is not a boolean: ") + key);
    }
    return v.get<bool>();
}

QByteArray requireData(const Value& object, const char* key) {
    const auto data = toData(require(object, key));
    if (!data) {
        throw DecodeError(std::string("member is not base64 data: ") + key);
    }
    return *data;
}

namespace {
const Value* findOptional(const Value& object, const char* key) {
    if (!object.is_object()) {
        throw DecodeError("expected an object");
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}
} // namespace

std::optional<QString> optionalString(const Value& object, const char* key) {
    const Value* v = findOptional(object, key);
    if (!v) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        throw DecodeError(std::string("member is not text: ") + key);
    }
    return toQString(*v);
}

std::optional<qint64> optionalInt64(const Value& object, const char* key) {
    const Value* v = findOptional(object, key);
    if (!v) {
        return std::nullopt;
    }
    const auto n = toInt64(*v);
    if (!n) {
        throw DecodeError(std::string("member is not an integer: ") + key);
    }
    return n;
}

std::optional<bool> optionalBool(const Value& object, const char* key) {
    const Value* v = findOptional(object, key);
    if (!v) {
        return std::nullopt;
    }
    if (!v->is_boolean()) {
        throw DecodeError(std::string("member is not a boolean: ") + key);
    }
    return v->get<bool>();
}

std::optional<QByteArray> optionalData(const Value& object, const char* key) {
    const Value* v = findOptional(object, key);
    if (!v) {
        return std::nullopt;
    }
    auto data = toData(*v);
    if (!data) {
        throw DecodeError(std::string("member is not base64 data: ") + key);
    }
    return data;
}

} // namespace Json
