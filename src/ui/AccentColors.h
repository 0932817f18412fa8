#pragma once

class QColor;

// The accent colours shared by the desktop palette and the subtitle panel's status pill: opaque sRGB colours,
// each made once on first use and the same object afterwards. Safe to read from any thread.
const QColor& accentAmber();  // FFC93C
const QColor& inkNavy();      // 1B2A4A
const QColor& signalOrange(); // F07800
const QColor& paleAmber();    // FFE7A3

// An opaque sRGB colour from channel values between 0 and 1.
QColor makeSRGBColor(double red, double green, double blue);
