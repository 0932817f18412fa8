#include "cleanup/VoiceCommand.h"
#include "core/AppState.h"
#include "core/CommandRule.h"
#include "history/HistoryStore.h"
#include "tools/EvalRun.h"
#include "ui/MainView.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/settings/PanelState.h"

#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QImage>
#include <QUuid>
#include <memory>

namespace {

using namespace Qt::Literals::StringLiterals;

// The evaluation run's own work for one round of a 10 s clip, beyond the real-time pacing and the services:
// cutting the audio into 100 ms chunks, matching the raw text against the commands, building the record and
// writing its line.
void BM_EvalRoundOwnWork(benchmark::State& state) {
    const QByteArray audio(320'000, '\x01');
    const QList<CommandRule> commands = CommandRule::builtInRules();
    const QString raw = u"把首页的统计改成一句话，别用大数字卡片 and ship it / today"_s;
    const QVariantMap finalization{{u"request_to_send_ms"_s, 0},  {u"request_to_send_complete_ms"_s, 1},
                                   {u"request_to_ack_ms"_s, 140}, {u"request_to_wake_ms"_s, 141},
                                   {u"send_to_ack_ms"_s, 139},    {u"wake_reason"_s, u"ack"_s}};
    for (auto _ : state) {
        qsizetype sent = 0;
        for (qsizetype at = 0; at < audio.size(); at += EvalRun::chunkBytes) {
            sent += audio.mid(at, EvalRun::chunkBytes).size();
        }
        QVariantMap record{{u"raw"_s, raw},
                           {u"clean"_s, raw},
                           {u"first_text_ms"_s, 412},
                           {u"first_word_latency_ms"_s, 398},
                           {u"ws_open_ms"_s, 35},
                           {u"end_to_final_ms"_s, 160},
                           {u"cleanup_ms"_s, 610},
                           {u"trace_id"_s, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
                           {u"finalization"_s, finalization},
                           {u"clip"_s, u"rec-2025-03-01T08-15-30Z.wav"_s},
                           {u"round"_s, u"cold"_s},
                           {u"audio_ms"_s, sent / 32}};
        if (const std::optional<VoiceCommand> command = VoiceCommand::match(raw, commands)) {
            record.insert(u"command"_s, EvalRun::commandDescription(*command));
        }
        benchmark::DoNotOptimize(EvalRun::recordLine(record));
    }
}
BENCHMARK(BM_EvalRoundOwnWork)->Unit(benchmark::kMicrosecond);

// One offscreen picture of the main window at 980 x 660 (drawn at twice that), beyond the settle wait: making
// the view, laying it out, painting it and encoding the PNG.
void BM_SnapshotMainWindowRender(benchmark::State& state) {
    TempHome home;
    HistoryStore::shared().seedDemoEntries();
    AppState::shared().setTab(AppState::Tab::history);
    for (auto _ : state) {
        MainView view(AppState::shared(), SettingsPanelState::shared(), &HistoryStore::shared());
        const QImage image = OffscreenRender::render(view, QSize(980, 660), 2.0);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        benchmark::DoNotOptimize(png.size());
    }
}
BENCHMARK(BM_SnapshotMainWindowRender)->Unit(benchmark::kMillisecond);

} // namespace
