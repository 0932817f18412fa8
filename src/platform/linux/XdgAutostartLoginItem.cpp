#include "platform/linux/XdgAutostartLoginItem.h"

#include "base/AtomicFile.h"
#include "base/Paths.h"
#include "base/PosixError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::Literals::StringLiterals;

namespace {

// The executable as one quoted argument of an Exec key: inside the quotes ", `, $ and \ take a backslash,
// the key's own escaping then doubles every backslash, and % is written %%.
std::optional<QString> execArgument(const QString& path) {
    if (path.isEmpty() || path.contains(u'\n') || path.contains(u'\r')) {
        return std::nullopt;
    }
    QString quoted = u"\""_s;
    for (const QChar c : path) {
        if (c == u'"' || c == u'`' || c == u'$') {
            quoted += u"\\\\"_s + c;
        } else if (c == u'\\') {
            quoted += u"\\\\\\\\"_s;
        } else if (c == u'%') {
            quoted += u"%%"_s;
        } else {
            quoted += c;
        }
    }
    return quoted + u'"';
}

} // namespace

QString XdgAutostartLoginItem::entryPath() {
    // The folder above our own config folder is the XDG config home.
    return QFileInfo(Paths::config()).absolutePath() + u"/autostart/velmora.desktop"_s;
}

bool XdgAutostartLoginItem::isEnabled() const {
    std::optional<QByteArray> entry;
    try {
        entry = AtomicFile::read(entryPath());
    } catch (const PosixError&) {
        return false; // an entry the session cannot read starts nothing either
    }
    if (!entry) {
        return false;
    }
    // Sessions skip an entry that is hidden or switched off.
    for (const QByteArray& raw : entry->split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") {
            return false;
        }
    }
    return true;
}

std::optional<QString> XdgAutostartLoginItem::setEnabled(bool enabled) {
    const QString path = entryPath();
    if (!enabled) {
        QFile entry(path);
        if (entry.exists() && !entry.remove()) {
            return u"cannot remove the autostart entry: "_s + entry.errorString();
        }
        return std::nullopt;
    }
    const auto exec = execArgument(QCoreApplication::applicationFilePath());
    if (!exec) {
        return u"the executable path cannot be written in an autostart entry"_s;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return u"cannot create the autostart folder"_s;
    }
    const QString entry = u"[Desktop Entry]\n"
                          u"Type=Application\n"
                          u"Name=Velmora\n"
                          u"Exec="_s +
                          *exec +
                          u"\n"
                          u"Terminal=false\n"
                          u"X-GNOME-Autostart-enabled=true\n"_s;
    if (!AtomicFile::write(path, entry.toUtf8(), 0644)) {
        return u"cannot write the autostart entry"_s;
    }
    return std::nullopt;
}
