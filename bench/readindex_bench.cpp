/*
 * Times how a projection of learning rows and its inbox files are read through a disk index, and
 * how an inbox is compacted. Synthetic rows are written under one owner in a temporary home, and
 * the benchmarks then differ in what is stale when the timed call runs: the whole index, the inbox
 * part of it, or nothing. Untimed reads before a timed one bring the index up to date, so their
 * place in the code decides what is measured. The index outlives a single call, so it is discarded
 * at the end of every benchmark.
 */
#include "personal/PersonalDiskLearningIndex.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalInboxCompaction.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalModel.h"
#include "support/InMemoryKeychain.h"
#include "support/PersonalSourceFiles.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

namespace {

const QString owner = QStringLiteral("local");
constexpr int projectionRows = 100'000;

// A projection of `count` rows as a long-used account has: 1,000 settings rows and the rest spread over the
// other six categories.
QList<PersonalLearningRow> projection(int count) {
    // An upper limit reached at 100,000 rows; a projection of 10,000 has just 100 settings rows.
    constexpr int settingsRows = 1000;
    QList<PersonalLearningRow> rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i) {
        PersonalLearningRow row;
        const PersonalCategory spread[] = {PersonalCategory::Words,        PersonalCategory::Frequency,
                                           PersonalCategory::Associations, PersonalCategory::Corrections,
                                           PersonalCategory::Expression,   PersonalCategory::LearningHistory};
        // Every hundredth row goes to settings before the spread is looked at. Row 100 is a
        // settings row although 100 % 6 = 4 would make it Expression, while row 102 gives 0 and so
        // Words.
        row.category = i % 100 == 0 && i / 100 < settingsRows ? PersonalCategory::Settings : spread[i % 6];
        // The row number is part of the name, so no two rows are built from the same category and
        // name.
        row.entity = PersonalStorage::entityID(row.category, QStringLiteral("entity %1").arg(i));
        row.generation = i % 3;
        row.fields = {{QStringLiteral("text"), PersonalValue::string(QStringLiteral("word %1").arg(i))},
                      {QStringLiteral("language"), PersonalValue::string(QStringLiteral("en"))},
                      {QStringLiteral("updated"), PersonalValue::number(1'767'225'600'000 + i)}};
        row.components = {{QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), i % 50}};
        rows.append(std::move(row));
    }
    return rows;
}

struct Store {
    // Declared first, so the home is set up before the keychain and destroyed after it.
    TempHome home;
    InMemoryKeychain keychain;
};

void removeInbox() {
    QDir(PersonalSourceFiles::inboxFolder(owner)).removeRecursively();
}

QList<PersonalLearningRow> read(const QList<PersonalCategory>& categories) {
    return PersonalStorage::learningRows(owner, categories, false);
}

void BM_BuildIndexFrom100kRows(benchmark::State& state) {
    Store store;
    PersonalSourceFiles::writeProjection(projection(projectionRows), owner);
    for (auto _ : state) {
        // Without this, later iterations could find the index of the one before instead of
        // building it. The discard itself is inside the timing.
        PersonalDiskLearningIndex::discardCurrent();
        benchmark::DoNotOptimize(PersonalDiskLearningIndex::open(owner));
    }
    // Runs while the store still exists, since locals are destroyed after the last statement.
    PersonalDiskLearningIndex::discardCurrent();
}
BENCHMARK(BM_BuildIndexFrom100kRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reading rows from an index that is up to date: the 1,000 settings rows, the ~16,500 words rows, or all.
void BM_ReadRowsAt100kRows(benchmark::State& state) {
    Store store;
    PersonalSourceFiles::writeProjection(projection(projectionRows), owner);
    const QList<PersonalCategory> all(PersonalCategories::all.begin(), PersonalCategories::all.end());
    // Any argument other than 0 and 1 selects all categories, so 7 is not used as an index.
    const QList<PersonalCategory> categories = state.range(0) == 0   ? QList{PersonalCategory::Settings}
                                               : state.range(0) == 1 ? QList{PersonalCategory::Words}
                                                                     : all;
    // The first read pays for building the index, which keeps that cost out of the loop.
    read(categories);
    for (auto _ : state) {
        benchmark::DoNotOptimize(read(categories));
    }
    state.counters["rows"] = double(read(categories).size());
    PersonalDiskLearningIndex::discardCurrent();
}
BENCHMARK(BM_ReadRowsAt100kRows)->Arg(0)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond);

// The first read after 1,000 inbox files arrived: the index applies them on top of a 10,000-row projection.
void BM_ReadWith1000InboxFilesWaiting(benchmark::State& state) {
    Store store;
    PersonalSourceFiles::writeProjection(projection(10'000), owner);
    for (auto _ : state) {
        state.PauseTiming();
        removeInbox();
        // Brings the index in line with the emptied inbox. Without it the timed read would also
        // have to deal with the removal of the previous iteration's files.
        read({PersonalCategory::Words});
        PersonalSourceFiles::writeInboxFiles(1000, owner);
        state.ResumeTiming();
        benchmark::DoNotOptimize(read({PersonalCategory::Words}));
    }
    PersonalDiskLearningIndex::discardCurrent();
}
BENCHMARK(BM_ReadWith1000InboxFilesWaiting)->Unit(benchmark::kMillisecond)->Iterations(5);

// A read while the same 1,000 inbox files still wait: the index is up to date, so only the stamps are read.
void BM_ReadWith1000InboxFilesApplied(benchmark::State& state) {
    Store store;
    PersonalSourceFiles::writeProjection(projection(10'000), owner);
    PersonalSourceFiles::writeInboxFiles(1000, owner);
    // Applies the waiting files once, so the timed reads find nothing new.
    read({PersonalCategory::Words});
    for (auto _ : state) {
        benchmark::DoNotOptimize(read({PersonalCategory::Words}));
    }
    PersonalDiskLearningIndex::discardCurrent();
}
BENCHMARK(BM_ReadWith1000InboxFilesApplied)->Unit(benchmark::kMillisecond);

// Compacting an inbox that just reached the threshold into a repository of 10,000 records, index included.
void BM_CompactAtThreshold(benchmark::State& state) {
    Store store;
    PersonalSourceFiles::writeInboxFiles(10'000, owner);
    // Moves the first 10,000 files out of the inbox, so the timed compactions start from a filled
    // repository and a new batch.
    PersonalInbox::compactIfNeeded(owner);
    for (auto _ : state) {
        state.PauseTiming();
        PersonalSourceFiles::writeInboxFiles(int(PersonalInbox::compactionMinimum), owner);
        state.ResumeTiming();
        // A call that declines would be timed as a very fast compaction, so it ends the run as an
        // error. Leaving by break still reaches the discard below.
        if (!PersonalInbox::compactIfNeeded(owner)) {
            state.SkipWithError("compaction did not run");
            break;
        }
    }
    PersonalDiskLearningIndex::discardCurrent();
}
BENCHMARK(BM_CompactAtThreshold)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
