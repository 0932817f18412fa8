#pragma once

// What the files of the recognition session share besides the class: its audio rate and bounds.

#include <QtGlobal>

#include <cmath>

namespace SonioxSessionParts {

constexpr qint64 bytesPerMs = 32;
constexpr qsizetype ledgerLimit = 255;
constexpr double finalizeCap = 20.0;
constexpr double replayMinimumLeft = 1.5;

// Whole milliseconds of a span in seconds, truncated, never negative.
inline qint64 wholeMs(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    return std::isfinite(ms) && ms > 0 ? qint64(ms) : 0;
}

} // namespace SonioxSessionParts
