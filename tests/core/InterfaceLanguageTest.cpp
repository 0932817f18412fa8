#include "core/InterfaceLanguage.h"
#include "core/AppLanguage.h"
#include "core/InterfaceLanguageTables.h"
#include "platform/Defaults.h"
#include "support/TempHome.h"
#include "support/TestSystemLocale.h"

#include <gtest/gtest.h>

#include <memory>
#include <unicode/translit.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;
namespace IL = InterfaceLanguage;

namespace {
// English / Simplified Chinese pairs written at call sites; every catalog translates them.
const QList<std::pair<QString, QString>> callSitePairs = {
    {u"Quit Velmora"_s, u"退出 Velmora"_s},
    {u"System"_s, u"跟随系统"_s},
    {u"Press Return"_s, u"按回车"_s},
    {u"Does nothing"_s, u"什么也不做"_s},
    {u"Type %@, then Return"_s, u"输入 %@ 再按回车"_s},
    {u"Type %@"_s, u"输入 %@"_s},
};

// A temporary home (so the "language" setting never touches the user's) and stand-in system languages.
class InterfaceLanguageTest : public ::testing::Test {
protected:
    // Writes to the same store and key the code under test reads, so the next call sees the value
    // without a reload.
    void setLanguage(const QString& value) { Defaults::standard().set(u"language"_s, value); }

    TempHome home;
    // Starts as American English with no setting stored, so a test that changes nothing resolves
    // to en.
    TestSystemLocale system{{u"en-US"_s}, u"en_US"_s};
};

// The return type must be void because ASSERT_TRUE returns from the function it stands in. A
// failed open therefore ends this helper but not the calling test. The file is flushed and closed
// when it goes out of scope, so callers can read it straight away.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}
} // namespace

TEST(InterfaceLanguageTables, PreferredLanguageTagsMapToInterfaceCodes) {
    // Matching ignores case and takes underscores as well as hyphens, and regions are dropped:
    // pt_BR gives pt. For Chinese, a Hant script or the regions TW and HK give zh-Hant, while the
    // other forms listed, zh-MO among them, give zh-Hans. Unsupported or empty tags give en.
    const QList<std::pair<QString, QString>> cases = {
        {u"zh-Hant-TW"_s, u"zh-Hant"_s},
        {u"zh-HK"_s, u"zh-Hant"_s},
        {u"zh_TW"_s, u"zh-Hant"_s},
        {u"zh-MO"_s, u"zh-Hans"_s},
        {u"zh"_s, u"zh-Hans"_s},
        {u"zh-Hans-CN"_s, u"zh-Hans"_s},
        {u"pt_BR"_s, u"pt"_s},
        {u"es-419"_s, u"es"_s},
        {u"en-GB"_s, u"en"_s},
        {u"JA-jp"_s, u"ja"_s},
        {u"it"_s, u"it"_s},
        {u"nl-NL"_s, u"en"_s},
        {u""_s, u"en"_s},
        {u"--"_s, u"en"_s},
        {u"english"_s, u"en"_s},
    };
    for (const auto& [tag, code] : cases) {
        EXPECT_EQ(IL::normalizePreferred(tag), code) << tag.toStdString();
    }
}

TEST(InterfaceLanguageTables, SettingsMatchWholeValuesAndFallBackToTheSystem) {
    struct Case {
        std::optional<QString> setting;
        std::optional<QString> preferred;
        QString code;
    };
    // Settings are trimmed and compared without regard to case, but a region is not stripped as it
    // is for system tags. So fr-CA as a setting gives en, even though the same tag as a preferred
    // language would give fr. An unknown setting also ends at en and does not consult the
    // preferred language: klingon with ja gives en, not ja.
    const QList<Case> cases = {
        {u" ZH-CN \n"_s, u"ja-JP"_s, u"zh-Hans"_s},
        {u"zh-Hans"_s, {}, u"zh-Hans"_s},
        {u"zh-TW"_s, {}, u"zh-Hant"_s},
        {u"zh-hk"_s, {}, u"zh-Hant"_s},
        {u"zh-Hant"_s, u"zh-CN"_s, u"zh-Hant"_s},
        {u"fr-CA"_s, u"fr-CA"_s, u"en"_s}, // settings are matched whole
        {u"DE"_s, {}, u"de"_s},
        {u"klingon"_s, u"ja"_s, u"en"_s},
        {u""_s, u"zh-Hant-TW"_s, u"zh-Hant"_s}, // empty goes the system way
        {u" System "_s, u"ko-KR"_s, u"ko"_s},
        {{}, u"pt_BR"_s, u"pt"_s},
        {{}, {}, u"en"_s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IL::normalize(c.setting, c.preferred), c.code)
            << c.setting.value_or(u"<none>"_s).toStdString() << " / "
            << c.preferred.value_or(u"<none>"_s).toStdString();
    }
    EXPECT_EQ(IL::normalizeSetting(u"IT"_s), u"it"_s);
    // This form has no preferred language to consult, so "system" falls through to English.
    EXPECT_EQ(IL::normalizeSetting(u"system"_s), u"en"_s);
}

TEST(InterfaceLanguageTables, SyncedValuesNeverLetSystemOverrideAnExplicitChoice) {
    struct Case {
        std::optional<QString> local;
        std::optional<QString> incoming;
        QString kept;
    };
    // The incoming value is trimmed, then loses one surrounding pair of quotes. If what remains is
    // empty or "system" in any case, an explicit local choice stays. A lone quote is not a pair
    // and is kept as it is. The result keeps its spelling, as in SYSTEM, and the language code is
    // not checked here.
    const QList<Case> cases = {
        {u"ja"_s, u"\"fr\""_s, u"fr"_s},
        {u"ja"_s, u"System"_s, u"ja"_s},
        {u"system"_s, u"System"_s, u"System"_s},
        {u"  "_s, {}, u"system"_s},
        {{}, {}, u"system"_s},
        {u"ja"_s, u"\"\""_s, u"ja"_s},
        {u"ja"_s, u"  \n"_s, u"ja"_s},
        {u"ja"_s, u" \" de \" "_s, u" de "_s}, // quotes dropped once, no second trim
        {u"ja"_s, u"\""_s, u"\""_s},
        {u" zh \n"_s, {}, u"zh"_s},
        {{}, u" SYSTEM "_s, u"SYSTEM"_s},
        {u"zh-Hant"_s, u"\"system\""_s, u"zh-Hant"_s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IL::mergeSyncedValue(c.local, c.incoming), c.kept)
            << c.local.value_or(u"<none>"_s).toStdString() << " / "
            << c.incoming.value_or(u"<none>"_s).toStdString();
    }
}

TEST(InterfaceLanguageTables, LocaleIdentifiersOfInterfaceCodes) {
    for (const QString& code : {u"zh-Hans"_s, u"zh-Hant"_s, u"ja"_s, u"ko"_s, u"es"_s, u"fr"_s, u"de"_s,
                                u"pt"_s, u"it"_s, u"en"_s}) {
        EXPECT_EQ(IL::localeIdentifier(code), code);
    }
    // Only exact interface codes pass through. Even zh, which is a valid setting, becomes en here,
    // so callers need to normalize first.
    EXPECT_EQ(IL::localeIdentifier(u"nl"_s), u"en"_s);
    EXPECT_EQ(IL::localeIdentifier(u"zh"_s), u"en"_s);
}

TEST(InterfaceLanguageCatalogs, DamagedMissingAndEmptyTranslationsShowEnglish) {
    QTemporaryDir dir;
    // The one well-formed file, with an empty translation to show that a single blank entry does
    // not discard the rest.
    writeFile(dir.filePath(u"ja.json"_s), R"({"Quit Velmora": "Velmora を終了", "System": ""})");
    writeFile(dir.filePath(u"ko.json"_s), R"({"Quit Velmora": "Velmora 종)");        // cut short
    writeFile(dir.filePath(u"fr.json"_s), R"({"Quit Velmora": "Quitter", "n": 1})"); // not all strings
    writeFile(dir.filePath(u"de.json"_s), R"(["Quit Velmora", "Velmora beenden"])"); // not an object
    writeFile(dir.filePath(u"it.json"_s), "");                                       // empty file
    // es, pt and zh-Hant have no file at all.
    const auto locate = [&](const QString& code) -> std::optional<QString> {
        const QString path = dir.filePath(code + u".json"_s);
        // An empty optional tells the loader there is no file for this code, which must not stop
        // the other languages from loading.
        return QFile::exists(path) ? std::optional(path) : std::nullopt;
    };

    const IL::Catalogs catalogs = IL::loadCatalog(locate);
    // One bad entry drops the whole catalog: fr has a usable string for the menu text but also a
    // number, so none of it is kept.
    EXPECT_EQ(catalogs.keys(), QList<QString>{u"ja"_s});
    EXPECT_EQ(IL::translate(catalogs, u"ja"_s, u"Quit Velmora"_s), u"Velmora を終了"_s);
    EXPECT_EQ(IL::translate(catalogs, u"ja"_s, u"System"_s), u"System"_s); // empty translation
    EXPECT_EQ(IL::translate(catalogs, u"ja"_s, u"Unknown text"_s), u"Unknown text"_s);
    // The English text is itself the lookup key, so a code without a catalog can simply show the
    // key.
    for (const QString& code : {u"ko"_s, u"fr"_s, u"de"_s, u"it"_s, u"es"_s, u"zh-Hant"_s}) {
        EXPECT_EQ(IL::translate(catalogs, code, u"Quit Velmora"_s), u"Quit Velmora"_s) << code.toStdString();
    }
}

TEST(InterfaceLanguageCatalogs, ParseAcceptsOnlyObjectsOfStrings) {
    // Parsing keeps empty translations as they are; showing English in their place is a separate
    // step, checked in the test above.
    EXPECT_EQ(IL::parseCatalog(R"({"a": "b", "c": ""})"), (IL::Catalog{{u"a"_s, u"b"_s}, {u"c"_s, u""_s}}));
    // An empty object is a valid catalog without entries, whereas the inputs below give no catalog
    // at all.
    EXPECT_EQ(IL::parseCatalog("{}"), IL::Catalog());
    for (const QByteArray& bad : {QByteArray(R"({"a": null})"), QByteArray(R"({"a": {"b": "c"}})"),
                                  QByteArray(R"("text")"), QByteArray("{"), QByteArray()}) {
        EXPECT_EQ(IL::parseCatalog(bad), std::nullopt) << bad.constData();
    }
}

TEST(InterfaceLanguageCatalogs, DevelopmentFolderIsSearchedUpwardEightFoldersAtMost) {
    QTemporaryDir dir;
    writeFile(dir.filePath(u"i18n/catalog/ja.json"_s), "{}");
    // The starting folder counts as the first of the eight. From folder 7 the search visits 7, 6,
    // 5, 4, 3, 2, 1 and then the root of the temporary tree, where the file is. From folder 8 that
    // root would be the ninth.
    const QString seven = dir.filePath(u"1/2/3/4/5/6/7"_s);
    const QString eight = seven + u"/8"_s;
    QDir().mkpath(eight);

    EXPECT_EQ(IL::developmentCatalogURL(u"ja"_s, dir.path()), dir.filePath(u"i18n/catalog/ja.json"_s));
    EXPECT_EQ(IL::developmentCatalogURL(u"ja"_s, seven), dir.filePath(u"i18n/catalog/ja.json"_s));
    EXPECT_EQ(IL::developmentCatalogURL(u"ja"_s, eight), std::nullopt);
    // The catalog folder is within reach here, but it has no file for ko, so the result is still
    // empty.
    EXPECT_EQ(IL::developmentCatalogURL(u"ko"_s, seven), std::nullopt);
    EXPECT_EQ(IL::developmentCatalogURL(u"ja"_s, u"/"_s), std::nullopt); // stops at the root
}

TEST(InterfaceLanguageCatalogs, EveryShippedCatalogLoadsFromResourcesAndTranslatesTheSameTexts) {
    // Neither en nor zh-Hans is listed, because those two texts are written at the call sites. The
    // order of the list is checked as well.
    ASSERT_EQ(IL::catalogCodes(),
              (QStringList{u"ja"_s, u"ko"_s, u"es"_s, u"fr"_s, u"de"_s, u"pt"_s, u"it"_s, u"zh-Hant"_s}));
    // The Japanese keys serve as the reference for the other catalogs. Both sides are sorted so
    // that container order cannot affect the comparison.
    QStringList english = IL::catalogs().value(u"ja"_s).keys();
    english.sort();
    for (const auto& [text, chinese] : callSitePairs) {
        EXPECT_TRUE(english.contains(text)) << text.toStdString();
    }
    for (const QString& code : IL::catalogCodes()) {
        EXPECT_EQ(IL::catalogURL(code), u":/i18n/"_s + code + u".json"_s);
        // Ends the test before the lookup below if a catalog did not load.
        ASSERT_TRUE(IL::catalogs().contains(code)) << code.toStdString();
        const IL::Catalog& catalog = IL::catalogs()[code];
        QStringList keys = catalog.keys();
        keys.sort();
        EXPECT_EQ(keys, english) << code.toStdString() << " translates other texts than ja";
        for (auto it = catalog.begin(); it != catalog.end(); ++it) {
            // A translation made of blanks alone would count as present yet show nothing, so it is
            // refused in shipped files.
            EXPECT_FALSE(it.value().trimmed().isEmpty())
                << code.toStdString() << ": " << it.key().toStdString();
        }
    }
}

TEST(InterfaceLanguageCatalogs, TraditionalChineseCatalogHoldsNoSimplifiedText) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU hands ownership of the new transliterator to the caller, hence the unique_ptr.
    std::unique_ptr<icu::Transliterator> toTraditional(
        icu::Transliterator::createInstance("Simplified-Traditional", UTRANS_FORWARD, status));
    ASSERT_TRUE(U_SUCCESS(status));
    const IL::Catalog& catalog = IL::catalogs()[u"zh-Hant"_s];
    ASSERT_FALSE(catalog.isEmpty());
    for (auto it = catalog.begin(); it != catalog.end(); ++it) {
        const QString& text = it.value();
        // QString and UnicodeString both hold UTF-16, so the cast needs no conversion and the
        // length is in code units. The constructor copies the text, which leaves the catalog
        // untouched when the copy is transliterated in place.
        icu::UnicodeString converted(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
        toTraditional->transliterate(converted);
        // Text already in Traditional characters comes through the conversion unchanged, so any
        // difference points to a Simplified character.
        EXPECT_EQ(QString(reinterpret_cast<const QChar*>(converted.getBuffer()), converted.length()), text)
            << it.key().toStdString() << " is written with Simplified characters";
    }
    for (const auto& [english, chinese] : callSitePairs) {
        EXPECT_NE(catalog.value(english), chinese) << english.toStdString();
    }
}

TEST_F(InterfaceLanguageTest, PreferenceFollowsTheSettingAtOnceAndElseTheSystem) {
    EXPECT_EQ(IL::preference(), u"en"_s);
    system.setPreferredLanguages({u"zh-Hant-TW"_s, u"en-US"_s});
    EXPECT_EQ(IL::preference(), u"zh-Hant"_s);
    setLanguage(u"ja"_s);
    EXPECT_EQ(IL::preference(), u"ja"_s);
    // Storing "system" has the same effect as having no setting: the decision goes back to the
    // list set above.
    setLanguage(u"system"_s);
    EXPECT_EQ(IL::preference(), u"zh-Hant"_s);
    Defaults::standard().set(u"language"_s, 7); // not a text: counts as absent
    EXPECT_EQ(IL::preference(), u"zh-Hant"_s);
    system.setPreferredLanguages({});
    EXPECT_EQ(IL::preference(), u"en"_s);
}

TEST_F(InterfaceLanguageTest, LocalizedPicksThePairOrTheCatalogTranslation) {
    const QString english = u"Quit Velmora"_s;
    const QString chinese = u"退出 Velmora"_s;
    // The settings en and zh return one of the two arguments directly, while the others look up
    // the English text in their catalog. zh-Hant belongs to the second group although a Chinese
    // text is at hand.
    const QList<std::pair<QString, QString>> cases = {
        {u"en"_s, english},
        {u"zh"_s, chinese},
        {u"ja"_s, u"Velmora を終了"_s},
        {u"de"_s, u"Velmora beenden"_s},
        {u"zh-Hant"_s, u"結束 Velmora"_s},
    };
    for (const auto& [setting, text] : cases) {
        setLanguage(setting);
        EXPECT_EQ(IL::localized(english, chinese), text) << setting.toStdString();
    }

    // A text no catalog has shows in English, also in Traditional Chinese, never in Simplified Chinese.
    for (const QString& setting : {u"ja"_s, u"zh-Hant"_s}) {
        setLanguage(setting);
        EXPECT_EQ(IL::localized(u"Not translated yet"_s, u"尚未翻译"_s), u"Not translated yet"_s);
    }

    setLanguage(u"system"_s);
    // With the setting on "system", the region decides the source: zh-HK goes through the zh-Hant
    // catalog, and zh-CN returns the Chinese argument.
    system.setPreferredLanguages({u"zh-HK"_s});
    EXPECT_EQ(IL::localized(english, chinese), u"結束 Velmora"_s);
    system.setPreferredLanguages({u"zh-CN"_s});
    EXPECT_EQ(IL::localized(english, chinese), chinese);
}

TEST_F(InterfaceLanguageTest, LocaleKeepsTheRegionOfThePreferredLanguage) {
    system.setPreferredLanguages({u"en-GB"_s});
    EXPECT_EQ(IL::preference(), u"en"_s);
    // The interface code is reduced to en, but the locale is built from the full system tag, so
    // regional formats survive.
    EXPECT_EQ(IL::locale().bcp47Name(), u"en-GB"_s);

    setLanguage(u" ja "_s);
    // An explicit setting replaces the system tag entirely, so GB does not carry over to Japanese.
    EXPECT_EQ(IL::locale().bcp47Name(), u"ja"_s);
    setLanguage(u"zh"_s);
    // Compared by script because a BCP 47 name may leave out the script that is the default for a
    // language.
    EXPECT_EQ(IL::locale().script(), QLocale::SimplifiedHanScript);
    setLanguage(u"zh-hant"_s);
    EXPECT_EQ(IL::locale().script(), QLocale::TraditionalHanScript);

    setLanguage(u"System"_s);
    system.setPreferredLanguages({});
    // With no preferred languages, the current locale of the system is used. Its region stays,
    // even though the interface language itself would be en.
    system.setCurrentLocaleIdentifier(u"de_AT"_s);
    EXPECT_EQ(IL::locale().name(), u"de_AT"_s);
}

TEST_F(InterfaceLanguageTest, DatesAreFormattedPerInterfaceLanguageWithOneCachedFormatterEach) {
    // Half past eleven at night in UTC is 08:30 on the next day in Tokyo, so the two calendars
    // must give different dates, March 5 and March 6.
    const QDateTime date(QDate(2024, 3, 5), QTime(23, 30), Qt::UTC);
    const IL::Calendar utc{u"gregorian"_s, "UTC"};
    const IL::Calendar tokyo{u"gregorian"_s, "Asia/Tokyo"};
    setLanguage(u"en"_s);
    // The cache outlives a single test, so the checks count growth from this point and not
    // absolute sizes.
    const qsizetype before = IL::formatterCacheCount();

    EXPECT_EQ(IL::dateFormatter(date, u"yMMMd"_s, utc), u"Mar 5, 2024"_s);
    setLanguage(u"ja"_s);
    EXPECT_EQ(IL::dateFormatter(date, u"yMMMd"_s, utc), u"2024年3月5日"_s);
    // One pattern in two languages makes two entries.
    EXPECT_EQ(IL::formatterCacheCount(), before + 2);

    setLanguage(u"en"_s);
    // A different date with the same language, pattern and calendar reuses an entry, so the date
    // must not be part of the cache key.
    EXPECT_EQ(IL::dateFormatter(date.addDays(1), u"yMMMd"_s, utc), u"Mar 6, 2024"_s); // cached
    EXPECT_EQ(IL::formatterCacheCount(), before + 2);
    EXPECT_EQ(IL::dateFormatter(date, u"yMMMd"_s, tokyo), u"Mar 6, 2024"_s); // the calendar's time zone
    EXPECT_EQ(IL::dateFormatter(date, u"MMMd"_s, utc), u"Mar 5"_s);
    // The new time zone and the new pattern each add one entry, which takes the growth from two to
    // four.
    EXPECT_EQ(IL::formatterCacheCount(), before + 4);

    setLanguage(u"system"_s);
    system.setPreferredLanguages({u"en-GB"_s});
    // The day comes first here because the formatter follows the regional locale, not just the
    // code en.
    EXPECT_EQ(IL::dateFormatter(date, u"yMMMd"_s, utc), u"5 Mar 2024"_s);
}

TEST_F(InterfaceLanguageTest, AppLanguageCasesRawValuesAndLabels) {
    QStringList raw;
    for (const AppLanguage language : AppLanguage::allCases()) {
        raw << language.rawValue();
        EXPECT_EQ(AppLanguage::init(language.rawValue()), language);
        EXPECT_EQ(language.id(), language.rawValue());
        // The same seed must give the same hash as the raw text, so the hash has to pass the seed
        // on.
        EXPECT_EQ(qHash(language, 7), qHash(language.rawValue(), 7));
    }
    EXPECT_EQ(raw, (QStringList{u"system"_s, u"en"_s, u"zh"_s, u"zh-Hant"_s, u"ja"_s, u"ko"_s, u"es"_s,
                                u"fr"_s, u"de"_s, u"pt"_s, u"it"_s}));
    EXPECT_EQ(AppLanguage::init(u"zh-Hant"_s), AppLanguage(AppLanguage::zhHant));
    // Raw values are matched exactly, unlike settings, which are trimmed and accept either case.
    // zh-Hans is a valid setting, but the case for it is spelled zh.
    for (const QString& value : {u"zh-Hans"_s, u"ZH"_s, u"System"_s, u" en"_s, u""_s}) {
        EXPECT_EQ(AppLanguage::init(value), std::nullopt) << value.toStdString();
    }

    // The label of the system case is the one that gets translated, so it changes with the
    // setting.
    const QList<std::pair<QString, QString>> systemLabels = {{u"en"_s, u"System"_s},
                                                             {u"zh"_s, u"跟随系统"_s},
                                                             {u"zh-Hant"_s, u"跟隨系統"_s},
                                                             {u"fr"_s, u"Système"_s}};
    for (const auto& [setting, label] : systemLabels) {
        setLanguage(setting);
        EXPECT_EQ(AppLanguage(AppLanguage::system).displayName(), label) << setting.toStdString();
        // Native names read the same in every interface language.
        EXPECT_EQ(AppLanguage(AppLanguage::zhHant).displayName(), u"繁體中文"_s);
        EXPECT_EQ(AppLanguage(AppLanguage::ko).displayName(), u"한국어"_s);
    }
}

TEST_F(InterfaceLanguageTest, AppLanguageIsChineseResolvesTheSystemChoice) {
    EXPECT_TRUE(AppLanguage(AppLanguage::zh).isChinese());
    EXPECT_TRUE(AppLanguage(AppLanguage::zhHant).isChinese());
    EXPECT_FALSE(AppLanguage(AppLanguage::ja).isChinese());
    EXPECT_FALSE(AppLanguage(AppLanguage::system).isChinese());
    system.setPreferredLanguages({u"zh-HK"_s});
    // The system case is resolved when asked, so the same value now answers differently than
    // before the list changed.
    EXPECT_TRUE(AppLanguage(AppLanguage::system).isChinese());
    EXPECT_FALSE(AppLanguage(AppLanguage::en).isChinese());
}
