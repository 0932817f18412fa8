#include "platform/AudioConverter.h"
#include "platform/AudioInput.h"
#include "round/AudioCapture.h"
#include "round/VoiceLevel.h"
#include "support/BufferAudioInput.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <cmath>

// The capture thread's work for one second of 48 kHz stereo: the first channel of each 2048-frame buffer,
// its peak and energy, the conversion to 16 kHz and the level of the chunk. The time of one iteration is the
// CPU time a second of audio costs: 10 ms would be 1 % of one core.
static void BM_CaptureConversionAndLevelPerSecond(benchmark::State& state) {
    const AudioInput::Format format{48000, 2, AudioInput::SampleType::Float};
    const QByteArray second = makeTone(format, 1.0, 440, 0.5);
    const qsizetype block = static_cast<qsizetype>(AudioCapture::tapFrames) * format.bytesPerFrame();
    AudioConverter converter(48000, 16000);
    std::vector<float> mono;
    mono.reserve(AudioCapture::tapFrames);
    for (auto _ : state) {
        for (qsizetype at = 0; at + block <= second.size(); at += block) {
            AudioInput::firstChannel(format, QByteArrayView(second).sliced(at, block), mono);
            float peak = 0;
            double sumSq = 0;
            for (float s : mono) {
                peak = std::max(peak, std::fabs(s));
                sumSq += static_cast<double>(s) * s;
            }
            benchmark::DoNotOptimize(peak);
            benchmark::DoNotOptimize(sumSq);
            const QByteArray chunk =
                converter.process(mono.data(), static_cast<qsizetype>(mono.size()),
                                  AudioCapture::outputCapacity(AudioCapture::tapFrames, 48000));
            benchmark::DoNotOptimize(pcmLevel(QByteArrayView(chunk)));
        }
    }
}
BENCHMARK(BM_CaptureConversionAndLevelPerSecond)->Unit(benchmark::kMicrosecond);

// From AudioCapture::start to the first chunk on the capture thread, with an input that has its first
// buffer ready at once (the sound server's own latency is not part of it).
static void BM_StartToFirstChunk(benchmark::State& state) {
    TempHome home;
    const AudioInput::Format format{48000, 2, AudioInput::SampleType::Float};
    auto source = BufferAudioSource::make(format, makeTone(format, 0.1, 440, 0.5));
    source->intervalMs = 0;
    auto installed = source->install();
    for (auto _ : state) {
        std::atomic<bool> arrived{false};
        QElapsedTimer timer;
        std::shared_ptr<AudioCapture> capture = AudioCapture::create();
        capture->setOnData([&](const QByteArray&) { arrived = true; });
        timer.start();
        capture->start(std::nullopt);
        while (!arrived) {
            QCoreApplication::processEvents();
            QThread::yieldCurrentThread();
        }
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        capture->stop();
    }
}
BENCHMARK(BM_StartToFirstChunk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
