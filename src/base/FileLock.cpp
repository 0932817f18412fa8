/*
 * Ties a flock and its descriptor to one object: acquire hands the descriptor over, a move passes
 * it on and leaves -1 behind, and release, which the destructor also runs, unlocks and closes it.
 */
#include "base/FileLock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::optional<FileLock> FileLock::acquire(const QString& path, Mode mode, Wait wait) {
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return std::nullopt;
    }
    int operation = mode == Mode::Exclusive ? LOCK_EX : LOCK_SH;
    if (wait == Wait::TryOnce) {
        operation |= LOCK_NB;
    }
    int rc;
    do {
        // Only a wait broken by a signal is retried; a lock held elsewhere under TryOnce ends the
        // loop.
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept
    : m_fd(other.m_fd) {
    other.m_fd = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far must go first, or its descriptor would leak.
        release();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

void FileLock::release() {
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
}
