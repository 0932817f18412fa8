#include "speech/CJKText.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

TEST(CJKTextTest, CollapsesSpacesBetweenCJKCharactersOnly) {
    const std::pair<QString, QString> cases[] = {
        {u"你 好"_s, u"你好"_s},
        {u"你  好"_s, u"你好"_s},
        {u"你 hello"_s, u"你 hello"_s},
        {u"hello 你"_s, u"hello 你"_s},
        {u"你好 "_s, u"你好"_s},
        {u"你好   "_s, u"你好"_s},
        {u" 你"_s, u" 你"_s},
        {u"한국 어"_s, u"한국어"_s},
        {u"a b"_s, u"a b"_s},
        {u"中 a"_s, u"中 a"_s},
        {u"中   a"_s, u"中   a"_s}, // one space stays, and the rest follows a space
        {u"中 。"_s, u"中。"_s},
        {u"中 Ａ"_s, u"中Ａ"_s},
        {u"中\u00a0文"_s, u"中\u00a0文"_s}, // only U+0020 counts
        {u"中 \U0001F600"_s, u"中 \U0001F600"_s},
        {u"\U0001F600 中"_s, u"\U0001F600 中"_s},
        {u""_s, u""_s},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(CJKText::collapseCJKSpaces(text), expected) << text.toStdString();
    }
}

TEST(CJKTextTest, JoinsFinalAndInterimTextAcrossTheSeam) {
    const struct {
        QString finalText;
        QString interim;
        QString joinedFinal;
        QString joinedInterim;
    } cases[] = {
        {u"中 "_s, u"文"_s, u"中"_s, u"文"_s},
        {u"中 "_s, u"abc"_s, u"中"_s, u" abc"_s},
        {u"Hello"_s, u" world"_s, u"Hello"_s, u" world"_s},
        {u"你 好"_s, u" 世 界"_s, u"你好"_s, u"世界"_s},
        {u""_s, u"你 好"_s, u""_s, u"你好"_s},
        {u"\U0001F600 中 "_s, u"文"_s, u"\U0001F600 中"_s, u"文"_s},
    };
    for (const auto& c : cases) {
        const CJKText::Joined joined = CJKText::joinCJKText(c.finalText, c.interim);
        EXPECT_EQ(joined.finalText, c.joinedFinal) << c.finalText.toStdString();
        EXPECT_EQ(joined.interimText, c.joinedInterim) << c.finalText.toStdString();
    }
}

} // namespace
