#include "base/LogRedaction.h"

#include "base/Text.h"

#include <gtest/gtest.h>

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
