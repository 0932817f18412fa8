/*
 * Times a dictionary page over 10,000 words while its filter or its search text changes. Both
 * benchmarks load a store through fill and settle one page offscreen before the timed loop. Each
 * round then changes one setting and grabs the page, so it starts from the state the round before
 * left.
 */
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "learning/DictionaryStore.h"
#include "personal/PersonalRecord.h"
#include "platform/Defaults.h"
#include "ui/dictionary/DictionaryPage.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/settings/PanelState.h"

#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QPixmap>
#include <memory>

namespace {

using namespace Qt::Literals::StringLiterals;

// A store showing `count` words, every third found automatically.
void fill(DictionaryStore& store, int count) {
    QList<PersonalRecord> records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) {
        PersonalRecord made;
        made.category = PersonalCategory::Words;
        // Captures the record by reference, so each call adds one field to the word being built.
        const auto field = [&](const QString& name, const PersonalValue& value) {
            made.fields.insert(name, PersonalField{value, 1'000 + i, u"op"_s});
        };
        field(u"type"_s, PersonalValue::string(u"word"_s));
        field(u"text"_s, PersonalValue::string(u"Wörterbuch %1 term"_s.arg(i)));
        // Falls as i grows, so no two words share a value: word 0 has 1000000, word 9999 has
        // 990001.
        field(u"added"_s, PersonalValue::number(1'000'000 - i));
        field(u"auto"_s, PersonalValue::boolean(i % 3 == 0));
        records.append(made);
    }
    store.applySynced(records, true, u"local"_s);
    // Empties the store's queue and the main thread's events in turn, more than once, since work
    // done on one side may post to the other.
    for (int i = 0; i < 3; ++i) {
        store.io().drain();
        QCoreApplication::processEvents();
    }
}

// The dictionary page of 10,000 words after a filter pill changes: the visible words worked out, the grid
// laid out and the page painted.
void BM_DictionaryGridAfterFilterChange(benchmark::State& state) {
    // Locals are destroyed in reverse order: the page goes before the store and panel it was
    // given, the temporary home last.
    TempHome home;
    InMemoryKeychain keychain;
    AppState settings{Defaults::standard()};
    SettingsPanelState panel{settings};
    DictionaryStore store;
    fill(store, 10'000);
    DesktopDictionaryPage page(store, panel);
    OffscreenRender::settle(page, {900, 600});
    const DictionaryPage::Filter filters[] = {DictionaryPage::Filter::automatic,
                                              DictionaryPage::Filter::manual, DictionaryPage::Filter::all};
    int turn = 0;
    for (auto _ : state) {
        // Neighbouring rounds ask for different filters. Of 10,000 words 3,334 are automatic and
        // 6,666 are not, so the mean covers lists of unequal length.
        page.setFilter(filters[turn++ % 3]);
        benchmark::DoNotOptimize(page.grab());
    }
    // Read after the loop, so it reflects the filter of the last round.
    state.counters["cards"] = double(page.grid()->cards().size());
}
BENCHMARK(BM_DictionaryGridAfterFilterChange)->Unit(benchmark::kMillisecond);

// One key typed into the search over 10,000 words (case folding on both sides), grid laid out and painted.
void BM_DictionarySearchKeystroke(benchmark::State& state) {
    TempHome home;
    InMemoryKeychain keychain;
    AppState settings{Defaults::standard()};
    SettingsPanelState panel{settings};
    DictionaryStore store;
    fill(store, 10'000);
    DesktopDictionaryPage page(store, panel);
    OffscreenRender::settle(page, {900, 600});
    // The stored texts begin with "Wörterbuch", so these capitals match only with case folded. The
    // first three occur in every text, the last in 111: numbers 12, 120 to 129 and 1200 to 1299.
    const QString searches[] = {u"W"_s, u"WÖ"_s, u"WÖR"_s, u"WÖRTERBUCH 12"_s};
    int turn = 0;
    for (auto _ : state) {
        page.setSearch(searches[turn++ % 4]);
        benchmark::DoNotOptimize(page.grab());
    }
}
BENCHMARK(BM_DictionarySearchKeystroke)->Unit(benchmark::kMillisecond);

} // namespace
