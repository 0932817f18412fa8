#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "history/HistoryLocalCipher.h"
#include "platform/Defaults.h"
#include "round/DictationDraftStore.h"
#include "round/RoundSpool.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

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

// One draft write of a long dictation (2,000 characters) as the main thread pays it: the text reaches the
// pending file, and its fsyncs are left to the drafts queue, which finishes them outside the timing (a
// round's writes are a second apart). `synced` times the wait for them too, which is what a write cost the
// main thread when it synced in place.
void BM_DraftWrite(benchmark::State& state) {
    const bool synced = state.range(0) != 0;
    TempHome home;
    InMemoryKeychain keychain;
    AppState settings{Defaults::standard()};
    settings.setSaveHistory(true);
    DictationDraftStore drafts(settings, home.file(QStringLiteral("drafts")));
    drafts.begin(std::nullopt);
    DictationDraftStore::waitUntilSynced();
    const QString text(2000, QLatin1Char('w'));
    for (auto _ : state) {
        drafts.update(text, false);
        if (synced) {
            DictationDraftStore::waitUntilSynced();
        } else {
            state.PauseTiming();
            DictationDraftStore::waitUntilSynced();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_DraftWrite)->ArgName("synced")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

#include "cleanup/CleanupRound.h"
#include "round/RoundTranscript.h"

namespace {

// The fastest repetition: on a machine shared with other work it is the one least disturbed.
double fastest(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

// The round's own text work on every recognizer update once the utterance holds `words` final words (100,
// 750 and 3,000): the transcript gains a final word and gets a new interim one, and the round composes the
// text it shows and strips the instructions for the draft. Its cost should not grow with the utterance. The
// floor beside it is the one copy of the whole text that every update makes.
void BM_RoundTranscriptUpdate(benchmark::State& state) {
    QString finalText;
    for (int64_t i = 0; i < state.range(0); ++i) {
        finalText += QStringLiteral(" word");
    }
    const QString interim = QStringLiteral(" next");
    const CleanupRound round;
    RoundTranscript transcript;
    transcript.update(finalText, interim);
    for (auto _ : state) {
        finalText += QStringLiteral(" word");
        transcript.update(finalText, interim);
        benchmark::DoNotOptimize(round.composeText(transcript.characters()));
        benchmark::DoNotOptimize(round.strippingInstructions(transcript.characters()));
    }
}
BENCHMARK(BM_RoundTranscriptUpdate)
    ->Arg(100)
    ->Arg(750)
    ->Arg(3000)
    ->Iterations(100)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMicrosecond);

void BM_RoundTranscriptCopyFloor(benchmark::State& state) {
    QString finalText;
    for (int64_t i = 0; i < state.range(0); ++i) {
        finalText += QStringLiteral(" word");
    }
    const QString interim = QStringLiteral(" next");
    for (auto _ : state) {
        finalText += QStringLiteral(" word");
        benchmark::DoNotOptimize(QString(finalText + interim));
    }
}
BENCHMARK(BM_RoundTranscriptCopyFloor)
    ->Arg(100)
    ->Arg(750)
    ->Arg(3000)
    ->Iterations(100)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMicrosecond);

} // namespace
