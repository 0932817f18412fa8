/*
 * Maps the onboarding colour roles to palette colours and builds the page widget for a step. Each
 * page is wrapped in a holder that carries the margins, an object name made from the step and,
 * after the sign-in, the accessible name. The caller sizes and shows the holder, and replaces it
 * when the step changes.
 */
#include "ui/onboarding/OnboardingPages.h"

#include "ui/kit/KitAccessible.h"
#include "ui/kit/Palette.h"
#include "ui/onboarding/LoginStep.h"
#include "ui/onboarding/OnboardingKit.h"
#include "ui/onboarding/PermissionSteps.h"
#include "ui/onboarding/TalkKeySteps.h"

#include <QColor>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

using namespace Qt::Literals::StringLiterals;

// The theme is consulted at each call, so a stored result does not follow a later switch between
// light and dark. The return after the switch serves values outside the enum.
QColor onboardingColor(OnboardingColor role) {
    switch (role) {
    case OnboardingColor::windowBackground:
        return Palette::onboardingBackground.color();
    case OnboardingColor::panelSurface:
        return Palette::settingsPanelBackground.color();
    case OnboardingColor::paleTint:
        return Palette::inputBackground.color();
    case OnboardingColor::line:
        return Palette::divider.color();
    case OnboardingColor::title:
        return Palette::textPrimary.color();
    case OnboardingColor::muted:
        return Palette::textMuted.color();
    case OnboardingColor::iconAccent:
        return Palette::brandAccent.color();
    case OnboardingColor::accent:
        return Palette::accentText.color();
    case OnboardingColor::keyCapFill:
        return Palette::cardBackground.color();
    case OnboardingColor::brandYellow:
        return Palette::brandAmber();
    case OnboardingColor::brandNavy:
        return Palette::ink();
    case OnboardingColor::orange:
        return Palette::accentOrange();
    case OnboardingColor::green:
        return Palette::isDark() ? QColor(48, 209, 88) : QColor(40, 160, 70);
    }
    return Palette::textPrimary.color();
}

QWidget* makeOnboardingPage(Onboarding::Step step, bool splash, QWidget* parent) {
    // Every page sits inside the window's margins: 80 left and right, 40 at the top, 30 at the bottom.
    auto* holder = new QWidget(parent);
    holder->setObjectName(u"onboarding-page-"_s + Onboarding::rawValue(step));
    auto* layout = new QVBoxLayout(holder);
    // In the 560 × 520 window this leaves the page 400 × 450.
    layout->setContentsMargins(80, 40, 80, 30);
    QWidget* page = nullptr;
    switch (step) {
    case Onboarding::Step::login:
        page = new LoginStep(splash, holder);
        break;
    case Onboarding::Step::mic:
        page = new MicStep(holder);
        break;
    case Onboarding::Step::accessibility:
        page = new AccessibilityStep(holder);
        break;
    case Onboarding::Step::shortcut:
        page = new ShortcutStep(holder);
        break;
    // Both steps show the same page, so moving from trial to done brings no new content.
    case Onboarding::Step::trial:
    case Onboarding::Step::done:
        page = new TrialStep(holder);
        break;
    }
    layout->addWidget(page);
    // A page after the sign-in is a named group, its title, so that a screen reader says which page the
    // focus arrived on. (The sign-in page has no title of its own: the window's name says it.)
    if (step != Onboarding::Step::login) {
        // The search is recursive, so it also finds a title nested inside an AskStep; without one
        // the holder stays unnamed.
        if (const auto* title = page->findChild<QLabel*>(QLatin1StringView(onboardingTitleName))) {
            KitAccessible::setRole(holder, QAccessible::Grouping);
            holder->setAccessibleName(title->text());
        }
    }
    return holder;
}

// The step may have changed while the splash was held, so a null page, or one with no LoginStep in
// it, is left as it is.
void setOnboardingPageSplash(QWidget* page, bool splash, int) {
    if (auto* login = page ? page->findChild<LoginStep*>() : nullptr) {
        login->setSplash(splash);
    }
}
