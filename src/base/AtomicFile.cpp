/*
 * Replaces files through a temporary in the same folder, and also reads whole files and moves
 * damaged ones aside. A write first sweeps the folder if this process has not done so yet: the
 * temporary's name yields its writer, and its age and that writer's existence decide whether it
 * goes. The set of swept folders is the only state kept between calls. Failures travel as errno,
 * which is saved before any clean-up call that could overwrite it.
 */
#include "base/AtomicFile.h"

#include "base/PosixError.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace AtomicFile {

namespace {
const QByteArray temporaryMark = QByteArrayLiteral(".tmp-");
constexpr int randomLength = 6; // the "XXXXXX" of mkostemp
constexpr time_t deadWriterAge = 60;
constexpr time_t legacyAge = 60 * 60;
constexpr time_t abandonedAge = 24 * 60 * 60;

// Makes the rename itself survive a power cut. Failures are ignored because the target is already
// replaced by then, and reporting one would suggest the old file still stands.
void syncFolder(const QByteArray& folder) {
    const int dfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

bool isRandomPart(QByteArrayView text) {
    if (text.size() != randomLength) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

// What a name says about a temporary of ours: not one (nullopt), one of the older form without a pid (0), or
// the pid of its writer.
std::optional<pid_t> temporaryWriter(const QByteArray& name) {
    // The last mark counts, as the target's own name may contain one. "notes.json.tmp-4321-aB3xYz"
    // gives 4321; "notes.json.tmp-aB3xYz" gives 0.
    const qsizetype mark = name.lastIndexOf(temporaryMark);
    if (mark <= 0) {
        return std::nullopt; // not ours, or no target name before the mark
    }
    const QByteArrayView rest = QByteArrayView(name).sliced(mark + temporaryMark.size());
    if (isRandomPart(rest)) {
        return pid_t(0);
    }
    const qsizetype dash = rest.indexOf('-');
    // Ten digits are enough for the largest 32-bit pid, 2147483647, and keep the sum below from
    // overflowing.
    if (dash <= 0 || dash > 10 || !isRandomPart(rest.sliced(dash + 1))) {
        return std::nullopt;
    }
    qint64 pid = 0;
    for (const char c : rest.first(dash)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        pid = pid * 10 + (c - '0');
    }
    // A written pid of 0 is refused, since 0 stands for the older form.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
        return std::nullopt;
    }
    return pid_t(pid);
}

bool processExists(pid_t pid) {
    // Signal 0 only probes. EPERM means the process exists under another user, so ESRCH alone
    // counts as gone.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// With a dead writer, 45 seconds is kept and 90 goes; with a live one, 2 hours is kept and 25
// goes. Our own pid may mean another thread's write in progress, so only the day limit applies to
// it.
bool isStale(pid_t writer, const struct stat& st, time_t now) {
    const time_t age = now - st.st_mtime;
    if (writer == 0) {
        return age >= legacyAge;
    }
    if (age >= abandonedAge) {
        return true;
    }
    return writer != ::getpid() && age >= deadWriterAge && !processExists(writer);
}

// Removes the stale temporaries in the folder (see the header). Best effort: what cannot be listed or
// removed stays for another process to try.
void removeStaleTemporaries(const QByteArray& folder) {
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // On success the stream owns fd, and closedir closes it.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    const time_t now = ::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        const auto writer = temporaryWriter(name);
        struct stat st {};
        if (!writer || ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || !isStale(*writer, st, now)) {
            continue;
        }
        if (*writer == 0) {
            // The older form says less about its owner: it counts as ours only beside the file it was for.
            struct stat targetSt {};
            const QByteArray target = name.first(name.lastIndexOf(temporaryMark));
            if (::fstatat(fd, target.constData(), &targetSt, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
        }
        ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// Sweeps each folder on this process's first write into it; later writes into it pay nothing.
void sweepOnce(const QByteArray& folder) {
    static std::mutex mutex;
    static QSet<QByteArray> swept;
    {
        const std::lock_guard lock(mutex);
        if (swept.contains(folder)) {
            return;
        }
        // Marked before the sweep, which runs outside the lock: other threads write on without
        // waiting, and a failed sweep is not repeated by this process.
        swept.insert(folder);
    }
    removeStaleTemporaries(folder);
}
} // namespace

void writeOrThrow(const QString& path, const QByteArray& data, int permissions) {
    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    sweepOnce(folder);
    // In the target's folder because rename cannot cross file systems. mkostemp fills in the X's
    // in place, so this buffer then holds the real name.
    QByteArray temporary = target + temporaryMark + QByteArray::number(qint64(::getpid())) + "-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        throw PosixError(errno, QStringLiteral("create temporary file"));
    }
    int error = 0;
    // Permissions and bytes must be on disk before the rename, or a crash could leave the target's
    // name on an incomplete file. The chain stops at the first failure, so errno belongs to that
    // step.
    if (::fchmod(fd, mode_t(permissions)) != 0 || !AtomicFile::writeAll(fd, data) || ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.constData(), target.constData()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.constData());
        throw PosixError(error, QStringLiteral("write file"));
    }
    syncFolder(folder);
}

bool write(const QString& path, const QByteArray& data, int permissions) {
    try {
        writeOrThrow(path, data, permissions);
        return true;
    } catch (const PosixError&) {
        return false;
    }
}

std::optional<QByteArray> read(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Also the case when a parent folder is missing. An existing empty file gives an empty
        // array instead.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw PosixError(errno, QStringLiteral("open file"));
    }
    QByteArray data;
    struct stat st {};
    // The size is only a hint for the buffer; the loop reads to the end even if the file grows.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        data.reserve(qsizetype(st.st_size));
    }
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            throw PosixError(error, QStringLiteral("read file"));
        }
        if (n == 0) {
            break;
        }
        data.append(buffer, qsizetype(n));
    }
    ::close(fd);
    return data;
}

bool writeAll(int fd, QByteArrayView bytes) {
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that makes no progress counts as failure, so the loop cannot spin.
        if (n <= 0) {
            return false;
        }
        data += n;
        left -= n;
    }
    return true;
}

std::optional<QString> setAside(const QString& path) {
    const QString stem =
        path + QStringLiteral(".damaged-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    const QByteArray from = QFile::encodeName(path);
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString target = attempt == 1 ? stem : stem + u'-' + QString::number(attempt);
        const QByteArray to = QFile::encodeName(target);
        int result = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
        if (result != 0 && errno == EINVAL) {
            // A file system without the no-replace flag: a hard link refuses an existing name as well.
            result = ::link(from.constData(), to.constData());
            // If the old name cannot be removed, the new link is taken back, leaving the file
            // under its original name only.
            if (result == 0 && ::unlink(from.constData()) != 0) {
                const int error = errno;
                ::unlink(to.constData());
                errno = error;
                return std::nullopt;
            }
        }
        if (result == 0) {
            return target;
        }
        // Only a taken name is worth another attempt; a missing source, for instance, ends here
        // with ENOENT.
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    errno = EEXIST;
    return std::nullopt;
}

} // namespace AtomicFile
