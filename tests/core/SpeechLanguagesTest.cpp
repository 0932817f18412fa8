/*
 * Pins the choice of speech language. A stored list is checked first, a preferred system language
 * fills in when it is not valid, and English is the final fallback. The selected code is then
 * turned into a hint list, which stays empty for "auto".
 */
#include "core/SpeechLanguages.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

TEST(SpeechLanguages, StoredChoiceIsValidatedByItsFirstEntry) {
    // Only the first entry is looked at, so xx followed by fr gives an empty list and does not
    // move on to fr. Case matters here as well.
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
    // System tags are treated more freely than stored codes: case is ignored and script and region
    // are dropped.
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

TEST(SpeechLanguages, NamesSelectionAndHint) {
    EXPECT_EQ(SpeechLanguages::displayName(u"ja"_s), u"日本語"_s);
    EXPECT_EQ(SpeechLanguages::displayName(u"hi"_s), u"हिन्दी"_s);
    EXPECT_EQ(SpeechLanguages::displayName(u"auto"_s), u"auto"_s);
    EXPECT_EQ(SpeechLanguages::displayName(u"xx"_s), u"xx"_s);

    // In the last case "Auto" is not a valid stored code, so the preferred nl is tried, is not
    // supported, and ends as en for both selection and hint.
    const struct {
        QStringList stored;
        QStringList preferred;
        QString selected;
        QStringList hint;
    } cases[] = {
        {{}, {u"de-AT"_s}, u"de"_s, {u"de"_s}},
        {{u"auto"_s}, {u"de-AT"_s}, u"auto"_s, {}},
        {{u"auto"_s}, {}, u"auto"_s, {}},
        {{u"fr"_s}, {u"de-AT"_s}, u"fr"_s, {u"fr"_s}},
        {{u"Auto"_s}, {u"nl"_s}, u"en"_s, {u"en"_s}},
    };
    for (const auto& c : cases) {
        const QString selected = SpeechLanguages::selected(c.stored, c.preferred);
        EXPECT_EQ(selected, c.selected) << c.stored.join(u',').toStdString();
        EXPECT_EQ(SpeechLanguages::hint(selected), c.hint) << c.stored.join(u',').toStdString();
    }
    // Every table entry names itself natively and is its own valid choice.
    for (const SpeechLanguages::Language& language : SpeechLanguages::supported()) {
        EXPECT_EQ(SpeechLanguages::validated({language.code}), QStringList{language.code});
        // An unknown code is returned as its own name, so a different result proves that the table
        // has a native name for it.
        EXPECT_NE(SpeechLanguages::displayName(language.code), language.code);
    }
}
