/*
 * Converts between the bytes of a WAV file and raw frames with their format. parse walks the
 * chunks, remembers the format it meets and returns at the first data chunk that follows one;
 * write puts a fixed header before the frames.
 */
#include "platform/WavFile.h"

#include <QtEndian>

namespace WavFile {

namespace {
constexpr int maxChannels = 32;
constexpr int maxRate = 768'000;

void put16(QByteArray& out, quint16 value) {
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}
void put32(QByteArray& out, quint32 value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}
} // namespace

std::optional<Audio> parse(const QByteArray& file) {
    if (file.size() < 12 || !file.startsWith("RIFF") || file.mid(8, 4) != "WAVE") {
        return std::nullopt;
    }
    std::optional<AudioInput::Format> format;
    qsizetype at = 12;
    // Eight bytes are a chunk's id and size, so both reads stay inside the file; a shorter tail
    // ends the walk.
    while (at + 8 <= file.size()) {
        const QByteArray id = file.mid(at, 4);
        const quint32 size = qFromLittleEndian<quint32>(file.constData() + at + 4);
        const qsizetype body = at + 8;
        const bool isData = id == "data";
        // Recorders that stream leave the data size too large or unset; the data then runs to the file's end.
        const qsizetype available = file.size() - body;
        const qsizetype length = size > static_cast<quint64>(available) ? (isData ? available : -1) : size;
        // Negative only for a chunk other than data that claims more bytes than are left.
        if (length < 0) {
            return std::nullopt;
        }
        // The fields read below end at byte 16; a longer chunk is accepted and its extra bytes are
        // skipped.
        if (id == "fmt " && length >= 16) {
            const char* f = file.constData() + body;
            const quint16 tag = qFromLittleEndian<quint16>(f);
            const int channels = qFromLittleEndian<quint16>(f + 2);
            const quint32 rate = qFromLittleEndian<quint32>(f + 4);
            const int bits = qFromLittleEndian<quint16>(f + 14);
            // The upper bound on the rate also keeps the cast to int below from overflowing.
            if (channels < 1 || channels > maxChannels || rate < 1 || rate > maxRate) {
                return std::nullopt;
            }
            AudioInput::Format parsed{static_cast<int>(rate), channels, AudioInput::SampleType::Int16};
            if (tag == 1 && bits == 8) {
                parsed.sampleType = AudioInput::SampleType::UInt8;
            } else if (tag == 1 && bits == 16) {
                parsed.sampleType = AudioInput::SampleType::Int16;
            } else if (tag == 1 && bits == 32) {
                parsed.sampleType = AudioInput::SampleType::Int32;
            } else if (tag == 3 && bits == 32) {
                parsed.sampleType = AudioInput::SampleType::Float;
            } else {
                return std::nullopt;
            }
            format = parsed;
        } else if (isData && format) {
            const qsizetype frameBytes = format->bytesPerFrame();
            // Cuts a partial last frame: with 4 bytes a frame, 1003 bytes become 1000.
            return Audio{*format, file.mid(body, length - length % frameBytes)};
        }
        // Chunks start at even offsets: a 5-byte body at 20 puts the next chunk at 26, not 25.
        at = body + length + (length & 1);
    }
    return std::nullopt;
}

QByteArray write(const AudioInput::Format& format, const QByteArray& frames) {
    const bool isFloat = format.sampleType == AudioInput::SampleType::Float;
    // 4 bytes a frame over 2 channels gives 16 bits; qMax avoids a division by zero when the
    // format has no channels.
    const int bits = format.bytesPerFrame() / qMax(1, format.channels) * 8;
    QByteArray out;
    out.reserve(44 + frames.size());
    out.append("RIFF");
    // The RIFF size leaves out the first 8 of the 44 header bytes, so 1000 bytes of frames give
    // 1036.
    put32(out, static_cast<quint32>(36 + frames.size()));
    out.append("WAVEfmt ");
    put32(out, 16);
    put16(out, isFloat ? 3 : 1);
    put16(out, static_cast<quint16>(format.channels));
    put32(out, static_cast<quint32>(format.sampleRate));
    put32(out, static_cast<quint32>(format.sampleRate * format.bytesPerFrame()));
    put16(out, static_cast<quint16>(format.bytesPerFrame()));
    put16(out, static_cast<quint16>(bits));
    out.append("data");
    put32(out, static_cast<quint32>(frames.size()));
    out.append(frames);
    return out;
}

} // namespace WavFile
