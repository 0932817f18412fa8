/*
 * Keeps wall time and uptime as plain numbers beside a list of work due at given uptimes.
 * advance() takes the earliest due entry, moves both times to its moment, runs it and looks again
 * until nothing is due by the target. The mutex is released before work runs, so that work may
 * read the time or schedule more.
 */
#include "support/TestClock.h"

#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"

#include <QThread>
#include <algorithm>

TestClock::TestClock(qint64 nowMs, qint64 uptimeMs)
    : m_now(nowMs)
    , m_uptime(uptimeMs) {
    Clock::setCurrent(this);
}

TestClock::~TestClock() {
    Clock::setCurrent(nullptr);
    // The diagnostics log reads the current clock on its own thread: let a record in flight finish with this
    // one before it goes.
    SupportDiagnostics::flush();
}

qint64 TestClock::nowMs() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

qint64 TestClock::uptimeMs() const {
    std::lock_guard lock(m_mutex);
    return m_uptime;
}

void TestClock::schedule(qint64 ms, QObject* context, std::function<void()> work) {
    std::lock_guard lock(m_mutex);
    // A negative delay counts as 0, and even that runs only inside advance(). `order` keeps
    // entries due together in the order they were scheduled.
    m_entries.append(Entry{m_uptime + std::max<qint64>(ms, 0), m_nextOrder++, context, std::move(work)});
}

void TestClock::advance(qint64 ms) {
    qint64 target;
    {
        std::lock_guard lock(m_mutex);
        target = m_uptime + ms;
    }
    for (;;) {
        Entry next;
        {
            std::lock_guard lock(m_mutex);
            auto it =
                std::min_element(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
                    return a.dueUptime != b.dueUptime ? a.dueUptime < b.dueUptime : a.order < b.order;
                });
            if (it == m_entries.end() || it->dueUptime > target) {
                m_now += target - m_uptime;
                m_uptime = target;
                return;
            }
            next = std::move(*it);
            m_entries.erase(it);
            // Work sees its own due time: from uptime 1000000, advance(100) runs an entry due at
            // 1000030 at that reading, and if it schedules more work 50 ms on, that runs at
            // 1000080 in the same call.
            m_now += next.dueUptime - m_uptime;
            m_uptime = next.dueUptime;
        }
        if (!next.context) {
            continue;
        }
        if (next.context->thread() == QThread::currentThread()) {
            next.work();
        } else {
            runOn(next.context, std::move(next.work));
        }
    }
}

void TestClock::setNowMs(qint64 nowMs) {
    std::lock_guard lock(m_mutex);
    m_now = nowMs;
}

int TestClock::pendingCount() const {
    std::lock_guard lock(m_mutex);
    return int(m_entries.size());
}

int TestClock::pendingCount(const QObject* owner) const {
    std::lock_guard lock(m_mutex);
    int count = 0;
    for (const Entry& entry : m_entries) {
        // Climbs from the context through its parents; an entry whose context is gone counts for
        // no owner.
        for (const QObject* at = entry.context.data(); at; at = at->parent()) {
            if (at == owner) {
                ++count;
                break;
            }
        }
    }
    return count;
}
