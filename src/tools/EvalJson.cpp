/*
 * Turns a map of QVariants into JSON bytes in two steps: the variant tree is first copied into a
 * Json::Value, then Json::encode writes it. The compact form is one encode of the whole tree,
 * while the pretty form lays out the top level by hand and encodes each key and value separately.
 * One value without a JSON form, however deep, makes the whole result none, so a caller never
 * receives a partial object.
 */
#include "tools/EvalJson.h"

#include "base/Json.h"

#include <nlohmann/json.hpp>

#include <QMetaType>
#include <QVariantList>
#include <cmath>

namespace EvalJson {

namespace {

// Recursive: the caller's map is depth 0 and each nested map or list adds one, so the limit also
// bounds the recursion.
std::optional<Json::Value> fromVariant(const QVariant& value, int depth) {
    if (depth > Json::maxDepth) {
        return std::nullopt;
    }
    switch (value.typeId()) {
    case QMetaType::QString:
        return Json::fromString(value.toString());
    case QMetaType::Bool:
        return Json::Value(value.toBool());
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return Json::Value(value.toLongLong());
    // Kept apart from the signed types, since an unsigned value above 2^63 - 1 would turn negative
    // through toLongLong.
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        return Json::Value(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        const double number = value.toDouble();
        // JSON has no notation for NaN or infinity.
        if (!std::isfinite(number)) {
            return std::nullopt;
        }
        return Json::Value(number);
    }
    case QMetaType::QVariantMap: {
        Json::Value object = Json::Value::object();
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            std::optional<Json::Value> member = fromVariant(it.value(), depth + 1);
            if (!member) {
                return std::nullopt;
            }
            object[it.key().toStdString()] = std::move(*member);
        }
        return object;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        Json::Value array = Json::Value::array();
        for (const QVariant& item : value.toList()) {
            std::optional<Json::Value> element = fromVariant(item, depth + 1);
            if (!element) {
                return std::nullopt;
            }
            array.push_back(std::move(*element));
        }
        return array;
    }
    // An invalid (empty) QVariant ends here too; it is not written as null.
    default:
        return std::nullopt;
    }
}

} // namespace

std::optional<QByteArray> compact(const QVariantMap& map) {
    const std::optional<Json::Value> value = fromVariant(QVariant(map), 0);
    return value ? Json::encode(*value) : std::nullopt;
}

std::optional<QByteArray> pretty(const QVariantMap& map) {
    const std::optional<Json::Value> value = fromVariant(QVariant(map), 0);
    if (!value) {
        return std::nullopt;
    }
    // The layout below would leave a blank line between the braces of an empty object.
    if (value->empty()) {
        return QByteArray("{}");
    }
    QByteArray out("{\n");
    bool first = true;
    for (auto it = value->begin(); it != value->end(); ++it) {
        const std::optional<QByteArray> key = Json::encode(Json::Value(it.key()));
        const std::optional<QByteArray> member = Json::encode(it.value());
        if (!key || !member) {
            return std::nullopt;
        }
        // The separator goes before each member but the first, so no comma trails the last one.
        if (!first) {
            out += ",\n";
        }
        first = false;
        out += "  " + *key + " : " + *member;
    }
    out += "\n}";
    return out;
}

} // namespace EvalJson
