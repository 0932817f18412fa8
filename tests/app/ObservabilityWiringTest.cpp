#include "app/RoundWiring.h"
#include "backend/BackendEvents.h"
#include "diagnostics/Observability.h"
#include "history/HistoryRetry.h"
#include "platform/CrashReports.h"
#include "platform/Defaults.h"
#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QTest>

using namespace Qt::Literals::StringLiterals;

// The process's event log as launch makes it: every retry attempt is one "speech_retry", the backend's
// events arrive through the notification, and this run's crash file is open. In a fresh process, since the
// log and the crash handler are made once per process.
TEST(ObservabilityWiring, LaunchConnectsTheRetryTheNotificationAndTheCrashFile) {
    if (!isChildRun()) {
        TempHome home;
        // Its uploads go to a port that refuses them, never to the real backend.
        const ChildRun run = runTestInChild(
            u"ObservabilityWiring.*"_s,
            {{u"VELMORA_BACKEND_URL"_s, u"http://127.0.0.1:%1/"_s.arg(StandInBackend::refusingPort())}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    Defaults::standard().set(Observability::enabledKey, true);
    RoundWiring::createObservability();
    Observability& log = Observability::shared();
    HistoryRetry::attemptReported().run(u"ok"_s, 1200);
    HistoryRetry::attemptReported().run(u"fail"_s, 5'000'000);
    Backend::emitEvent(u"signin_done"_s);
    waitUntil([&] { return log.state().entries.size() >= 4; });
    QStringList seen;
    for (const Observability::Entry& entry : log.state().entries) {
        seen.append(entry.event.name + u' ' + entry.event.code.value_or(QString()) + u' ' +
                    QString::number(entry.event.durationMs.value_or(-1)));
    }
    EXPECT_EQ(seen, (QStringList{u"app_open  -1"_s, u"speech_retry ok 1200"_s, u"speech_retry fail 3600000"_s,
                                 u"signin_done  -1"_s}));
    EXPECT_FALSE(CrashReports::runFile().isEmpty());
}
