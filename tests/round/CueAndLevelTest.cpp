/*
 * Checks the rendered cue sounds and the voice meter by numbers. The cue tests turn little-endian
 * bytes back into samples with the helpers here, then look at length, silence, clipping and
 * whether the pitch goes up or down. The meter tests build chunks of known loudness for pcmLevel,
 * then drive a VoiceLevel by hand. The last of them needs the Qt event loop, because a measured
 * level reaches the meter when the main thread processes events.
 */
#include "round/BubbleSound.h"
#include "round/VoiceLevel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtEndian>
#include <cmath>

namespace {

std::vector<qint16> pcmSamples(const QByteArray& bytes) {
    std::vector<qint16> out;
    // The i + 1 bound drops a trailing odd byte instead of pairing it with something beyond the
    // data.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(qFromLittleEndian<qint16>(bytes.constData() + i));
    }
    return out;
}

// Rising zero crossings per second within [from, to).
double pitch(const std::vector<qint16>& samples, size_t from, size_t to) {
    // One crossing stands for one period, so the result moves in steps of 44,100 / (to - from).
    // Over the first third of a 3,528-sample sweep, 1,176 samples, one crossing is 37.5 Hz: enough
    // to compare two windows, too coarse to check a frequency.
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i) {
        crossings += samples[i - 1] < 0 && samples[i] >= 0 ? 1 : 0;
    }
    return crossings * 44100.0 / static_cast<double>(to - from);
}

QByteArray constantPcm(qint16 value, int count) {
    QByteArray pcm(count * 2, Qt::Uninitialized);
    for (int i = 0; i < count; ++i) {
        qToLittleEndian(value, pcm.data() + 2 * i);
    }
    return pcm;
}

} // namespace

TEST(BubbleSoundTest, CuesHaveTheirSampleCountsAndSweeps) {
    struct Case {
        QList<BubbleSound::Voice> voices;
        qsizetype samples;
        size_t sweep; // samples of the (first) sweep
        bool rises;
    };
    // Sweep lengths at 44,100 samples per second: 3,528 is 0.08 s, 3,087 is 0.07 s and 5,292 is
    // 0.12 s.
    const QList<Case> cases = {{BubbleSound::startVoices(), 5734, 3528, true},
                               {BubbleSound::stopVoices(), 9262, 3087, true},
                               {BubbleSound::cancelVoices(), 7497, 5292, false}};
    for (const Case& c : cases) {
        const QByteArray bytes = BubbleSound::samples(c.voices);
        // Stops the test on a wrong length, because the checks below index the samples at fixed
        // positions.
        ASSERT_EQ(bytes.size(), c.samples * 2);
        const QByteArray wav = BubbleSound::wavData(bytes, BubbleSound::sampleRate);
        EXPECT_EQ(wav.size(), c.samples * 2 + 44);
        const std::vector<qint16> samples = pcmSamples(bytes);
        EXPECT_EQ(samples.back(), 0) << "the tail holds no sweep";
        // Silence after the sweep, sound inside it.
        EXPECT_EQ(samples[c.sweep + 10], 0);
        EXPECT_NE(samples[c.sweep / 4], 0);
        const double early = pitch(samples, 0, c.sweep / 3);
        const double late = pitch(samples, 2 * c.sweep / 3, c.sweep);
        EXPECT_EQ(late > early, c.rises) << early << " " << late;
    }
    // sin(2π × 320 / 44,100) × 0.0001 × 32767 truncates to 0.
    EXPECT_EQ(pcmSamples(BubbleSound::samples(BubbleSound::startVoices())).front(), 0);
    // The stop cue's second sweep begins at sample 3,969.
    const std::vector<qint16> stop = pcmSamples(BubbleSound::samples(BubbleSound::stopVoices()));
    EXPECT_EQ(stop[3960], 0);
    // Looks 400 samples in, about 9 ms, since the first samples of a sweep can be zero.
    EXPECT_NE(stop[3969 + 400], 0);
    EXPECT_TRUE(BubbleSound::samples({}).size() == 2) << "no voices: one silent sample";
}

TEST(BubbleSoundTest, WavHeaderAndClipping) {
    const QByteArray wav = BubbleSound::wavData(QByteArray(10, '\0'), 44100);
    const QByteArray header = QByteArray::fromHex("52494646"
                                                  "2e000000"
                                                  "57415645666d7420"
                                                  "10000000"
                                                  "0100"
                                                  "0100"
                                                  "44ac0000"
                                                  "88580100"
                                                  "0200"
                                                  "1000"
                                                  "64617461"
                                                  "0a000000");
    EXPECT_EQ(wav.left(44), header);
    // A loud sweep clips to ±32767, never −32768.
    const std::vector<qint16> loud =
        pcmSamples(BubbleSound::samples({{0, 440, 440, 0.05, 4.0}, {0, 440, 440, 0.05, 4.0}}));
    // Equality on both ends needs the signal to reach the limits as well as stay within them.
    EXPECT_EQ(*std::max_element(loud.begin(), loud.end()), 32767);
    EXPECT_EQ(*std::min_element(loud.begin(), loud.end()), -32767);
}

TEST(BubbleSoundTest, SharedCuesArePlayable) {
    // Rendered once; the real player accepts them (playing without a server does nothing).
    ASSERT_NE(BubbleSound::startCue(), nullptr);
    EXPECT_EQ(BubbleSound::startCue(), BubbleSound::startCue());
    EXPECT_NE(BubbleSound::stopCue(), nullptr);
    EXPECT_NE(BubbleSound::cancelCue(), nullptr);
    BubbleSound::play(BubbleSound::cancelCue());
    BubbleSound::play(nullptr);
}

TEST(VoiceLevelTest, LevelOfPcmChunks) {
    struct Case {
        QByteArray pcm;
        double level;
    };
    // The loop turns every second sample negative, so the mean is 0 while the magnitude stays at
    // full scale; a meter that averaged signed samples would read 0.
    QByteArray square = constantPcm(32767, 100);
    for (int i = 0; i < 100; i += 2) {
        qToLittleEndian<qint16>(-32767, square.data() + 2 * i);
    }
    // The expected level is (dBFS + 60) / 40, held between 0 and 1, so −60 dBFS gives 0 and −20
    // dBFS gives 1. A constant 32 is 20 × log10(32 / 32768) = −60.2 dBFS, which would come out
    // just below 0.
    const QList<Case> cases = {
        {QByteArray(), 0},
        {QByteArray(1, '\x7f'), 0},
        {constantPcm(0, 800), 0},
        {square, 1},
        {constantPcm(328, 800), (20 * std::log10(328 / 32768.0) + 60) / 40}, // about −40 dBFS: about 0.5
        {constantPcm(32, 800), 0},                                           // below −60 dBFS
        {QByteArray(constantPcm(3277, 800) + QByteArray(1, '\x55')), 1},     // −20 dBFS, odd byte ignored
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(pcmLevel(QByteArrayView(c.pcm)), c.level, 1e-3) << c.pcm.size();
    }
    EXPECT_NEAR(pcmLevel(QByteArrayView(constantPcm(328, 800))), 0.5, 0.01);
    // A 3-byte chunk is measured on its one whole sample.
    EXPECT_NEAR(pcmLevel(QByteArrayView(QByteArray(constantPcm(3277, 1) + "x"))), 1, 1e-3);
}

TEST(VoiceLevelTest, SmoothsOnlyWhileShown) {
    VoiceLevel level;
    level.apply(1);
    EXPECT_EQ(level.level(), 0) << "dropped while the pill is hidden";
    level.setPresentationActive(true);
    // Each step closes 0.4 of the gap to the new value: 0 + 0.4 × 1 = 0.4, then 0.4 + 0.4 × 0.6 =
    // 0.64, then 0.64 + 0.4 × 0.36 = 0.784.
    for (double expected : {0.4, 0.64, 0.784}) {
        level.apply(1);
        EXPECT_NEAR(level.level(), expected, 1e-12);
    }
    level.setPresentationActive(false);
    level.apply(0);
    EXPECT_NEAR(level.level(), 0.784, 1e-12);

    // update() measures on the calling thread and applies on the main thread, in order.
    level.setPresentationActive(true);
    // The view points into a temporary that dies with this statement, so what waits for the main
    // thread cannot be the view itself.
    level.update(QByteArrayView(constantPcm(0, 160)));
    EXPECT_NEAR(level.level(), 0.784, 1e-12) << "not applied before the main thread runs";
    QCoreApplication::processEvents();
    EXPECT_NEAR(level.level(), 0.6 * 0.784, 1e-12);
}
