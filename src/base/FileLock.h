#pragma once

#include <QString>
#include <optional>

// An advisory whole-file lock taken with flock on a lock file, held for the life of the object. flock locks
// belong to the open file, so (unlike fcntl locks) closing another descriptor of the same file releases
// nothing.
class FileLock {
public:
    enum class Mode { Exclusive, Shared };
    enum class Wait { Block, TryOnce };

    // Opens (creating with mode 0600) and locks `path`. Empty optional when the file cannot be opened or,
    // with TryOnce, when another holder has it.
    static std::optional<FileLock> acquire(const QString& path, Mode mode = Mode::Exclusive,
                                           Wait wait = Wait::Block);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    void release();
    int descriptor() const { return m_fd; }

private:
    explicit FileLock(int fd)
        : m_fd(fd) {}
    int m_fd = -1;
};
