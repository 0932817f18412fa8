#include "backend/Usage.h"

#include <gtest/gtest.h>

namespace {

TEST(UsageTest, CountsWordsByScriptAndPieces) {
    const struct {
        const char16_t* text;
        qint64 words;
    } cases[] = {
        {u"Hello, world!", 2},
        {u"你好世界", 4},
        {u"你好 world", 3},
        {u"... --- !!!", 0},
        {u"3.5 km", 2},
        {u"", 0},
        {u"  \n\t ", 0},
        {u"こんにちは", 5},  // kana, one word each
        {u"안녕 하세요", 5}, // hangul syllables
        {u"日本go語", 4},    // ideographs split the Latin run around them
        {u"a\u3000b", 2},    // ideographic space is white space
        {u"\U00020000x", 2}, // extension B is a word; "x" another
        {u"Ⅻ", 1},           // a numeral with a numeric type only
        {u"— · —", 0},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(Backend::countWords(text), c.words) << text.toStdString();
    }
}

} // namespace
