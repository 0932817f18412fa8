#pragma once

#include "base/Clock.h"

#include <QList>
#include <QPointer>
#include <mutex>

// A clock that stands still until the test advances it. Scheduled work runs, in due order, inside advance();
// work for another thread's context is queued to that thread. Installs itself as the current clock.
class TestClock final : public Clock {
public:
    explicit TestClock(qint64 nowMs = 1'767'225'600'000, qint64 uptimeMs = 1'000'000); // 2026-01-01 UTC
    ~TestClock() override;

    qint64 nowMs() const override;
    qint64 uptimeMs() const override;
    void schedule(qint64 ms, QObject* context, std::function<void()> work) override;

    // Moves both clocks forward and runs the work that falls due, including work scheduled meanwhile.
    void advance(qint64 ms);
    void setNowMs(qint64 nowMs); // moves the wall clock only, as a user changing the system time would
    int pendingCount() const;
    // The work scheduled for `owner` or any object below it that is still to come (main thread).
    int pendingCount(const QObject* owner) const;

private:
    struct Entry {
        qint64 dueUptime;
        quint64 order;
        QPointer<QObject> context;
        std::function<void()> work;
    };
    mutable std::mutex m_mutex;
    qint64 m_now;
    qint64 m_uptime;
    quint64 m_nextOrder = 0;
    QList<Entry> m_entries;
};
