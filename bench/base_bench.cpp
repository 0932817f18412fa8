#include "base/Crypto.h"
#include "base/Text.h"

#include <benchmark/benchmark.h>

static void BM_GraphemeCount(benchmark::State& state) {
    const QString text = QStringLiteral("Hello 世界 👍🏽 ").repeated(64);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Text::graphemeCount(text));
    }
}
BENCHMARK(BM_GraphemeCount);

static void BM_SealOpen4K(benchmark::State& state) {
    const QByteArray key = Crypto::randomBytes(32);
    const QByteArray plain(4096, 'x');
    for (auto _ : state) {
        auto box = Crypto::seal(key, plain, "owner|bench");
        benchmark::DoNotOptimize(Crypto::open(key, *box, "owner|bench"));
    }
}
BENCHMARK(BM_SealOpen4K);
