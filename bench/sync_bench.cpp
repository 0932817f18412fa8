/*
 * Times the personal sync layer at three points: changing a stored repository, preparing a round
 * of outgoing operations, and applying a pulled page. The benchmarks share one fixture, which
 * supplies a session, a key and a repository seeded to the requested size. The first works through
 * that repository on every iteration, while the other two run on in-memory states copied from a
 * base, so their iterations do not build on each other.
 */
#include "base/Crypto.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalStorage.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"
#include "sync/PersonalSyncChanges.h"

#include <benchmark/benchmark.h>

#include <QUuid>

namespace {

const QString owner = QStringLiteral("bench@example.com");

QString newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// The id is new on each call, but the entity and clock follow from n: a higher n gives a later
// clock, and n = 0, 3, 6 set "auto" to true.
PersonalLocalOperation word(int n, const QString& deviceId) {
    return {newId(),
            PersonalCategory::Words,
            PersonalStorage::entityID(PersonalCategory::Words, QStringLiteral("word\t%1").arg(n)),
            QStringLiteral("set"),
            0,
            1'767'225'600'000 + n,
            deviceId,
            {{QStringLiteral("text"), PersonalValue::string(QStringLiteral("word %1").arg(n))},
             {QStringLiteral("auto"), PersonalValue::boolean(n % 3 == 0)}}};
}

// A signed-in owner whose repository already holds `records` words.
struct Repository {
    explicit Repository(int records) {
        PersonalStorage::setActiveOwner(owner);
        session = PersonalSync::openSession(owner, QStringLiteral("token"));
        // Seeding folds all the words within one repository change, so setup does not pay for a
        // load and save per record.
        PersonalSync::changeRepository(session, [&](PersonalSyncState& state) {
            state.policy = {{QStringLiteral("words"), true}};
            for (int i = 0; i < records; ++i) {
                PersonalProjection::fold(word(i, QStringLiteral("device-b")), state);
            }
        });
    }
    // Members are constructed before the constructor body runs, so the temporary home and the
    // keychain exist by the time it opens the session and seeds.
    TempHome home;
    InMemoryKeychain keychain;
    PersonalSyncSession session;
    QByteArray key = Crypto::sha256("bench sync key");
};

} // namespace

// One repository change over 10,000 records: load, fold one queued operation, save both sealed files.
static void BM_RepositoryChange10kRecords(benchmark::State& state) {
    Repository repository(10'000);
    // Seeding used 0 to 9,999, so numbering from 20,000 makes each iteration add a word instead of
    // setting an existing one again.
    int n = 20'000;
    for (auto _ : state) {
        PersonalInbox::append(word(n++, repository.session.deviceID), owner);
        const PersonalSyncState saved =
            PersonalSync::changeRepository(repository.session, PersonalSync::clearCursor);
        benchmark::DoNotOptimize(saved.records.size());
    }
}
BENCHMARK(BM_RepositoryChange10kRecords)->Unit(benchmark::kMillisecond);

// A round's preparation of 80 local operations: the pre-check and the sealing of the dirty queue.
static void BM_SealAndPrecheck80(benchmark::State& state) {
    Repository repository(0);
    PersonalSyncState base;
    base.policy = {{QStringLiteral("words"), true}};
    for (int i = 0; i < 80; ++i) {
        base.dirty.append(word(i, repository.session.deviceID));
    }
    for (auto _ : state) {
        // Each iteration needs its own copy with all 80 operations still dirty; the copy is part
        // of the measured time.
        PersonalSyncState round = base;
        const auto counts =
            PersonalSync::prepareRound(round, repository.key, repository.session.deviceID, owner);
        benchmark::DoNotOptimize(counts);
        benchmark::DoNotOptimize(round.pending.size());
    }
}
BENCHMARK(BM_SealAndPrecheck80)->Unit(benchmark::kMillisecond);

// Checking, opening and folding a pulled page of 80 operations of another device.
static void BM_ApplyPulledPage80(benchmark::State& state) {
    Repository repository(0);
    QList<PersonalOperation> page;
    for (int i = 0; i < 80; ++i) {
        // Sealed once, outside the timed loop, with the same key that applyPulled receives.
        page.append(PersonalSync::sealOperation(word(i, QStringLiteral("device-b")), repository.key));
    }
    PersonalSyncState base;
    base.policy = {{QStringLiteral("words"), true}};
    const PersonalSync::PulledAnswer answer{PersonalSync::PullKind::Push, {}, std::nullopt, 0, {}};
    for (auto _ : state) {
        PersonalSyncState pulled = base;
        const auto counts =
            PersonalSync::applyPulled(pulled, page, repository.key, repository.session, answer);
        benchmark::DoNotOptimize(counts.folded);
    }
}
BENCHMARK(BM_ApplyPulledPage80)->Unit(benchmark::kMillisecond);
