/*
 * Maps the interface-language choices to their stored text and menu labels through one table,
 * built on first use. Going from text to choice searches the rows, while going from a choice to
 * its text or name indexes the table by the enum value. The list of choices and the hash come from
 * the same rows.
 */
#include "core/AppLanguage.h"

#include "core/InterfaceLanguage.h"
#include "platform/SystemLocale.h"

#include <QHash>

using namespace Qt::Literals::StringLiterals;

namespace {
struct Case {
    AppLanguage::Value value;
    QString rawValue;
    QString nativeName; // empty for the system choice, whose label is translated
};

const QList<Case>& cases() {
    // The rows must stand in the order of the enum, since rawValue and displayName use the value
    // as an index: zhHant is 3, so row 3 has to be the zh-Hant one.
    static const QList<Case> table = {
        {AppLanguage::system, u"system"_s, {}},    {AppLanguage::en, u"en"_s, u"English"_s},
        {AppLanguage::zh, u"zh"_s, u"简体中文"_s}, {AppLanguage::zhHant, u"zh-Hant"_s, u"繁體中文"_s},
        {AppLanguage::ja, u"ja"_s, u"日本語"_s},   {AppLanguage::ko, u"ko"_s, u"한국어"_s},
        {AppLanguage::es, u"es"_s, u"Español"_s},  {AppLanguage::fr, u"fr"_s, u"Français"_s},
        {AppLanguage::de, u"de"_s, u"Deutsch"_s},  {AppLanguage::pt, u"pt"_s, u"Português"_s},
        {AppLanguage::it, u"it"_s, u"Italiano"_s},
    };
    return table;
}
} // namespace

std::optional<AppLanguage> AppLanguage::init(const QString& rawValue) {
    for (const Case& c : cases()) {
        if (c.rawValue == rawValue) {
            return AppLanguage(c.value);
        }
    }
    return std::nullopt;
}

const QList<AppLanguage>& AppLanguage::allCases() {
    static const QList<AppLanguage> all = [] {
        QList<AppLanguage> list;
        for (const Case& c : cases()) {
            list.append(c.value);
        }
        return list;
    }();
    return all;
}

QString AppLanguage::rawValue() const {
    return cases().at(m_value).rawValue;
}

QString AppLanguage::displayName() const {
    if (m_value == system) {
        return InterfaceLanguage::localized(u"System"_s, u"跟随系统"_s);
    }
    return cases().at(m_value).nativeName;
}

bool AppLanguage::isChinese() const {
    // The system choice depends on the current preferred language, so the answer is worked out on
    // each call.
    const QString code =
        InterfaceLanguage::normalize(rawValue(), SystemLocale::current().firstPreferredLanguage());
    return code == u"zh-Hans" || code == u"zh-Hant";
}

size_t qHash(AppLanguage language, size_t seed) {
    return qHash(language.rawValue(), seed);
}
