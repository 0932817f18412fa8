/*
 * Resolves the interface language from the stored setting and the system's preferred languages,
 * then produces text or dates for it. Text goes from preference() to one string of the pair or to
 * translate(), which looks the English up in catalogs loaded once per process. Dates go from
 * locale() into a DateKey, and the ICU formatter built for that key stays in a shared cache
 * guarded by formatterLock. Since catalogs are keyed by code and formatters by locale, a changed
 * setting needs no cache to be cleared.
 */
#include "core/InterfaceLanguage.h"

#include <memory>
#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTimeZone>

#include "BuildInfo.h"
#include "base/Text.h"
#include "core/InterfaceLanguageTables.h"
#include "platform/Defaults.h"
#include "platform/SystemLocale.h"

using namespace Qt::Literals::StringLiterals;

namespace InterfaceLanguage {

namespace {
const QString languageKey = u"language"_s;

std::optional<QString> languageSetting() {
    return Defaults::standard().textValue(languageKey);
}

// Needs trimmed text: a setting of blanks alone is then empty and counts as the system choice,
// while " system" with its blank would not match.
bool isSystemChoice(const QString& trimmedSetting) {
    return trimmedSetting.isEmpty() || trimmedSetting.compare(u"system", Qt::CaseInsensitive) == 0;
}

// Both sides hold UTF-16, so the code units are copied without conversion.
icu::UnicodeString toIcu(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
}

// ICU's buffer need not end in a null, so the length has to be passed along.
QString fromIcu(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// A formatter for one DateKey; nullptr when ICU cannot build one.
std::unique_ptr<icu::DateFormat> makeFormatter(const DateKey& key) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(key.locale.toStdString(), status);
    if (U_FAILURE(status)) {
        // ICU calls return at once while the status holds a failure, so it is cleared before going
        // on with the root locale.
        status = U_ZERO_ERROR;
        locale = icu::Locale::getRoot();
    }
    // The keyword must be on the locale before the generator, the formatter and the calendar are
    // made, since they take the calendar type from it.
    locale.setKeywordValue("calendar", key.calendar.toStdString().c_str(), status);
    status = U_ZERO_ERROR; // an unknown calendar type leaves the locale's own

    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) {
        return nullptr;
    }
    // The generator reorders the skeleton's fields for the locale: "yMMMd" gives month before day
    // for en-US and day before month for en-GB.
    const icu::UnicodeString pattern = generator->getBestPattern(toIcu(key.dateTemplate), status);
    if (U_FAILURE(status)) {
        return nullptr;
    }
    auto formatter = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    if (U_FAILURE(status)) {
        return nullptr;
    }
    icu::TimeZone* zone = icu::TimeZone::createTimeZone(toIcu(QString::fromUtf8(key.timeZone)));
    // createInstance takes ownership of the zone even when it fails, so the zone is not deleted
    // here.
    icu::Calendar* calendar = icu::Calendar::createInstance(zone, locale, status);
    if (U_FAILURE(status)) {
        delete calendar;
        return nullptr;
    }
    // The formatter owns the calendar from here on; its time zone decides which day and hour are
    // shown.
    formatter->adoptCalendar(calendar);
    return formatter;
}

// Callers hold formatterLock for as long as they use the reference or an iterator into it. A null
// value marks a key whose formatter could not be built.
QHash<DateKey, std::shared_ptr<icu::DateFormat>>& formatterCache() {
    static QHash<DateKey, std::shared_ptr<icu::DateFormat>> cache;
    return cache;
}
} // namespace

std::mutex formatterLock;

// "en" and "zh-Hans" have no entry because the call site supplies both of those texts.
const QStringList& catalogCodes() {
    static const QStringList codes = {u"ja"_s, u"ko"_s, u"es"_s, u"fr"_s,
                                      u"de"_s, u"pt"_s, u"it"_s, u"zh-Hant"_s};
    return codes;
}

QString localized(const QString& english, const QString& chinese) {
    const QString code = preference();
    if (code == u"en") {
        return english;
    }
    if (code == u"zh-Hans") {
        return chinese;
    }
    return translate(catalogs(), code, english);
}

QString preference() {
    const QString setting = Text::trimmed(languageSetting().value_or(u"system"_s));
    // The preferred-language list is only read when the setting leaves the choice to the system.
    if (!isSystemChoice(setting)) {
        return normalizeSetting(setting);
    }
    return normalizePreferred(SystemLocale::current().firstPreferredLanguage().value_or(QString()));
}

// Makes the same decision as preference() from values passed in, so it reads neither the settings
// nor the system.
QString normalize(const std::optional<QString>& setting, const std::optional<QString>& firstPreferred) {
    const QString s = Text::trimmed(setting.value_or(u"system"_s)).toLower();
    if (!s.isEmpty() && s != u"system") {
        return normalizeSetting(s);
    }
    return normalizePreferred(firstPreferred.value_or(QString()));
}

// Does not trim, so callers do. A value outside the lists gives "en".
QString normalizeSetting(const QString& setting) {
    const QString s = setting.toLower();
    if (s == u"en") {
        return u"en"_s;
    }
    if (s == u"zh" || s == u"zh-hans" || s == u"zh-cn") {
        return u"zh-Hans"_s;
    }
    if (s == u"zh-hant" || s == u"zh-tw" || s == u"zh-hk") {
        return u"zh-Hant"_s;
    }
    if (s == u"ja" || s == u"ko" || s == u"es" || s == u"fr" || s == u"de" || s == u"pt" || s == u"it") {
        return s;
    }
    return u"en"_s;
}

QString normalizePreferred(const QString& tag) {
    QString t = tag;
    // Underscores go first so that the "-tw" and "-hk" tests also match "zh_TW", which becomes
    // "zh-tw" and gives "zh-Hant".
    t.replace(u'_', u'-');
    t = t.toLower();
    if (t.startsWith(u"zh")) {
        return t.contains(u"hant") || t.contains(u"-tw") || t.contains(u"-hk") ? u"zh-Hant"_s : u"zh-Hans"_s;
    }
    // "pt_BR" is "pt-br" by now and gives "pt"; an empty tag has no pieces and gives "en".
    const QStringList pieces = t.split(u'-', Qt::SkipEmptyParts);
    const QString language = pieces.isEmpty() ? QString() : pieces.first();
    static const QStringList known = {u"en"_s, u"ja"_s, u"ko"_s, u"es"_s, u"fr"_s, u"de"_s, u"pt"_s, u"it"_s};
    return known.contains(language) ? language : u"en"_s;
}

// Unlike preference(), this does not narrow the system's tag to an interface code: with "sv-SE"
// first, the text is English but dates are Swedish.
QLocale locale() {
    const QString setting = Text::trimmed(languageSetting().value_or(u"system"_s));
    if (!isSystemChoice(setting)) {
        return QLocale(localeIdentifier(normalizeSetting(setting)));
    }
    const std::optional<QString> preferred = SystemLocale::current().firstPreferredLanguage();
    if (preferred && !preferred->isEmpty()) {
        return QLocale(*preferred);
    }
    return QLocale(SystemLocale::current().currentLocaleIdentifier());
}

QString localeIdentifier(const QString& code) {
    static const QStringList known = {u"zh-Hans"_s, u"zh-Hant"_s, u"ja"_s, u"ko"_s, u"es"_s,
                                      u"fr"_s,      u"de"_s,      u"pt"_s, u"it"_s, u"en"_s};
    return known.contains(code) ? code : u"en"_s;
}

QString dateFormatter(const QDateTime& date, const QString& dateTemplate, const Calendar& calendar) {
    // The system's zone id is filled in before the lookup, so a changed system time zone gets its
    // own cache entry instead of an old formatter.
    const DateKey key{
        locale().bcp47Name(),
        dateTemplate,
        calendar.timeZone.isEmpty() ? QTimeZone::systemTimeZoneId() : calendar.timeZone,
        calendar.identifier,
    };
    // Held until the text is made, because an insertion by another thread would invalidate the
    // iterator used below.
    const std::lock_guard lock(formatterLock);
    auto& cache = formatterCache();
    auto it = cache.find(key);
    if (it == cache.end()) {
        // A failed build is stored too, so the same key is not tried again and falls back to ISO
        // text each time.
        it = cache.insert(key, makeFormatter(key));
    }
    if (!*it) {
        return date.toString(Qt::ISODate);
    }
    // Only the instant is passed on, not the QDateTime's own zone: 23:30 UTC on 1 January shows as
    // 2 January for Asia/Tokyo.
    icu::UnicodeString text;
    (*it)->format(UDate(date.toMSecsSinceEpoch()), text);
    return fromIcu(text);
}

qsizetype formatterCacheCount() {
    const std::lock_guard lock(formatterLock);
    return formatterCache().size();
}

// Covers the same fields as DateKey's equality; equal keys must hash alike or the cache would miss
// them.
size_t qHash(const DateKey& key, size_t seed) {
    return qHashMulti(seed, key.locale, key.dateTemplate, key.timeZone, key.calendar);
}

const Catalogs& catalogs() {
    // Initialisation of a local static is thread-safe and the tables are constant afterwards, so
    // readers need no lock.
    static const Catalogs loaded = loadCatalog(catalogURL);
    return loaded;
}

Catalogs loadCatalog(const std::function<std::optional<QString>(const QString& code)>& locate) {
    Catalogs result;
    for (const QString& code : catalogCodes()) {
        const std::optional<QString> path = locate(code);
        if (!path) {
            continue;
        }
        QFile file(*path);
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        if (std::optional<Catalog> catalog = parseCatalog(file.readAll())) {
            result.insert(code, std::move(*catalog));
        }
    }
    return result;
}

std::optional<Catalog> parseCatalog(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    Catalog catalog;
    catalog.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
        // One value that is not a string rejects the whole catalog, not just its entry.
        if (!it->isString()) {
            return std::nullopt;
        }
        catalog.insert(it.key(), it->toString());
    }
    return catalog;
}

QString translate(const Catalogs& catalogs, const QString& code, const QString& english) {
    const auto catalog = catalogs.constFind(code);
    if (catalog == catalogs.constEnd()) {
        return english;
    }
    // value() gives an empty string for a missing key, so missing and empty translations take the
    // same path.
    const QString translation = catalog->value(english);
    return translation.isEmpty() ? english : translation;
}

std::optional<QString> catalogURL(const QString& code) {
    const QString name = code + u".json"_s;
    for (const QString& path : QStringList{u":/i18n/"_s + name, u":/"_s + name}) {
        if (QFile::exists(path)) {
            return path;
        }
    }
    // A build made without a source folder has no development fallback.
    if (const QString sourceDir = QString::fromUtf8(BuildInfo::sourceDir); !sourceDir.isEmpty()) {
        // From src/app the search climbs through src to the source folder itself.
        return developmentCatalogURL(code, sourceDir + u"/src/app"_s);
    }
    return std::nullopt;
}

std::optional<QString> developmentCatalogURL(const QString& code, const QString& startFolder) {
    const QString relative = u"i18n/catalog/"_s + code + u".json"_s;
    // With a trailing slash left on, QFileInfo::path() would only drop the slash and waste a step.
    QString folder = QDir::cleanPath(QDir(startFolder).absolutePath());
    for (int step = 0; step < 8; ++step) {
        const QString candidate = QDir(folder).filePath(relative);
        if (QFileInfo(candidate).isFile()) {
            return candidate;
        }
        const QString parent = QFileInfo(folder).path();
        // The root folder is its own parent, which ends the climb early.
        if (parent == folder) {
            break;
        }
        folder = parent;
    }
    return std::nullopt;
}

// A local "fr" survives an incoming "system", but an incoming "ja" replaces it. A missing or blank
// incoming value keeps the local one.
QString mergeSyncedValue(const std::optional<QString>& local, const std::optional<QString>& incoming) {
    QString l = Text::trimmed(local.value_or(QString()));
    if (l.isEmpty()) {
        l = u"system"_s;
    }
    if (!incoming) {
        return l;
    }
    QString i = Text::trimmed(*incoming);
    // Strips one pair of quotes, as around a JSON string. The size test matters for a lone quote,
    // which both starts and ends with one and would give a negative length.
    if (i.size() >= 2 && i.startsWith(u'"') && i.endsWith(u'"')) {
        i = i.sliced(1, i.size() - 2);
    }
    if (i.isEmpty()) {
        return l;
    }
    if (i.compare(u"system", Qt::CaseInsensitive) != 0) {
        return i;
    }
    return l.compare(u"system", Qt::CaseInsensitive) == 0 ? i : l;
}

} // namespace InterfaceLanguage
