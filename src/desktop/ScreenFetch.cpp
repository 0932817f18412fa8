/*
 * Runs one screen read on a pool thread and passes its result through a slot guarded by a mutex.
 * The reader stores the value and sets the finished flag, then wakes the waiters. An empty value
 * alone does not tell a running read from one that found nothing; the flag does.
 */
#include "desktop/ScreenFetch.h"

#include "base/SerialQueue.h"
#include "desktop/ScreenReader.h"
#include "platform/Workspace.h"

#include <QCoreApplication>
#include <QPointer>
#include <chrono>

std::shared_ptr<ScreenFetch> ScreenFetch::start(const std::optional<RunningApplication>& application,
                                                double budgetSeconds) {
    auto fetch = std::make_shared<ScreenFetch>();
    // The task shares ownership, so the read can finish after the caller has dropped its pointer.
    runInPool([fetch, application, budgetSeconds] {
        fetch->store(ScreenReader::read(application, budgetSeconds));
    });
    return fetch;
}

void ScreenFetch::wait(const std::shared_ptr<ScreenFetch>& fetch, double timeoutSeconds, QObject* context,
                       std::function<void()> continuation) {
    // A null `context` leaves the guard empty, and the continuation then never runs.
    QPointer<QObject> guard(context);
    runInPool([fetch, timeoutSeconds, guard, continuation = std::move(continuation)] {
        fetch->waitFor(timeoutSeconds);
        // The guard is only looked at on the main thread, where the context lives and dies.
        runOn(QCoreApplication::instance(), [guard, continuation] {
            if (guard) {
                continuation();
            }
        });
    });
}

std::optional<ScreenContext> ScreenFetch::value() const {
    std::lock_guard lock(m_lock);
    return m_value;
}

bool ScreenFetch::isFinished() const {
    std::lock_guard lock(m_lock);
    return m_finished;
}

bool ScreenFetch::waitFor(double timeoutSeconds) const {
    std::unique_lock lock(m_lock);
    const auto timeout = std::chrono::microseconds(static_cast<qint64>(timeoutSeconds * 1e6));
    // The predicate covers spurious wake-ups and a read that finished before the wait began.
    return m_done.wait_for(lock, timeout, [this] { return m_finished; });
}

void ScreenFetch::store(std::optional<ScreenContext> value) {
    {
        std::lock_guard lock(m_lock);
        m_value = std::move(value);
        m_finished = true;
    }
    m_done.notify_all();
}
