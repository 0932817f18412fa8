#pragma once

class QColor;

// The brand's fixed colours, the same in light and dark: opaque sRGB colours, each made once on first use and
// the same object afterwards. The desktop palette and the round's floating windows both draw with them. Safe
// to read from any thread.
namespace BrandColors {

const QColor& brandAmber();   // 255, 201, 60
const QColor& ink();          // 27, 42, 74: the brand navy
const QColor& accentOrange(); // 240, 120, 0
const QColor& paleAmber();    // 255, 231, 163: the logo's leaf

// An opaque sRGB colour from channel values between 0 and 1.
QColor makeSRGBColor(double red, double green, double blue);

} // namespace BrandColors
