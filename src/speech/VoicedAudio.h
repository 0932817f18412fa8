#pragma once

#include <QByteArray>

// Measures of voiced audio in 16 kHz mono signed 16-bit little-endian PCM. The audio is judged in 50 ms
// windows counted from its first sample (the last may be shorter and counts whole); a window is voiced when
// the RMS of its samples, scaled to -1 ... 1, is above 0.01. Pure; any thread.
namespace VoicedAudio {

// Milliseconds of voiced windows, counting only windows from floor(max(0, offsetMs) / 50) on.
qint64 voicedMilliseconds(const QByteArray& pcm, qint64 offsetMs);

// The end (milliseconds from the start) of the last voiced window; -1 when none is voiced.
qint64 lastVoicedMillisecond(const QByteArray& pcm);

} // namespace VoicedAudio
