#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "history/HistoryLocalCipher.h"
#include "platform/Defaults.h"
#include "round/DictationDraftStore.h"
#include "round/RoundSpool.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QUuid>

namespace {

HistoryLocalCipher benchCipher() {
    return HistoryLocalCipher::withKey(QStringLiteral("local"), QByteArray(32, '\x42'));
}

// What the audio thread pays per capture chunk (85 ms of audio): a copy and a queued call.
void BM_SpoolAppendOnAudioThread(benchmark::State& state) {
    TempHome home;
    auto spool = RoundSpool::create(home.file(QStringLiteral("spool")), QUuid::createUuid(), benchCipher());
    const QByteArray chunk(2730, '\x11');
    for (auto _ : state) {
        spool->append(chunk);
    }
    spool->finishAndWait(true);
}
BENCHMARK(BM_SpoolAppendOnAudioThread);

// A whole second of audio through the spool queue: sealing and appending one record.
void BM_SpoolSecondOfAudio(benchmark::State& state) {
    TempHome home;
    auto spool = RoundSpool::create(home.file(QStringLiteral("spool")), QUuid::createUuid(), benchCipher());
    const QByteArray second(RoundSpool::recordBytes, '\x11');
    for (auto _ : state) {
        spool->append(second);
        spool->queue().drain();
    }
    spool->finishAndWait(true);
}
BENCHMARK(BM_SpoolSecondOfAudio)->Unit(benchmark::kMicrosecond);

// Decoding the spool of a round at the 300 s cap, as recovery does at an open.
void BM_SpoolReadCappedRound(benchmark::State& state) {
    TempHome home;
    const QUuid id = QUuid::createUuid();
    auto spool = RoundSpool::create(home.file(QStringLiteral("spool")), id, benchCipher());
    const QByteArray second(RoundSpool::recordBytes, '\x11');
    for (int i = 0; i < 300; ++i) {
        spool->append(second);
    }
    spool->finishAndWait(false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(RoundSpool::readRecords(spool->url(), id, benchCipher()).pcm.size());
    }
}
BENCHMARK(BM_SpoolReadCappedRound)->Unit(benchmark::kMillisecond);

// One crash-safe draft write of a long dictation (2,000 characters), fsyncs included.
void BM_DraftWrite(benchmark::State& state) {
    TempHome home;
    InMemoryKeychain keychain;
    AppState settings{Defaults::standard()};
    settings.setSaveHistory(true);
    DictationDraftStore drafts(settings, home.file(QStringLiteral("drafts")));
    drafts.begin(std::nullopt);
    const QString text(2000, QLatin1Char('w'));
    for (auto _ : state) {
        drafts.update(text, false);
    }
}
BENCHMARK(BM_DraftWrite)->Unit(benchmark::kMicrosecond);

} // namespace
