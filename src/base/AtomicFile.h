#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// Whole-file replacement that never leaves a half-written file: a temporary file in the same folder, fsync,
// rename over the target, fsync of the folder.
//
// A temporary is named "<target>.tmp-<pid>-<6 random characters>" after the process writing it. A process
// killed mid-write leaves its temporary behind, so the first write of a process into a folder removes the
// stale ones: those of a process that no longer exists and untouched for a minute (a process in another PID
// namespace sharing the folder looks gone, but none of our writes takes a minute), and any untouched for a
// day (the pid may have been reused meanwhile). Temporaries of the older "<target>.tmp-<6 characters>" form,
// which carry no pid, go once untouched for an hour, and only while their target exists beside them. Nothing
// else in the folder is touched: only regular files of this process's user with exactly these names.
namespace AtomicFile {

// Writes `data` to `path` with the given permission bits (0600 by default). False on any failure; the old
// file, if any, is then unchanged.
bool write(const QString& path, const QByteArray& data, int permissions = 0600);
// Same as write, but throws PosixError carrying the errno of the step that failed.
void writeOrThrow(const QString& path, const QByteArray& data, int permissions = 0600);

// Reads a whole file: an empty optional when it does not exist; PosixError with the errno when it exists but
// cannot be read (no permission, a folder in its place, an I/O error).
std::optional<QByteArray> read(const QString& path);

// Writes every byte to an open descriptor, going on after interrupted or partial writes; false on any other
// failure (errno tells which).
bool writeAll(int fd, QByteArrayView bytes);

// Moves a damaged file out of the way, beside itself as "<path>.damaged-<ms since 1970>" (with "-2", "-3"...
// when that name is taken), never replacing anything. The new path, or an empty optional (errno tells why).
std::optional<QString> setAside(const QString& path);

} // namespace AtomicFile
