/*
 * Measures the personal-data sync pieces on generated operations: folding them into a
 * PersonalSyncState, turning that state into JSON and back, and appending to and reading the
 * on-disk inbox. The operations function feeds all of them, directly or through foldedRepository.
 * Its ids are random, but kinds, clocks and values follow from the index, so runs remain
 * comparable.
 */
#include "personal/PersonalInbox.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalStorage.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QUuid>

namespace {
// 100,000 operations over 20,000 entities: field updates from three devices with counters, some competing
// values, and a reset and a delete now and then, in shuffled order.
QList<PersonalLocalOperation> operations(int count) {
    QList<PersonalLocalOperation> ops;
    ops.reserve(count);
    const QString devices[] = {QStringLiteral("device-a"), QStringLiteral("device-b"),
                               QStringLiteral("device-c")};
    for (int i = 0; i < count; ++i) {
        const int entity = i % (count / 5);
        PersonalLocalOperation op;
        op.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        op.category = PersonalCategory::Words;
        op.entity =
            PersonalStorage::entityID(PersonalCategory::Words, QStringLiteral("word\t%1").arg(entity));
        // The first test wins, so i = 9,797, a multiple of both 97 and 101, is a reset. Only
        // resets carry generation 1.
        op.kind = i % 97 == 0    ? QStringLiteral("reset")
                  : i % 101 == 0 ? QStringLiteral("delete")
                                 : QStringLiteral("set");
        op.generation = i % 97 == 0 ? 1 : 0;
        // Since 7919 is prime and does not divide the counts used here, each offset from 0 to
        // count - 1 occurs once, out of order: with 100,000, i = 12 gives 95,028 and i = 13 gives
        // 2,947. The product is an int, so count cannot go much beyond 271,000.
        op.clock = 1'767'225'600'000 + (i * 7919) % count;
        // The five operations on entity 0 come from devices a, c, b, a and c, and the auto value
        // below is true only for those from device a.
        op.deviceId = devices[i % 3];
        op.fields = {
            {QStringLiteral("text"), PersonalValue::string(QStringLiteral("word %1").arg(entity + i % 2))},
            {QStringLiteral("auto"), PersonalValue::boolean(i % 3 == 0)},
            {QStringLiteral("count"), PersonalValue::number(i % 50)}};
        ops.append(std::move(op));
    }
    return ops;
}
} // namespace

static void BM_Fold100kOperations(benchmark::State& state) {
    const auto ops = operations(100'000);
    for (auto _ : state) {
        // Starts empty each time; folding into the previous result would measure repeats instead
        // of first arrivals.
        PersonalSyncState repository;
        for (const auto& op : ops) {
            PersonalProjection::fold(op, repository);
        }
        benchmark::DoNotOptimize(repository.records.size());
    }
    state.SetItemsProcessed(state.iterations() * ops.size());
}
BENCHMARK(BM_Fold100kOperations)->Unit(benchmark::kMillisecond);

namespace {
// The repository of 10,000 operations folded: about 2,000 records with conflicts and counters.
PersonalSyncState foldedRepository() {
    PersonalSyncState repository;
    for (const auto& op : operations(10'000)) {
        PersonalProjection::fold(op, repository);
    }
    return repository;
}
} // namespace

// The repository's JSON alone, both ways, without the sealing and the disk.
static void BM_RepositoryEncode(benchmark::State& state) {
    const PersonalSyncState repository = foldedRepository();
    for (auto _ : state) {
        benchmark::DoNotOptimize(repository.encoded().size());
    }
}
BENCHMARK(BM_RepositoryEncode)->Unit(benchmark::kMillisecond);

static void BM_RepositoryDecode(benchmark::State& state) {
    // Encoded once outside the loop, so only decoding is timed; its size also gives the
    // bytes-per-second figure.
    const QByteArray json = foldedRepository().encoded();
    for (auto _ : state) {
        benchmark::DoNotOptimize(PersonalSyncState::decode(json).records.size());
    }
    state.SetBytesProcessed(state.iterations() * json.size());
}
BENCHMARK(BM_RepositoryDecode)->Unit(benchmark::kMillisecond);

static void BM_Inbox1000AppendAndRead(benchmark::State& state) {
    TempHome home;
    InMemoryKeychain keychain;
    const QString owner = QStringLiteral("bench@example.com");
    // With a count of 5,000 the entities wrap at 1,000, so the first 1,000 operations touch 1,000
    // different words.
    const auto ops = operations(5'000).mid(0, 1'000);
    for (auto _ : state) {
        for (const auto& op : ops) {
            PersonalInbox::append(op, owner);
        }
        const auto read = PersonalInbox::read(owner);
        // The same operations, ids included, are appended in all three iterations and nothing here
        // clears the inbox, so the check holds only if repeats do not add to what read returns.
        if (read.size() != ops.size()) {
            state.SkipWithError("inbox lost operations");
        }
    }
    state.SetItemsProcessed(state.iterations() * ops.size());
}
BENCHMARK(BM_Inbox1000AppendAndRead)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_Inbox1000Read(benchmark::State& state) {
    TempHome home;
    InMemoryKeychain keychain;
    const QString owner = QStringLiteral("bench@example.com");
    // Filled once before the loop, so the appends stay out of the read time.
    for (const auto& op : operations(5'000).mid(0, 1'000)) {
        PersonalInbox::append(op, owner);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(PersonalInbox::read(owner).size());
    }
}
BENCHMARK(BM_Inbox1000Read)->Unit(benchmark::kMillisecond);
