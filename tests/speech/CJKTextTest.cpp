/*
 * Pins down how spaces next to CJK characters are dropped, first in a whole string, then across
 * final text and the interim text after it, then for final text that arrives in pieces. The tests
 * build on each other: joinCJKText is checked against fixed strings and then supplies the expected
 * result for Joiner.
 */
#include "speech/CJKText.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// A run of U+0020 after a CJK character goes when CJK or the end of the text follows it. Hangul,
// the ideographic full stop and a full-width letter count as CJK here, emoji do not, and a leading
// space stays.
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

// A trailing space in the final text is decided by what the interim text starts with: after "中 ",
// the interim "文" drops it, while "abc" takes it over and becomes " abc".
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

TEST(CJKTextTest, JoinerGivesTheWholeTextsRuleHoweverTheTextArrives) {
    const QString texts[] = {
        u"你 好 hello  世 界 "_s,          u"中   a 中 。 Ａ"_s, u"a  b 中  "_s,
        u"\U0001F600 中  文 \U0001F600"_s, u" 한국 어 "_s,
    };
    for (const QString& text : texts) {
        // Every split into final text that arrives in two pieces and the interim text after it.
        for (qsizetype cut = 0; cut <= text.size(); ++cut) {
            // A low surrogate at the cut means the cut would halve an emoji, so that split is
            // skipped. The size check comes before the index because a cut at the very end is
            // valid.
            if (cut > 0 && cut < text.size() && text[cut].isLowSurrogate()) {
                continue;
            }
            for (qsizetype end = cut; end <= text.size(); ++end) {
                if (end < text.size() && text[end].isLowSurrogate()) {
                    continue;
                }
                CJKText::Joiner joiner;
                joiner.append(QStringView(text).left(cut));
                joiner.append(QStringView(text).mid(cut, end - cut));
                const CJKText::Joined whole = CJKText::joinCJKText(text.left(end), text.mid(end));
                EXPECT_EQ(joiner.finalText(), whole.finalText)
                    << text.toStdString() << " " << cut << " " << end;
                EXPECT_EQ(joiner.interimText(QStringView(text).mid(end)), whole.interimText)
                    << text.toStdString() << " " << cut << " " << end;
            }
        }
    }
    CJKText::Joiner joiner;
    EXPECT_EQ(joiner.lastScalar(), U'\0');
    joiner.append(u"中 "_s);
    EXPECT_EQ(joiner.lastScalar(), U' ') << "a space still held back is the text's end";
    // This emoji takes two UTF-16 units, and lastScalar() has to give the whole code point rather
    // than the low surrogate.
    joiner.append(u"\U0001F600"_s);
    EXPECT_EQ(joiner.lastScalar(), U'\U0001F600');
}

} // namespace
