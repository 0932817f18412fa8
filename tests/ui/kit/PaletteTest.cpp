/*
 * Checks the palette as a table walked from begin() to end(), as tile colours looked up by kind,
 * and as live colours that follow the appearance in force. The first three tests compare stored
 * values or addresses and set no appearance. The last one installs a shared AppearanceService,
 * switches its choice and then undoes that process-wide state.
 */
#include "ui/kit/Palette.h"

#include "core/AppearanceService.h"
#include "platform/DesktopSettings.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <cstring>

namespace {

// Finds an entry by exact, case-sensitive name; an unknown name gives nullptr, which the caller
// has to check before use.
const PaletteColor* paletteEntry(const char* name) {
    for (const Palette::NamedColor* c = Palette::begin(); c != Palette::end(); ++c) {
        if (std::strcmp(c->name, name) == 0) {
            return c->color;
        }
    }
    return nullptr;
}

// Alpha is left out here; the opacity test covers it for every entry.
QString rgb(const QColor& c) {
    return QStringLiteral("%1,%2,%3").arg(c.red()).arg(c.green()).arg(c.blue());
}

} // namespace

TEST(Palette, EveryEntryIsOpaqueInBothAppearances) {
    int count = 0;
    for (const Palette::NamedColor* c = Palette::begin(); c != Palette::end(); ++c, ++count) {
        EXPECT_EQ(c->color->dark().alphaF(), 1.0f) << c->name;
        EXPECT_EQ(c->color->light().alphaF(), 1.0f) << c->name;
        EXPECT_EQ(c->color->resolved(true), c->color->dark()) << c->name;
        EXPECT_EQ(c->color->resolved(false), c->color->light()) << c->name;
    }
    // Has to change whenever an entry is added or removed. It also keeps the loop from passing on
    // an empty table.
    EXPECT_EQ(count, 41);
}

TEST(Palette, EntriesKeepTheirDarkAndLightValues) {
    struct Case {
        const char* name;
        const char* dark;
        const char* light;
    };
    // The values are compared as text, so they must be written just as rgb() does: decimal red,
    // green and blue with no spaces.
    const Case cases[] = {
        {"cardBackground", "31,36,46", "255,255,255"},
        {"sidebarBackground", "27,31,40", "244,244,246"},
        {"settingsPanelBackground", "27,31,40", "255,255,255"},
        {"onboardingBackground", "23,27,35", "255,253,247"},
        {"settingsSidebarBackground", "23,27,35", "246,246,248"},
        {"textPrimary", "233,236,242", "27,42,74"},
        {"brandAccent", "255,201,60", "27,42,74"},
        {"tileVideoBackground", "43,43,48", "58,58,62"},
        {"tileVideoGlyph", "236,236,239", "255,255,255"},
        {"chartBarHigh", "90,75,36", "251,225,146"},
        {"tileOtherGlyph", "168,174,186", "104,108,117"},
    };
    for (const Case& c : cases) {
        const PaletteColor* color = paletteEntry(c.name);
        ASSERT_NE(color, nullptr) << c.name;
        EXPECT_EQ(rgb(color->dark()), QLatin1String(c.dark)) << c.name;
        EXPECT_EQ(rgb(color->light()), QLatin1String(c.light)) << c.name;
    }
    // The light primary text is the brand navy; the dark one is not.
    EXPECT_EQ(Palette::textPrimary.light(), Palette::ink());
    EXPECT_NE(Palette::textPrimary.dark(), Palette::ink());
}

TEST(Palette, TileColoursByKindWithImageForAnythingElse) {
    // Addresses are compared, not colours, so another entry that happens to have the same value
    // cannot pass.
    EXPECT_EQ(&Palette::tileBackground(int(Palette::TileKind::pdf)), &Palette::tilePdfBackground);
    EXPECT_EQ(&Palette::tileGlyph(int(Palette::TileKind::audio)), &Palette::tileAudioGlyph);
    EXPECT_EQ(&Palette::tileBackground(int(Palette::TileKind::other)), &Palette::tileOtherBackground);
    // Numbers outside the kinds fall back to the image colours, not to those of TileKind::other,
    // which has its own.
    for (int outside : {-1, 6, 1000}) {
        EXPECT_EQ(&Palette::tileBackground(outside), &Palette::tileImageBackground) << outside;
        EXPECT_EQ(&Palette::tileGlyph(outside), &Palette::tileImageGlyph) << outside;
    }
}

TEST(Palette, ResolvesAgainstTheAppearanceInForceAndFixedColoursNeverChange) {
    // This desktop reports light, so the dark card colour below can only come from the explicit
    // choice.
    class Light : public DesktopSettings {
    public:
        ColorScheme colorScheme() const override { return ColorScheme::light; }
        bool reduceMotion() const override { return false; }
    } desktop;
    AppearanceService service(desktop);
    AppearanceService::setShared(&service);
    service.setChoice(AppearanceService::Choice::dark);
    EXPECT_EQ(Palette::cardBackground.color(), QColor(31, 36, 46));
    // Copies taken under dark are compared again after the switch to light; the literals further
    // down then pin the actual values.
    const QColor amberDark = Palette::brandAmber();
    const QColor inkDark = Palette::ink();
    const QColor orangeDark = Palette::accentOrange();
    service.setChoice(AppearanceService::Choice::light);
    EXPECT_EQ(Palette::cardBackground.color(), QColor(255, 255, 255));
    // QColor stores alpha as a 16-bit integer, so 0.5 does not come back exactly and needs a
    // tolerance.
    EXPECT_NEAR(Palette::cardBackground.color(0.5).alphaF(), 0.5, 0.001);
    EXPECT_EQ(Palette::brandAmber(), amberDark);
    EXPECT_EQ(Palette::ink(), inkDark);
    EXPECT_EQ(Palette::accentOrange(), orangeDark);
    EXPECT_EQ(Palette::brandAmber(), QColor(255, 201, 60));
    EXPECT_EQ(Palette::ink(), QColor(27, 42, 74));
    EXPECT_EQ(Palette::accentOrange(), QColor(240, 120, 0));
    // The service and its desktop are locals, so the shared pointer has to be cleared before they
    // are destroyed.
    AppearanceService::setShared(nullptr);
    // A default QPalette drops any application palette still set, so later tests in the same
    // process do not inherit it.
    QGuiApplication::setPalette(QPalette());
}
