#pragma once

class QColor;
class QPalette;

// The shortcut recorder's colours, each an opaque sRGB colour for the light and one for the dark appearance.
namespace RecorderColors {

// Whether a palette is dark: its window colour is darker than middle grey.
bool isDark(const QPalette& palette);

QColor error(bool dark);          // DC2626 / F87171: error text, border, dot
QColor warning(bool dark);        // D97706 / F59E0B: warning text, border, dot
QColor accent(bool dark);         // 2563EB / 4F8CFF: recording border, glow and dot
QColor releaseHint(bool dark);    // 2563EB / 93C5FD: the "Release to save" hint
QColor fillRecording(bool dark);  // EFF6FF / 1D273B
QColor fillSet(bool dark);        // F3F4F6 / 262C38
QColor fillSetHover(bool dark);   // EAECEF / 2D3442
QColor fillEmpty(bool dark);      // F8F9FA / 1C212B
QColor fillEmptyHover(bool dark); // F1F3F5 / 222834
QColor keyCapFill(bool dark);     // FFFFFF / 323946

} // namespace RecorderColors
