#include "cleanup/CleanupText.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

QList<qsizetype> starts(const CleanupText::GraphemeIndex& index) {
    QList<qsizetype> result;
    for (qsizetype i = 0; i < index.count(); ++i) {
        result.append(index.offset(i));
    }
    return result;
}

TEST(CleanupText, GraphemesAreUserPerceivedCharacters) {
    EXPECT_EQ(CleanupText::graphemes(u"e\u0301a👍🏽\r\n🇩🇪"_s),
              (QStringList{u"e\u0301"_s, u"a"_s, u"👍🏽"_s, u"\r\n"_s, u"🇩🇪"_s}));
    EXPECT_TRUE(CleanupText::graphemes(QString()).isEmpty());
}

// A transcript grows by final text and changes its interim text; the index kept across the updates must
// always be the one the whole text would get, also where a character spans the seam of an update.
TEST(CleanupText, AnIndexKeptAcrossUpdatesMatchesTheWholeText) {
    const struct {
        const char* name;
        QList<std::pair<QString, qsizetype>> updates; // the text, and how many units stayed from the last
    } cases[] = {
        {"words", {{u"hello"_s, 0}, {u"hello wor"_s, 5}, {u"hello world"_s, 9}}},
        {"a combining mark joins the last letter", {{u"cafe"_s, 0}, {u"cafe\u0301"_s, 4}}},
        {"a flag completes", {{u"go 🇩"_s, 0}, {u"go 🇩🇪"_s, 5}, {u"go 🇩🇪🇩"_s, 7}}},
        {"a skin tone and a joiner", {{u"👍"_s, 0}, {u"👍🏽"_s, 2}, {u"👍🏽\u200d"_s, 4}}},
        {"CR then LF", {{u"a\r"_s, 0}, {u"a\r\nb"_s, 2}}},
        {"the interim text is replaced", {{u"one two"_s, 3}, {u"one three"_s, 3}, {u"one"_s, 3}}},
        {"the text shrinks", {{u"abc"_s, 0}, {u"ab"_s, 3}, {QString(), 2}}},
        {"nothing said to stay", {{u"你好"_s, 0}, {u"你们"_s, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CleanupText::GraphemeIndex kept;
        for (const auto& [text, unchanged] : c.updates) {
            kept.update(text, unchanged);
            const CleanupText::GraphemeIndex whole(text);
            EXPECT_EQ(kept.text(), text);
            EXPECT_EQ(starts(kept), starts(whole)) << text.toStdString();
        }
    }
}

TEST(CleanupText, MidTakesWholeCharacters) {
    const CleanupText::GraphemeIndex index(u"a👍🏽b"_s);
    ASSERT_EQ(index.count(), 3);
    EXPECT_EQ(index.mid(1, 2), u"👍🏽"_s);
    EXPECT_EQ(index.mid(0, 3), u"a👍🏽b"_s);
    EXPECT_EQ(index.mid(2, 9), u"b"_s);
    EXPECT_EQ(index.mid(2, 1), QString());
    EXPECT_EQ(index.offset(3), index.text().size());
}

} // namespace
