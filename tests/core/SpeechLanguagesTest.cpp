#include "core/SpeechLanguages.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

TEST(SpeechLanguages, StoredChoiceIsValidatedByItsFirstEntry) {
    const QList<std::pair<QStringList, QStringList>> cases = {
        {{u"fr"_s, u"de"_s}, {u"fr"_s}},
        {{u"xx"_s, u"fr"_s}, {}},
        {{u"auto"_s}, {u"auto"_s}},
        {{u"Auto"_s}, {}},
        {{u"zh-Hans"_s}, {}},
        {{u"ZH"_s}, {}},
        {{}, {}},
        {{u"hi"_s}, {u"hi"_s}},
    };
    for (const auto& [stored, expected] : cases) {
        EXPECT_EQ(SpeechLanguages::validated(stored), expected) << stored.join(u',').toStdString();
    }
    EXPECT_EQ(SpeechLanguages::supported().size(), 15);
}

TEST(SpeechLanguages, PreferredLanguagesGiveASupportedCode) {
    const QList<std::pair<QStringList, QString>> cases = {
        {{}, u"en"_s},
        {{u"pt-BR"_s}, u"pt"_s},
        {{u"zh-Hant-TW"_s, u"en"_s}, u"zh"_s},
        {{u"nl-NL"_s, u"fr"_s}, u"en"_s}, // only the first counts
        {{u"-"_s}, u"en"_s},
        {{u"ZH"_s}, u"zh"_s},
        {{u"de-AT"_s}, u"de"_s},
    };
    for (const auto& [preferred, code] : cases) {
        EXPECT_EQ(SpeechLanguages::normalizedCode(preferred), code) << preferred.join(u',').toStdString();
    }
}
