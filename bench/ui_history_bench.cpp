#include "base/Clock.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "history/HistoryDatabase.h"
#include "history/HistoryStore.h"
#include "platform/AudioPlayer.h"
#include "platform/Defaults.h"
#include "platform/WavFile.h"
#include "platform/linux/QtAudioPlayer.h"
#include "ui/history/HistoryAudio.h"
#include "ui/history/HistoryPage.h"
#include "ui/history/HistoryRows.h"
#include "ui/history/ListModel.h"
#include "ui/kit/OffscreenRender.h"

#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QVBoxLayout>
#include <ctime>
#include <malloc.h>
#include <memory>

#include <sqlite3.h>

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

// Bytes the allocator hands out, every arena and every mapped block together.
double heapInUseMb() {
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

HistoryLocalCipher makeCipher(const QString& owner, bool create) {
    return HistoryLocalCipher(owner, create);
}

constexpr qsizetype largeCount = 100'000;
const QString searchText = u"STRASSE BUDGET"_s;

// The entries of `manyEntries` stored in an owner's history, and a store that has opened it.
struct LargeHistory {
    TempHome home;
    InMemoryKeychain keychain;
    AppState settings{Defaults::standard()};
    QList<HistoryEntry> entries = manyEntries(largeCount);
    std::unique_ptr<HistoryStore> store;

    LargeHistory() {
        settings.setSaveHistory(true);
        settings.setHistoryDays(0);
        SerialQueue queue(u"bench.history"_s);
        queue.sync([&] {
            auto database = HistoryDatabase::open(Paths::appSupport(), u"local"_s, &makeCipher);
            database->replaceEntries(entries, 0, std::nullopt);
        });
        store = std::make_unique<HistoryStore>(Paths::appSupport(), &makeCipher, false, settings);
        do {
            store->io().drain();
            QCoreApplication::processEvents();
        } while (store->isBusy() || store->entries().size() != largeCount);
    }
};

LargeHistory& largeHistory() {
    static LargeHistory history;
    return history;
}

// Opening the History tab over 100,000 entries: until the rows of the first page are laid out and painted
// ("first_page_ms", with the main thread's CPU time "first_page_main_cpu_ms"), and until the whole list is
// there ("whole_list_ms"); "held_mb" is what the page's list holds besides the store's entries.
void BM_HistoryFirstPage100k(benchmark::State& state) {
    LargeHistory& history = largeHistory();
    double firstMs = 0;
    double firstCpuMs = 0;
    double wholeMs = 0;
    double wholeCpuMs = 0;
    double builds = 0;
    double heldMb = 0;
    for (auto _ : state) {
        const double heapBefore = heapInUseMb();
        auto page = std::make_unique<DesktopHistoryPage>(history.settings, history.store.get());
        page->resize(980, 660);
        QElapsedTimer clock;
        clock.start();
        const double cpuStart = threadCpuMs();
        page->show();
        // Waits without spinning, so that the main thread's CPU time is only its work.
        while (page->rows().isEmpty()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        page->repaint();
        firstCpuMs += threadCpuMs() - cpuStart;
        firstMs += double(clock.nsecsElapsed()) / 1e6;
        while (page->model().order.size() != largeCount || page->isLoading()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        wholeMs += double(clock.nsecsElapsed()) / 1e6;
        wholeCpuMs += threadCpuMs() - cpuStart;
        builds += double(page->appliedBuilds());
        heldMb += heapInUseMb() - heapBefore;
        page.reset();
        QCoreApplication::processEvents();
    }
    const auto n = double(state.iterations());
    state.counters["first_page_ms"] = firstMs / n;
    state.counters["first_page_main_cpu_ms"] = firstCpuMs / n;
    state.counters["whole_list_ms"] = wholeMs / n;
    state.counters["whole_list_main_cpu_ms"] = wholeCpuMs / n;
    state.counters["builds"] = builds / n;
    state.counters["held_mb"] = heldMb / n;
}
BENCHMARK(BM_HistoryFirstPage100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// A search typed on the History tab over 100,000 entries: from the end of the typing wait until the list
// shows the result ("search_ms"), and the main thread's CPU time of it; a word most entries hold and one
// few do. Its floor is BM_HistorySearchScanFloor.
void BM_HistoryPageSearch100k(benchmark::State& state) {
    LargeHistory& history = largeHistory();
    const QString queries[] = {u"Café"_s, searchText};
    const QString query = queries[state.range(0)];
    auto page = std::make_unique<DesktopHistoryPage>(history.settings, history.store.get());
    page->resize(980, 660);
    page->show();
    while (page->isLoading()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    QString shown;
    const auto searchFor = [&](const QString& text) {
        if (text == shown) {
            return;
        }
        shown = text;
        const quint64 before = page->appliedBuilds();
        page->setSearch(text);
        while (page->appliedBuilds() == before) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        page->repaint();
    };
    double searchMs = 0;
    double cpuMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        searchFor(QString());
        state.ResumeTiming();
        const double cpuStart = threadCpuMs();
        QElapsedTimer clock;
        clock.start();
        searchFor(query);
        searchMs += double(clock.nsecsElapsed()) / 1e6 - DesktopHistoryPage::searchDelayMs;
        cpuMs += threadCpuMs() - cpuStart;
    }
    const auto n = double(state.iterations());
    state.counters["search_ms"] = searchMs / n;
    state.counters["main_cpu_ms"] = cpuMs / n;
}
BENCHMARK(BM_HistoryPageSearch100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

// The floor of the first page: one page of records read through SQLite and their envelopes opened.
void BM_HistoryFirstPageFloor(benchmark::State& state) {
    largeHistory();
    SerialQueue queue(u"bench.history"_s);
    queue.sync([&] {
        auto database = HistoryDatabase::open(Paths::appSupport(), u"local"_s, &makeCipher);
        const QByteArray path = QFile::encodeName(database->url());
        const HistoryLocalCipher& cipher = database->cipher();
        for (auto _ : state) {
            sqlite3* db = nullptr;
            sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(db, "SELECT id,json FROM records ORDER BY date DESC,id LIMIT 30", -1,
                               &statement, nullptr);
            HistoryLocalCipher::Opener opener(cipher);
            QList<HistoryEntry> page;
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const QString id =
                    QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
                const QByteArray sealed(static_cast<const char*>(sqlite3_column_blob(statement, 1)),
                                        sqlite3_column_bytes(statement, 1));
                page.append(HistoryEntry::decode(opener.open(sealed, u"record"_s, id)));
            }
            sqlite3_finalize(statement);
            sqlite3_close(db);
            if (page.size() != 30) {
                state.SkipWithError("no page read");
            }
            benchmark::DoNotOptimize(page);
        }
    });
}
BENCHMARK(BM_HistoryFirstPageFloor)->Unit(benchmark::kMillisecond);

// Building the history page's list for 100,000 entries with a search (done off the main thread); "held_mb"
// is what the built list holds besides the entries.
void BM_HistoryListModelBuildWithSearch(benchmark::State& state) {
    const QList<HistoryEntry>& entries = largeHistory().entries;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HistoryListModel::build(entries, searchText, HistoryPage::Filter::all));
    }
}
BENCHMARK(BM_HistoryListModelBuildWithSearch)->Unit(benchmark::kMillisecond);

// The floor of a search: a plain case-insensitive scan of the same texts.
void BM_HistorySearchScanFloor(benchmark::State& state) {
    const QList<HistoryEntry>& entries = largeHistory().entries;
    for (auto _ : state) {
        qsizetype hits = 0;
        for (const HistoryEntry& entry : entries) {
            if (entry.clean.contains(searchText, Qt::CaseInsensitive) ||
                entry.raw.contains(searchText, Qt::CaseInsensitive)) {
                ++hits;
            }
        }
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_HistorySearchScanFloor)->Unit(benchmark::kMillisecond);

// The whole list of 100,000 entries without a search, and what it holds besides the entries.
void BM_HistoryListModelBuildAll(benchmark::State& state) {
    const QList<HistoryEntry>& entries = largeHistory().entries;
    double heldMb = 0;
    for (auto _ : state) {
        const double heapBefore = heapInUseMb();
        HistoryListModel model = HistoryListModel::build(entries, QString(), HistoryPage::Filter::all);
        heldMb += heapInUseMb() - heapBefore;
        benchmark::DoNotOptimize(model);
    }
    state.counters["held_mb"] = heldMb / double(state.iterations());
}
BENCHMARK(BM_HistoryListModelBuildAll)->Unit(benchmark::kMillisecond);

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
