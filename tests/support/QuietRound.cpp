/*
 * Synthesises a sine tone sample by sample and wraps it as WAV data.
 */
#include "support/QuietRound.h"

#include "platform/WavFile.h"

#include <QtEndian>
#include <cmath>

QByteArray toneWav(int ms) {
    // Sixteen samples per millisecond: 100 ms gives 1600 samples, 3200 bytes.
    const int samples = ms * 16;
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i) {
        qToLittleEndian(qint16(std::lround(8000 * std::sin(2 * M_PI * 440.0 * i / 16000.0))),
                        pcm.data() + 2 * i);
    }
    return WavFile::write({16000, 1, AudioInput::SampleType::Int16}, pcm);
}
