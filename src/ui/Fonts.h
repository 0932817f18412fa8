#pragma once

#include <QFont>

// The system font at a size in points of the design (one point is one logical pixel, as on the platform the
// sizes were set for), whatever the screen's font resolution.
namespace Fonts {

QFont system(double size, QFont::Weight weight = QFont::Normal);

} // namespace Fonts
