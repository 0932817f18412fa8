#include "BuildInfo.h"
#include "base/LogRedaction.h"
#include "base/SupportDiagnostics.h"
#include "diagnostics/DiagnosticsExport.h"
#include "diagnostics/Observability.h"
#include "diagnostics/SupportFeedbackForm.h"
#include "net/HttpSession.h"
#include "platform/Defaults.h"
#include "support/TempHome.h"
#include "support/WaitForTask.h"

#include <benchmark/benchmark.h>

#include <QFileInfo>

using namespace Qt::Literals::StringLiterals;

namespace {

SupportDiagnostics::Fields typicalFields() {
    return {{u"duration_ms"_s, 1234},
            {u"audio_ms"_s, 5120},
            {u"engine"_s, u"backend"_s},
            {u"ok"_s, true},
            {u"stop_to_result_ms"_s, 842.5}};
}

} // namespace

// What a caller pays: copying the arguments and enqueueing them. The writing happens on the log's queue.
static void BM_LogCall(benchmark::State& state) {
    TempHome home;
    const auto fields = typicalFields();
    const QString trace = u"3F2504E0-4F89-11D3-9A0C-0305E82C3301"_s;
    for (auto _ : state) {
        SupportDiagnostics::log(u"cleanup_timing"_s, trace, fields);
    }
    SupportDiagnostics::flush();
}
BENCHMARK(BM_LogCall)->Iterations(20'000)->Repetitions(9)->ReportAggregatesOnly(true);

static void BM_RedactForLog1K(benchmark::State& state) {
    const QString text =
        u"Request to https://api.velmora.app/v1/cleanup failed for user alice@example.com "
        u"with token abcdefghijklmnopqrstuvwxyz0123 and order 123456789; retrying later. "_s.repeated(6)
            .left(1024);
    for (auto _ : state) {
        benchmark::DoNotOptimize(redactForLog(text));
    }
}
BENCHMARK(BM_RedactForLog1K);

// Server texts of any size reach the redaction on the caller's thread: its cost must grow with the input
// alone. Ordinary prose full of addresses, tokens and numbers, and one long unbroken run (a base64 blob, a
// minified page) after an address and an at-sign, which is the worst case for a backtracking matcher.
static void BM_RedactForLogLargeText(benchmark::State& state) {
    const QString text = u"Request to https://api.velmora.app/v1/cleanup failed for user alice@example.com "
                         u"with token abcdefghijklmnopqrstuvwxyz0123 and order 123456789; retrying later. "_s
                             .repeated(int(state.range(0) / 160 + 1))
                             .left(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(redactForLog(text));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_RedactForLogLargeText)->Arg(40 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

static void BM_RedactForLogLongRun(benchmark::State& state) {
    const QString head = u"upload to https://cdn.example/x for bob@example.com failed: "_s;
    const QString text = head + u"QUJDRGVmZ2hpams0NTY3ODkwKy8"_s.repeated(int(state.range(0) / 27 + 1))
                                    .left(state.range(0) - head.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(redactForLog(text));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_RedactForLogLongRun)->Arg(40 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

static void BM_RedactForLogShortMessage(benchmark::State& state) {
    const QString text =
        u"The request timed out after 8.0 seconds (code -1001); the server did not answer."_s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(redactForLog(text));
    }
}
BENCHMARK(BM_RedactForLogShortMessage);

// 10,000 records of about 400 bytes: four rotations of the 1 MiB log.
static void BM_Write10000RecordsThroughRotation(benchmark::State& state) {
    TempHome home;
    auto fields = typicalFields();
    fields.insert(u"phase"_s, QString(250, u'p'));
    for (auto _ : state) {
        for (int i = 0; i < 10'000; ++i) {
            SupportDiagnostics::log(u"cleanup_timing"_s, fields);
        }
        SupportDiagnostics::flush();
    }
}
BENCHMARK(BM_Write10000RecordsThroughRotation)->Unit(benchmark::kMillisecond);

// The largest input: the live log and its three copies, about 4 MiB of rounds in all.
static void BM_ExportFullLog(benchmark::State& state) {
    TempHome home;
    const QString version = QString::fromUtf8(BuildInfo::version);
    for (int i = 0; i < 14'000; ++i) {
        auto fields = typicalFields();
        fields.insert(u"reason"_s, u"user_stop"_s);
        SupportDiagnostics::log(i % 3 ? u"cleanup_timing"_s : u"record_stop"_s,
                                u"round-"_s + QString::number(i / 6), fields);
    }
    SupportDiagnostics::flush();
    const QString folder = QFileInfo(SupportDiagnostics::logFileURL()).absolutePath();
    for (auto _ : state) {
        benchmark::DoNotOptimize(SupportDiagnostics::exportDiagnostics(folder, u"1"_s, version));
    }
}
BENCHMARK(BM_ExportFullLog)->Unit(benchmark::kMillisecond);

// The log at its bound: each recorded event prunes and rewrites the whole file on the main thread.
static void BM_ObservabilityRecordFullLog(benchmark::State& state) {
    TempHome home;
    Defaults::standard().reload();
    // An endpoint that refuses at once: nothing waits on a server.
    Observability store(Defaults::standard(), home.file(u"observability-v1.json"_s), HttpSession::shared(),
                        QUrl(u"http://127.0.0.1:9/"_s), false);
    store.setEnabled(true);
    for (int i = 0; i < Observability::maxEntries; ++i) {
        store.record(u"cleanup_failed"_s, 1234, u"network"_s);
    }
    for (auto _ : state) {
        store.record(u"dictation_done"_s, 5120);
    }
}
BENCHMARK(BM_ObservabilityRecordFullLog)->Unit(benchmark::kMicrosecond);

static void BM_TelemetryBatch(benchmark::State& state) {
    TempHome home;
    Defaults::standard().reload();
    Observability store(Defaults::standard(), home.file(u"observability-v1.json"_s), HttpSession::shared(),
                        QUrl(u"http://127.0.0.1:9/"_s), false);
    store.setEnabled(true);
    for (int i = 0; i < Observability::maxEntries; ++i) {
        store.recordSpeechDone({{u"duration_ms"_s, 800},
                                {u"code"_s, u"ok"_s},
                                {u"connect_ms"_s, 120},
                                {u"first_text_ms"_s, 300},
                                {u"reconnects"_s, 0}});
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.nextBatch());
    }
}
BENCHMARK(BM_TelemetryBatch)->Unit(benchmark::kMicrosecond);

// What a feedback's first send waits for: the export of the full log, on a thread of its own.
static void BM_CollectSupportDiagnosticsFullLog(benchmark::State& state) {
    TempHome home;
    for (int i = 0; i < 14'000; ++i) {
        auto fields = typicalFields();
        fields.insert(u"reason"_s, u"user_stop"_s);
        SupportDiagnostics::log(i % 3 ? u"cleanup_timing"_s : u"record_stop"_s,
                                u"round-"_s + QString::number(i / 6), fields);
    }
    SupportDiagnostics::flush();
    for (auto _ : state) {
        benchmark::DoNotOptimize(waitForTask(SupportFeedbackForm::collectDiagnostics(
            bundleInfoString(u"CFBundleVersion"_s), bundleInfoString(u"CFBundleShortVersionString"_s))));
    }
}
BENCHMARK(BM_CollectSupportDiagnosticsFullLog)->Unit(benchmark::kMillisecond);
