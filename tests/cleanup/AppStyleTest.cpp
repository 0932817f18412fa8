#include "cleanup/AppStyle.h"
#include "learning/DictionaryStore.h"

#include "support/DictionaryWords.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QJsonArray>

using namespace Qt::Literals::StringLiterals;

TEST(AppStyle, TheFrontmostApplicationChoosesTheStyleWord) {
    const struct {
        std::optional<QString> bundleID;
        QString style;
    } cases[] = {
        {u"com.apple.mail"_s, u"formal"_s},
        {u"com.google.Chrome.app.gmail"_s, u"formal"_s},
        {u"com.apple.Terminal"_s, u"minimal"_s},
        {u"com.microsoft.VSCode"_s, u"minimal"_s},          // a terminal and an editor
        {u"com.todesktop.230313mzl4w4u92"_s, u"minimal"_s}, // the same
        {u"com.exafunction.windsurf"_s, u"minimal"_s},
        {u"com.tencent.xinWeChat"_s, u"casual"_s},
        {u"com.tencent.WeWorkMac"_s, u"casual"_s},
        {u"com.apple.Mail"_s, u"standard"_s}, // letter case counts
        {u"org.example.Unknown"_s, u"standard"_s},
        {u""_s, u"standard"_s},
        {std::nullopt, u"standard"_s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppStyle::styleWord(c.bundleID), c.style) << c.bundleID.value_or(u"(none)"_s).toStdString();
        EXPECT_EQ(AppStyle::cleanupContext(c.bundleID).value(u"style"_s).toString(), c.style);
    }
}

TEST(AppStyle, TheBuiltInTableKnowsTwentyNineApplicationsAndNoneAsOther) {
    const auto& table = AppStyle::categoryByBundleID();
    EXPECT_EQ(table.size(), 29);
    EXPECT_EQ(table.keys(AppCategory::code).size(), 13);
    EXPECT_EQ(table.keys(AppCategory::chat).size(), 11);
    EXPECT_EQ(table.keys(AppCategory::email).size(), 5);
    EXPECT_TRUE(table.keys(AppCategory::other).isEmpty());
}

TEST(AppStyle, TheContextCarriesEmptyRulesAndTheUsersOwnWordsReadAtTheCall) {
    TempHome home;
    DictionaryWords dictionary(QStringList{});
    QJsonObject context = AppStyle::cleanupContext(u"com.apple.mail"_s);
    EXPECT_EQ(context,
              (QJsonObject{{u"style"_s, u"formal"_s}, {u"rules"_s, u""_s}, {u"terms"_s, QJsonArray()}}));

    QStringList words{u"Velmora"_s, u"Kubernetes"_s};
    dictionary.set(words);
    context = AppStyle::cleanupContext(std::nullopt);
    EXPECT_EQ(context.value(u"terms"_s).toArray(), QJsonArray::fromStringList(words));
    EXPECT_EQ(context.value(u"rules"_s), QJsonValue(u""_s));
    words.append(u"GitHub"_s);
    dictionary.set(words);
    EXPECT_EQ(AppStyle::cleanupContext(std::nullopt).value(u"terms"_s).toArray().size(), 3);
}

TEST(AppStyle, RecordsAndStylesReadBackOnlyWhatTheyWrote) {
    const AppStyle mail{u"com.apple.mail"_s, u"Mail"_s, Style::formal};
    EXPECT_EQ(mail.toJson(),
              (QJsonObject{
                  {u"bundleID"_s, u"com.apple.mail"_s}, {u"name"_s, u"Mail"_s}, {u"style"_s, u"formal"_s}}));
    EXPECT_EQ(AppStyle::fromJson(mail.toJson()), mail);

    QJsonObject unknownStyle = mail.toJson();
    unknownStyle.insert(u"style"_s, u"loud"_s);
    QJsonObject missingName = mail.toJson();
    missingName.remove(u"name"_s);
    QJsonObject numberID = mail.toJson();
    numberID.insert(u"bundleID"_s, 7);
    for (const QJsonObject& bad : {unknownStyle, missingName, numberID}) {
        EXPECT_EQ(AppStyle::fromJson(bad), std::nullopt);
    }

    EXPECT_NE(qHash(mail), qHash(AppStyle{u"com.apple.mail"_s, u"Mail"_s, Style::casual}));
    EXPECT_EQ(Styles::fromRawValue(u"casual"_s), Style::casual);
    EXPECT_EQ(Styles::fromRawValue(u"Casual"_s), std::nullopt);
    EXPECT_EQ(AppCategories::fromRawValue(u"other"_s), AppCategory::other);
    EXPECT_EQ(Styles::allCases(),
              (QList<Style>{Style::minimal, Style::casual, Style::standard, Style::formal}));
}

TEST(AppStyle, AtMostTheFirstHundredWordsAreSent) {
    TempHome home;
    QStringList many;
    for (int i = 0; i < 150; ++i) {
        many.append(u"word"_s + QString::number(i));
    }
    DictionaryWords dictionary(many);
    const QJsonArray terms = AppStyle::cleanupContext(std::nullopt).value(u"terms"_s).toArray();
    EXPECT_EQ(terms.size(), 100);
    EXPECT_EQ(terms.last(), u"word99"_s);
}
