/*
 * Holds the fixed table of translation targets, matches caller input against it, and derives the
 * Chinese and English variants from the system locale. The lookups compare names exactly, case
 * included, and fall back instead of failing. The table is a constant static, built once even when
 * several threads ask first.
 */
#include "core/TranslationTargets.h"

#include "platform/SystemLocale.h"

#include <unicode/locid.h>

using namespace Qt::Literals::StringLiterals;

namespace {
struct Target {
    QString name;
    QString nativeName;
};

const QList<Target>& targets() {
    static const QList<Target> table = {
        {u"English"_s, u"English"_s}, {u"Chinese"_s, u"中文"_s},    {u"Japanese"_s, u"日本語"_s},
        {u"Korean"_s, u"한국어"_s},   {u"Spanish"_s, u"Español"_s}, {u"French"_s, u"Français"_s},
        {u"German"_s, u"Deutsch"_s},
    };
    return table;
}

const Target* findTarget(const QString& name) {
    for (const Target& target : targets()) {
        if (target.name == name) {
            return &target;
        }
    }
    return nullptr;
}

// The region of a locale identifier such as "en_GB", "en-AU" or "en_IN.UTF-8"; empty when it names none.
QString regionOf(const QString& identifier) {
    // The encoding and the modifier are cut off and hyphens become underscores before ICU parses
    // the rest: "en-IN.UTF-8" turns into "en_IN" and yields "IN".
    QString id = identifier.section(u'.', 0, 0).section(u'@', 0, 0);
    const icu::Locale locale(id.replace(u'-', u'_').toStdString().c_str());
    return QString::fromLatin1(locale.getCountry());
}
} // namespace

QString supportedTranslateTarget(const std::optional<QStringList>& targets) {
    if (targets) {
        // The caller's order decides, not the table's: a list of "Klingon", "French", "German"
        // gives "French".
        for (const QString& name : *targets) {
            if (findTarget(name)) {
                return name;
            }
        }
    }
    return u"English"_s;
}

QString nativeLanguageName(const QString& target) {
    const Target* found = findTarget(target);
    return found ? found->nativeName : target;
}

bool prefersTraditionalChinese() {
    // Without a preferred language the text is empty, matches nothing below and gives false.
    const QString first = SystemLocale::current().firstPreferredLanguage().value_or(QString());
    return first.contains(u"Hant") || first.endsWith(u"-TW") || first.endsWith(u"-HK") ||
           first.endsWith(u"-MO");
}

QMap<QString, QString> languageVariants() {
    static const QStringList britishRegions = {u"GB"_s, u"AU"_s, u"NZ"_s, u"IE"_s, u"ZA"_s, u"IN"_s};
    // An empty region is not in the list, so it leads to "us".
    const QString region = regionOf(SystemLocale::current().currentLocaleIdentifier());
    return {
        {u"zh"_s, prefersTraditionalChinese() ? u"hant"_s : u"hans"_s},
        {u"en"_s, britishRegions.contains(region) ? u"gb"_s : u"us"_s},
    };
}
