// The command-line history tools over a history of 100,000 entries: a page of "list", a "search" that has to
// open every record (no match) and one that fills its page early, and the JSON Lines export.
#include "history/HistoryDatabase.h"
#include "history/HistoryLocalQuery.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QUuid>

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace {

const QByteArray benchKey(32, '\x42');

// CPU time of every thread of the process, which a busy machine disturbs less than the wall clock.
double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// Has the shape of the factory that HistoryDatabase::open expects, so the second parameter is
// accepted and ignored. Writing, querying and the raw read all get their cipher here; with
// different keys the stored records could not be opened again.
HistoryLocalCipher fixedCipher(const QString& owner, bool) {
    return HistoryLocalCipher::withKey(owner, benchKey);
}

struct ToolHistory {
    static constexpr int size = 100'000;
    TempHome home;
    QString path;

    // Fills the database once and keeps only its path. The query code opens the history by that
    // path, so the cipher factory has to be installed first for it to use the same fixed key.
    ToolHistory() {
        HistoryLocalQuery::setMakeCipher([](const QString& owner) { return fixedCipher(owner, false); });
        auto db =
            HistoryDatabase::open(home.file(QStringLiteral("data")), QStringLiteral("local"), &fixedCipher);
        db->setMeta(QStringLiteral("aiAllowed"), QStringLiteral("1"));
        db->setMeta(QStringLiteral("historyDays"), QStringLiteral("0"));
        const qint64 now = HistoryDatabase::nowMilliseconds();
        // One transaction around all the inserts; without it SQLite would commit each record on
        // its own and the setup would take far longer.
        db->exec("BEGIN");
        for (int i = 0; i < size; ++i) {
            HistoryEntry entry;
            entry.id = QUuid::createUuid();
            // One entry per minute going back from now, so 100,000 entries cover about 69 days.
            entry.date = now - qint64(i) * 60'000;
            entry.raw = QStringLiteral("so the meeting on thursday moved to three pm number %1 okay").arg(i);
            entry.clean =
                QStringLiteral("So the meeting on Thursday moved to 3 p.m. (number %1), okay.").arg(i);
            entry.audioMs = 4000;
            db->saveRecord(entry, entry.date, 0);
        }
        db->exec("COMMIT");
        path = db->url();
    }
};

// Built on the first call and then shared by the benchmarks that ask for it. Callers fetch it
// before their timing loop, so the long setup is not measured, and they must leave the records
// unchanged because later benchmarks read the same file.
ToolHistory& history() {
    static ToolHistory shared;
    return shared;
}

// Sends one request, serialised once up front, through the same entry point again and again. A
// non-zero status ends the benchmark with the answer's own line as the error and leaves the CPU
// counter unset.
void run(benchmark::State& state, const Json::Value& request) {
    const QString path = history().path;
    const QByteArray bytes = QByteArray::fromStdString(request.dump());
    const double cpuStart = processCpuMs();
    for (auto _ : state) {
        const HistoryLocalQuery::Answer answer = HistoryLocalQuery::answer(
            {QStringLiteral("velmora"), QStringLiteral("--history-query"), path}, bytes);
        if (answer.status != 0) {
            state.SkipWithError(answer.line.constData());
            return;
        }
        benchmark::DoNotOptimize(answer.line.size());
    }
    // The clock covers the whole loop, so the total is divided by the iterations: 600 ms over 3
    // iterations is reported as 200. It can exceed the real time when several threads work at
    // once.
    state.counters["process_cpu_ms"] = (processCpuMs() - cpuStart) / double(state.iterations());
}

void BM_QueryList(benchmark::State& state) {
    // The nested braces build the object {"command":"list","args":{"limit":100}}.
    run(state, {{"command", "list"}, {"args", {{"limit", 100}}}});
}
BENCHMARK(BM_QueryList)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every record is opened and none matches: the slowest search there is.
void BM_QuerySearchNoMatch(benchmark::State& state) {
    // Neither sentence template in ToolHistory contains this phrase, so no record can end the
    // search early.
    run(state, {{"command", "search"}, {"args", {{"query", "Quarterly Budget"}}}});
}
BENCHMARK(BM_QuerySearchNoMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of both: every row read through SQLite and its envelope opened, on `threads` threads.
void readAndDecrypt(benchmark::State& state, unsigned threads) {
    const HistoryLocalCipher cipher = fixedCipher(QStringLiteral("local"), false);
    const QByteArray path = QFile::encodeName(history().path);
    const double cpuStart = processCpuMs();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT id,json FROM records ORDER BY date DESC,id ASC", -1, &statement,
                           nullptr);
        std::vector<std::pair<QString, QByteArray>> rows;
        rows.reserve(ToolHistory::size);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // Both columns are copied because SQLite's pointers are valid only until the next step
            // or the finalize.
            rows.emplace_back(
                QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))),
                QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, 1)),
                           sqlite3_column_bytes(statement, 1)));
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        const auto open = [&](size_t begin, size_t end) {
            // Made inside the lambda so that each thread has its own opener; only the const cipher
            // is shared.
            HistoryLocalCipher::Opener opener(cipher);
            for (size_t i = begin; i < end; ++i) {
                benchmark::DoNotOptimize(
                    opener.open(rows[i].second, QStringLiteral("record"), rows[i].first));
            }
        };
        // Rounds up so that no row is left over: 100,000 rows on 8 threads give 12,500 each, and
        // 10 rows on 8 threads give 2.
        const size_t chunk = (rows.size() + threads - 1) / threads;
        std::vector<std::thread> workers;
        for (unsigned w = 1; w < threads; ++w) {
            // Clamping both ends keeps late workers inside the list. With 10 rows and chunks of 2,
            // workers 5 to 7 get the empty range 10 to 10.
            workers.emplace_back(open, std::min(rows.size(), w * chunk),
                                 std::min(rows.size(), (w + 1) * chunk));
        }
        // The calling thread takes the first chunk itself, so one fewer thread is started and a
        // count of 1 starts none.
        open(0, std::min(rows.size(), chunk));
        for (std::thread& worker : workers) {
            // Must finish before the iteration ends, because the workers refer to rows, which is
            // destroyed with it; destroying a thread that is still joinable would also terminate
            // the process.
            worker.join();
        }
    }
    state.counters["process_cpu_ms"] = (processCpuMs() - cpuStart) / double(state.iterations());
}

void BM_QuerySearchNoMatchFloor(benchmark::State& state) {
    // A single thread, to be read against BM_QuerySearchNoMatch, which also has to go through
    // every record.
    readAndDecrypt(state, 1);
}
BENCHMARK(BM_QuerySearchNoMatchFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuerySearchCommon(benchmark::State& state) {
    // Every record contains the word, but as "thursday" and "Thursday", so the page of 100 fills
    // from the newest entries only when matching ignores case.
    run(state, {{"command", "search"}, {"args", {{"query", "THURSDAY"}, {"limit", 100}}}});
}
BENCHMARK(BM_QuerySearchCommon)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportJSONL(benchmark::State& state) {
    const QString path = history().path;
    const QString out = history().home.file(QStringLiteral("export.jsonl"));
    qint64 lines = 0;
    const double cpuStart = processCpuMs();
    for (auto _ : state) {
        // Each export starts without an output file, so no iteration depends on what the one
        // before it left.
        QFile::remove(out);
        // Summed over the iterations, which is what the items-per-second figure expects.
        lines += HistoryLocalQuery::exportJSONL(path, out).exported;
    }
    state.counters["process_cpu_ms"] = (processCpuMs() - cpuStart) / double(state.iterations());
    state.SetItemsProcessed(lines);
}
BENCHMARK(BM_ExportJSONL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The export's floor: read, then decrypt on eight threads.
void BM_ExportJSONLFloor(benchmark::State& state) {
    readAndDecrypt(state, 8);
    state.SetItemsProcessed(state.iterations() * ToolHistory::size);
}
BENCHMARK(BM_ExportJSONLFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

namespace {
// One record's envelope opened and parsed: the floor under the per-record cost of a search.
void BM_OpenRecord(benchmark::State& state) {
    const HistoryLocalCipher cipher = fixedCipher(QStringLiteral("local"), false);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QByteArray plain =
        R"({"clean":"So the meeting on Thursday moved to 3 p.m. (number 1), okay.","raw":"so the meeting on thursday moved to three pm number 1 okay"})";
    // Sealed once outside the loop. Opening passes the same kind and id as sealing did, and only
    // the opening is timed.
    const QByteArray sealed = cipher.seal(plain, QStringLiteral("record"), id);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cipher.open(sealed, QStringLiteral("record"), id));
    }
}
BENCHMARK(BM_OpenRecord);
} // namespace
