#include "base/Clock.h"

#include <QDateTime>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <limits>
#include <time.h>

namespace {
std::atomic<Clock*> installed{nullptr};
} // namespace

Clock& Clock::current() {
    static SystemClock system;
    Clock* clock = installed.load(std::memory_order_acquire);
    return clock ? *clock : system;
}

void Clock::setCurrent(Clock* clock) {
    installed.store(clock, std::memory_order_release);
}

qint64 SystemClock::nowMs() const {
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 SystemClock::uptimeMs() const {
    // CLOCK_MONOTONIC stops while the computer sleeps: time awake, as the design's uptime means.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SystemClock::schedule(qint64 ms, QObject* context, std::function<void()> work) {
    const int delay = int(qBound(qint64(0), ms, qint64(std::numeric_limits<int>::max())));
    auto arm = [delay, context, work = std::move(work)]() mutable {
        QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(work));
    };
    if (QThread::currentThread() == context->thread()) {
        arm();
    } else {
        // A timer must be started on its receiver's thread.
        QMetaObject::invokeMethod(context, std::move(arm), Qt::QueuedConnection);
    }
}
