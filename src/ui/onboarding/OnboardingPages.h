#pragma once

#include "ui/onboarding/Onboarding.h"

class QColor;
class QWidget;

// The colour roles the onboarding pages paint with, light and dark.
enum class OnboardingColor {
    windowBackground,
    panelSurface,
    paleTint,
    line,
    title,
    muted,
    iconAccent,
    accent,
    keyCapFill,
    brandYellow,
    brandNavy,
    orange,
    green,
};
QColor onboardingColor(OnboardingColor role);

// The page of a step, made afresh each time the step changes; `splash` says the opening splash covers it.
QWidget* makeOnboardingPage(Onboarding::Step step, bool splash, QWidget* parent);
// The splash over a page ends, fading out over `fadeMs`.
void setOnboardingPageSplash(QWidget* page, bool splash, int fadeMs);
