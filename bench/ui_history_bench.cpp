#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "history/HistoryStore.h"
#include "platform/AudioPlayer.h"
#include "platform/Defaults.h"
#include "platform/WavFile.h"
#include "platform/linux/QtAudioPlayer.h"
#include "ui/DesktopHistoryAudio.h"
#include "ui/HistoryListModel.h"
#include "ui/HistoryRows.h"
#include "ui/OffscreenRender.h"

#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QVBoxLayout>
#include <memory>

namespace {

using namespace Qt::Literals::StringLiterals;

const QString words[] = {u"meeting"_s, u"budget"_s, u"Straße"_s, u"tomorrow"_s, u"café"_s,
                         u"report"_s,  u"slides"_s, u"总结"_s,   u"会议"_s,     u"numbers"_s};

// Entries a minute apart, of twelve to twenty words.
QList<HistoryEntry> manyEntries(int count) {
    QList<HistoryEntry> entries;
    entries.reserve(count);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < count; ++i) {
        HistoryEntry entry;
        entry.id = QUuid::createUuid();
        entry.date = now - qint64(i) * 60'000;
        QStringList text;
        for (int w = 0; w < 12 + i % 9; ++w) {
            text.append(words[(i * 7 + w * 3) % 10]);
        }
        entry.clean = text.join(u' ');
        entry.raw = entry.clean.toLower();
        entry.translated = i % 5 == 0;
        entries.append(entry);
    }
    return entries;
}

// Building the history page's list for 100,000 entries with a search (done off the main thread).
void BM_HistoryListModelBuildWithSearch(benchmark::State& state) {
    const QList<HistoryEntry> entries = manyEntries(100'000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            HistoryListModel::build(entries, u"STRASSE BUDGET"_s, HistoryPage::Filter::all));
    }
}
BENCHMARK(BM_HistoryListModelBuildWithSearch)->Unit(benchmark::kMillisecond);

// Laying out and painting one page of 30 rows, as a page turn does.
void BM_HistoryPageOf30Rows(benchmark::State& state) {
    const QList<HistoryEntry> entries = manyEntries(30);
    QWidget list;
    list.resize(300, 2400);
    for (auto _ : state) {
        auto* body = new QWidget(&list);
        auto* stack = new QVBoxLayout(body);
        stack->setSpacing(8);
        for (const HistoryEntry& entry : entries) {
            stack->addWidget(new HistoryListRow(entry, false, nullptr, body));
        }
        body->resize(300, 2400);
        stack->activate();
        benchmark::DoNotOptimize(OffscreenRender::render(*body, {300, 2400}, 1));
        delete body;
    }
}
BENCHMARK(BM_HistoryPageOf30Rows)->Unit(benchmark::kMillisecond);

// From pressing play on a stored 5-minute recording to the player made from it (decrypted, parsed, about to
// be handed to the sink).
void BM_PlayFiveMinuteRecording(benchmark::State& state) {
    TempHome home;
    InMemoryKeychain keychain;
    AppState settings{Defaults::standard()};
    settings.setSaveHistory(true);
    HistoryStore store(
        home.path() + u"/history"_s,
        [](const QString& owner, bool create) { return HistoryLocalCipher(owner, create); }, false, settings);
    HistoryStore::NewEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = QDateTime::currentMSecsSinceEpoch();
    entry.raw = u"five minutes"_s;
    entry.audioMs = 300'000;
    entry.audio = QByteArray(16'000 * 2 * 300, '\x02');
    const QUuid id = entry.id;
    store.addEntry(std::move(entry));
    while (store.isBusy() || !store.hasAudio(id)) {
        store.io().drain();
        QCoreApplication::processEvents();
    }
    bool made = false;
    AudioPlayer::setFactory([&](const QByteArray& wav) {
        made = true;
        return QtAudioPlayer::load(wav);
    });
    DesktopHistoryAudio audio;
    audio.setStore(&store);
    for (auto _ : state) {
        made = false;
        audio.toggle(id);
        while (!made) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        audio.stop();
    }
    AudioPlayer::setFactory({});
}
BENCHMARK(BM_PlayFiveMinuteRecording)->Unit(benchmark::kMillisecond);

} // namespace
