#pragma once

#include <QByteArray>
#include <QtGlobal>

struct soxr;

// Streaming sample-rate conversion of mono float audio to signed 16-bit little-endian samples (libsoxr, high
// quality, minimum phase, no dither). The converter keeps its filter state from call to call, so consecutive
// chunks of one stream join without clicks; the first chunks come out shorter by the filter's delay (at 48
// kHz the first 10 ms of input already give samples). One thread at a time.
class AudioConverter {
public:
    AudioConverter(double inputRate, double outputRate);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    // False when no converter exists for these rates.
    bool isValid() const { return m_soxr != nullptr; }
    double inputRate() const { return m_inputRate; }
    double outputRate() const { return m_outputRate; }

    // Converts `frames` samples into at most `capacity` output samples and returns them as bytes (2 per
    // sample); empty when nothing came out or the conversion failed.
    QByteArray process(const float* samples, qsizetype frames, qsizetype capacity);
    // A conversion failed: empty results are failures, not the filter still filling.
    bool hasFailed() const { return m_failed; }
    // Ends the stream: the samples still held in the filter, at most `capacity` of them. Nothing can be
    // converted afterwards.
    QByteArray flush(qsizetype capacity);

private:
    soxr* m_soxr = nullptr;
    double m_inputRate;
    double m_outputRate;
    bool m_failed = false;
};
