/*
 * Settles on one speech language from the stored choice and the system's preferred languages,
 * checked against a fixed table. selected() takes what validated() accepts and otherwise falls
 * back to normalizedCode(); hint() then turns the selected code into a list for recognition. The
 * table is built on first use and stays constant.
 */
#include "core/SpeechLanguages.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace SpeechLanguages {

namespace {
bool isSupported(const QString& code) {
    const QList<Language>& table = supported();
    return std::any_of(table.cbegin(), table.cend(), [&](const Language& l) { return l.code == code; });
}
} // namespace

const QList<Language>& supported() {
    static const QList<Language> table = {
        {u"zh"_s, u"中文"_s},       {u"en"_s, u"English"_s},          {u"ja"_s, u"日本語"_s},
        {u"ko"_s, u"한국어"_s},     {u"es"_s, u"Español"_s},          {u"fr"_s, u"Français"_s},
        {u"de"_s, u"Deutsch"_s},    {u"it"_s, u"Italiano"_s},         {u"pt"_s, u"Português"_s},
        {u"ru"_s, u"Русский"_s},    {u"ar"_s, u"العربية"_s},          {u"th"_s, u"ไทย"_s},
        {u"vi"_s, u"Tiếng Việt"_s}, {u"id"_s, u"Bahasa Indonesia"_s}, {u"hi"_s, u"हिन्दी"_s},
    };
    return table;
}

QStringList validated(const QStringList& stored) {
    if (stored.isEmpty()) {
        return {};
    }
    const QString& first = stored.first();
    // Later entries are not tried: "xx" followed by "en" gives the empty list, and so does "EN",
    // as case counts here.
    if (first == u"auto"_s || isSupported(first)) {
        return {first};
    }
    return {};
}

QString normalizedCode(const QStringList& preferredLanguages) {
    const QString tag = preferredLanguages.isEmpty() ? u"en"_s : preferredLanguages.first();
    const QStringList pieces = tag.split(u'-', Qt::SkipEmptyParts);
    const QString code = pieces.isEmpty() ? u"en"_s : pieces.first().toLower();
    // "de-AT" gives "de", while "sv-SE" has no row in the table and gives "en".
    return isSupported(code) ? code : u"en"_s;
}

QString displayName(const QString& code) {
    for (const Language& language : supported()) {
        if (language.code == code) {
            return language.nativeName;
        }
    }
    return code;
}

QString selected(const QStringList& stored, const QStringList& preferredLanguages) {
    const QStringList chosen = validated(stored);
    // A stored "auto" is returned as it is, without a look at the system's languages.
    return chosen.isEmpty() ? normalizedCode(preferredLanguages) : chosen.first();
}

QStringList hint(const QString& selectedCode) {
    return selectedCode == u"auto"_s ? QStringList() : QStringList{selectedCode};
}

} // namespace SpeechLanguages
