/*
 * Reads an AIFF or AIFF-C file held in memory into WAV-style samples. parse walks the chunks by
 * their own sizes, noting the format from COMM and a pointer into the file's bytes from SSND, in
 * whichever order they come. Once both are known it works out how many whole frames the data
 * really holds, and toWavSamples copies and reorders them. Any failed check yields an empty
 * optional.
 */
#include "platform/AiffFile.h"

#include <QtEndian>
#include <cmath>
#include <cstring>

namespace AiffFile {

namespace {

constexpr int maxChannels = 32;
constexpr double maxRate = 768'000;

// The IEEE 754 80-bit extended number of the sample rate: sign and 15-bit exponent, then a 64-bit mantissa
// with its integer bit explicit.
double extended(const char* bytes) {
    const quint16 signExponent = qFromBigEndian<quint16>(bytes);
    const quint64 mantissa = qFromBigEndian<quint64>(bytes + 2);
    // The mantissa counts as a whole number, so 63 more comes off the exponent. For 44100 Hz the
    // exponent field is 16398 and the mantissa is 0xAC44 followed by 48 zero bits: 16398 - 16383 -
    // 63 = -48, which leaves 0xAC44 = 44100.
    const int exponent = int(signExponent & 0x7fff) - 16383 - 63;
    const double value = std::ldexp(static_cast<double>(mantissa), exponent);
    return (signExponent & 0x8000) ? -value : value;
}

enum class Order { big, little, floatBig };

// The samples as WavFile hands them on: little-endian, 8-bit unsigned, 24-bit in 32.
std::optional<QByteArray> toWavSamples(const char* data, qsizetype samples, int bytes, Order order) {
    QByteArray out;
    const int outBytes = bytes == 3 ? 4 : bytes;
    out.resize(samples * outBytes);
    char* to = out.data();
    for (qsizetype i = 0; i < samples; ++i, data += bytes, to += outBytes) {
        switch (bytes) {
        case 1:
            // Flipping the top bit adds 128: -128 becomes 0, 0 becomes 128 and 127 becomes 255.
            to[0] = char(quint8(data[0]) ^ 0x80); // AIFF's 8-bit samples are signed
            break;
        case 2:
            if (order == Order::little) {
                std::memcpy(to, data, 2);
            } else {
                to[0] = data[1];
                to[1] = data[0];
            }
            break;
        case 3:
            // The 24 bits go into the upper three bytes, so full scale stays full scale:
            // big-endian 12 34 56 becomes 00 56 34 12, which is 0x12345600.
            to[0] = 0;
            if (order == Order::little) {
                to[1] = data[0];
                to[2] = data[1];
                to[3] = data[2];
            } else {
                to[1] = data[2];
                to[2] = data[1];
                to[3] = data[0];
            }
            break;
        case 4:
            if (order == Order::little) {
                std::memcpy(to, data, 4);
            } else {
                to[0] = data[3];
                to[1] = data[2];
                to[2] = data[1];
                to[3] = data[0];
            }
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

} // namespace

std::optional<WavFile::Audio> parse(const QByteArray& file) {
    if (file.size() < 12 || !file.startsWith("FORM")) {
        return std::nullopt;
    }
    const QByteArray kind = file.mid(8, 4);
    const bool compressed = kind == "AIFC";
    if (kind != "AIFF" && !compressed) {
        return std::nullopt;
    }
    struct Common {
        int channels = 0;
        quint32 frames = 0;
        int bits = 0;
        double rate = 0;
        Order order = Order::big;
    };
    std::optional<Common> common;
    const char* sound = nullptr;
    qsizetype soundBytes = 0;
    qsizetype at = 12;
    // A chunk header takes 8 bytes; a shorter tail ends the walk without an error.
    while (at + 8 <= file.size()) {
        const QByteArray id = file.mid(at, 4);
        const quint32 size = qFromBigEndian<quint32>(file.constData() + at + 4);
        const qsizetype body = at + 8;
        const qsizetype available = file.size() - body;
        if (size > quint64(available)) {
            // Only the sound data may run short (a recorder stopped mid-write); it ends with the file.
            if (id != "SSND") {
                return std::nullopt;
            }
        }
        const qsizetype length = qMin<qsizetype>(size, available);
        const char* chunk = file.constData() + body;
        // The fixed fields take 2 + 4 + 2 + 10 = 18 bytes. A shorter COMM is passed over, and
        // parse then fails at the end unless another one follows.
        if (id == "COMM" && length >= 18) {
            Common c;
            c.channels = qFromBigEndian<qint16>(chunk);
            c.frames = qFromBigEndian<quint32>(chunk + 2);
            c.bits = qFromBigEndian<qint16>(chunk + 6);
            c.rate = extended(chunk + 8);
            if (compressed) {
                if (length < 22) {
                    return std::nullopt;
                }
                const QByteArray type(chunk + 18, 4);
                if (type == "sowt") {
                    c.order = Order::little;
                } else if (type == "fl32" || type == "FL32") {
                    c.order = Order::floatBig;
                } else if (type != "NONE" && type != "twos") {
                    return std::nullopt; // compressed audio
                }
            }
            // The negated range test also rejects an infinite rate, and the upper bound keeps the
            // later conversion to int in range.
            if (c.channels < 1 || c.channels > maxChannels || !(c.rate >= 1 && c.rate <= maxRate) ||
                c.bits < 1 || c.bits > 32 || (c.order == Order::floatBig && c.bits != 32)) {
                return std::nullopt;
            }
            common = c;
        } else if (id == "SSND" && length >= 8) {
            const quint32 offset = qFromBigEndian<quint32>(chunk);
            // Checked before the pointer is moved, so the samples start inside the chunk and
            // soundBytes cannot go negative.
            if (offset > quint64(length - 8)) {
                return std::nullopt;
            }
            sound = chunk + 8 + offset;
            soundBytes = length - 8 - offset;
        }
        // Chunks are padded to an even length: after a 7-byte body the next header starts 8 bytes
        // on.
        at = body + length + (length & 1);
    }
    if (!common || !sound) {
        return std::nullopt;
    }
    // Sample sizes round up to whole bytes: 12 bits take 2 and 20 bits take 3.
    const int bytes = (common->bits + 7) / 8;
    const qsizetype frameBytes = qsizetype(bytes) * common->channels;
    // The smaller count wins, and a partial frame is dropped: 1002 bytes of 16-bit stereo hold 250
    // frames, whatever larger number COMM declares. This also bounds what toWavSamples reads.
    const qsizetype frames = qMin<qsizetype>(soundBytes / frameBytes, common->frames);
    WavFile::Audio audio;
    audio.format.sampleRate = int(std::lround(common->rate));
    audio.format.channels = common->channels;
    switch (bytes) {
    case 1:
        audio.format.sampleType = AudioInput::SampleType::UInt8;
        break;
    case 2:
        audio.format.sampleType = AudioInput::SampleType::Int16;
        break;
    // Covers 3 and 4 bytes alike, since toWavSamples widens 24-bit samples to 32.
    default:
        audio.format.sampleType =
            common->order == Order::floatBig ? AudioInput::SampleType::Float : AudioInput::SampleType::Int32;
        break;
    }
    // From here on just the byte order matters; a float is reversed exactly like an integer of its
    // size.
    const Order order = common->order == Order::floatBig ? Order::big : common->order;
    std::optional<QByteArray> samples = toWavSamples(sound, frames * common->channels, bytes, order);
    if (!samples) {
        return std::nullopt;
    }
    audio.frames = std::move(*samples);
    return audio;
}

} // namespace AiffFile
