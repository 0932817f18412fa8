#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

class QDateTime;
class QLocale;

// Which interface language is in effect, and the text of a call site's English / Simplified Chinese pair for
// it. The other interface languages translate the English text through a catalog shipped as a resource
// (app/InterfaceLanguageTables.h).
//
// Interface codes: "en", "zh-Hans", "zh-Hant", "ja", "ko", "es", "fr", "de", "pt", "it".
namespace InterfaceLanguage {

// The text of the pair for the interface language in effect, or the catalog's translation of `english`;
// English wherever a translation is missing or empty. Callable from any thread.
QString localized(const QString& english, const QString& chinese);

// The interface code in effect now: the "language" setting (absent counts as "system") resolved against the
// system's first preferred language. Never cached, so a changed setting applies to the next text.
QString preference();

// A setting value (absent counts as "system") and the first preferred-language tag to an interface code.
QString normalize(const std::optional<QString>& setting, const std::optional<QString>& firstPreferred);
// A stored setting, matched whole and case-insensitively: "zh-CN" is Chinese, "fr-CA" is not French.
QString normalizeSetting(const QString& setting);
// A system language tag ("zh-Hant-TW", "pt_BR") to an interface code.
QString normalizePreferred(const QString& tag);

// The locale of every date and number shown: the chosen language's, else the first preferred language's
// tag unchanged (so en-GB keeps British formats), else the system's current locale.
QLocale locale();
QString localeIdentifier(const QString& code);

// The calendar a date is formatted in.
struct Calendar {
    QString identifier = QStringLiteral("gregorian"); // an ICU calendar type
    QByteArray timeZone;                              // an IANA time-zone id; empty for the system's
};

// `date` in the interface locale, with the locale's best pattern for the skeleton `dateTemplate` ("yMMMd"),
// through a formatter cached for the life of the process. Callable from any thread.
QString dateFormatter(const QDateTime& date, const QString& dateTemplate, const Calendar& calendar = {});

// The language setting to keep when a synchronised settings profile brings `incoming`; an incoming "system"
// never overrides an explicit local choice.
QString mergeSyncedValue(const std::optional<QString>& local, const std::optional<QString>& incoming);

} // namespace InterfaceLanguage
