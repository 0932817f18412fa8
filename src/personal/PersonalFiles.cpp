#include "personal/PersonalFiles.h"

#include "base/AtomicFile.h"
#include "base/PosixError.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PersonalFiles {

void makeFolders(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            throw PosixError(ENOTDIR, QStringLiteral("not a folder"));
        }
        return;
    }
    if (errno != ENOENT) {
        throw PosixError(errno);
    }
    const QString parent = QFileInfo(path).absolutePath();
    if (parent != path) {
        makeFolders(parent);
    }
    if (::mkdir(native.constData(), 0700) != 0) {
        if (errno != EEXIST) {
            throw PosixError(errno);
        }
        makeFolders(path); // made meanwhile by someone else: check what stands there
        return;
    }
    ::chmod(native.constData(), 0700); // exactly, whatever the umask
}

std::optional<QByteArray> read(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw PosixError(errno);
    }
    QByteArray data;
    struct stat st {};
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
            throw PosixError(error);
        }
        if (n == 0) {
            break;
        }
        data.append(buffer, qsizetype(n));
    }
    ::close(fd);
    return data;
}

void writeAtomically(const QString& path, const QByteArray& data) {
    errno = 0;
    if (!AtomicFile::write(path, data, 0600)) {
        throw PosixError(errno);
    }
}

} // namespace PersonalFiles
