#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <optional>

// The process-wide tables behind InterfaceLanguage: the translation catalogs and the date formatter cache.
namespace InterfaceLanguage {

// English text at the call site to its translation.
using Catalog = QHash<QString, QString>;
// Interface code to its catalog.
using Catalogs = QHash<QString, Catalog>;

// The codes that have a catalog, in load order.
const QStringList& catalogCodes();

// The shipped catalogs, loaded on first use and never reloaded.
const Catalogs& catalogs();
// Reads the catalog of every code from where `locate` finds it; a missing, unreadable or malformed file is
// skipped, so that language shows English.
Catalogs loadCatalog(const std::function<std::optional<QString>(const QString& code)>& locate);
// A JSON object of strings to strings, else nothing.
std::optional<Catalog> parseCatalog(const QByteArray& json);
// The translation of `english` in the catalog of `code` when it has a non-empty one, else `english`.
QString translate(const Catalogs& catalogs, const QString& code, const QString& english);

// The catalog file of a code: the "i18n" resource folder, then the top of the resources, then the
// development folder of the build.
std::optional<QString> catalogURL(const QString& code);
// "i18n/catalog/<code>.json" under `startFolder` or one of its parents, eight folders at most.
std::optional<QString> developmentCatalogURL(const QString& code, const QString& startFolder);

// Everything that changes a formatter's output.
struct DateKey {
    QString locale;
    QString dateTemplate;
    QByteArray timeZone;
    QString calendar;
    bool operator==(const DateKey&) const = default;
};
size_t qHash(const DateKey& key, size_t seed = 0);

// Guards the formatter cache: every lookup, creation and use of a cached formatter.
extern std::mutex formatterLock;
// How many formatters the cache holds; entries are never evicted.
qsizetype formatterCacheCount();

} // namespace InterfaceLanguage
