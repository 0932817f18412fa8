/*
 * Supplies the walk-through's colours, as light and dark pairs chosen by the application's
 * palette, and its pages, which are plain widgets named after their step.
 */
#include "ui/OnboardingPages.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QWidget>

namespace {

bool darkAppearance() {
    // QColor's lightness runs from 0 to 255 and is the mean of the largest and smallest channel: a
    // window colour of (23, 27, 35) gives 29, so dark, and (255, 253, 247) gives 251, so light.
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

} // namespace

QColor onboardingColor(OnboardingColor role) {
    struct Pair {
        QRgb light;
        QRgb dark;
    };
    // Indexed by the number of the role, so the rows must stand in the order of the cases of
    // `OnboardingColor`; a new role needs its row at the same place.
    static const Pair table[] = {
        {qRgb(255, 253, 247), qRgb(23, 27, 35)},    // windowBackground
        {qRgb(255, 255, 255), qRgb(27, 31, 40)},    // panelSurface
        {qRgb(255, 244, 214), qRgb(39, 45, 57)},    // paleTint
        {qRgb(239, 232, 214), qRgb(46, 53, 66)},    // line
        {qRgb(27, 42, 74), qRgb(233, 236, 242)},    // title
        {qRgb(122, 132, 154), qRgb(152, 160, 176)}, // muted
        {qRgb(27, 42, 74), qRgb(255, 201, 60)},     // iconAccent
        {qRgb(201, 122, 0), qRgb(255, 201, 60)},    // accent
        {qRgb(255, 255, 255), qRgb(31, 36, 46)},    // keyCapFill
        {qRgb(255, 201, 60), qRgb(255, 201, 60)},   // brandYellow
        {qRgb(27, 42, 74), qRgb(27, 42, 74)},       // brandNavy
        {qRgb(240, 120, 0), qRgb(240, 120, 0)},     // orange
        {qRgb(52, 168, 83), qRgb(48, 209, 88)},     // green
    };
    const Pair& pair = table[int(role)];
    return QColor(darkAppearance() ? pair.dark : pair.light);
}

QWidget* makeOnboardingPage(Onboarding::Step step, bool, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(u"onboarding-page-"_qs + Onboarding::rawValue(step));
    return page;
}

void setOnboardingPageSplash(QWidget*, bool, int) {}
