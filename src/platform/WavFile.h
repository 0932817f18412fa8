#pragma once

#include "platform/AudioInput.h"

#include <QByteArray>
#include <optional>

// The WAV files the application reads and writes: a "RIFF"/"WAVE" container with a "fmt " chunk of integer
// PCM (8, 16 or 32 bits) or 32-bit float samples and a "data" chunk. Other chunks are skipped; sizes are
// checked against the data, so a damaged file reads as nothing rather than past its end.
namespace WavFile {

struct Audio {
    AudioInput::Format format;
    QByteArray frames; // interleaved, little-endian, whole frames
};

std::optional<Audio> parse(const QByteArray& file);

// The 44-byte header of plain PCM and the samples after it.
QByteArray write(const AudioInput::Format& format, const QByteArray& frames);

} // namespace WavFile
