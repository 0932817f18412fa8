#include "app/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

static_assert(sizeof(SingleInstance::alreadyRunningMessage) - 1 == 80);

QString SingleInstance::lockPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QDir::isAbsolutePath(runtime) || !QFileInfo(runtime).isDir()) {
        return {};
    }
    return QDir(runtime).filePath(bundleIdentifier + u".lock"_s);
}

bool SingleInstance::acquire() {
    // Kept open until the process ends; close-on-exec, so no child inherits the lock.
    static int held = -1;
    if (held >= 0) {
        return true;
    }
    const QString path = lockPath();
    if (path.isEmpty()) {
        return true;
    }
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Something else in the way of the lock file must not keep the user out of the application.
        return true;
    }
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const bool taken = errno == EWOULDBLOCK;
        ::close(fd);
        return !taken;
    }
    held = fd;
    return true;
}

bool SingleInstance::heldElsewhere() {
    const QString path = lockPath();
    if (path.isEmpty()) {
        return false;
    }
    // Without the file nobody ever took the lock; it is not made here.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    // Shared and let go at once: an application that starts in this moment finds the lock taken, and takes it
    // when it tries again.
    int result;
    do {
        result = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    const bool held = result != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}
