#include "round/BubbleSound.h"

#include "base/ThreadCheck.h"
#include "platform/WavFile.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace BubbleSound {

QList<Voice> startVoices() {
    return {{0, 320, 980, 0.08, 0.3}};
}

QList<Voice> stopVoices() {
    return {{0, 420, 1150, 0.07, 0.26}, {0.09, 520, 1400, 0.07, 0.24}};
}

QList<Voice> cancelVoices() {
    return {{0, 900, 300, 0.12, 0.2}};
}

QByteArray samples(const QList<Voice>& voices) {
    const double rate = sampleRate;
    double total = 0;
    if (!voices.isEmpty()) {
        double end = voices.first().t + voices.first().d;
        for (const Voice& voice : voices) {
            end = std::max(end, voice.t + voice.d);
        }
        total = end + 0.05;
    }
    const auto n = static_cast<qsizetype>(total * rate);
    std::vector<double> mix(static_cast<size_t>(n + 1), 0.0);
    for (const Voice& voice : voices) {
        const auto count = static_cast<qsizetype>(voice.d * rate);
        const auto start = static_cast<qsizetype>(voice.t * rate);
        if (count <= 0 || voice.f <= 0) {
            continue;
        }
        const double ratio = voice.f2 / voice.f;
        double phase = 0;
        for (qsizetype i = 0; i < count && start + i <= n; ++i) {
            const double tau = static_cast<double>(i) / rate;
            const double m = std::pow(ratio, tau / voice.d);
            // A 4 ms exponential rise from 0.0001 to the peak, then an exponential fall to 0.0001 at the end.
            const double a = tau < 0.004
                                 ? 0.0001 * std::pow(voice.g / 0.0001, tau / 0.004)
                                 : voice.g * std::pow(0.0001 / voice.g, (tau - 0.004) / (voice.d - 0.004));
            phase += m * voice.f * 2 * std::numbers::pi / rate;
            mix[static_cast<size_t>(start + i)] += std::sin(phase) * a;
        }
    }
    QByteArray bytes(static_cast<qsizetype>(mix.size()) * 2, Qt::Uninitialized);
    char* out = bytes.data();
    for (double x : mix) {
        const qint16 sample = x >= 1 ? qint16(32767) : static_cast<qint16>(std::max(x, -1.0) * 32767);
        qToLittleEndian(sample, out);
        out += 2;
    }
    return bytes;
}

QByteArray wavData(const QByteArray& sampleBytes, int rate) {
    return WavFile::write({rate, 1, AudioInput::SampleType::Int16}, sampleBytes);
}

std::unique_ptr<SoundPlayer::Sound> render(const QList<Voice>& voices) {
    return SoundPlayer::current().load(wavData(samples(voices), sampleRate));
}

SoundPlayer::Sound* startCue() {
    VELMORA_ASSERT_MAIN_THREAD();
    // Kept past the end of main: the audio output must not be torn down after the application object.
    static SoundPlayer::Sound* const cue = render(startVoices()).release();
    return cue;
}

SoundPlayer::Sound* stopCue() {
    VELMORA_ASSERT_MAIN_THREAD();
    // Kept past the end of main: the audio output must not be torn down after the application object.
    static SoundPlayer::Sound* const cue = render(stopVoices()).release();
    return cue;
}

SoundPlayer::Sound* cancelCue() {
    VELMORA_ASSERT_MAIN_THREAD();
    // Kept past the end of main: the audio output must not be torn down after the application object.
    static SoundPlayer::Sound* const cue = render(cancelVoices()).release();
    return cue;
}

void play(SoundPlayer::Sound* cue) {
    if (cue) {
        cue->stop();
        cue->play();
    }
}

} // namespace BubbleSound
