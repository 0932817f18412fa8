#include "core/TranslationTargets.h"
#include "support/TestSystemLocale.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

TEST(TranslationTargets, StoredChoicesBecomeASupportedTarget) {
    // The first supported entry wins, so Klingon is passed over for German. Names must match
    // exactly: the leading blank makes " Chinese" unknown, and Korean is taken.
    const QList<std::pair<std::optional<QStringList>, QString>> cases = {
        {std::nullopt, u"English"_s},
        {QStringList{}, u"English"_s},
        {QStringList{u"english"_s}, u"English"_s},
        {QStringList{u"Klingon"_s, u"German"_s, u"French"_s}, u"German"_s},
        {QStringList{u" Chinese"_s, u"Korean"_s}, u"Korean"_s},
        {QStringList{u"Japanese"_s}, u"Japanese"_s},
    };
    for (const auto& [targets, target] : cases) {
        EXPECT_EQ(supportedTranslateTarget(targets), target)
            << targets.value_or(QStringList{u"<none>"_s}).join(u',').toStdString();
    }
}

TEST(TranslationTargets, NativeNamesOfTargets) {
    // A name without a native form comes back unchanged, as Italian and the lower-case korean do.
    const QList<std::pair<QString, QString>> cases = {
        {u"English"_s, u"English"_s}, {u"Chinese"_s, u"中文"_s},    {u"Japanese"_s, u"日本語"_s},
        {u"Korean"_s, u"한국어"_s},   {u"Spanish"_s, u"Español"_s}, {u"French"_s, u"Français"_s},
        {u"German"_s, u"Deutsch"_s},  {u"Italian"_s, u"Italian"_s}, {u"korean"_s, u"korean"_s},
    };
    for (const auto& [target, name] : cases) {
        EXPECT_EQ(nativeLanguageName(target), name);
    }
}

TEST(TranslationTargets, VariantsFollowThePreferredLanguageAndTheRegion) {
    struct Case {
        QStringList preferred;
        QString currentLocale;
        QString zh;
        QString en;
    };
    // The Chinese variant follows the first preferred language and the English one the region of
    // the current locale, whatever its language: hi_IN@latin gives gb. Suffixes after a dot or an
    // at sign are ignored. zh-MO counts as Traditional here, though the interface language maps it
    // to zh-Hans.
    const QList<Case> cases = {
        {{u"zh-Hant-TW"_s}, u"zh_TW"_s, u"hant"_s, u"us"_s},
        {{u"zh-HK"_s}, u"en_HK"_s, u"hant"_s, u"us"_s},
        {{u"zh-MO"_s}, u"en_US"_s, u"hant"_s, u"us"_s},
        {{u"zh-Hans-CN"_s, u"zh-Hant"_s}, u"en_GB"_s, u"hans"_s, u"gb"_s},
        {{u"en-US"_s}, u"en_AU"_s, u"hans"_s, u"gb"_s},
        {{}, u"en_NZ.UTF-8"_s, u"hans"_s, u"gb"_s},
        {{}, u"en-IE"_s, u"hans"_s, u"gb"_s},
        {{}, u"en_ZA"_s, u"hans"_s, u"gb"_s},
        {{}, u"hi_IN@latin"_s, u"hans"_s, u"gb"_s},
        {{}, u"en_CA"_s, u"hans"_s, u"us"_s},
        {{}, u"en"_s, u"hans"_s, u"us"_s},
        {{}, u"C"_s, u"hans"_s, u"us"_s},
    };
    for (const Case& c : cases) {
        // Created inside the loop so that its lifetime ends with the case and the next one starts
        // from its own values.
        TestSystemLocale system(c.preferred, c.currentLocale);
        const QMap<QString, QString> expected = {{u"zh"_s, c.zh}, {u"en"_s, c.en}};
        EXPECT_EQ(languageVariants(), expected)
            << c.preferred.join(u',').toStdString() << " / " << c.currentLocale.toStdString();
        EXPECT_EQ(prefersTraditionalChinese(), c.zh == u"hant");
    }
}
