#include "base/LogRedaction.h"

#include "base/Text.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

using namespace Qt::Literals::StringLiterals;

TEST(LogRedaction, ReplacesAddressesTokensAndLongNumbers) {
    struct Case {
        QString input;
        QString expected;
    };
    const Case cases[] = {
        {u"first line\r\nsecond line"_s, u"first line  second line"_s},
        {u"failed https://api.example.com/v1/x?a=b now retrying"_s, u"failed <url> now retrying"_s},
        // The whole address goes, user name and at-sign included, before the e-mail rule could see it.
        {u"see ftp://bob@files.example.org/a"_s, u"see <url>"_s},
        {u"mail alice.smith+tag@example.co.uk please"_s, u"mail <email> please"_s},
        {u"user@localhost and a@b.c stay"_s, u"user@localhost and a@b.c stay"_s},
        {u"token abcdefghijklmnopqrstuvw1 end"_s, u"token <token> end"_s},
        {u"word abcdefghijklmnopqrstuvw end"_s, u"word abcdefghijklmnopqrstuvw end"_s},
        {u"code abcdef123456789"_s, u"code abcdef<num>"_s},
        {u"order 123456789 and 12345678"_s, u"order <num> and 12345678"_s},
        {u"call +1 415 555 0100 or 0044 123456789"_s, u"call +1 415 555 0100 or 0044 <num>"_s},
        // 24 digits or more are a token, not a number.
        {u"id 123456789012345678901234"_s, u"id <token>"_s},
        // \d is any Unicode decimal digit.
        {u"arabic ١٢٣٤٥٦٧٨٩"_s, u"arabic <num>"_s},
        {QString(), QString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redactForLog(c.input), c.expected) << c.input.toStdString();
    }
}

TEST(LogRedaction, CutsAfter240UserPerceivedCharacters) {
    EXPECT_EQ(redactForLog(u"ab cd "_s.repeated(50)), u"ab cd "_s.repeated(40));

    const QString thumbs = u"👍🏽"_s; // one character of four UTF-16 units
    const QString cut = redactForLog(thumbs.repeated(300));
    EXPECT_EQ(cut, thumbs.repeated(240));
    EXPECT_EQ(Text::graphemeCount(cut), 240);

    // The cut comes after the replacements, so a placeholder at the end may itself be cut.
    const QString longText = u"x "_s.repeated(119) + u"https://example.com/path"_s;
    EXPECT_EQ(redactForLog(longText), u"x "_s.repeated(119) + u"<u"_s);
}

namespace {

// The rules as regular expressions, run by ICU: what the hand-written matchers must agree with.
QString redactWithRegexes(const QString& text) {
    static const std::vector<std::pair<Text::Regex, QString>> rules = [] {
        std::vector<std::pair<Text::Regex, QString>> compiled;
        for (const auto& [pattern, replacement] :
             {std::pair{u"[A-Za-z][A-Za-z0-9+.\\-]*://\\S+"_s, u"<url>"_s},
              std::pair{u"[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}"_s, u"<email>"_s},
              std::pair{u"[A-Za-z0-9_\\-]{24,}"_s, u"<token>"_s}, std::pair{u"\\d{9,}"_s, u"<num>"_s}}) {
            compiled.emplace_back(*Text::Regex::compile(pattern), replacement);
        }
        return compiled;
    }();
    QString result = text;
    result.replace(u'\r', u' ').replace(u'\n', u' ');
    for (const auto& [regex, replacement] : rules) {
        result = regex.replaceAllLiteral(result, replacement);
    }
    return Text::graphemePrefix(result, 240);
}

} // namespace

// Random texts built from the characters and pieces the rules turn on, including white space and digits
// outside ASCII and the BMP, and unpaired surrogates.
TEST(LogRedaction, MatchesTheRegularExpressionsOnGeneratedTexts) {
    const QStringList pieces = {
        u"a"_s,
        u"Z"_s,
        u"q"_s,
        u"0"_s,
        u"7"_s,
        u"."_s,
        u"-"_s,
        u"+"_s,
        u"_"_s,
        u"%"_s,
        u"@"_s,
        u":"_s,
        u"/"_s,
        u" "_s,
        u"\t"_s,
        u"\v"_s,
        u"\r"_s,
        u"\n"_s,
        u"\u0085"_s,
        u"\u00a0"_s,
        u"\u2028"_s,
        u"\u3000"_s,
        u"\u180e"_s,
        u"\u0663"_s,
        u"é"_s,
        u"👍"_s,
        u"𝟎"_s,
        u"\U000104A3"_s,
        QString(QChar(0xd800)),
        QString(QChar(0xdc00)),
        u"://"_s,
        u"http://"_s,
        u"a@b.co"_s,
        u".com"_s,
        u"123456789"_s,
        u"abcdefghijkl"_s,
    };
    std::mt19937 random(20240611);
    for (int round = 0; round < 20'000; ++round) {
        QString text;
        const int length = int(random() % 60);
        for (int i = 0; i < length; ++i) {
            text += pieces.at(int(random() % pieces.size()));
        }
        ASSERT_EQ(redactForLog(text), redactWithRegexes(text)) << "round " << round;
    }
}
