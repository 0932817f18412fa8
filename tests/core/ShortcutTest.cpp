#include "core/Shortcut.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

TEST(Shortcut, KeysAreASet) {
    EXPECT_EQ((Shortcut{{63, 56}}), (Shortcut{{56, 63}}));
    EXPECT_EQ(qHash(Shortcut{{63, 56}}), qHash(Shortcut{{56, 63}}));
    EXPECT_NE((Shortcut{{63}}), (Shortcut{{63, 56}}));
}

TEST(Shortcut, StoredFormRoundTrips) {
    const auto decoded = Shortcut::decodeList(R"([{"keys":[63,63,56]},{"keys":[]},{"keys":[65535]}])");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (QList<Shortcut>{{{56, 63}}, {{}}, {{65535}}}));
    const auto encoded = Shortcut::encodeList(*decoded);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, QByteArray(R"([{"keys":[56,63]},{"keys":[]},{"keys":[65535]}])"));
    EXPECT_EQ(Shortcut::decodeList(*encoded), decoded);
}

TEST(Shortcut, AnyBadShortcutFailsTheList) {
    const QList<QByteArray> bad = {
        R"([{"keys":[63]},{}])", R"([{"keys":63}])",     R"([{"keys":[-1]}])",
        R"([{"keys":[65536]}])", R"([{"keys":["63"]}])", R"([{"keys":[63.5]}])",
        R"([{"keys":null}])",    R"({"keys":[63]})",     R"(garbage)",
    };
    for (const QByteArray& data : bad) {
        EXPECT_FALSE(Shortcut::decodeList(data)) << data.constData();
    }
}

TEST(Shortcut, ActionsAreNamedByTheirCase) {
    EXPECT_EQ(shortcutActionName(ShortcutAction::dictate), u"dictate"_s);
    EXPECT_EQ(shortcutActionName(ShortcutAction::translate), u"translate"_s);
}
