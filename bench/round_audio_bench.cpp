#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "history/HistoryLocalCipher.h"
#include "history/HistoryStore.h"
#include "platform/AudioConverter.h"
#include "platform/AudioInput.h"
#include "platform/Defaults.h"
#include "round/AudioCapture.h"
#include "round/DictationDraftStore.h"
#include "round/RoundController.h"
#include "round/RoundParts.h"
#include "round/VoiceLevel.h"
#include "support/BufferAudioInput.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/ScriptedDesktop.h"
#include "support/StandInRecognizer.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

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

namespace {

// Stands for the cue and the panels; prepares the microphone for the next round as the application does.
class PreparingSurface final : public RoundSurface {
public:
    void showRecording(const std::optional<QString>&) override {}
    void showProcessing(bool) override {}
    void hidePanel() override {}
    bool panelVisible() const override { return false; }
    void showResult(const QString&, const QString&, bool, bool) override {}
    void showRetry(const QString&, std::function<void()>) override {}
    void dismissResult() override {}
    bool hintShowing() const override { return false; }
    void setHintShowing(bool) override {}
    void startCue() override {}
    void stopCue() override {}
    void cancelCue() override {}
    void muteOutput() override {}
    void unmuteOutput() override {}
    void warmUpCapture() override { AudioCapture::warmUp(std::nullopt); }
};

} // namespace

// From the shortcut's press to the first chunk of the microphone reaching the round, on the sound server of
// the test desktop (run under scripts/with-desktop.sh; VELMORA_SOUND_SERVER=pipewire for PipeWire): the whole
// start of a round (its 30 ms pass of the event loop included) with the capture prepared after the round
// before, and the time the server takes to deliver. Each press comes 2.5 s after the round before ended, as
// a user's does (a PulseAudio null sink adopts a new stream's latency only when its thread next wakes). 20
// rounds; the counters give the median and the worst round in milliseconds.
static void BM_PressToFirstChunk(benchmark::State& state) {
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        state.SkipWithError("needs the sound server of scripts/with-desktop.sh");
        return;
    }
    TempHome home;
    InMemoryKeychain keychain;
    TestPermissions permissions;
    permissions.microphone = true;
    Defaults::reloadAll();
    AppState::shared().setSaveHistory(false);
    StandInRecognizer recognizer;
    ScriptedDesktop desktop;
    auto app = desktop.addApplication(4101, u"Editor"_s, u"org.example.Editor"_s);
    desktop.addField(desktop.addWindow(app, u"Notes"_s), QString(), TextRange{0, 0});
    desktop.activate(4101);
    HistoryStore history(
        Paths::appSupport(),
        [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false,
        AppState::shared());
    DictationDraftStore drafts(AppState::shared());

    // The round's microphone, with the time its first chunk arrived.
    struct Timed {
        std::mutex lock;
        std::optional<QElapsedTimer> sincePress;
        qint64 firstChunkMs = -1;
        int prepared = 0; // rounds that started with the prepared capture
    };
    auto timed = std::make_shared<Timed>();
    RoundParts parts;
    parts.makeCapture = [timed]() -> std::unique_ptr<RoundAudioCapture> {
        struct Stamping final : RoundAudioCapture {
            std::unique_ptr<RoundAudioCapture> microphone = microphoneCapture();
            std::shared_ptr<Timed> timed;
            void setConsumer(std::function<void(const QByteArray&)> consumer) override {
                microphone->setConsumer([timed = timed, consumer](const QByteArray& pcm) {
                    {
                        std::lock_guard guard(timed->lock);
                        if (timed->firstChunkMs < 0 && timed->sincePress) {
                            timed->firstChunkMs = timed->sincePress->elapsed();
                        }
                    }
                    consumer(pcm);
                });
            }
            void start() override {
                microphone->start();
                std::lock_guard guard(timed->lock);
                timed->prepared += microphone->wasPrepared() ? 1 : 0;
            }
            void stop() override { microphone->stop(); }
            bool wasPrepared() const override { return microphone->wasPrepared(); }
        };
        auto stamping = std::make_unique<Stamping>();
        stamping->timed = timed;
        return stamping;
    };
    parts.surface = std::make_shared<PreparingSurface>();
    parts.drafts = roundDrafts(drafts, history);
    parts.openSpool = roundSpools(history);
    RoundController controller(std::move(parts), history, desktop);
    controller.keys = {{u"SONIOX_API_KEY"_s, u"bench-key"_s}};
    controller.speechURLForTesting = recognizer.url();
    AudioCapture::warmUp(std::nullopt);

    QList<double> samples;
    for (auto _ : state) {
        for (int round = 0; round < 20; ++round) {
            waitUntil([] { return false; }, 2500);
            {
                std::lock_guard guard(timed->lock);
                timed->firstChunkMs = -1;
                timed->sincePress.emplace();
                timed->sincePress->start();
            }
            controller.handleShortcut(ShortcutAction::dictate);
            const bool arrived = waitUntil(
                [&] {
                    std::lock_guard guard(timed->lock);
                    return timed->firstChunkMs >= 0;
                },
                5000);
            if (!arrived) {
                state.SkipWithError(("no audio in round " + std::to_string(round)).c_str());
                return;
            }
            {
                std::lock_guard guard(timed->lock);
                samples.append(static_cast<double>(timed->firstChunkMs));
            }
            controller.cancel(false);
            waitUntil([&] { return !controller.busy(); }, 5000);
        }
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples.value(samples.size() / 2);
    state.counters["max_ms"] = samples.isEmpty() ? 0 : samples.last();
    state.counters["min_ms"] = samples.isEmpty() ? 0 : samples.first();
    state.counters["prepared"] = timed->prepared;
}
BENCHMARK(BM_PressToFirstChunk)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor of the press benchmark: a stream opened ahead (as the prepared capture is), started, until its
// first frames reach the capture thread; nothing converted. 20 starts, 2.5 s apart, on the test desktop's
// sound server.
static void BM_UncorkedStreamToFirstFrames(benchmark::State& state) {
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        state.SkipWithError("needs the sound server of scripts/with-desktop.sh");
        return;
    }
    SerialQueue& queue = AudioCapture::prepareQueue();
    QList<double> samples;
    for (auto _ : state) {
        for (int round = 0; round < 20; ++round) {
            std::unique_ptr<AudioInput> input;
            queue.sync([&] { input = AudioInput::open(std::nullopt, nullptr); });
            waitUntil([] { return false; }, 2500);
            auto firstMs = std::make_shared<std::atomic<qint64>>(-1);
            QElapsedTimer sinceStart;
            queue.sync([&] {
                sinceStart.start();
                input->start(
                    [firstMs, sinceStart](QByteArrayView) {
                        if (firstMs->load() < 0) {
                            firstMs->store(sinceStart.elapsed());
                        }
                    },
                    [](const QString&) {});
            });
            if (!waitUntil([&] { return firstMs->load() >= 0; }, 5000)) {
                state.SkipWithError("no frames");
                return;
            }
            samples.append(static_cast<double>(firstMs->load()));
            queue.sync([&] {
                input->stop();
                input.reset();
            });
        }
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples.value(samples.size() / 2);
    state.counters["max_ms"] = samples.isEmpty() ? 0 : samples.last();
    state.counters["min_ms"] = samples.isEmpty() ? 0 : samples.first();
}
BENCHMARK(BM_UncorkedStreamToFirstFrames)->Iterations(1)->Unit(benchmark::kMillisecond);
