/*
 * Builds the brand's opaque colours from 0 to 255 channel values divided down to the 0 to 1 range,
 * and hands out references to them.
 */
#include "core/BrandColors.h"

#include <QColor>

namespace BrandColors {

QColor makeSRGBColor(double red, double green, double blue) {
    // QColor's Rgb colours are sRGB.
    return QColor::fromRgbF(float(red), float(green), float(blue), 1.0f);
}

const QColor& brandAmber() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the returned reference stays valid until static destruction.
    static const QColor color = makeSRGBColor(255 / 255.0, 201 / 255.0, 60 / 255.0);
    return color;
}

const QColor& ink() {
    static const QColor color = makeSRGBColor(27 / 255.0, 42 / 255.0, 74 / 255.0);
    return color;
}

const QColor& accentOrange() {
    static const QColor color = makeSRGBColor(240 / 255.0, 120 / 255.0, 0 / 255.0);
    return color;
}

const QColor& paleAmber() {
    static const QColor color = makeSRGBColor(255 / 255.0, 231 / 255.0, 163 / 255.0);
    return color;
}

} // namespace BrandColors
