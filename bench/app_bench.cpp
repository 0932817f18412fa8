#include "app/AppDelegate.h"
#include "backend/Usage.h"
#include "platform/Defaults.h"
#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QThread>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

const Backend::UsageOwner inviteOwner{Backend::UsageOwner::Kind::Invite, u"invite-1"_s};

// A signed-in (by invite) home and a stand-in backend; the usage route is set by each benchmark.
struct Quitting {
    Quitting() {
        Backend::resetUsageForTesting();
        backend.serveAsBackend();
        Defaults::standard().set(u"invite"_s, u"invite-1"_s);
    }
    ~Quitting() { Backend::resetUsageForTesting(); }
    TempHome home;
    InMemoryKeychain keychain;
    StandInBackend backend;
};

// The time the quit takes, from its start to its end, for a delegate made beforehand.
void timeQuit(benchmark::State& state) {
    state.PauseTiming();
    auto delegate = std::make_unique<AppDelegate>();
    state.ResumeTiming();
    delegate->applicationWillTerminate();
    state.PauseTiming();
    delegate.reset();
    state.ResumeTiming();
}

} // namespace

// Quitting with counts to send to a backend that does not answer: the quit waits for the flush up to its
// bound (AppDelegate::usageFlushWaitMs, 2 s) and goes on. Each answer is held until the quit has ended and
// then let go, so that the next quit has a flush of its own to wait for (one flush is in flight at a time).
static void BM_QuitWaitsForAFlushTheBackendDoesNotAnswer(benchmark::State& state) {
    Quitting quitting;
    int quits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString gate = u"quit-%1"_s.arg(quits++);
        quitting.backend.on("POST", u"v1/usage"_s,
                            StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}).heldUntil(gate));
        Backend::recordDictationUsage(800, false);
        state.ResumeTiming();
        timeQuit(state);
        state.PauseTiming();
        quitting.backend.release(gate);
        const QDeadlineTimer ended(30'000);
        while (Backend::usageSnapshot(inviteOwner) && !ended.hasExpired()) {
            QThread::msleep(5);
        }
        if (Backend::usageSnapshot(inviteOwner)) {
            state.SkipWithError("the held flush did not end once let go");
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_QuitWaitsForAFlushTheBackendDoesNotAnswer)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Quitting with nothing to send, beside a backend that would never answer: no request, no wait.
static void BM_QuitWithNothingToSend(benchmark::State& state) {
    Quitting quitting;
    quitting.backend.on("POST", u"v1/usage"_s, StandInBackend::Reply::hang());
    for (auto _ : state) {
        timeQuit(state);
    }
    if (quitting.backend.requestCount() != 0) {
        state.SkipWithError("a quit with nothing to send made a request");
    }
}
BENCHMARK(BM_QuitWithNothingToSend)->UseRealTime()->Unit(benchmark::kMicrosecond);
