#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Whole-file replacement that never leaves a half-written file: a temporary file in the same folder, fsync,
// rename over the target, fsync of the folder.
namespace AtomicFile {

// Writes `data` to `path` with the given permission bits (0600 by default). False on any failure; the old
// file, if any, is then unchanged.
bool write(const QString& path, const QByteArray& data, int permissions = 0600);

// Reads a whole file; empty optional when it does not exist or cannot be read.
std::optional<QByteArray> read(const QString& path);

} // namespace AtomicFile
