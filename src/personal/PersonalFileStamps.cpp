/*
 * Describes files by their attributes alone, so that a changed, replaced or renamed file can be
 * noticed without reading its content. The single-path call and the folder walk both end in the
 * same conversion, which refuses incomplete attributes and anything but a regular file. The walk
 * filters stray entries out before that conversion, so they are logged and left out instead of
 * failing the whole listing. The only state kept between calls is the set of entries already
 * logged, shared by all threads under a mutex.
 */
#include "personal/PersonalStorage.h"

#include "base/SupportDiagnostics.h"
#include "base/Text.h"
#include "personal/PersonalCrypto.h"

#include <QFile>
#include <QSet>

#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace PersonalStorage {

namespace {
using PersonalReadProjectionCache::Stamp;

[[noreturn]] void unusable(const char* why) {
    throw PersonalCrypto::Failure::storage(QString::fromLatin1(why));
}

// Used both as the request to statx and as the check of its answer: a file system may return fewer
// fields than asked for and still succeed, so the returned mask has to be compared.
constexpr unsigned int wanted = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;

// The stamp of a regular file from its attributes; anything else, or attributes missing, is unusable.
Stamp stampFrom(const QByteArray& name, const struct statx& st) {
    if ((st.stx_mask & wanted) != wanted) {
        unusable("file attributes incomplete");
    }
    const auto text = Text::decodeUtf8(name);
    if (name.isEmpty() || !text) {
        unusable("file name is not UTF-8");
    }
    if (!S_ISREG(st.stx_mode)) {
        unusable("not a regular file");
    }
    Stamp stamp;
    stamp.name = *text;
    stamp.device = quint64(makedev(st.stx_dev_major, st.stx_dev_minor)); // kept whole, 64 bits
    stamp.inode = st.stx_ino;
    stamp.size = qint64(st.stx_size);
    stamp.modifiedSeconds = st.stx_mtime.tv_sec;
    stamp.modifiedNanos = st.stx_mtime.tv_nsec;
    stamp.changedSeconds = st.stx_ctime.tv_sec;
    stamp.changedNanos = st.stx_ctime.tv_nsec;
    return stamp;
}

bool isSealedName(const QByteArray& name) {
    return name.size() >= 8 && name.endsWith(".sealed");
}
} // namespace

std::optional<Stamp> fileStamp(const QString& path, bool allowMissing) {
    const QByteArray native = QFile::encodeName(path);
    struct statx st {};
    if (::statx(AT_FDCWD, native.constData(), AT_SYMLINK_NOFOLLOW, wanted, &st) != 0) {
        if (errno == ENOENT && allowMissing) {
            return std::nullopt;
        }
        unusable("file attributes unreadable");
    }
    // The stamp holds the last path component only, so "/p/inbox/a.sealed" gives "a.sealed", the
    // same name the folder walk gives that file.
    const qsizetype slash = native.lastIndexOf('/');
    return stampFrom(slash < 0 ? native : native.mid(slash + 1), st);
}

QList<Stamp> sealedFileStamps(const QString& folder) {
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return {};
        }
        unusable("folder cannot be opened");
    }
    // From here the directory stream owns fd: closedir closes both, and fd itself is closed by
    // hand only when this call fails. It stays valid for the statx calls in the loop.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        unusable("folder cannot be listed");
    }
    QList<Stamp> stamps;
    try {
        while (true) {
            // readdir returns null both at the end and on an error, and leaves errno alone at the
            // end, so only a cleared errno tells the two apart.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) {
                    unusable("folder listing failed");
                }
                break;
            }
            const QByteArray name(entry->d_name);
            if (name.isEmpty() || !Text::decodeUtf8(name)) {
                logSkippedEntry(folder, name, QStringLiteral("name is not UTF-8"));
                continue;
            }
            if (!isSealedName(name)) {
                continue;
            }
            struct statx st {};
            if (::statx(fd, entry->d_name, AT_SYMLINK_NOFOLLOW, wanted, &st) != 0) {
                // Unlike a bulk attribute read, the listing and the attributes are two steps here: a file
                // removed in between is no longer part of the folder.
                if (errno == ENOENT) {
                    continue;
                }
                unusable("file attributes unreadable");
            }
            // Only an entry whose type is known to be wrong is skipped; with the type missing, it
            // goes on to stampFrom, which throws.
            if ((st.stx_mask & STATX_TYPE) != 0 && !S_ISREG(st.stx_mode)) {
                logSkippedEntry(folder, name, QStringLiteral("not a regular file"));
                continue;
            }
            stamps.append(stampFrom(name, st));
        }
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
    return stamps;
}

void logSkippedEntry(const QString& folder, const QByteArray& name, const QString& reason) {
    static std::mutex mutex;
    static QSet<QByteArray> reported;
    {
        const std::lock_guard lock(mutex);
        const QByteArray key = QFile::encodeName(folder) + '/' + name;
        // Bounded: a folder full of junk should not grow the set, or the log, without end.
        if (reported.contains(key) || reported.size() >= 1024) {
            return;
        }
        // Recorded before the lock is released, so of two threads meeting the same entry only one
        // logs it.
        reported.insert(key);
    }
    SupportDiagnostics::log(QStringLiteral("personal_inbox_skipped"), {{QStringLiteral("reason"), reason}});
}

} // namespace PersonalStorage
