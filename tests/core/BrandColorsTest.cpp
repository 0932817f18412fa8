/*
 * Checks the shared brand colours against their expected channel values, and the helper that
 * builds a colour from fractions between 0 and 1.
 */
#include "core/BrandColors.h"

#include <gtest/gtest.h>

#include <QColor>

TEST(BrandColors, OpaqueSRGBColoursWithTheirChannelValuesMadeOnce) {
    struct Case {
        const char* name;
        const QColor& (*color)();
        int red, green, blue;
    };
    const Case cases[] = {
        {"brandAmber", BrandColors::brandAmber, 255, 201, 60},
        {"ink", BrandColors::ink, 27, 42, 74},
        {"accentOrange", BrandColors::accentOrange, 240, 120, 0},
        {"paleAmber", BrandColors::paleAmber, 255, 231, 163},
    };
    for (const Case& c : cases) {
        const QColor& color = c.color();
        EXPECT_EQ(color.spec(), QColor::Rgb) << c.name;
        EXPECT_EQ(color.red(), c.red) << c.name;
        EXPECT_EQ(color.green(), c.green) << c.name;
        EXPECT_EQ(color.blue(), c.blue) << c.name;
        // The byte getters round, so this tighter check catches a green that merely rounds to the
        // right value; 201 must be held as 201/255, about 0.788.
        EXPECT_FLOAT_EQ(color.greenF(), float(c.green / 255.0)) << c.name;
        EXPECT_EQ(color.alphaF(), 1.0f) << c.name;
        // A second call has to return the same object, not an equal copy.
        EXPECT_EQ(&c.color(), &color) << c.name;
    }
    EXPECT_EQ(BrandColors::makeSRGBColor(201 / 255.0, 0, 1), QColor(201, 0, 255));
}
