/*
 * Pins keyboard shortcuts, which are unordered sets of key codes, from their stored JSON to the
 * lookup that turns a pressed chord into an action. Modifier flags become key codes, the codes are
 * compared as whole sets against the dictate and translate lists, and a separate table gives them
 * display names. Storage uses the codes and not the names. The name test writes the language
 * setting, so it runs in a temporary home.
 */
#include "core/Shortcut.h"
#include "platform/Defaults.h"

#include "support/TempHome.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

TEST(Shortcut, KeysAreASet) {
    EXPECT_EQ((Shortcut{{63, 56}}), (Shortcut{{56, 63}}));
    // Equal sets must hash alike whatever order the keys were given in.
    EXPECT_EQ(qHash(Shortcut{{63, 56}}), qHash(Shortcut{{56, 63}}));
    EXPECT_NE((Shortcut{{63}}), (Shortcut{{63, 56}}));
}

TEST(Shortcut, StoredFormRoundTrips) {
    // Covers the edges that decode: a repeated key collapses into one, an empty key list is
    // allowed, and 65535 is the largest code a quint16 can hold.
    const auto decoded = Shortcut::decodeList(R"([{"keys":[63,63,56]},{"keys":[]},{"keys":[65535]}])");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (QList<Shortcut>{{{56, 63}}, {{}}, {{65535}}}));
    const auto encoded = Shortcut::encodeList(*decoded);
    ASSERT_TRUE(encoded);
    // Keys are written in ascending order, so the same set gives the same bytes each time.
    EXPECT_EQ(*encoded, QByteArray(R"([{"keys":[56,63]},{"keys":[]},{"keys":[65535]}])"));
    EXPECT_EQ(Shortcut::decodeList(*encoded), decoded);
}

TEST(Shortcut, AnyBadShortcutFailsTheList) {
    // The first case puts a good entry before a bad one to show that no partial list is returned.
    // The others cover values outside 0 to 65535, wrong types, a top level that is not an array,
    // and text that is not JSON.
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

TEST(Shortcut, KeysFromFlagsReadsOnlyTheDeviceBitsAndFn) {
    // For Fn with left Shift, 0x800000 gives 63 and 0x2 gives 56, while 0x20000 adds nothing
    // because it does not tell the side. Modifiers are therefore recognized by their low,
    // side-specific bits.
    const struct {
        quint64 flags;
        QSet<quint16> keys;
    } cases[] = {
        {0x100000, {}},                       // Command without a side: no table key
        {0x1e0000, {}},                       // every side-less modifier flag
        {0x800000, {63}},                     // Fn alone
        {0x800000 | 0x20000 | 0x2, {63, 56}}, // Fn + left Shift
        {0x1 | 0x2000, {59, 62}},
        {0x20 | 0x40 | 0x8 | 0x10 | 0x4, {58, 61, 55, 54, 60}},
        {0x10000, {}}, // Caps Lock
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Shortcut::keysFromFlags(c.flags), c.keys) << std::hex << c.flags;
    }
}

TEST(Shortcut, KeyNamesAreThoseOfAPcKeyboardInTheInterfaceLanguage) {
    TempHome home;
    // Names are not unique: 63 and 62 both read Right Ctrl, so a name cannot be turned back into a
    // key code.
    const struct {
        quint16 code;
        QString english;
        QString chinese;
    } keys[] = {
        {63, u"Right Ctrl"_s, u"右 Ctrl"_s}, // the talk key, which plays Fn
        {59, u"Left Ctrl"_s, u"左 Ctrl"_s},   {62, u"Right Ctrl"_s, u"右 Ctrl"_s},
        {58, u"Left Alt"_s, u"左 Alt"_s},     {61, u"Right Alt"_s, u"右 Alt"_s},
        {55, u"Left Super"_s, u"左 Super"_s}, {54, u"Right Super"_s, u"右 Super"_s},
        {56, u"Left Shift"_s, u"左 Shift"_s}, {60, u"Right Shift"_s, u"右 Shift"_s},
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(key.code);
        Defaults::standard().set(u"language"_s, u"en"_s);
        EXPECT_EQ(Shortcut::keyNames(QSet<quint16>{key.code}), QStringList{key.english});
        Defaults::standard().set(u"language"_s, u"zh-Hans"_s);
        EXPECT_EQ(Shortcut::keyNames(QSet<quint16>{key.code}), QStringList{key.chinese});
    }

    // Table order, whatever order the keys were pressed in; codes outside the table have no name.
    Defaults::standard().set(u"language"_s, u"en"_s);
    // Names follow the table, not the numbers: 63 comes first, then 59, then 60.
    EXPECT_EQ(Shortcut::keyNames(Shortcut{{60, 59, 63}}),
              (QStringList{u"Right Ctrl"_s, u"Left Ctrl"_s, u"Right Shift"_s}));
    // The unknown code 0 is left out without failing the call, and the two known keys keep their
    // table order.
    EXPECT_EQ(Shortcut::keyNames(Shortcut{{56, 0, 55}}), (QStringList{u"Left Super"_s, u"Left Shift"_s}));
    EXPECT_TRUE(Shortcut::keyNames(Shortcut{{0}}).isEmpty());
    Defaults::standard().set(u"language"_s, u"zh-Hans"_s);
    EXPECT_EQ(Shortcut::keyNames(Shortcut{{58, 56}}), (QStringList{u"左 Alt"_s, u"左 Shift"_s}));

    // The names are for showing only: a stored shortcut keeps its key codes.
    EXPECT_EQ(Shortcut::encodeList({Shortcut{{58, 55}}}), QByteArray(R"([{"keys":[55,58]}])"));
}

TEST(Shortcut, AnyUsesFnLooksAtBothLists) {
    EXPECT_FALSE(Shortcut::anyUsesFn({}, {}));
    // Each list has entries here, but none contains 63, the code for Fn.
    EXPECT_FALSE(Shortcut::anyUsesFn({{{59}}}, {{{55, 56}}}));
    // The match is in the second entry of the second list and is only part of its chord, so every
    // entry has to be searched.
    EXPECT_TRUE(Shortcut::anyUsesFn({{{59}}}, {{{55}}, {{63, 56}}}));
    EXPECT_TRUE(Shortcut::anyUsesFn({{{63}}}, {}));
}

TEST(Shortcut, TranslateWinsAChordInBothLists) {
    // The chord of 59 and 56 is in both lists, while the one of 63 and 56 extends the dictate
    // chord 63 and is found in translate alone.
    const QList<Shortcut> dictate = {{{63}}, {{59, 56}}};
    const QList<Shortcut> translate = {{{56, 63}}, {{59, 56}}};
    EXPECT_EQ(Shortcut::actionForChord({59, 56}, translate, dictate), ShortcutAction::translate);
    EXPECT_EQ(Shortcut::actionForChord({63, 56}, translate, dictate), ShortcutAction::translate);
    EXPECT_EQ(Shortcut::actionForChord({63}, translate, dictate), ShortcutAction::dictate);
    // The whole set has to match. This chord contains shortcuts from both lists plus one more key,
    // and so triggers nothing.
    EXPECT_EQ(Shortcut::actionForChord({63, 56, 59}, translate, dictate), std::nullopt);
    EXPECT_EQ(Shortcut::actionForChord({}, translate, dictate), std::nullopt);
}

TEST(Shortcut, DuplicatesLookAtTheOtherListFirstAndSkipTheEditedEntry) {
    const QList<Shortcut> dictate = {{{63}}, {{59, 56}}};
    const QList<Shortcut> translate = {{{56, 63}}, {{59, 56}}};
    // Editing the dictate list: {59, 56} is in both lists, the other list is named.
    EXPECT_EQ(Shortcut::findDuplicate({56, 59}, dictate, 1, translate), ShortcutDuplicate::otherList);
    // Index 0 is the entry being edited, so it does not clash with itself.
    EXPECT_EQ(Shortcut::findDuplicate({63}, dictate, 0, translate), std::nullopt);
    // Without an index, as for a new entry, the whole list is compared and entry 0 counts as a
    // duplicate.
    EXPECT_EQ(Shortcut::findDuplicate({63}, dictate, std::nullopt, translate), ShortcutDuplicate::thisList);
    // Only the entry at the given index is skipped; while entry 1 is edited, entry 0 still
    // clashes.
    EXPECT_EQ(Shortcut::findDuplicate({63}, dictate, 1, translate), ShortcutDuplicate::thisList);
    EXPECT_EQ(Shortcut::findDuplicate({55}, dictate, std::nullopt, translate), std::nullopt);
}
