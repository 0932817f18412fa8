/*
 * Times grapheme counting and a seal followed by an open, then weighs idle queues by memory rather
 * than time. For the queues, the process's memory totals are read before and after sixteen are
 * started, and the average growth per queue is reported as counters. The totals cover the whole
 * process, so anything else it allocates between the two readings is counted too.
 */
#include "base/Crypto.h"
#include "base/SerialQueue.h"
#include "base/Text.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <malloc.h>
#include <memory>
#include <vector>

static void BM_GraphemeCount(benchmark::State& state) {
    // Each repeat is 14 UTF-16 units but 11 graphemes, as the thumb and its skin tone take four
    // units and count as one.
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

namespace {

// Resident and written (private dirty) KiB of this process.
std::pair<double, double> residentAndWrittenKiB() {
    QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
    double resident = 0;
    double written = 0;
    if (rollup.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : rollup.readAll().split('\n')) {
            // "Rss:   5120 kB" splits into Rss:, 5120 and kB, so the number is at index 1; if the
            // file does not open, both figures stay 0.
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() >= 2 && parts[0] == "Rss:") {
                resident = parts[1].toDouble();
            } else if (parts.size() >= 2 && parts[0] == "Private_Dirty:") {
                written = parts[1].toDouble();
            }
        }
    }
    return {resident, written};
}

} // namespace

// What a started queue costs while it idles: its thread's stack, event loop and share of malloc's arenas,
// after one piece of work that allocates and frees as a store's load does. The application bounds the arenas
// to four.
static void BM_IdleQueueMemory(benchmark::State& state) {
    // Set before the queues' threads start, since malloc adds arenas as threads come to allocate.
    mallopt(M_ARENA_MAX, 4);
    constexpr int queues = 16;
    double resident = 0;
    double written = 0;
    for (auto _ : state) {
        const auto [residentBefore, writtenBefore] = residentAndWrittenKiB();
        std::vector<std::unique_ptr<SerialQueue>> made;
        for (int i = 0; i < queues; ++i) {
            made.push_back(std::make_unique<SerialQueue>(QStringLiteral("bench.idle-%1").arg(i)));
            made.back()->async([] {
                std::vector<std::unique_ptr<QByteArray>> records;
                for (int j = 0; j < 512; ++j) {
                    records.push_back(std::make_unique<QByteArray>(200, 'x'));
                }
            });
        }
        // Every queue must have done its work before the second reading, while the vector still
        // keeps them all alive.
        for (const auto& queue : made) {
            queue->drain();
        }
        const auto [residentAfter, writtenAfter] = residentAndWrittenKiB();
        resident += (residentAfter - residentBefore) / queues;
        written += (writtenAfter - writtenBefore) / queues;
    }
    state.counters["resident_KiB_per_queue"] = resident / double(state.iterations());
    state.counters["private_KiB_per_queue"] = written / double(state.iterations());
}
BENCHMARK(BM_IdleQueueMemory)->Iterations(5)->Unit(benchmark::kMillisecond);
