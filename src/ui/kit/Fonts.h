#pragma once

#include <QFont>
#include <QRectF>

class QPainter;

// The system font at a size in points of the design (one point is one logical pixel, as on the platform the
// sizes were set for), whatever the screen's font resolution.
namespace Fonts {

QFont system(double size, QFont::Weight weight = QFont::Normal);

// The baseline that puts one line of `text` in `font` on the middle at `middle` (a y), as an icon beside it
// is: by the font's ascent and descent for Latin text, as the toolkit centres a line; by the ink of its
// ideographs for Chinese and Japanese text, which comes from a fallback font whose glyphs sit lower in the
// line than the Latin ones.
double centredBaseline(const QFont& font, const QString& text, double middle);

// Draws `text` on one line in `box`, from its left edge and vertically centred by `centredBaseline`, cut
// with an ellipsis at the end when it is wider than the box.
void drawCentredLine(QPainter& painter, const QRectF& box, const QString& text);

} // namespace Fonts
