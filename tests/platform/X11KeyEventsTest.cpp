#include "platform/linux/X11KeyEvents.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QScopeGuard>

// What cannot be typed is refused before any key goes out, and without a desktop nothing is posted at all.
TEST(X11KeyEvents, RefusesWhatCannotBeTypedAndWorksWithoutADisplay) {
    X11KeyEvents keys;
    for (char32_t character : {char32_t(0x07), char32_t(0x1b), char32_t(0x7f), char32_t(0x85),
                               char32_t(0xd83d), char32_t(0xdc00), char32_t(0x110000)}) {
        EXPECT_FALSE(keys.typeCharacter(character)) << int(character);
    }
    EXPECT_FALSE(keys.postKey(52, true, 0)); // a virtual key with no key here

    const QByteArray display = qgetenv("DISPLAY");
    qunsetenv("DISPLAY");
    const auto restore = qScopeGuard([&display] {
        if (!display.isNull()) {
            qputenv("DISPLAY", display);
        }
    });
    X11KeyEvents headless;
    EXPECT_FALSE(headless.typeCharacter(U'a'));
    EXPECT_FALSE(headless.postKey(36, true, 0));
    EXPECT_EQ(headless.heldModifiers(), 0u);
    headless.restoreBorrowedKeys();
}
