#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// File steps of the personal store that report the system's error (PosixError) instead of a bare failure.
namespace PersonalFiles {

// Creates the folder and its missing parents with mode 0700; an existing folder is success. Throws PosixError
// (ENOTDIR when something else stands in the way).
void makeFolders(const QString& path);

// The whole file, or none when it does not exist; any other failure (a folder in its place, no permission)
// throws PosixError.
std::optional<QByteArray> read(const QString& path);

// Replaces the file atomically with mode 0600; throws PosixError, leaving the old file as it was.
void writeAtomically(const QString& path, const QByteArray& data);

} // namespace PersonalFiles
