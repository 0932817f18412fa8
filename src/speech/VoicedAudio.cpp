/*
 * Splits the audio into fixed windows with one shared loudness test; one measure counts forward
 * from an offset, the other searches back from the end.
 */
#include "speech/VoicedAudio.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>

namespace VoicedAudio {

namespace {

constexpr qsizetype windowSamples = 800; // 50 ms at 16 kHz
constexpr qint64 windowMs = 50;

qsizetype windowCount(const QByteArray& pcm) {
    const qsizetype samples = pcm.size() / 2;
    // Rounds up so that a partial last window counts: 801 samples give 2 windows, empty audio
    // gives 0.
    return (samples + windowSamples - 1) / windowSamples;
}

bool isVoiced(const QByteArray& pcm, qsizetype window) {
    const qsizetype samples = pcm.size() / 2;
    const qsizetype first = window * windowSamples;
    const qsizetype end = std::min(first + windowSamples, samples);
    double sum = 0;
    for (qsizetype i = first; i < end; ++i) {
        const double sample = qFromLittleEndian<qint16>(pcm.constData() + 2 * i) / 32768.0;
        sum += sample * sample;
    }
    // Callers pass only windows below windowCount, so each holds at least one sample and the
    // divisor is not 0.
    return std::sqrt(sum / double(end - first)) > 0.01;
}

} // namespace

qint64 voicedMilliseconds(const QByteArray& pcm, qint64 offsetMs) {
    const qsizetype windows = windowCount(pcm);
    qint64 voiced = 0;
    // An offset of 120 ms starts at window 2, which begins at 100 ms.
    for (qsizetype k = qsizetype(std::max<qint64>(0, offsetMs) / windowMs); k < windows; ++k) {
        if (isVoiced(pcm, k)) {
            ++voiced;
        }
    }
    return voiced * windowMs;
}

qint64 lastVoicedMillisecond(const QByteArray& pcm) {
    for (qsizetype k = windowCount(pcm) - 1; k >= 0; --k) {
        if (isVoiced(pcm, k)) {
            return windowMs * (k + 1);
        }
    }
    return -1;
}

} // namespace VoicedAudio
