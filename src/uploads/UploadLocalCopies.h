#pragma once

#include <QCoro/QCoroFwd>
#include <QString>
#include <QUrl>
#include <optional>

namespace VelmoraUpload {
struct File;
}

// The uploads cache folder ($XDG_CACHE_HOME/Velmora) and the local copies of uploaded files in it: the files
// the page downloads and reveals, and the full-size images the thumbnails decode. They hold the user's files,
// so they are created 0600 in 0700 folders, written atomically, and nothing outside the cache folder is ever
// written or removed.
namespace UploadLocalCopies {

QString cacheFolder();
// "<cache>/uploads": one folder per file, named by the SHA-256 hex of its token.
QString copiesFolder();
// "<cache>/upload-thumbs".
QString thumbnailsFolder();

// The last component of a file's name with NUL and bidirectional controls removed, shortened to fit a file
// name; "", "." and ".." become "file".
QString sanitizedName(const QString& name);
// "<cache>/uploads/<sha256 hex of token>/<sanitized name>".
QString localCopyPath(const VelmoraUpload::File& file);
// Whether `path` lies strictly inside `folder` (lexically, after cleaning both).
bool isInside(const QString& path, const QString& folder);
// The local copy when a regular file exists there (never a link or a folder).
std::optional<QString> existingLocalCopy(const VelmoraUpload::File& file);

// The one host name that marks an entry without a real download location.
inline const QString placeholderHost = QStringLiteral("placeholder.velmora.invalid");
// The URL of a file that may be fetched: https, or http to a loopback address, with a host that is not the
// placeholder. Anything else (file, javascript, data, http elsewhere, no host) is no usable URL.
std::optional<QUrl> remoteURL(const QString& text);

// The most bytes a download of the file may bring: its listed size with room to spare, so that a broken or
// hostile server cannot fill the disk.
qint64 downloadLimit(const VelmoraUpload::File& file);

// Downloads `url` (a plain GET, no credentials) into `destination`, which must lie inside the copies folder:
// streamed into a temporary file beside it, synced, then moved over it, the folder synced too. False when
// the transfer, an HTTP status outside 200...299, more than `maxBytes` or the disk fails; nothing partial
// stays behind. The file work runs on Qt's thread pool and the transfer on the HTTP session's worker.
QCoro::Task<bool> download(QUrl url, QString destination, qint64 maxBytes);

} // namespace UploadLocalCopies
