#pragma once

#include "personal/PersonalReadProjectionCache.h"

#include <QList>
#include <optional>

namespace PersonalStorage {

// The stamp of one file from its attributes, without following a link at the end of the path. A missing file
// gives none when allowed; a missing file otherwise, a folder, a link or unreadable attributes throw
// PersonalCrypto::Failure::storage.
std::optional<PersonalReadProjectionCache::Stamp> fileStamp(const QString& path, bool allowMissing);

// The stamps of the entries named "<something>.sealed" in a folder, in the order the file system lists them.
// A missing folder gives none; an entry so named that is not a regular file, or a name that is not UTF-8,
// fails the listing with PersonalCrypto::Failure::storage. An entry removed while the folder is listed is
// left out.
QList<PersonalReadProjectionCache::Stamp> sealedFileStamps(const QString& folder);

} // namespace PersonalStorage
