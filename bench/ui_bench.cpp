#include "platform/linux/LinuxPermissions.h"
#include "ui/onboarding/Onboarding.h"
#include "ui/onboarding/OnboardingView.h"

#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <memory>

namespace {

// Stops the clock at the window's first paint.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            painted = true;
        }
        return false;
    }
    bool painted = false;
};

// From showWindow to the first paint of the window (a first run: the sign-in page under the splash).
void BM_OnboardingShowWindowToFirstPaint(benchmark::State& state) {
    TempHome home;
    InMemoryKeychain keychain;
    for (auto _ : state) {
        Onboarding::resetForTesting();
        FirstPaint watch;
        QElapsedTimer timer;
        timer.start();
        Onboarding::shared().showWindow();
        QWidget* window = Onboarding::shared().window();
        window->installEventFilter(&watch);
        window->repaint();
        while (!watch.painted) {
            QCoreApplication::processEvents();
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        window->removeEventFilter(&watch);
    }
    Onboarding::resetForTesting();
}
BENCHMARK(BM_OnboardingShowWindowToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond);

// One tick of the permission pages on the main thread: both reads of the desktop's permission service (their
// D-Bus and sound-server work happens elsewhere).
void BM_PermissionPoll(benchmark::State& state) {
    LinuxPermissions permissions;
    for (auto _ : state) {
        benchmark::DoNotOptimize(permissions.accessibilityTrusted());
        benchmark::DoNotOptimize(permissions.microphoneStatus());
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_PermissionPoll)->Unit(benchmark::kMicrosecond);

} // namespace
