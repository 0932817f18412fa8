#pragma once

#include <QColor>

// The colours of the round's floating windows. The brand colours (amber, navy, orange, pale amber) are the
// ones of core/BrandColors, which the desktop palette draws with too.
namespace RoundColors {

QColor amber();     // 255, 201, 60
QColor navy();      // 27, 42, 74
QColor orange();    // 240, 120, 0
QColor paleAmber(); // 255, 231, 163

// The result capsule.
QColor capsuleBody();    // 28, 28, 30 at alpha 0.94
QColor capsuleOutline(); // white at alpha 0.08
QColor capsuleShadow();  // black at alpha 0.35
QColor previewText();    // 244, 244, 245
QColor actionTitle();    // 28, 28, 30
QColor closeGlyph();     // 161, 161, 170

} // namespace RoundColors
