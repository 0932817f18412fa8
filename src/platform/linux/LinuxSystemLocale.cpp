#include "platform/linux/LinuxSystemLocale.h"

#include <QLocale>

QStringList LinuxSystemLocale::preferredLanguages() const {
    QStringList languages = QLocale::system().uiLanguages();
    // The "C" and "POSIX" locales name no language; they leave the list empty, as no preference at all.
    languages.removeIf([](const QString& tag) {
        return tag.isEmpty() || tag == u"C" || tag.startsWith(u"POSIX") || tag.startsWith(u"C.");
    });
    for (QString& tag : languages) {
        tag.replace(u'_', u'-');
    }
    return languages;
}

QString LinuxSystemLocale::currentLocaleIdentifier() const {
    return QLocale::system().name();
}
