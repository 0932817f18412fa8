/*
 * Pins down how the text helpers count, compare, lower, trim, decode and search by Unicode rules
 * instead of by UTF-16 units. The inputs are fixed literals and the tests share no state, so each
 * one can be read and run alone. Failures show as std::nullopt, both for bytes that are not UTF-8
 * and for a pattern that does not compile.
 */
#include "base/Text.h"

#include <gtest/gtest.h>

TEST(Text, GraphemesCountUserPerceivedCharacters) {
    const QString thumbs = QStringLiteral("👍🏽"); // emoji with a skin-tone modifier: 4 UTF-16 units
    // Three emoji held together by zero-width joiners count as one, so the sum below is 1 + 1 + 1
    // for thumbs, family and the accented e.
    const QString family = QStringLiteral("👨‍👩‍👧");
    EXPECT_EQ(Text::graphemeCount(thumbs + family + QStringLiteral("e\u0301")), 3);
    // Two graphemes here are 8 UTF-16 units; cutting by units would split the first emoji. A count
    // past the end returns the whole text.
    EXPECT_EQ(Text::graphemePrefix(thumbs.repeated(5), 2), thumbs.repeated(2));
    EXPECT_EQ(Text::graphemePrefix(QStringLiteral("ab"), 5), QStringLiteral("ab"));
    EXPECT_EQ(Text::graphemePrefix(QStringLiteral("ab"), 0), QString());
}

TEST(Text, CanonicalEquivalenceAndScalarOrder) {
    const QString composed = QStringLiteral("\u00e9");
    const QString decomposed = QStringLiteral("e\u0301");
    EXPECT_TRUE(Text::canonicallyEqual(composed, decomposed));
    EXPECT_EQ(Text::nfc(decomposed), composed);
    EXPECT_EQ(Text::compareScalars(composed, decomposed), 0);
    // U+FF5E sorts before U+1F600 by scalar value, though its UTF-16 unit is larger than the high surrogate.
    EXPECT_LT(Text::compareScalars(QStringLiteral("\uff5e"), QStringLiteral("😀")), 0);
    EXPECT_LT(Text::compareScalars(QStringLiteral("a"), QStringLiteral("ab")), 0);
    EXPECT_GT(Text::compareScalars(QStringLiteral("b"), QStringLiteral("ab")), 0);
}

TEST(Text, LowercaseIsFullAndLocaleIndependent) {
    EXPECT_EQ(Text::lowercased(QStringLiteral("ÀBC")), QStringLiteral("àbc"));
    // One character becomes two, so the lowered text can be longer than its input.
    EXPECT_EQ(Text::lowercased(QStringLiteral("\u0130")), QStringLiteral("i\u0307"));
    EXPECT_EQ(Text::trimmed(QStringLiteral("\u3000 a b\n\t")), QStringLiteral("a b"));
}

TEST(Text, StrictUtf8RefusesInvalidBytes) {
    EXPECT_EQ(Text::decodeUtf8(QByteArray("\xe4\xb8\xad a")), QStringLiteral("中 a"));
    // Empty input is valid and decodes to an empty string, which differs from the nullopt of a
    // refusal.
    EXPECT_EQ(Text::decodeUtf8(QByteArray()), QString());
    EXPECT_EQ(Text::decodeUtf8(QByteArray("\xef\xbb\xbfx")), QStringLiteral("\ufeffx")); // BOM kept
    EXPECT_EQ(Text::decodeUtf8(QByteArray("a\xff")), std::nullopt);
    EXPECT_EQ(Text::decodeUtf8(QByteArray("\xe4\xb8")), std::nullopt);     // cut short
    EXPECT_EQ(Text::decodeUtf8(QByteArray("\xed\xa0\x80")), std::nullopt); // encoded surrogate
    EXPECT_EQ(Text::decodeUtf8(QByteArray("\xc0\xaf")), std::nullopt);     // overlong "/"
}

TEST(Text, RegexUsesIcuSyntax) {
    // The replacement "$1" must appear as written, not as a group reference, and "12" stays
    // because it has two digits.
    const auto digits = Text::Regex::compile(QStringLiteral("\\d{3,}"));
    ASSERT_TRUE(digits);
    // \d matches every Unicode decimal digit, Arabic-Indic ones included.
    EXPECT_EQ(digits->replaceAllLiteral(QStringLiteral("a 123 b ١٢٣ c 12"), QStringLiteral("$1")),
              QStringLiteral("a $1 b $1 c 12"));
    EXPECT_TRUE(Text::Regex::compile(QStringLiteral("^[0-9]{1,3}$"))->matchesWhole(QStringLiteral("123")));
    EXPECT_FALSE(Text::Regex::compile(QStringLiteral("[0-9]"))->matchesWhole(QStringLiteral("12")));
    EXPECT_FALSE(Text::Regex::compile(QStringLiteral("(")).has_value());

    const auto groups = Text::Regex::compile(QStringLiteral("(\\w+)@(x)?"));
    const auto m = groups->firstMatch(QStringLiteral("hi bob@"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start, 3);
    EXPECT_EQ(m->groups.value(1), QStringLiteral("bob"));
    // A group that took no part in the match is null, not an empty string.
    EXPECT_TRUE(m->groups.value(2).isNull());
    const auto ci = Text::Regex::compile(QStringLiteral("abc"), Text::Regex::CaseInsensitive);
    EXPECT_EQ(ci->allMatches(QStringLiteral("ABC abc")).size(), 2);
}
