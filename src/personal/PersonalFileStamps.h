#pragma once

#include "personal/PersonalReadProjectionCache.h"

#include <QList>
#include <optional>

namespace PersonalStorage {

// The stamp of one file from its attributes, without following a link at the end of the path. A missing file
// gives none when allowed; a missing file otherwise, a folder, a link or unreadable attributes throw
// PersonalCrypto::Failure::storage.
std::optional<PersonalReadProjectionCache::Stamp> fileStamp(const QString& path, bool allowMissing);

// The stamps of the regular files named "<something>.sealed" in a folder, in the order the file system lists
// them. A missing folder gives none; a folder that cannot be listed fails with
// PersonalCrypto::Failure::storage. Entries that are not ours (a folder or link named like a sealed file, a
// name that is not UTF-8) are left out and logged with logSkippedEntry, so one stray entry never makes the
// owner's data unreadable. An entry removed while the folder is listed is left out.
QList<PersonalReadProjectionCache::Stamp> sealedFileStamps(const QString& folder);

// Logs "personal_inbox_skipped" with the reason, once per process for each folder and name, since every read
// of the folder meets the entry again. The name itself is not logged: it may be anything.
void logSkippedEntry(const QString& folder, const QByteArray& name, const QString& reason);

} // namespace PersonalStorage
