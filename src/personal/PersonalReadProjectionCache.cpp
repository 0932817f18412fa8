/*
 * Converts file stamps to and from JSON so that a stored stamp can be compared with a newly taken
 * one. Reading is strict: a missing or unsuitable member throws and no partly filled stamp is
 * returned.
 */
#include "personal/PersonalReadProjectionCache.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace PersonalReadProjectionCache {

namespace {
// Accepts any number form that holds a whole value in range, since a JSON number may be kept as
// unsigned, signed or floating point. So 3 and 3.0 both give 3, while -1 and 3.5 throw.
quint64 requireUInt64(const Json::Value& object, const char* key) {
    const Json::Value& value = Json::require(object, key);
    if (value.is_number_unsigned()) {
        return value.get<quint64>();
    }
    if (value.is_number_integer() && value.get<qint64>() >= 0) {
        return quint64(value.get<qint64>());
    }
    if (value.is_number_float()) {
        // The range must be checked before the cast, as converting an out-of-range double to an
        // integer is undefined.
        const double d = value.get<double>();
        // 2^64 itself is out of range; every double below it converts exactly.
        if (std::isfinite(d) && d == std::trunc(d) && d >= 0 && d < 18446744073709551616.0) {
            return quint64(d);
        }
    }
    throw Json::DecodeError(std::string("member is not an unsigned 64-bit integer: ") + key);
}
} // namespace

Json::Value Stamp::toJson() const {
    return {
        {"name", Json::fromString(name)},
        {"device", device},
        {"inode", inode},
        {"size", size},
        {"modifiedSeconds", modifiedSeconds},
        {"modifiedNanos", modifiedNanos},
        {"changedSeconds", changedSeconds},
        {"changedNanos", changedNanos},
    };
}

// The member names must match those in toJson; a renamed one makes stamps already stored
// unreadable.
Stamp Stamp::fromJson(const Json::Value& json) {
    Stamp stamp;
    stamp.name = Json::requireString(json, "name");
    stamp.device = requireUInt64(json, "device");
    stamp.inode = requireUInt64(json, "inode");
    stamp.size = Json::requireInt64(json, "size");
    stamp.modifiedSeconds = Json::requireInt64(json, "modifiedSeconds");
    stamp.modifiedNanos = Json::requireInt64(json, "modifiedNanos");
    stamp.changedSeconds = Json::requireInt64(json, "changedSeconds");
    stamp.changedNanos = Json::requireInt64(json, "changedNanos");
    return stamp;
}

} // namespace PersonalReadProjectionCache
