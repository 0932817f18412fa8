/*
 * Pins the behaviour of voice command rules: the built-in defaults, the JSON they are stored as,
 * equality, and the one-line summary shown to the user. Encoding and decoding are tested as a
 * pair, with exact bytes on the way out and a more lenient reading on the way in. The summary
 * depends on the stored language setting, so that test writes to a temporary home before it asks
 * for any text.
 */
#include "core/CommandRule.h"
#include "platform/Defaults.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QSet>
#include <tuple>

using namespace Qt::Literals::StringLiterals;

TEST(CommandRule, BuiltInRulesAreTheTwoDefaultsWithFreshIds) {
    const QList<CommandRule> a = CommandRule::builtInRules();
    const QList<CommandRule> b = CommandRule::builtInRules();
    // Stops the test here if the size is wrong, because the lines below index both entries.
    ASSERT_EQ(a.size(), 2);
    EXPECT_EQ(a[0].phrases, (QStringList{u"开启新对话"_s, u"开新对话"_s, u"新对话"_s, u"新建对话"_s,
                                         u"开始新对话"_s, u"clear"_s, u"new chat"_s, u"new conversation"_s}));
    EXPECT_EQ(a[0].text, u"/clear"_s);
    EXPECT_TRUE(a[0].enter);
    EXPECT_EQ(a[1].phrases,
              (QStringList{u"回车"_s, u"发送"_s, u"确认"_s, u"enter"_s, u"send"_s, u"submit"_s}));
    EXPECT_EQ(a[1].text, QString());
    EXPECT_TRUE(a[1].enter);
    // Ids are created on each call, so they differ between the two rules and also between two
    // lists with the same content.
    EXPECT_NE(a[0].id, a[1].id);
    EXPECT_NE(a[0].id, b[0].id);
}

TEST(CommandRule, StoredFormRoundTripsWithUpperCaseIdsAndSortedKeys) {
    const CommandRule rule{
        QUuid::fromString(u"0f8fad5b-d9cb-469f-a165-70867728950e"_s), {u"a/b"_s, u"新"_s}, u"done"_s, false};
    const auto data = CommandRule::encodeList({rule});
    ASSERT_TRUE(data);
    // The comparison is byte for byte: keys in alphabetical order, the id in upper case without
    // braces, the slash escaped and non-ASCII text left as UTF-8. A change in any of these alters
    // the stored form even if it still decodes.
    EXPECT_EQ(*data, QByteArray(R"([{"enter":false,"id":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
                                R"("phrases":["a\/b","新"],"text":"done"}])"));
    EXPECT_EQ(CommandRule::decodeList(*data), QList<CommandRule>{rule});
    // Readers accept either case.
    EXPECT_EQ(
        CommandRule::decodeList(R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","phrases":["a\/b","新"],)"
                                R"("text":"done","enter":false,"extra":1}])"),
        QList<CommandRule>{rule});
}

TEST(CommandRule, OneBadRuleFailsTheWholeList) {
    const QByteArray good =
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","phrases":[],"text":"","enter":true})";
    // The first four entries each lack one field, and the others have a field of the wrong kind.
    // An id in braces is refused too, although QUuid itself can parse that form.
    const QList<QByteArray> bad = {
        R"({"phrases":[],"text":"","enter":true})",
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","text":"","enter":true})",
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","phrases":[],"enter":true})",
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","phrases":[],"text":""})",
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","phrases":[],"text":null,"enter":true})",
        R"({"id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}","phrases":[],"text":"","enter":true})",
        R"({"id":"not-a-uuid","phrases":[],"text":"","enter":true})",
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","phrases":[1],"text":"","enter":true})",
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","phrases":[],"text":"","enter":1})",
    };
    // Shows that the good rule decodes alone, so each failure below is caused by the second rule
    // in the list.
    ASSERT_TRUE(CommandRule::decodeList("[" + good + "]"));
    for (const QByteArray& rule : bad) {
        EXPECT_FALSE(CommandRule::decodeList("[" + good + "," + rule + "]")) << rule.constData();
    }
    // A bare rule object is refused; the top level has to be an array.
    EXPECT_FALSE(CommandRule::decodeList(good));
    EXPECT_FALSE(CommandRule::decodeList("not json"));
    // An empty array is a valid result with no rules, distinct from the empty optional that
    // reports a failure.
    EXPECT_EQ(CommandRule::decodeList("[]"), QList<CommandRule>{});
}

TEST(CommandRule, EqualityIsCanonicalAndOrdered) {
    const QUuid id = QUuid::createUuid();
    // The same letter is written as one code point here and as e plus a combining accent in the
    // next rule, so a plain QString comparison would call them different.
    const CommandRule composed{id, {u"caf\u00e9"_s, u"x"_s}, u"\u00e9"_s, true};
    const CommandRule decomposed{id, {u"cafe\u0301"_s, u"x"_s}, u"e\u0301"_s, true};
    EXPECT_EQ(composed, decomposed);
    // Equal rules must hash alike or hashed containers would treat them as distinct, so the hash
    // has to normalize text just as equality does.
    EXPECT_EQ(qHash(composed), qHash(decomposed));
    // From here one thing differs per line: phrase order, then the enter flag, then the id.
    EXPECT_NE(composed, (CommandRule{id, {u"x"_s, u"caf\u00e9"_s}, u"\u00e9"_s, true}));
    EXPECT_NE(composed, (CommandRule{id, {u"caf\u00e9"_s, u"x"_s}, u"\u00e9"_s, false}));
    EXPECT_NE(composed, (CommandRule{QUuid::createUuid(), {u"caf\u00e9"_s, u"x"_s}, u"\u00e9"_s, true}));
}

TEST(CommandRule, SummarySaysWhatTheRuleDoesInTheInterfaceLanguage) {
    TempHome home;
    const QUuid id = QUuid::createUuid();
    const QList<std::tuple<CommandRule, QString, QString, QString>> cases = {
        {{id, {}, QString(), true}, u"Press Return"_s, u"按回车"_s, u"Return キーを押す"_s},
        {{id, {}, QString(), false}, u"Does nothing"_s, u"什么也不做"_s, u"何もしない"_s},
        {{id, {}, u"/clear"_s, true},
         u"Type /clear, then Return"_s,
         u"输入 /clear 再按回车"_s,
         u"/clear を入力して Return"_s},
        {{id, {}, u"git status"_s, false},
         u"Type git status"_s,
         u"输入 git status"_s,
         u"git status を入力"_s},
        // The text goes in unchanged, placeholders of its own included.
        {{id, {}, u"%@ 100%"_s, false}, u"Type %@ 100%"_s, u"输入 %@ 100%"_s, u"%@ 100% を入力"_s},
    };
    for (const auto& [rule, english, chinese, japanese] : cases) {
        // The same rule is summarized three times with only the setting changed, so a summary
        // cached per rule would fail.
        Defaults::standard().set(u"language"_s, u"en"_s);
        EXPECT_EQ(CommandRule::summary(rule), english);
        Defaults::standard().set(u"language"_s, u"zh-Hans"_s);
        EXPECT_EQ(CommandRule::summary(rule), chinese);
        Defaults::standard().set(u"language"_s, u"ja"_s);
        EXPECT_EQ(CommandRule::summary(rule), japanese);
    }
}
