#include "round/RoundColors.h"

namespace RoundColors {

QColor amber() {
    return QColor(255, 201, 60);
}
QColor navy() {
    return QColor(27, 42, 74);
}
QColor orange() {
    return QColor(240, 120, 0);
}
QColor paleAmber() {
    return QColor(255, 231, 163);
}
QColor capsuleBody() {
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
