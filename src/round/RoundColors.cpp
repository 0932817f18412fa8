/*
 * Supplies the colours of the round's windows: the brand colours are passed on from BrandColors,
 * so a change there shows here too, and the capsule's own are fixed here.
 */
#include "round/RoundColors.h"

#include "core/BrandColors.h"

namespace RoundColors {

QColor amber() {
    return BrandColors::brandAmber();
}
QColor navy() {
    return BrandColors::ink();
}
QColor orange() {
    return BrandColors::accentOrange();
}
QColor paleAmber() {
    return BrandColors::paleAmber();
}
QColor capsuleBody() {
    // fromRgbF() takes channels from 0 to 1, so 28 becomes about 0.11.
    return QColor::fromRgbF(28 / 255.0f, 28 / 255.0f, 30 / 255.0f, 0.94f);
}
QColor capsuleOutline() {
    return QColor::fromRgbF(1, 1, 1, 0.08f);
}
QColor capsuleShadow() {
    return QColor::fromRgbF(0, 0, 0, 0.35f);
}
QColor previewText() {
    return QColor(244, 244, 245);
}
QColor actionTitle() {
    return QColor(28, 28, 30);
}
QColor closeGlyph() {
    return QColor(161, 161, 170);
}

} // namespace RoundColors
