#include "base/Clock.h"

#include "base/Cancellation.h"
#include "base/SerialQueue.h"

#include <QAbstractEventDispatcher>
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

struct Clock::SleepState {
    std::atomic<bool> done{false};      // resumed, or about to be
    std::atomic<bool> cancelled{false}; // the context went before the time was up
    std::atomic<bool> abandoned{false}; // the awaiting frame was destroyed: never resume it
    QMetaObject::Connection watch;
};

Clock::SleepAwaiter::~SleepAwaiter() {
    if (state) {
        state->abandoned = true;
    }
}

void Clock::SleepAwaiter::await_suspend(std::coroutine_handle<> handle) {
    state = std::make_shared<SleepState>();
    std::shared_ptr<SleepState> shared = state;
    // Only the context's own thread may be resumed on, so a cancelled sleep is handed to that thread's event
    // dispatcher: resuming inside the context's destructor would run the coroutine in the middle of it.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(context->thread());
    shared->watch = QObject::connect(context, &QObject::destroyed, [shared, handle, dispatcher] {
        if (shared->done.exchange(true)) {
            return;
        }
        shared->cancelled = true;
        if (dispatcher) {
            runOn(dispatcher, [shared, handle] {
                if (!shared->abandoned) {
                    handle.resume();
                }
            });
        }
    });
    clock.schedule(ms, context, [shared, handle] {
        if (shared->done.exchange(true)) {
            return;
        }
        QObject::disconnect(shared->watch);
        if (!shared->abandoned) {
            handle.resume();
        }
    });
}

void Clock::SleepAwaiter::await_resume() const {
    if (state && state->cancelled) {
        throw CancellationError();
    }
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
        runOn(context, std::move(arm));
    }
}
