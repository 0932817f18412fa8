/*
 * Turns a design size in logical pixels into points for the primary screen, or for 96 dpi without
 * one.
 */
#include "ui/Fonts.h"

#include <QGuiApplication>
#include <QScreen>

namespace Fonts {

QFont system(double size, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen && screen->logicalDotsPerInchY() > 0 ? screen->logicalDotsPerInchY() : 96.0;
    // At 96 dpi a size of 15 becomes 11.25 points.
    font.setPointSizeF(size * 72.0 / dpi);
    font.setWeight(weight);
    return font;
}

} // namespace Fonts
