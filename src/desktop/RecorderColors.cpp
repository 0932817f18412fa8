/*
 * Supplies the shortcut recorder's colours as fixed light and dark pairs picked by a flag from the
 * caller, so a widget has to ask again when its palette changes.
 */
#include "desktop/RecorderColors.h"

#include <QColor>
#include <QPalette>

namespace {

// fromRgb ignores the alpha byte, which is zero in these six-digit values, and gives an opaque
// colour; fromRgba would make them fully transparent.
QColor pick(bool dark, QRgb light, QRgb darkValue) {
    return QColor::fromRgb(dark ? darkValue : light);
}

} // namespace

namespace RecorderColors {

bool isDark(const QPalette& palette) {
    // Lightness runs from 0 to 255, so 127 is dark and 128 is light.
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor error(bool dark) {
    return pick(dark, 0xDC2626, 0xF87171);
}
QColor warning(bool dark) {
    return pick(dark, 0xD97706, 0xF59E0B);
}
QColor accent(bool dark) {
    return pick(dark, 0x2563EB, 0x4F8CFF);
}
QColor releaseHint(bool dark) {
    return pick(dark, 0x2563EB, 0x93C5FD);
}
QColor fillRecording(bool dark) {
    return pick(dark, 0xEFF6FF, 0x1D273B);
}
QColor fillSet(bool dark) {
    return pick(dark, 0xF3F4F6, 0x262C38);
}
QColor fillSetHover(bool dark) {
    return pick(dark, 0xEAECEF, 0x2D3442);
}
QColor fillEmpty(bool dark) {
    return pick(dark, 0xF8F9FA, 0x1C212B);
}
QColor fillEmptyHover(bool dark) {
    return pick(dark, 0xF1F3F5, 0x222834);
}
QColor keyCapFill(bool dark) {
    return pick(dark, 0xFFFFFF, 0x323946);
}

} // namespace RecorderColors
