/*
 * Folder paths come from environment variables, with a fallback when an XDG one is empty or
 * relative. Computing a path creates nothing; ensurePrivateFolder does that, parents first.
 */
#include "base/Paths.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

namespace Paths {

namespace {
QString env(const char* name) {
    return qEnvironmentVariable(name);
}

// An XDG variable counts only when it holds an absolute path.
QString xdg(const char* name, const QString& fallbackBelowHome) {
    const QString value = env(name);
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
        return QDir::cleanPath(value);
    }
    return QDir::cleanPath(home() + u'/' + fallbackBelowHome);
}
} // namespace

QString home() {
    const QString value = env("HOME");
    return value.isEmpty() ? QDir::homePath() : QDir::cleanPath(value);
}

QString appSupport() {
    return xdg("XDG_DATA_HOME", QStringLiteral(".local/share")) + QStringLiteral("/Velmora");
}

QString logs() {
    return xdg("XDG_STATE_HOME", QStringLiteral(".local/state")) + QStringLiteral("/Velmora/Logs");
}

QString caches() {
    return xdg("XDG_CACHE_HOME", QStringLiteral(".cache")) + QStringLiteral("/Velmora");
}

QString config() {
    return xdg("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/Velmora");
}

QString runtime() {
    const QString value = env("XDG_RUNTIME_DIR");
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
        return QDir::cleanPath(value);
    }
    return caches();
}

bool ensurePrivateFolder(const QString& path) {
    // The recursion ends at the nearest ancestor that exists, whose mode stays as it is.
    if (QFileInfo(path).isDir()) {
        return true;
    }
    const QString parent = QFileInfo(path).absolutePath();
    // The root is its own parent, so the comparison stops the recursion there.
    if (parent != path && !ensurePrivateFolder(parent)) {
        return false;
    }
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is no failure, since another process may create the folder between the check above
    // and this call.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    // EEXIST is also what a plain file of that name gives, so the path is checked again.
    return QFileInfo(path).isDir();
}

} // namespace Paths
