/*
 * Checks how the user's choice and the desktop's settings combine into dark mode and reduced
 * motion, as seen in the service's getters, its signals and the application palette. A fake
 * desktop supplies the values and announces changes. The first test builds a new service for each
 * case; the second keeps one and counts signals, so its steps depend on their order.
 */
#include "core/AppearanceService.h"

#include "platform/DesktopSettings.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>
#include <QSignalSpy>

namespace {

class StandInDesktop : public DesktopSettings {
public:
    ColorScheme colorScheme() const override { return scheme; }
    bool reduceMotion() const override { return reduce; }
    // Both fields are stored before the signal, so a slot reading the getters sees the new pair.
    // It emits even for equal values, which leaves filtering repeats to the service.
    void set(ColorScheme newScheme, bool newReduce) {
        scheme = newScheme;
        reduce = newReduce;
        Q_EMIT changed();
    }

    ColorScheme scheme = ColorScheme::noPreference;
    bool reduce = false;
};

// Lightness runs from 0 (black) to 255 (white); a window colour below 100 counts as dark.
bool paletteIsDark() {
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 100;
}

class AppearanceServiceTest : public ::testing::Test {
protected:
    // The palette belongs to the whole application, so a dark one would outlive the test that set
    // it.
    void TearDown() override { QGuiApplication::setPalette(QPalette()); }
    StandInDesktop desktop;
};

} // namespace

TEST_F(AppearanceServiceTest, TheChoiceComesFirstAndSystemFollowsTheDesktop) {
    using Scheme = DesktopSettings::ColorScheme;
    using Choice = AppearanceService::Choice;
    struct Case {
        Choice choice;
        Scheme desktop;
        bool dark;
    };
    const Case cases[] = {
        {Choice::system, Scheme::noPreference, false}, {Choice::system, Scheme::light, false},
        {Choice::system, Scheme::dark, true},          {Choice::light, Scheme::dark, false},
        {Choice::dark, Scheme::light, true},           {Choice::dark, Scheme::noPreference, true},
    };
    for (const Case& c : cases) {
        // Written directly, without changed(), so the service must read the scheme itself.
        desktop.scheme = c.desktop;
        AppearanceService service(desktop);
        service.setChoice(c.choice);
        EXPECT_EQ(service.isDark(), c.dark) << int(c.choice) << " " << int(c.desktop);
        EXPECT_EQ(paletteIsDark(), c.dark) << int(c.choice) << " " << int(c.desktop);
    }
}

TEST_F(AppearanceServiceTest, ADesktopChangeReachesOnlyTheSystemChoice) {
    AppearanceService service(desktop);
    service.setChoice(AppearanceService::Choice::system);
    QSignalSpy dark(&service, &AppearanceService::darkChanged);
    QSignalSpy motion(&service, &AppearanceService::reduceMotionChanged);

    desktop.set(DesktopSettings::ColorScheme::dark, true);
    EXPECT_TRUE(service.isDark());
    EXPECT_TRUE(paletteIsDark());
    EXPECT_TRUE(service.reduceMotion());
    EXPECT_EQ(dark.count(), 1);
    EXPECT_EQ(motion.count(), 1);

    // The same values again announce nothing.
    desktop.set(DesktopSettings::ColorScheme::dark, true);
    EXPECT_EQ(dark.count(), 1);
    EXPECT_EQ(motion.count(), 1);

    // Dark turns to light through the choice alone, hence the second signal.
    service.setChoice(AppearanceService::Choice::light);
    EXPECT_EQ(dark.count(), 2);
    // The scheme no longer counts, so the total stays 2, but reduced motion still follows the
    // desktop from true to false.
    desktop.set(DesktopSettings::ColorScheme::light, false);
    desktop.set(DesktopSettings::ColorScheme::dark, false);
    EXPECT_FALSE(service.isDark());
    EXPECT_FALSE(paletteIsDark());
    EXPECT_EQ(dark.count(), 2);
    EXPECT_FALSE(service.reduceMotion());
}
