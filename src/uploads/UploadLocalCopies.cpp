/*
 * Keeps local copies of uploads in the cache folder and downloads them there. A copy's path is
 * built from the file's token and its cleaned name, so looking for an existing copy and choosing a
 * download's destination give the same answer. A download goes into a temporary beside the
 * destination and is renamed over it only when complete; its disk work runs on `UploadPool`,
 * around the awaited transfer.
 */
#include "uploads/UploadLocalCopies.h"

#include "base/Crypto.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "net/HttpSession.h"
#include "uploads/UploadPool.h"
#include "uploads/VelmoraUpload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace UploadLocalCopies {

namespace {

// File names longer than this many UTF-8 bytes are shortened (the file system takes 255).
constexpr qsizetype maxNameBytes = 200;

bool isLoopback(const QString& host) {
    if (host.compare(u"localhost"_s, Qt::CaseInsensitive) == 0) {
        return true;
    }
    const QByteArray text = host.toLatin1();
    in_addr v4{};
    if (::inet_pton(AF_INET, text.constData(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.constData(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool isBidiControl(char16_t c) {
    return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// A rename is recorded in the folder, so the folder itself must be synced for the new name to
// survive a power loss.
bool syncFolder(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Closes nothing by itself: whoever holds one must pass it to `finish`, which closes the
// descriptor and renames or removes the file.
struct Temporary {
    QString path;
    int fd = -1;
};

// Removes the temporaries of downloads into `destination` whose process is gone (killed mid-download).
void removeStaleTemporaries(const QString& destination) {
    const QFileInfo target(destination);
    const QString prefix = target.fileName() + u".tmp-"_s;
    const QStringList names =
        QDir(target.path()).entryList({prefix + u'*'}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        bool numeric = false;
        // For "a.pdf.tmp-1234-k3x" this reads 1234, the process id that `makeTemporary` put into
        // the name.
        const qint64 pid = name.mid(prefix.size()).section(u'-', 0, 0).toLongLong(&numeric);
        const QByteArray path = QFile::encodeName(target.path() + u'/' + name);
        struct stat info {};
        // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH proves it
        // gone; a process of another user gives EPERM, and its file stays.
        if (numeric && pid > 0 && pid != ::getpid() && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH &&
            ::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode)) {
            ::unlink(path.constData());
        }
    }
}

// A fresh temporary file beside `destination`, in a private folder made for it; none on failure.
std::optional<Temporary> makeTemporary(const QString& destination) {
    if (!isInside(destination, copiesFolder()) ||
        !Paths::ensurePrivateFolder(QFileInfo(destination).path())) {
        return std::nullopt;
    }
    removeStaleTemporaries(destination);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString path = destination + u".tmp-"_s + QString::number(::getpid()) + u'-' +
                             QString::number(QRandomGenerator::global()->generate(), 36);
        // O_EXCL makes the call fail if the name exists, so an existing file is never opened or
        // cut short. Only that failure is worth another random name.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            return Temporary{path, fd};
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Syncs and closes the temporary, then moves it over the destination unless that is something other than a
// regular file; the temporary is removed on any failure.
bool finish(const Temporary& temporary, const QString& destination, bool keep) {
    // The data is synced before the rename, so that after a crash the final name does not stand
    // for contents that never reached the disk.
    bool ok = keep && ::fsync(temporary.fd) == 0;
    // The close stands before the `&&` so that it runs even when the sync failed or the download
    // is not kept.
    ok = ::close(temporary.fd) == 0 && ok;
    struct stat existing {};
    if (ok && ::lstat(QFile::encodeName(destination).constData(), &existing) == 0 &&
        !S_ISREG(existing.st_mode)) {
        ok = false; // only regular files are ever replaced
    }
    if (ok) {
        // Both paths are in one folder, so the rename is atomic: a reader finds the old copy or
        // the new one, never a part.
        ok = ::rename(QFile::encodeName(temporary.path).constData(),
                      QFile::encodeName(destination).constData()) == 0;
    }
    if (!ok) {
        ::unlink(QFile::encodeName(temporary.path).constData());
        return false;
    }
    // The result is ignored, since the complete file is already in place.
    syncFolder(QFileInfo(destination).path());
    return true;
}

} // namespace

QString cacheFolder() {
    return Paths::caches();
}

QString copiesFolder() {
    return cacheFolder() + u"/uploads"_s;
}

QString thumbnailsFolder() {
    return cacheFolder() + u"/upload-thumbs"_s;
}

QString sanitizedName(const QString& name) {
    QString last = name.section(u'/', -1);
    last.removeIf([](QChar c) { return c.unicode() == 0 || isBidiControl(c.unicode()); });
    if (last.toUtf8().size() > maxNameBytes) {
        // Keep a short extension and as much of the stem as fits, in whole characters.
        const qsizetype dot = last.lastIndexOf(u'.');
        // A dot at the very start does not count, and an ending longer than 16 units with its dot
        // is treated as part of the stem.
        const QString extension = dot > 0 && last.size() - dot <= 16 ? last.mid(dot) : QString();
        QString stem = last.left(last.size() - extension.size());
        while (!stem.isEmpty() && (stem + extension).toUtf8().size() > maxNameBytes) {
            // Cuts to three quarters less one: 100 characters become 74, and 1 becomes 0. Each
            // round removes something, so the loop ends.
            stem = Text::graphemePrefix(stem, std::max<qsizetype>(0, Text::graphemeCount(stem) * 3 / 4 - 1));
        }
        last = stem + extension;
    }
    if (last.isEmpty() || last == u"."_s || last == u".."_s) {
        return u"file"_s;
    }
    return last;
}

QString localCopyPath(const VelmoraUpload::File& file) {
    // The hash turns any token into a fixed-length folder name without slashes, and keeps files
    // that share a name apart.
    return copiesFolder() + u'/' + Crypto::sha256Hex(file.token.toUtf8()) + u'/' + sanitizedName(file.name);
}

// Compares cleaned text, so ".." parts are resolved but symbolic links are not. The added slash
// keeps "/c/uploads-old" from counting as inside "/c/uploads"; the folder itself is not inside
// either.
bool isInside(const QString& path, const QString& folder) {
    const QString cleanFolder = QDir::cleanPath(folder);
    return QDir::cleanPath(path).startsWith(cleanFolder + u'/');
}

std::optional<QString> existingLocalCopy(const VelmoraUpload::File& file) {
    const QString path = localCopyPath(file);
    struct stat info {};
    // `lstat` does not follow a symbolic link, so a link at this path does not count as a copy.
    if (!isInside(path, copiesFolder()) || ::lstat(QFile::encodeName(path).constData(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return path;
}

std::optional<QUrl> remoteURL(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        url.host().compare(placeholderHost, Qt::CaseInsensitive) == 0) {
        return std::nullopt;
    }
    const QString scheme = url.scheme().toLower();
    // Plain http is accepted only for this machine, where the traffic does not cross a network.
    if (scheme == u"https"_s || (scheme == u"http"_s && isLoopback(url.host()))) {
        return url;
    }
    return std::nullopt;
}

qint64 downloadLimit(const VelmoraUpload::File& file) {
    constexpr qint64 slack = 16 * 1024 * 1024;
    constexpr qint64 ceiling = 64LL * 1024 * 1024 * 1024;
    const qint64 size = std::clamp<qint64>(file.size, 0, ceiling);
    // Allows an eighth more than the listed size, but at least 16 MiB: 80 MiB gives 96 and 800 MiB
    // gives 900. The sum is capped at 64 GiB.
    return std::min(ceiling, size + std::max(size / 8, slack));
}

// The arguments are taken by value because the coroutine still needs them after its caller has
// moved on.
QCoro::Task<bool> download(QUrl url, QString destination, qint64 maxBytes) {
    QFuture<std::optional<Temporary>> made =
        UploadPool::run([destination] { return makeTemporary(destination); });
    const std::optional<Temporary> temporary = co_await made;
    if (!temporary) {
        co_return false;
    }
    HttpRequest request;
    request.url = url;
    request.responseFd = temporary->fd;
    request.maxResponseBytes = maxBytes;
    request.timeoutSeconds = 24 * 3600;
    request.stallTimeoutSeconds = 60;
    bool received = false;
    // The task is held by a variable: GCC 12 mishandles temporaries that live across a co_await.
    const std::shared_ptr<HttpTask> transfer = HttpSession::shared().start(std::move(request));
    try {
        const HttpResponse response = co_await *transfer;
        received = response.status >= 200 && response.status <= 299;
    } catch (const HttpTransferError&) {
        // A failed transfer must not leave the function here: `finish` still has to run to close
        // the descriptor and remove the temporary.
        received = false;
    }
    QFuture<bool> finished = UploadPool::run(
        [temporary = *temporary, destination, received] { return finish(temporary, destination, received); });
    const bool kept = co_await finished;
    co_return kept;
}

} // namespace UploadLocalCopies
