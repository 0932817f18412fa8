#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/MainThreadHop.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "base/ThreadCheck.h"
#include "support/ChildProcess.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <array>
#include <atomic>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A coroutine that starts at once and frees itself when it ends, enough to drive an awaiter.
struct Detached {
    struct promise_type {
        Detached get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
};

struct SleepOutcome {
    bool finished = false;
    bool cancelled = false;
    bool released = false; // what the coroutine held was let go
};

struct Holder {
    SleepOutcome& outcome;
    ~Holder() { outcome.released = true; }
};

Detached sleepOn(Clock& clock, qint64 ms, QObject* context, SleepOutcome& outcome) {
    Holder held{outcome};
    try {
        co_await clock.sleep(ms, context);
        outcome.finished = true;
    } catch (const CancellationError&) {
        outcome.cancelled = true;
    }
}

void processEventsUntil(const std::function<bool()>& done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 30'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// How many threads of this process carry `name` (the kernel keeps the first 15 bytes of a thread's name).
int threadsNamed(const QString& name) {
    int count = 0;
    const QStringList tasks =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.left(15).toUtf8()) {
            ++count;
        }
    }
    return count;
}

} // namespace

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

TEST(SerialQueue, ABoundedDrainGivesUpOnWorkThatDoesNotEnd) {
    SerialQueue queue(QStringLiteral("test.bounded-drain"));
    std::atomic<bool> release{false};
    queue.async([&] {
        while (!release) {
            QThread::msleep(1);
        }
    });
    EXPECT_FALSE(queue.drainWithin(50));
    release = true;
    EXPECT_TRUE(queue.drainWithin(30'000));
    queue.sync([&] { EXPECT_TRUE(queue.drainWithin(0)); }); // on the queue itself: nothing to wait for
}

TEST(SerialQueue, DestructionRunsQueuedWorkAndDropsTimersNotYetDue) {
    QList<int> ran;
    std::atomic<bool> timerFired{false};
    {
        SerialQueue queue(QStringLiteral("test.ending"));
        queue.async([] { QThread::msleep(20); }); // the rest is still waiting when the queue goes
        for (int i = 0; i < 50; ++i) {
            queue.async([&, i] { ran.append(i); });
        }
        queue.after(60'000, [&] { timerFired = true; });
    }
    EXPECT_EQ(ran.size(), 50);
    EXPECT_FALSE(timerFired);
}

// Quitting waits for every queue that saves, including work one queue hands to another while it waits, but
// neither for a queue whose work waits on the network nor longer than its bound.
TEST(SerialQueue, FinishAllWaitsForHandedOnWorkButNotForQueuesGivenUp) {
    SerialQueue first(QStringLiteral("test.finish-first"));
    SerialQueue second(QStringLiteral("test.finish-second"));
    SerialQueue network(QStringLiteral("test.finish-network"), SerialQueue::AtQuit::GiveUp);
    std::atomic<bool> released{false};
    network.async([&] {
        while (!released) {
            QThread::msleep(1);
        }
    });
    std::atomic<int> handedOn{0};
    std::atomic<bool> last{false};
    first.async([&] {
        QThread::msleep(20);
        // Posted while the finish already waits: the second queue's mark went in before this.
        for (int i = 0; i < 3; ++i) {
            second.async([&] {
                QThread::msleep(5);
                ++handedOn;
            });
        }
        second.async([&] { first.async([&] { last = true; }); });
    });
    EXPECT_TRUE(SerialQueue::finishAll(5'000));
    EXPECT_EQ(handedOn, 3);
    EXPECT_TRUE(last);

    // Work that does not end holds the finish only as long as its bound.
    first.async([&] {
        while (!released) {
            QThread::msleep(1);
        }
    });
    EXPECT_FALSE(SerialQueue::finishAll(50));
    released = true;
    EXPECT_TRUE(SerialQueue::finishAll(5'000));

    // A stopped queue is no longer waited for, and one made and ended meanwhile leaves nothing behind.
    { SerialQueue passing(QStringLiteral("test.finish-passing")); }
    second.stop();
    EXPECT_TRUE(SerialQueue::finishAll(5'000));
}

// The way owners end: queued work still reaches the queue through the owner's member while it finishes.
TEST(SerialQueue, StopFinishesWorkThatUsesTheQueueThenRunsSyncWorkOnTheCaller) {
    struct Owner {
        std::unique_ptr<SerialQueue> queue = std::make_unique<SerialQueue>(QStringLiteral("test.owner"));
        QList<int> ran;
        ~Owner() { queue->stop(); } // a second stop does nothing
    };
    Owner owner;
    owner.queue->async([] { QThread::msleep(20); }); // the rest is still waiting at the stop
    for (int i = 0; i < 20; ++i) {
        owner.queue->async([&owner, i] {
            if (owner.queue->isCurrent()) {
                owner.ran.append(i);
            }
        });
    }
    owner.queue->stop();
    owner.queue->async([&owner] { owner.ran.append(-1); }); // dropped
    bool onCaller = false;
    owner.queue->sync([&] { onCaller = !owner.queue->isCurrent(); });
    owner.queue->drain();
    EXPECT_TRUE(onCaller);
    EXPECT_TRUE(owner.queue->drainWithin(0));
    EXPECT_EQ(owner.ran.size(), 20);
}

TEST(SerialQueue, TimersRunOnTheQueueAndRunOnSkipsAGoneContext) {
    SerialQueue queue(QStringLiteral("test.after"));
    std::atomic<bool> onQueue{false};
    std::atomic<bool> fired{false};
    queue.after(1, [&] {
        onQueue = queue.isCurrent();
        fired = true;
    });
    for (int i = 0; i < 400 && !fired; ++i) {
        QThread::msleep(5);
    }
    EXPECT_TRUE(fired);
    EXPECT_TRUE(onQueue);

    bool ran = false;
    auto* context = new QObject;
    runOn(context, [&] { ran = true; });
    delete context;
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);

    QObject alive;
    runOn(&alive, [&] { ran = true; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran);
}

// Once the application object is gone Qt delivers nothing to a queue's thread: a sync made then (a queue
// closed by a static object at exit) gives its work up instead of waiting for ever.
TEST(SerialQueue, SyncAfterTheApplicationIsGoneDoesNotWait) {
    if (isChildRun()) {
        static SerialQueue* queue = new SerialQueue(QStringLiteral("test.exit"));
        queue->sync([] {}); // a live application runs it
        std::atexit([] {
            queue->sync([] {});
            delete queue; // drains as well
            std::fputs("closed after the application\n", stdout);
        });
        return;
    }
    const std::unique_ptr<QProcess> child =
        startTestInChild(QStringLiteral("SerialQueue.SyncAfterTheApplicationIsGoneDoesNotWait"));
    ASSERT_TRUE(child->waitForStarted());
    const bool ended = child->waitForFinished(30'000);
    if (!ended) {
        child->kill();
        child->waitForFinished();
    }
    const QByteArray output = child->readAll();
    ASSERT_TRUE(ended) << "the child waits for ever at exit:\n" << output.toStdString();
    EXPECT_EQ(child->exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("closed after the application")) << output.toStdString();
}

// A queue costs a thread only once it has work: made, stopped, drained or finished unused, it never starts
// one; its first work (or its context, for timers of its own) starts it.
TEST(SerialQueue, StartsItsThreadWithItsFirstUse) {
    {
        SerialQueue unused(QStringLiteral("test.lazy-unused"));
        EXPECT_TRUE(unused.drainWithin(0));
        unused.drain();
        EXPECT_TRUE(SerialQueue::finishAll(5'000));
        EXPECT_EQ(threadsNamed(unused.label()), 0);
        unused.stop();
        bool onCaller = false;
        unused.sync([&] { onCaller = !unused.isCurrent(); }); // stopped: the caller runs it
        EXPECT_TRUE(onCaller);
        unused.async([] { ADD_FAILURE() << "work after the stop ran"; });
        EXPECT_EQ(threadsNamed(unused.label()), 0);
    }

    SerialQueue byAsync(QStringLiteral("test.lazy-async"));
    SerialQueue bySync(QStringLiteral("test.lazy-sync"));
    SerialQueue byContext(QStringLiteral("test.lazy-context"));
    EXPECT_EQ(threadsNamed(byAsync.label()) + threadsNamed(bySync.label()) + threadsNamed(byContext.label()),
              0);

    std::atomic<bool> ran{false};
    byAsync.async([&] { ran = byAsync.isCurrent(); });
    byAsync.drain();
    EXPECT_TRUE(ran);
    EXPECT_EQ(threadsNamed(byAsync.label()), 1);

    bool onQueue = false;
    bySync.sync([&] { onQueue = bySync.isCurrent(); });
    EXPECT_TRUE(onQueue);

    std::atomic<bool> fired{false};
    runOn(byContext.context(), [&] { fired = byContext.isCurrent(); });
    for (int i = 0; i < 400 && !fired; ++i) {
        QThread::msleep(5);
    }
    EXPECT_TRUE(fired);
    EXPECT_EQ(threadsNamed(byContext.label()), 1);
    EXPECT_TRUE(SerialQueue::finishAll(5'000));
}

// Threads racing to give a new queue its first work start one thread between them, and the queue still runs
// each one's work in its order, one item at a time.
TEST(SerialQueue, FirstWorkFromManyThreadsStartsOneThread) {
    SerialQueue queue(QStringLiteral("test.lazy-race"));
    constexpr int senders = 4;
    constexpr int items = 200;
    std::latch go(senders);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::array<QList<int>, senders> seen; // written on the queue only
    std::vector<std::thread> threads;
    for (int sender = 0; sender < senders; ++sender) {
        threads.emplace_back([&, sender] {
            go.arrive_and_wait();
            for (int i = 0; i < items; ++i) {
                queue.async([&, sender, i] {
                    if (running.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    seen[sender].append(i);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    queue.drain();
    EXPECT_FALSE(overlapped);
    for (const QList<int>& order : seen) {
        ASSERT_EQ(order.size(), items);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
    EXPECT_EQ(threadsNamed(queue.label()), 1);
}

TEST(SerialQueue, ThreadsCarryTheQueueName) {
    SerialQueue queue(QStringLiteral("test.named"));
    QString name;
    queue.sync([&] { name = QThread::currentThread()->objectName(); });
    EXPECT_EQ(name, u"test.named");
}

#ifdef VELMORA_THREAD_CHECKS
TEST(ThreadCheckDeathTest, WrongThreadsEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SerialQueue queue(QStringLiteral("test.checks"));
    EXPECT_DEATH(VELMORA_ASSERT_ON_QUEUE(queue), "must run on its serial queue");
    EXPECT_DEATH(queue.sync([] { VELMORA_ASSERT_MAIN_THREAD(); }), "must run on the main thread");
    // Where they hold, nothing happens.
    VELMORA_ASSERT_MAIN_THREAD();
    queue.sync([&] { VELMORA_ASSERT_ON_QUEUE(queue); });
}
#endif

TEST(ClockSleep, ResumesWhenTheTimeIsUp) {
    TestClock clock;
    QObject context;
    SleepOutcome outcome;
    sleepOn(clock, 1000, &context, outcome);
    clock.advance(999);
    EXPECT_FALSE(outcome.finished);
    clock.advance(1);
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.released);
    EXPECT_FALSE(outcome.cancelled);
}

TEST(ClockSleep, ResumesWithCancellationWhenItsContextGoes) {
    for (const bool system : {false, true}) {
        SCOPED_TRACE(system ? "system clock" : "test clock");
        std::unique_ptr<TestClock> testClock = system ? nullptr : std::make_unique<TestClock>();
        Clock& clock = Clock::current();
        auto context = std::make_unique<QObject>();
        SleepOutcome outcome;
        sleepOn(clock, 60'000, context.get(), outcome);
        context.reset();
        EXPECT_FALSE(outcome.released); // not inside the context's destructor
        processEventsUntil([&] { return outcome.released; });
        EXPECT_TRUE(outcome.cancelled);
        EXPECT_TRUE(outcome.released);
        EXPECT_FALSE(outcome.finished);
        if (testClock) {
            testClock->advance(120'000); // the dropped timer stays dropped
            EXPECT_FALSE(outcome.finished);
        }
    }
}

namespace {

struct HopOutcome {
    std::atomic<QThread*> workRanOn{nullptr};
    std::atomic<QThread*> resumedOn{nullptr};
};

Detached hopFromQueue(HopOutcome& outcome) {
    MainThreadHop hop{[&outcome] {
        outcome.workRanOn = QThread::currentThread();
    }};
    co_await hop;
    outcome.resumedOn = QThread::currentThread();
}

} // namespace

TEST(MainThreadHop, RunsOnTheMainThreadAndResumesWhereItWasWithoutWaiting) {
    SerialQueue queue(QStringLiteral("test.hop"));
    HopOutcome outcome;
    QThread* queueThread = nullptr;
    queue.sync([&] {
        queueThread = QThread::currentThread();
        hopFromQueue(outcome);
    });
    // The main thread waits for the queue while the coroutine is away: a blocking hop would deadlock here.
    queue.drain();
    EXPECT_EQ(outcome.workRanOn.load(), nullptr);
    processEventsUntil([&] { return outcome.workRanOn.load() != nullptr; });
    EXPECT_EQ(outcome.workRanOn.load(), QThread::currentThread());
    for (int i = 0; i < 400 && !outcome.resumedOn; ++i) {
        QThread::msleep(5);
    }
    EXPECT_EQ(outcome.resumedOn.load(), queueThread);

    HopOutcome onMain;
    hopFromQueue(onMain); // already on the main thread: no hop at all
    EXPECT_EQ(onMain.resumedOn.load(), QThread::currentThread());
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
