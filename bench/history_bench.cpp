#include "base/Clock.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "history/HistoryDatabase.h"
#include "history/HistoryStore.h"
#include "platform/Defaults.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QUuid>

#include <sqlite3.h>

#include <ctime>
#include <malloc.h>

namespace {

HistoryLocalCipher makeCipher(const QString& owner, bool create) {
    return HistoryLocalCipher(owner, create);
}

// A dictated sentence of ordinary length, a little different every time.
HistoryEntry sampleEntry(int i, qint64 now) {
    HistoryEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = now - qint64(i) * 60'000;
    entry.raw = QStringLiteral("so the meeting on thursday moved to three pm number %1 okay").arg(i);
    entry.clean = QStringLiteral("So the meeting on Thursday moved to 3 p.m. (number %1), okay.").arg(i);
    entry.audioMs = 4000 + i % 5000;
    if (i % 7 == 0) {
        entry.app = QStringLiteral("Slack");
    }
    return entry;
}

// Bytes the allocator hands out, every arena and every mapped block together.
double heapInUseMb() {
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// CPU time of every thread of the process, which a busy machine disturbs less than the wall clock.
double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

void settle(HistoryStore& store) {
    do {
        store.io().drain();
        QCoreApplication::processEvents();
    } while (store.isBusy());
    store.io().drain();
    QCoreApplication::processEvents();
}

// One shared history of 100,000 entries for the load and search benchmarks.
struct LargeHistory {
    TempHome home;
    InMemoryKeychain keychain;
    QList<HistoryEntry> entries;

    LargeHistory() {
        const qint64 now = Clock::current().nowMs();
        entries.reserve(100'000);
        for (int i = 0; i < 100'000; ++i) {
            entries.append(sampleEntry(i, now));
        }
        SerialQueue queue(QStringLiteral("bench.history"));
        queue.sync([&] {
            auto database = HistoryDatabase::open(Paths::appSupport(), QStringLiteral("local"), &makeCipher);
            database->replaceEntries(entries, 0, std::nullopt);
        });
    }
};

LargeHistory& largeHistory() {
    static LargeHistory history;
    return history;
}

} // namespace

// Adding 1,000 rounds one after another through the store, each persisted before the next is applied.
static void BM_AddAndPersist1000Entries(benchmark::State& state) {
    double cpuMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TempHome home;
        InMemoryKeychain keychain;
        AppState settings(Defaults::standard());
        settings.setSaveHistory(true);
        HistoryStore store(Paths::appSupport(), &makeCipher, false, settings);
        settle(store);
        const qint64 now = Clock::current().nowMs();
        const double cpuStart = processCpuMs();
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i) {
            HistoryStore::NewEntry round;
            const HistoryEntry sample = sampleEntry(i, now);
            round.id = sample.id;
            round.date = now + i;
            round.raw = sample.raw;
            round.clean = sample.clean;
            round.audioMs = sample.audioMs;
            store.addEntry(std::move(round));
        }
        settle(store);
        benchmark::DoNotOptimize(store.entries().size());
        if (store.entries().size() != 1000 || store.storageFailed()) {
            state.SkipWithError("entries were not stored");
        }
        cpuMs += processCpuMs() - cpuStart;
    }
    state.counters["process_cpu_ms"] = cpuMs / double(state.iterations());
}
BENCHMARK(BM_AddAndPersist1000Entries)->Unit(benchmark::kMillisecond)->Iterations(2);

// Opening an owner's history of 100,000 entries as the store does: verify, retention pass, statistics.
static void BM_Load100kEntries(benchmark::State& state) {
    LargeHistory& history = largeHistory();
    SerialQueue queue(QStringLiteral("bench.history"));
    const double cpuStart = processCpuMs();
    double heldMb = 0;
    double heldAfterSaveMb = 0;
    for (auto _ : state) {
        HistoryStore::OpenResult result;
        queue.sync([&] {
            const double heapBefore = heapInUseMb();
            result = HistoryStore::openDatabase(Paths::appSupport(), QStringLiteral("local"), &makeCipher,
                                                false, 0, nullptr);
            if (result.failed || result.entries.size() != history.entries.size()) {
                state.SkipWithError("the history did not load");
            }
            // What an open history holds: the entries handed to the store and the database's own copies.
            heldMb = heapInUseMb() - heapBefore;
            // The entries by id, which the first save pass makes.
            benchmark::DoNotOptimize(result.database->cachedEntries().size());
            heldAfterSaveMb = heapInUseMb() - heapBefore;
            result.database.reset(); // closed on the queue, as the store does
        });
        benchmark::DoNotOptimize(result.entries.size());
    }
    state.counters["process_cpu_ms"] = (processCpuMs() - cpuStart) / double(state.iterations());
    state.counters["held_mb"] = heldMb;
    state.counters["held_after_save_mb"] = heldAfterSaveMb;
}
BENCHMARK(BM_Load100kEntries)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor of the load: the same records read through SQLite and their envelopes opened, on one thread.
static void BM_Load100kEntriesFloor(benchmark::State& state) {
    largeHistory();
    SerialQueue queue(QStringLiteral("bench.history"));
    queue.sync([&] {
        auto database = HistoryDatabase::open(Paths::appSupport(), QStringLiteral("local"), &makeCipher);
        const QByteArray path = QFile::encodeName(database->url());
        const HistoryLocalCipher& cipher = database->cipher();
        const double cpuStart = processCpuMs();
        for (auto _ : state) {
            sqlite3* db = nullptr;
            sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(db, "SELECT id,json FROM records ORDER BY date DESC,id", -1, &statement,
                               nullptr);
            HistoryLocalCipher::Opener opener(cipher);
            qsizetype opened = 0;
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const QString id =
                    QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
                const QByteArray sealed(static_cast<const char*>(sqlite3_column_blob(statement, 1)),
                                        sqlite3_column_bytes(statement, 1));
                opened += opener.open(sealed, QStringLiteral("record"), id).size();
            }
            sqlite3_finalize(statement);
            sqlite3_close(db);
            benchmark::DoNotOptimize(opened);
        }
        state.counters["process_cpu_ms"] = (processCpuMs() - cpuStart) / double(state.iterations());
    });
}
BENCHMARK(BM_Load100kEntriesFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

// What bounds the load from below: the open's integrity check of the same file, which runs beside the load
// on a second connection (read through a memory map, as the open reads it).
static void BM_IntegrityCheck100kEntries(benchmark::State& state) {
    largeHistory();
    SerialQueue queue(QStringLiteral("bench.history"));
    QByteArray path;
    queue.sync([&] {
        path = QFile::encodeName(
            HistoryDatabase::open(Paths::appSupport(), QStringLiteral("local"), &makeCipher)->url());
    });
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_exec(db, "PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr);
        if (sqlite3_step(statement) != SQLITE_ROW ||
            qstrcmp(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "ok") != 0) {
            state.SkipWithError("the check failed");
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
}
BENCHMARK(BM_IntegrityCheck100kEntries)->Unit(benchmark::kMillisecond)->Iterations(3);

// One search over the loaded entries, as the history page filters them by a typed word.
static void BM_Search100kEntries(benchmark::State& state) {
    const QList<HistoryEntry>& entries = largeHistory().entries;
    const QString query = QStringLiteral("NUMBER 4242");
    for (auto _ : state) {
        qsizetype hits = 0;
        for (const HistoryEntry& entry : entries) {
            if (entry.clean.contains(query, Qt::CaseInsensitive) ||
                entry.raw.contains(query, Qt::CaseInsensitive)) {
                ++hits;
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations() * entries.size());
}
BENCHMARK(BM_Search100kEntries)->Unit(benchmark::kMillisecond);

namespace {

// An owner's history of 200 entries whose recordings of `seconds` each are all kept, opened by a store.
struct KeptRecordings {
    TempHome home;
    InMemoryKeychain keychain;
    AppState settings{Defaults::standard()};
    std::unique_ptr<HistoryStore> store;
    QString audioFolder;
    qint64 now = Clock::current().nowMs();

    explicit KeptRecordings(int seconds) {
        settings.setSaveHistory(true);
        QList<HistoryEntry> entries;
        for (int i = 0; i < HistoryStore::keptRecordingLimit; ++i) {
            entries.append(sampleEntry(i, now));
        }
        const QByteArray wav = HistoryStore::wavFileData(QByteArray(qsizetype(seconds) * 32'000, '\x11'));
        SerialQueue queue(QStringLiteral("bench.history"));
        queue.sync([&] {
            auto database = HistoryDatabase::open(Paths::appSupport(), QStringLiteral("local"), &makeCipher);
            database->replaceEntries(entries, 0, std::nullopt);
            for (const HistoryEntry& entry : entries) {
                HistoryStore::writeAudio(wav, entry.id, database->audioFolder(), database->cipher());
            }
            audioFolder = database->audioFolder();
        });
        store = std::make_unique<HistoryStore>(Paths::appSupport(), &makeCipher, false, settings);
        settle(*store);
    }
};

} // namespace

// One round saved while 200 recordings of 10 s or 30 s are kept: the save and the recordings sweep that
// follows it (which deletes the recording that fell out of the newest 200). The figure should not grow
// with the audio kept; BM_ListAudioFolder is its floor.
static void BM_SaveWithKeptRecordings(benchmark::State& state) {
    KeptRecordings history(int(state.range(0)));
    double cpuMs = 0;
    int i = 0;
    for (auto _ : state) {
        HistoryStore::NewEntry round;
        round.id = QUuid::createUuid();
        round.date = history.now + ++i;
        round.raw = QStringLiteral("one more round");
        round.clean = QStringLiteral("One more round.");
        const double cpuStart = processCpuMs();
        history.store->addEntry(std::move(round));
        settle(*history.store);
        cpuMs += processCpuMs() - cpuStart;
        if (history.store->storageFailed()) {
            state.SkipWithError("the save failed");
        }
    }
    state.counters["process_cpu_ms"] = cpuMs / double(state.iterations());
    state.counters["recordings"] = double(QDir(history.audioFolder).entryList(QDir::Files).size());
}
BENCHMARK(BM_SaveWithKeptRecordings)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(20);

// The floor of the sweep: listing the audio folder of 200 recordings.
static void BM_ListAudioFolder(benchmark::State& state) {
    KeptRecordings history(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(QDir(history.audioFolder).entryInfoList(QDir::Files, QDir::Name).size());
    }
}
BENCHMARK(BM_ListAudioFolder)->Unit(benchmark::kMillisecond);
