#include "speech/LeadingForeign.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

TEST(LeadingForeignTest, DropsALeadingRunInTheOtherScript) {
    const struct {
        std::optional<QString> language;
        QString text;
        QString kept; // empty: unchanged
        qint64 dropped;
    } cases[] = {
        {u"zh"_s, u"Thank you. 今天天气很好"_s, u"今天天气很好"_s, 11},
        {u"zh"_s, u"Hello World. 你好"_s, {}, 0}, // no lower-case word of two letters
        {u"ja"_s, u"OK. はい"_s, {}, 0},          // one word only
        {u"zh"_s, u"Thank you 今天"_s, {}, 0},    // no terminator
        {u"zh"_s, u"Thank you. Hello"_s, {}, 0},  // no CJK follows
        {u"ko"_s, u"Good morning. See you soon! 안녕하세요"_s, u"안녕하세요"_s, 28},
        {u"ZH"_s, u"  it's done, ok?! 好的"_s, u"好的"_s, 18},
        {u"zh"_s, u"I don\u2019t know. 我不知道"_s, u"我不知道"_s, 14},
        {u"EN"_s, u"你好。Hello there"_s, u"Hello there"_s, 3},
        {u"en"_s, u"好。Hello"_s, {}, 0},   // one CJK character only
        {u"en"_s, u"你好. Hello"_s, {}, 0}, // an ASCII stop ends no CJK sentence
        {u"fr"_s, u"你好！ 谢谢。 Bonjour"_s, u"Bonjour"_s, 8},
        {u"de"_s, u"你好。 你们好"_s, {}, 0},        // no Latin letter follows
        {u"zh-hans"_s, u"Thank you. 今天"_s, {}, 0}, // compared exactly
        {u"ru"_s, u"Thank you. 今天"_s, {}, 0},
        {std::nullopt, u"Thank you. 今天"_s, {}, 0},
        {u""_s, u"Thank you. 今天"_s, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const LeadingForeign::Split split = LeadingForeign::split(c.text, c.language);
        EXPECT_EQ(split.kept, c.kept.isEmpty() ? c.text : c.kept);
        EXPECT_EQ(split.dropped, c.dropped);
    }
}

} // namespace
