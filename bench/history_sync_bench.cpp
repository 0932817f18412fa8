#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "history/HistoryDatabase.h"
#include "history/HistoryStore.h"
#include "platform/Defaults.h"
#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/StandInHistory.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QUuid>

namespace {

HistoryLocalCipher makeCipher(const QString& owner, bool create) {
    return HistoryLocalCipher(owner, create);
}

// Entry i lies i minutes before now, so a higher index is older and a negative one lies in the
// future: i = 3 gives now - 180,000 ms, i = -1 gives now + 60,000 ms. The id is random, so two
// calls with the same i still make two different entries.
HistoryEntry sampleEntry(int i, qint64 now) {
    HistoryEntry entry;
    entry.id = QUuid::createUuid();
    entry.date = now - qint64(i) * 60'000;
    entry.raw = QStringLiteral("so the meeting on thursday moved to three pm number %1 okay").arg(i);
    entry.clean = QStringLiteral("So the meeting on Thursday moved to 3 p.m. (number %1), okay.").arg(i);
    // The remainder keeps the sign of i, so negative indexes go below 4000: i = -1 gives 3999. The
    // upload benchmark reaches -400 at most in its five iterations, which still gives 3600.
    entry.audioMs = 4000 + i % 5000;
    return entry;
}

const QByteArray key(32, '\x05');
// Reads key, so it must stay defined after it: objects in one source file are initialised in the
// order they are written.
const QString keyId = Crypto::sha256Hex(key);

// A history of `size` entries, already uploaded.
std::shared_ptr<HistoryDatabase> uploadedHistory(const QString& owner, int size = 10'000) {
    auto database = HistoryDatabase::open(Paths::appSupport(), owner, &makeCipher);
    const qint64 now = Clock::current().nowMs();
    QList<HistoryEntry> entries;
    for (int i = 0; i < size; ++i) {
        entries.append(sampleEntry(i, now));
    }
    database->replaceEntries(entries, 0, std::nullopt);
    // Pending operations come in batches, and marking a batch as synced is what lets the next call
    // move on. The loop ends at the first empty batch, so a caller starts with nothing left to
    // upload.
    for (;;) {
        const QList<HistoryDatabase::Envelope> batch = database->pendingOperations(key, keyId);
        if (batch.isEmpty()) {
            break;
        }
        database->markSynced(batch);
    }
    return database;
}

} // namespace

// One upload batch of 80 fresh dictations (sealing included) against a history of the argument's size: the
// cost should not grow with it.
static void BM_UploadBatchOf80(benchmark::State& state) {
    // Declared before the database because locals are destroyed in reverse order, so the home and
    // the keychain outlive it.
    TempHome home;
    InMemoryKeychain keychain;
    auto database = uploadedHistory(QStringLiteral("local"), int(state.range(0)));
    QList<HistoryEntry> entries = database->loadRecords();
    const qint64 now = Clock::current().nowMs();
    int added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 80; ++i) {
            // The counter runs on across iterations, so every new entry is newer than those before
            // it: the first round uses -1 to -80, the second -81 to -160. Prepending keeps the
            // list newest first.
            entries.prepend(sampleEntry(-(++added), now));
        }
        // Takes the whole list, not just the 80 additions, so its cost grows with the history and
        // has to stay outside the timing.
        database->replaceEntries(entries, 0, std::nullopt);
        state.ResumeTiming();
        const QList<HistoryDatabase::Envelope> batch = database->pendingOperations(key, keyId);
        state.PauseTiming();
        // Clears the batch, so the next iteration again finds only its own 80 entries pending.
        database->markSynced(batch);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UploadBatchOf80)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond)->Iterations(5);

// One pulled page of 100 envelopes merged into a history of the argument's size: the cost should not grow
// with it.
static void BM_MergePageOf100(benchmark::State& state) {
    TempHome home;
    InMemoryKeychain keychain;
    auto database = uploadedHistory(QStringLiteral("local"), int(state.range(0)));
    const qint64 now = Clock::current().nowMs();
    for (auto _ : state) {
        state.PauseTiming();
        QList<HistoryDatabase::Envelope> page;
        for (int i = 0; i < 100; ++i) {
            // Fresh ids make each envelope a new entry for the database, although the dates fall
            // among those already stored.
            const HistoryEntry entry = sampleEntry(i, now);
            HistoryDatabase::Envelope envelope{
                entry.lowerId(), HistoryIds::lower(QUuid::createUuid()), now, entry.date, false, 0, {}};
            // The payload is filled in last because both building and sealing it take the envelope
            // with its other fields already set.
            envelope.payload = HistoryDatabase::sealSyncPayload(HistoryDatabase::syncPayload(envelope, entry),
                                                                key, keyId, envelope);
            page.append(envelope);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(database->applyRemote(page, key, keyId, 0));
    }
}
BENCHMARK(BM_MergePageOf100)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond)->Iterations(5);

// A first pull of 10,000 entries pushed by another device, from the stand-in over loopback (pages of 100),
// into a fresh account history: from the start of the run to its end, with the reloads along the way.
static void BM_FirstPullOf10000(benchmark::State& state) {
    const QString email = QStringLiteral("bench@example.com");
    const QString token = QStringLiteral("token-bench");
    const QString keyHex = QString::fromLatin1(key.toHex());
    for (auto _ : state) {
        state.PauseTiming();
        TempHome home;
        InMemoryKeychain keychain;
        StandInBackend backend;
        backend.serveAsBackend();
        StandInHistory history(backend);
        const qint64 now = Clock::current().nowMs();
        QList<QJsonObject> envelopes;
        for (int i = 0; i < 10'000; ++i) {
            const HistoryEntry entry = sampleEntry(i, now);
            HistoryDatabase::Envelope envelope{
                entry.lowerId(), HistoryIds::lower(QUuid::createUuid()), now, entry.date, false, 0, {}};
            envelope.payload = HistoryDatabase::sealSyncPayload(HistoryDatabase::syncPayload(envelope, entry),
                                                                key, keyId, envelope);
            envelopes.append(envelope.toJson());
        }
        history.store(token, keyId, envelopes);
        AuthKeychain::replace(QStringLiteral("session"), token);
        Defaults::standard().set(QStringLiteral("email"), email);
        AuthKeychain::replace(HistoryStore::historyKeyAccount(), keyHex);
        AppState settings{Defaults::standard()};
        settings.setSaveHistory(true);
        settings.setSyncHistory(false); // opened without the sync of the open step
        HistoryStore store(Paths::appSupport(), &makeCipher, false, settings);
        // The store opens its database in the background. Draining finishes the queued work and
        // processing events delivers what was posted back to this thread, so the loop needs both
        // to see the database appear and the store go idle.
        while (!store.database() || store.isBusy()) {
            store.io().drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // Turned on only once the store is idle, so the timed run starts from an open, empty
        // history.
        settings.setSyncHistory(true);
        state.ResumeTiming();

        store.scheduleSync(true, false);
        store.startSync();
        // The run depends on this thread's event loop, so events must be pumped until syncing
        // ends.
        while (store.syncing()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }

        state.PauseTiming();
        // Guards against timing a run that stopped early or failed: both the full count and the
        // final message must match.
        if (store.entries().size() != 10'000 || store.syncMessage() != QStringLiteral("Synced")) {
            state.SkipWithError("the pull did not bring every entry");
        }
        store.io().drain();
        state.ResumeTiming();
    }
}
// Real time is used because much of the run is spent on other threads and on waiting for the
// loopback connection, which this thread's CPU time would not show.
BENCHMARK(BM_FirstPullOf10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
