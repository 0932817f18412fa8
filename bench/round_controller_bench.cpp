#include "base/Paths.h"
#include "base/SupportDiagnostics.h"
#include "cleanup/CleanupRecoveryProtocolState.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "history/HistoryLocalCipher.h"
#include "history/HistoryStore.h"
#include "platform/Defaults.h"
#include "round/DictationDraftStore.h"
#include "round/RoundController.h"
#include "round/RoundParts.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/ScriptedDesktop.h"
#include "support/StandInBackend.h"
#include "support/StandInRecognizer.h"
#include "support/TempHome.h"
#include "support/TestPermissions.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonObject>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// The clock belongs to the calling thread, so two readings can be subtracted only if both were
// taken on the same one. A reading of 2 s and 500,000,000 ns gives 2500.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// Mono 16-bit samples at 16 kHz: 16 samples or 32 bytes per millisecond, so 800 ms gives 12,800
// samples in 25,600 bytes. The loop writes every byte of the uninitialized buffer, and the
// amplitude of 8000 stays well inside qint16.
QByteArray tone(int ms) {
    QByteArray pcm(ms * 32, Qt::Uninitialized);
    for (int i = 0; i < ms * 16; ++i) {
        qToLittleEndian(qint16(std::lround(8000 * std::sin(2 * M_PI * 440.0 * i / 16000.0))),
                        pcm.data() + 2 * i);
    }
    return pcm;
}

// A microphone the benchmark plays by hand. The consumer is set and cleared by the round and read
// by feed, so the lock guards it.
class FedCapture final : public RoundAudioCapture {
public:
    void setConsumer(std::function<void(const QByteArray&)> consumer) override {
        std::lock_guard guard(lock);
        this->consumer = std::move(consumer);
    }
    void start() override {}
    void stop() override {
        std::lock_guard guard(lock);
        consumer = nullptr;
    }
    // Delivers one chunk from a thread of its own, as a capture thread would, and returns when the
    // consumer has finished. The consumer must therefore not wait for the calling thread. With no
    // consumer set the chunk is dropped silently.
    void feed(const QByteArray& pcm) {
        std::function<void(const QByteArray&)> call;
        {
            std::lock_guard guard(lock);
            // Copied so that the call runs without the lock; a consumer that called stop() would
            // otherwise deadlock on this non-recursive mutex.
            call = consumer;
        }
        if (call) {
            // The join keeps the references to call and pcm valid and puts the consumer's CPU time
            // on the other thread.
            std::thread([&] { call(pcm); }).join();
        }
    }
    std::mutex lock;
    std::function<void(const QByteArray&)> consumer;
};

// Draws nothing, so no painting cost enters the figures; it just remembers whether the panel is
// up, to answer panelVisible.
class QuietSurface final : public RoundSurface {
public:
    void showRecording(const std::optional<QString>&) override { panel = true; }
    void showProcessing(bool) override {}
    void hidePanel() override { panel = false; }
    bool panelVisible() const override { return panel; }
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
    void warmUpCapture() override {}
    bool panel = false;
};

// The round's own work from stop to the delivered text, and the start's up to the open microphone: the main
// thread's CPU time from the stop until the round is idle again. Waiting costs no CPU time, so the 0.15 s
// hand-off and the time the loopback stand-ins take to finish the utterance and answer the clean-up (on their
// own threads) are left out; what remains is the round's own code plus the client side of its requests on the
// main thread. 100 rounds; the counters give the 50th and 99th percentiles and the worst round in
// milliseconds.
void BM_RoundStopToDelivered(benchmark::State& state) {
    TempHome home;
    InMemoryKeychain keychain;
    TestPermissions permissions;
    permissions.accessibility = true;
    permissions.microphone = true;
    Defaults::reloadAll();
    AppState& settings = AppState::shared();
    settings.setSaveHistory(true);
    StandInBackend backend;
    backend.serveAsBackend();
    AuthKeychain::set(u"session"_s, u"bench-token"_s);
    // One hour ahead of the current time, so the key does not expire during the run.
    const QString expiry =
        QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch() + 3600000, Qt::UTC)
            .toString(Qt::ISODate);
    backend.on("POST", "v1/soniox-key",
               StandInBackend::Reply::json(QJsonObject{{u"api_key"_s, u"k"_s}, {u"expires_at"_s, expiry}}));
    backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/cleanup",
               StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Hello world."_s}}));
    CleanupRecoveryProtocolState::shared().update(QByteArray(R"({"cleanup_short_local": false})"), 200);
    StandInRecognizer recognizer;
    using Token = StandInRecognizer::Token;
    // The interim entry lacks the word "world", so the wait for "hello world" below ends with the
    // final one.
    recognizer.setScript(StandInRecognizer::Script()
                             .at(200, {Token::interim(u"hello"_s, 0, 150)})
                             .at(600, {Token::final(u"hello world"_s, 0, 580)}));
    ScriptedDesktop desktop;
    auto app = desktop.addApplication(4101, u"Editor"_s, u"org.example.Editor"_s);
    auto field = desktop.addField(desktop.addWindow(app, u"Notes"_s), QString(), TextRange{0, 0});
    desktop.activate(4101);

    HistoryStore history(
        Paths::appSupport(),
        [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false, settings);
    DictationDraftStore drafts(settings);
    auto capture = std::make_shared<FedCapture>();
    RoundParts parts;
    // The round takes ownership of the capture it is given, but the benchmark must keep one to
    // feed. Each call therefore returns a thin forwarder to the same shared FedCapture.
    parts.makeCapture = [capture]() -> std::unique_ptr<RoundAudioCapture> {
        struct Forward final : RoundAudioCapture {
            std::shared_ptr<FedCapture> to;
            void setConsumer(std::function<void(const QByteArray&)> c) override {
                to->setConsumer(std::move(c));
            }
            void start() override {}
            void stop() override { to->stop(); }
        };
        auto forward = std::make_unique<Forward>();
        forward->to = capture;
        return forward;
    };
    parts.surface = std::make_shared<QuietSurface>();
    parts.drafts = roundDrafts(drafts, history);
    parts.openSpool = roundSpools(history);
    // Declared after history, drafts and desktop, so it is destroyed before them.
    RoundController controller(std::move(parts), history, desktop);
    controller.keys.clear();
    controller.speechURLForTesting = recognizer.url();
    const QByteArray speech = tone(800);

    QList<double> samples;
    QList<double> starts;
    for (auto _ : state) {
        // Cleared per iteration, so the counters would describe the last one if there were
        // several.
        samples.clear();
        starts.clear();
        for (int round = 0; round < 100; ++round) {
            state.PauseTiming();
            // The delivery check below looks for text in this field; text left from the round
            // before would hide a failed delivery.
            field->text = QString();
            field->selection = TextRange{0, 0};
            // The start's main-thread CPU: everything up to the open microphone, with the 30 ms pass in which
            // the pill is drawn and an early Esc is seen.
            const double pressed = threadCpuMs();
            // The start sample covers this call alone; work done during the wait that follows is
            // not in it.
            controller.handleShortcut(ShortcutAction::dictate);
            starts.append(threadCpuMs() - pressed);
            // A leftover draft of the round before goes to history first; the microphone opens after that.
            waitUntil([&] { return controller.isRecording(); }, 5000);
            // Must come after recording has begun, because a chunk fed before a consumer is set is
            // lost.
            capture->feed(speech);
            if (!waitUntil([&] { return controller.latestText().contains(u"hello world"_s); }, 5000)) {
                state.SkipWithError(
                    ("no text from the recognizer in round " + std::to_string(round)).c_str());
                return;
            }
            state.ResumeTiming();
            const double start = threadCpuMs();
            controller.stop();
            // What the event loop runs on this thread during the wait counts towards the sample,
            // while sleeping adds nothing.
            waitUntil([&] { return !controller.busy(); }, 10000);
            samples.append(threadCpuMs() - start);
            // Being idle is not proof of delivery, since a round can also end without text, so the
            // field is checked too.
            if (controller.busy() || field->text.value_or(QString()).isEmpty()) {
                const QString why = u"round "_s + QString::number(round) + u" did not deliver: busy "_s +
                                    QString::number(controller.busy()) + u" text "_s +
                                    field->text.value_or(QString());
                state.SkipWithError(why.toStdString().c_str());
                return;
            }
        }
    }
    std::sort(starts.begin(), starts.end());
    state.counters["start_cpu_p50_ms"] = starts.value(starts.size() / 2);
    state.counters["start_cpu_max_ms"] = starts.isEmpty() ? 0 : starts.last();
    std::sort(samples.begin(), samples.end());
    // With 100 samples this is index 50, the 51st smallest. An empty list gives 0, because value()
    // returns a default outside the range.
    state.counters["p50_ms"] = samples.value(samples.size() / 2);
    // With 100 samples the index is min(99, 9900 / 100) = 99, the last one, so this equals the
    // maximum; the two differ from 101 samples on.
    state.counters["p99_ms"] =
        samples.value(std::min<qsizetype>(samples.size() - 1, (samples.size() * 99) / 100));
    state.counters["max_ms"] = samples.isEmpty() ? 0 : samples.last();
    state.counters["cleaned"] = double(backend.requests(u"v1/cleanup"_s).size());
    SupportDiagnostics::flush();
}
// One iteration already holds the 100 rounds the percentiles are taken from.
BENCHMARK(BM_RoundStopToDelivered)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
