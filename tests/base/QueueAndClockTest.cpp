#include "base/Clock.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>

TEST(SerialQueue, RunsWorkInOrderOnItsOwnThread) {
    SerialQueue queue(QStringLiteral("test.queue"));
    QList<int> order;
    QThread* seen = nullptr;
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            order.append(i);
            seen = QThread::currentThread();
        });
    }
    queue.drain();
    EXPECT_EQ(order.size(), 100);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_NE(seen, QThread::currentThread());

    bool nested = false;
    queue.sync([&] { queue.sync([&] { nested = queue.isCurrent(); }); }); // inline, no deadlock
    EXPECT_TRUE(nested);

    std::atomic<bool> fired{false};
    queue.after(5, [&] { fired = true; });
    for (int i = 0; i < 200 && !fired; ++i) {
        QThread::msleep(5);
    }
    EXPECT_TRUE(fired);
}

TEST(TestClock, RunsScheduledWorkInDueOrder) {
    TestClock clock;
    EXPECT_EQ(&Clock::current(), &clock);
    QObject context;
    QList<int> ran;
    clock.schedule(300, &context, [&] { ran.append(300); });
    clock.schedule(100, &context, [&] {
        ran.append(100);
        clock.schedule(50, &context, [&] { ran.append(150); });
    });
    const qint64 start = clock.uptimeMs();
    clock.advance(200);
    EXPECT_EQ(ran, (QList<int>{100, 150}));
    EXPECT_EQ(clock.uptimeMs(), start + 200);
    {
        QObject gone;
        clock.schedule(10, &gone, [&] { ran.append(-1); });
    }
    clock.advance(200);
    EXPECT_EQ(ran, (QList<int>{100, 150, 300}));
}

TEST(NotificationCenter, DeliversByNameToLiveObservers) {
    QVariantMap received;
    int calls = 0;
    {
        QObject context;
        NotificationCenter::instance().observe(Notifications::sessionChanged, &context,
                                               [&](const QVariantMap& info) {
                                                   received = info;
                                                   ++calls;
                                               });
        NotificationCenter::instance().post(Notifications::historyAccountChanged);
        NotificationCenter::instance().post(Notifications::sessionChanged, {{QStringLiteral("k"), 1}});
    }
    NotificationCenter::instance().post(Notifications::sessionChanged);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received.value(QStringLiteral("k")).toInt(), 1);
}
