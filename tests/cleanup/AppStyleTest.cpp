/*
 * Checks how an application's identity turns into a writing style and into the context object sent
 * along with a clean-up request. styleWord() maps the identity to a word, and cleanupContext()
 * joins that word with empty rules and the terms read from the user's dictionary at that moment.
 * Tests that read the terms first set up a temporary home and then a dictionary in it. The long
 * Linux table also checks, identity by identity, whether an application counts as one that takes
 * commands.
 */
#include "cleanup/AppStyle.h"
#include "learning/DictionaryStore.h"
#include "platform/KnownApplications.h"

#include "support/DictionaryWords.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QJsonArray>

using namespace Qt::Literals::StringLiterals;

TEST(AppStyle, TheFrontmostApplicationChoosesTheStyleWord) {
    // The matching is exact, so a change of letter case falls back to standard. An empty identity
    // and a missing one are treated like an unknown application.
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
        // The context takes its style from the same mapping, so both ways of asking have to agree
        // for every row.
        EXPECT_EQ(AppStyle::cleanupContext(c.bundleID).value(u"style"_s).toString(), c.style);
    }
}

TEST(AppStyle, TheBuiltInTableKnowsTwentyNineApplicationsAndNoneAsOther) {
    const auto& table = AppStyle::categoryByBundleID();
    // 13 + 11 + 5 = 29, so the three categories account for the whole table. An application added
    // to it changes this total and one of the counts below.
    EXPECT_EQ(table.size(), 29);
    EXPECT_EQ(table.keys(AppCategory::code).size(), 13);
    EXPECT_EQ(table.keys(AppCategory::chat).size(), 11);
    EXPECT_EQ(table.keys(AppCategory::email).size(), 5);
    EXPECT_TRUE(table.keys(AppCategory::other).isEmpty());
}

TEST(AppStyle, TheContextCarriesEmptyRulesAndTheUsersOwnWordsReadAtTheCall) {
    TempHome home;
    // Declared after the home and therefore destroyed before it, while the home still exists.
    DictionaryWords dictionary(QStringList{});
    QJsonObject context = AppStyle::cleanupContext(u"com.apple.mail"_s);
    // All three keys are present even when there is nothing to say: rules is an empty string and
    // terms an empty array, not left out.
    EXPECT_EQ(context,
              (QJsonObject{{u"style"_s, u"formal"_s}, {u"rules"_s, u""_s}, {u"terms"_s, QJsonArray()}}));

    QStringList words{u"Velmora"_s, u"Kubernetes"_s};
    dictionary.set(words);
    // The terms belong to the user and not to the application, so they are there without an
    // identity too.
    context = AppStyle::cleanupContext(std::nullopt);
    EXPECT_EQ(context.value(u"terms"_s).toArray(), QJsonArray::fromStringList(words));
    EXPECT_EQ(context.value(u"rules"_s), QJsonValue(u""_s));
    // Going from two words to three with no other step in between shows that the dictionary is
    // read again for each context and not kept from an earlier one.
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

    // Each bad object differs from the valid one in a single field: a style word that does not
    // exist, a missing key, and a number where text belongs. All must be refused as a whole rather
    // than filled with defaults.
    QJsonObject unknownStyle = mail.toJson();
    unknownStyle.insert(u"style"_s, u"loud"_s);
    QJsonObject missingName = mail.toJson();
    missingName.remove(u"name"_s);
    QJsonObject numberID = mail.toJson();
    numberID.insert(u"bundleID"_s, 7);
    for (const QJsonObject& bad : {unknownStyle, missingName, numberID}) {
        EXPECT_EQ(AppStyle::fromJson(bad), std::nullopt);
    }

    // The two values differ in style alone, so this fails if the style is left out of the hash.
    EXPECT_NE(qHash(mail), qHash(AppStyle{u"com.apple.mail"_s, u"Mail"_s, Style::casual}));
    // Raw values are matched with their letter case, as "Casual" shows.
    EXPECT_EQ(Styles::fromRawValue(u"casual"_s), Style::casual);
    EXPECT_EQ(Styles::fromRawValue(u"Casual"_s), std::nullopt);
    EXPECT_EQ(AppCategories::fromRawValue(u"other"_s), AppCategory::other);
    // The order is part of the check: from the tersest style to the most formal.
    EXPECT_EQ(Styles::allCases(),
              (QList<Style>{Style::minimal, Style::casual, Style::standard, Style::formal}));
}

TEST(AppStyle, AtMostTheFirstHundredWordsAreSent) {
    TempHome home;
    QStringList many;
    // The words are numbered from 0, so the first hundred end at word99 and the fifty from word100
    // to word149 are cut.
    for (int i = 0; i < 150; ++i) {
        many.append(u"word"_s + QString::number(i));
    }
    DictionaryWords dictionary(many);
    const QJsonArray terms = AppStyle::cleanupContext(std::nullopt).value(u"terms"_s).toArray();
    EXPECT_EQ(terms.size(), 100);
    EXPECT_EQ(terms.last(), u"word99"_s);
}

// Identities as the workspace reports them on X11: the GTK application id where the application sets one,
// else the WM_CLASS class in the capitals the application uses, and the Flatpak id.
TEST(AppStyle, LinuxApplicationsTakeCommandsAndStylesByTheirOwnIdentities) {
    // Commands and style come from two separate lookups, and one does not follow from the other:
    // several editors are minimal yet take no commands. The last rows extend a known terminal's
    // name and must stay standard, which rules out matching by prefix. An application that reports
    // different identities depending on how it was installed needs a row for each.
    const struct {
        QString identity;
        bool commands;
        QString style;
    } cases[] = {
        // The macOS identifiers keep their places.
        {u"com.apple.Terminal"_s, true, u"minimal"_s},
        {u"com.todesktop.230313mzl4w4u92"_s, true, u"minimal"_s},
        {u"com.tinyspeck.slackmacgap"_s, false, u"casual"_s},
        // Terminals.
        {u"org.gnome.Terminal"_s, true, u"minimal"_s},
        {u"Gnome-terminal"_s, true, u"minimal"_s},
        {u"org.gnome.Console"_s, true, u"minimal"_s},
        {u"Kgx"_s, true, u"minimal"_s},
        {u"org.gnome.Ptyxis"_s, true, u"minimal"_s},
        {u"app.devsuite.Ptyxis"_s, true, u"minimal"_s},
        {u"konsole"_s, true, u"minimal"_s},
        {u"org.kde.konsole"_s, true, u"minimal"_s},
        {u"kitty"_s, true, u"minimal"_s},
        {u"Alacritty"_s, true, u"minimal"_s},
        {u"org.wezfurlong.wezterm"_s, true, u"minimal"_s},
        {u"foot"_s, true, u"minimal"_s},
        {u"XTerm"_s, true, u"minimal"_s},
        {u"UXTerm"_s, true, u"minimal"_s},
        {u"URxvt"_s, true, u"minimal"_s},
        {u"com.gexperts.Tilix"_s, true, u"minimal"_s},
        {u"Terminator"_s, true, u"minimal"_s},
        {u"com.mitchellh.ghostty"_s, true, u"minimal"_s},
        {u"dev.warp.Warp"_s, true, u"minimal"_s},
        {u"WarpTerminal"_s, true, u"minimal"_s},
        {u"Xfce4-terminal"_s, true, u"minimal"_s},
        // Editors of the Visual Studio Code family take commands too.
        {u"Code"_s, true, u"minimal"_s},
        {u"com.visualstudio.code"_s, true, u"minimal"_s},
        {u"VSCodium"_s, true, u"minimal"_s},
        {u"com.vscodium.codium"_s, true, u"minimal"_s},
        {u"Code - OSS"_s, true, u"minimal"_s},
        {u"Cursor"_s, true, u"minimal"_s},
        // Other code editors only write tersely.
        {u"dev.zed.Zed"_s, false, u"minimal"_s},
        {u"Sublime_text"_s, false, u"minimal"_s},
        {u"com.sublimetext.three"_s, false, u"minimal"_s},
        {u"jetbrains-idea-ce"_s, false, u"minimal"_s},
        {u"com.jetbrains.IntelliJ-IDEA-Ultimate"_s, false, u"minimal"_s},
        {u"jetbrains-pycharm"_s, false, u"minimal"_s},
        {u"com.jetbrains.PyCharm-Community"_s, false, u"minimal"_s},
        {u"jetbrains-webstorm"_s, false, u"minimal"_s},
        {u"Windsurf"_s, false, u"minimal"_s},
        // Chat.
        {u"Slack"_s, false, u"casual"_s},
        {u"com.slack.Slack"_s, false, u"casual"_s},
        {u"discord"_s, false, u"casual"_s},
        {u"com.discordapp.Discord"_s, false, u"casual"_s},
        {u"TelegramDesktop"_s, false, u"casual"_s},
        {u"org.telegram.desktop"_s, false, u"casual"_s},
        {u"Signal"_s, false, u"casual"_s},
        {u"org.signal.Signal"_s, false, u"casual"_s},
        {u"Element"_s, false, u"casual"_s},
        {u"im.riot.Riot"_s, false, u"casual"_s},
        {u"wechat"_s, false, u"casual"_s},
        {u"com.tencent.WeChat"_s, false, u"casual"_s},
        {u"Bytedance-feishu"_s, false, u"casual"_s},
        {u"com.alibabainc.dingtalk"_s, false, u"casual"_s},
        {u"QQ"_s, false, u"casual"_s},
        {u"com.qq.QQ"_s, false, u"casual"_s},
        // Mail.
        {u"thunderbird"_s, false, u"formal"_s},
        {u"org.mozilla.Thunderbird"_s, false, u"formal"_s},
        {u"net.thunderbird.Thunderbird"_s, false, u"formal"_s},
        {u"org.gnome.Evolution"_s, false, u"formal"_s},
        {u"Evolution"_s, false, u"formal"_s},
        {u"org.gnome.Geary"_s, false, u"formal"_s},
        {u"kmail"_s, false, u"formal"_s},
        {u"org.kde.kmail2"_s, false, u"formal"_s},
        {u"Mailspring"_s, false, u"formal"_s},
        {u"com.getmailspring.Mailspring"_s, false, u"formal"_s},
        // Everything else.
        {u"org.gnome.TextEditor"_s, false, u"standard"_s},
        {u"firefox"_s, false, u"standard"_s},
        {u"org.gnome.Terminal.Preferences"_s, false, u"standard"_s},
        {u"gnome-terminal-server-x"_s, false, u"standard"_s},
    };
    for (const auto& c : cases) {
        // All rows share the two checks below, so the identity is what tells a failing row apart.
        SCOPED_TRACE(c.identity.toStdString());
        EXPECT_EQ(KnownApplications::terminalBundleIDs().contains(c.identity), c.commands);
        EXPECT_EQ(AppStyle::styleWord(c.identity), c.style);
    }
    // The built-in table of bundle identifiers is the macOS one: the Linux identities do not enter it.
    EXPECT_FALSE(AppStyle::categoryByBundleID().contains(u"org.gnome.Terminal"_s));
}
