#pragma once

#include <QString>

// File steps of the personal store that report the system's error (PosixError) instead of a bare failure.
// Reading and replacing whole files is AtomicFile's (read, writeOrThrow).
namespace PersonalFiles {

// Creates the folder and its missing parents with mode 0700; an existing folder is success. Throws PosixError
// (ENOTDIR when something else stands in the way).
void makeFolders(const QString& path);

} // namespace PersonalFiles
