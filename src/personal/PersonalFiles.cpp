/*
 * Creates a folder path from the top down by recursion: each call makes sure the parent exists
 * before it makes its own level.
 */
#include "personal/PersonalFiles.h"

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
    // Ends the recursion at the root, which is its own parent. For "/a/b/c" with only "/a"
    // present, "b" is made before "c".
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

} // namespace PersonalFiles
