#include "platform/AiffFile.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QtEndian>

namespace {

QByteArray be32(quint32 value) {
    char bytes[4];
    qToBigEndian(value, bytes);
    return QByteArray(bytes, 4);
}

// A small AIFF-C file: 16 kHz, `channels`, 16-bit samples in `type` ("NONE" big-endian, "sowt"
// little-endian).
QByteArray aifc(const QByteArray& samples, int channels, const QByteArray& type) {
    const QByteArray comm = QByteArray::fromHex("00") + char(channels) +
                            be32(quint32(samples.size() / 2 / channels)) + QByteArray::fromHex("0010") +
                            QByteArray::fromHex("400CFA00000000000000") + type + QByteArray::fromHex("00");
    const QByteArray ssnd = be32(0) + be32(0) + samples;
    const QByteArray body = "AIFCCOMM" + be32(quint32(comm.size())) + comm +
                            QByteArray(comm.size() & 1, '\0') + "SSND" + be32(quint32(ssnd.size())) + ssnd;
    return "FORM" + be32(quint32(body.size())) + body;
}

TEST(AiffFile, ReadsByteOrdersAndChannelsAsWavSamples) {
    // Two stereo frames: (0x0102, 0x0304), (0x0506, 0x0708) as written big-endian.
    const QByteArray big = QByteArray::fromHex("0102030405060708");
    std::optional<WavFile::Audio> audio = AiffFile::parse(aifc(big, 2, "NONE"));
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->format.sampleRate, 16000);
    EXPECT_EQ(audio->format.channels, 2);
    EXPECT_EQ(audio->format.sampleType, AudioInput::SampleType::Int16);
    EXPECT_EQ(audio->frames, QByteArray::fromHex("0201040306050807"));

    audio = AiffFile::parse(aifc(QByteArray::fromHex("02010403"), 1, "sowt"));
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->frames, QByteArray::fromHex("02010403"));

    // Compressed audio, and what is no AIFF at all, read as nothing.
    EXPECT_FALSE(AiffFile::parse(aifc(big, 2, "ulaw")));
    EXPECT_FALSE(AiffFile::parse("RIFF....WAVE"));
    EXPECT_FALSE(AiffFile::parse(QByteArray()));
}

// Every prefix and thousands of damaged copies of a valid file: never a crash, never more audio than the
// file can hold.
TEST(AiffFile, DamagedFilesNeverReadPastTheirEnd) {
    QByteArray samples;
    for (int i = 0; i < 300; ++i) {
        samples += be32(quint32(i * 7919));
    }
    const QByteArray valid = aifc(samples, 2, "NONE");
    for (qsizetype length = 0; length <= valid.size(); ++length) {
        const std::optional<WavFile::Audio> audio = AiffFile::parse(valid.left(length));
        if (audio) {
            EXPECT_LE(audio->frames.size(), length);
        }
    }
    QRandomGenerator random(38);
    for (int round = 0; round < 5000; ++round) {
        QByteArray damaged = valid;
        for (int flips = 1 + int(random.bounded(6)); flips > 0; --flips) {
            // Mostly the header, where the sizes and counts live.
            const qsizetype at = random.bounded(100) < 80 ? qsizetype(random.bounded(64))
                                                          : qsizetype(random.bounded(int(damaged.size())));
            damaged[at] = char(random.bounded(256));
        }
        const std::optional<WavFile::Audio> audio = AiffFile::parse(damaged);
        if (audio) {
            EXPECT_LE(audio->frames.size(), damaged.size() * 2);
            EXPECT_EQ(audio->frames.size() % audio->format.bytesPerFrame(), 0);
        }
    }
}

} // namespace
