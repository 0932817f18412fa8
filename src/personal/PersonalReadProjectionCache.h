#pragma once

#include "base/Json.h"

#include <QString>

namespace PersonalReadProjectionCache {

// The exact state of one file, from its attributes alone: any rewrite, replacement, rename into place or
// attribute change gives an unequal stamp. Made by PersonalStorage::fileStamp and sealedFileStamps.
struct Stamp {
    QString name; // within its folder
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedSeconds = 0;
    qint64 modifiedNanos = 0;
    qint64 changedSeconds = 0;
    qint64 changedNanos = 0;

    bool operator==(const Stamp&) const = default;

    Json::Value toJson() const;
    static Stamp fromJson(const Json::Value& json);
};

} // namespace PersonalReadProjectionCache
