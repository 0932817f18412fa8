#include "base/SerialQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <vector>

namespace {

// The live queues that quitting waits for. A queue leaves before it stops, so work posted to a queue found
// here runs: by its thread, or by the drain of its stop.
struct LiveQueues {
    std::mutex mutex;
    std::vector<SerialQueue*> queues;
    // Counts work submitted to any queue, so that finishAll sees work handed on while it waited.
    std::atomic<quint64> submitted{0};
};

LiveQueues& liveQueues() {
    static LiveQueues* const instance = new LiveQueues; // queues may outlive every static
    return *instance;
}

void forget(SerialQueue* queue) {
    LiveQueues& live = liveQueues();
    std::lock_guard lock(live.mutex);
    std::erase(live.queues, queue);
}

} // namespace

SerialQueue::SerialQueue(const QString& label, AtQuit atQuit)
    : m_label(label)
    , m_thread(std::make_unique<QThread>())
    , m_atQuit(atQuit) {
    m_thread->setObjectName(label);
    m_context = new QObject;
    m_context->moveToThread(m_thread.get());
    if (m_atQuit == AtQuit::Finish) {
        LiveQueues& live = liveQueues();
        std::lock_guard lock(live.mutex);
        live.queues.push_back(this);
    }
}

SerialQueue::~SerialQueue() {
    stop();
    // The thread has stopped, so nothing can be running on the context any more.
    delete m_context;
}

void SerialQueue::stop() {
    if (m_stopped.load(std::memory_order_acquire)) {
        return;
    }
    forget(this);
    {
        // A queue that never ran anything has nothing to finish: it stops without starting.
        std::lock_guard lock(m_startMutex);
        if (!started()) {
            m_stopped.store(true, std::memory_order_release);
            return;
        }
    }
    drain();
    m_thread->quit();
    m_thread->wait();
    m_stopped.store(true, std::memory_order_release);
}

bool SerialQueue::start() const {
    if (started()) {
        return true;
    }
    std::lock_guard lock(m_startMutex);
    if (started()) {
        return true;
    }
    if (m_stopped.load(std::memory_order_acquire)) {
        return false;
    }
    m_thread->start();
    m_started.store(true, std::memory_order_release);
    return true;
}

QObject* SerialQueue::context() const {
    start();
    return m_context;
}

namespace {

// Qt's event queue hands work between threads with locks of its own that thread sanitizers cannot see. This
// release/acquire pair on every hand-over states the ordering the event queue already gives, so their reports
// show only real races. The release comes last when the work moves into the object Qt queues (after every
// write that builds it), the acquire first when Qt calls it (before anything of it is read); the call ends
// with a release and the destruction starts with an acquire, because Qt may free the object on the thread
// that queued it, once its own (unseen) reference count says the call is over.
std::atomic<quint64> handOvers{0};

class HandedOver {
public:
    explicit HandedOver(std::function<void()> work)
        : m_work(std::move(work)) {
        handOvers.fetch_add(1, std::memory_order_release);
    }
    HandedOver(HandedOver&& other) noexcept
        : m_work(std::move(other.m_work)) {
        handOvers.fetch_add(1, std::memory_order_release);
    }
    HandedOver(const HandedOver& other)
        : m_work(other.m_work) {
        handOvers.fetch_add(1, std::memory_order_release);
    }
    HandedOver& operator=(const HandedOver&) = delete;
    HandedOver& operator=(HandedOver&&) = delete;
    ~HandedOver() { handOvers.load(std::memory_order_acquire); }

    void operator()() {
        handOvers.load(std::memory_order_acquire);
        m_work();
        handOvers.fetch_add(1, std::memory_order_release);
    }

private:
    std::function<void()> m_work;
};

} // namespace

void SerialQueue::async(std::function<void()> work) {
    start();
    liveQueues().submitted.fetch_add(1, std::memory_order_relaxed);
    QMetaObject::invokeMethod(m_context, HandedOver(std::move(work)), Qt::QueuedConnection);
}

void SerialQueue::after(int ms, std::function<void()> work) {
    start();
    liveQueues().submitted.fetch_add(1, std::memory_order_relaxed);
    QObject* context = m_context;
    QMetaObject::invokeMethod(context, HandedOver([context, ms, work = std::move(work)]() mutable {
                                  QTimer::singleShot(ms, context, std::move(work));
                              }),
                              Qt::QueuedConnection);
}

void SerialQueue::sync(const std::function<void()>& work) {
    // Once stopped, nothing else runs this queue's work any more: the caller is the only one left.
    if (isCurrent() || m_stopped.load(std::memory_order_acquire)) {
        work();
        return;
    }
    // Shared with the queued item: once the application object is gone Qt delivers no event to the queue's
    // thread, and the waiter gives the work up rather than wait for ever. Whoever claims it first decides.
    struct HandOver {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
        std::atomic<bool> claimed{false};
    };
    auto hand = std::make_shared<HandOver>();
    HandedOver run([hand, &work] {
        if (hand->claimed.exchange(true)) {
            return; // the waiter gave up and may be gone, with `work`
        }
        work();
        // Notified under the lock: the waiter's stack holds `work` and is gone once it sees `done`.
        std::lock_guard lock(hand->mutex);
        hand->done = true;
        hand->condition.notify_one();
    });
    if (!QCoreApplication::instance()) {
        return;
    }
    if (!start()) {
        work(); // stopped meanwhile: as above, the caller runs it
        return;
    }
    QMetaObject::invokeMethod(m_context, std::move(run), Qt::QueuedConnection);
    std::unique_lock lock(hand->mutex);
    while (!hand->condition.wait_for(lock, std::chrono::milliseconds(closingCheckMs),
                                     [&] { return hand->done; })) {
        if (!QCoreApplication::instance() && !hand->claimed.exchange(true)) {
            return;
        }
    }
}

void SerialQueue::drain() {
    if (!started()) {
        return; // nothing was submitted: work starts the thread before it is posted
    }
    sync([] {});
}

bool SerialQueue::drainWithin(int ms) {
    if (isCurrent() || m_stopped.load(std::memory_order_acquire) || !started()) {
        return true;
    }
    auto done = std::make_shared<std::binary_semaphore>(0);
    async([done] { done->release(); });
    return done->try_acquire_for(std::chrono::milliseconds(ms));
}

bool SerialQueue::finishAll(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    LiveQueues& live = liveQueues();
    while (true) {
        const quint64 submittedBefore = live.submitted.load(std::memory_order_relaxed);
        // One mark at the end of each queue, posted under the lock so that no queue goes away meanwhile;
        // waited for without it, since finishing work may make or end queues.
        std::vector<std::shared_ptr<std::binary_semaphore>> marks;
        {
            std::lock_guard lock(live.mutex);
            for (SerialQueue* queue : live.queues) {
                if (queue->isCurrent() || !queue->started()) {
                    continue; // a queue that never started has nothing to finish
                }
                auto mark = std::make_shared<std::binary_semaphore>(0);
                QMetaObject::invokeMethod(queue->m_context, HandedOver([mark] { mark->release(); }),
                                          Qt::QueuedConnection);
                marks.push_back(std::move(mark));
            }
        }
        for (const auto& mark : marks) {
            if (!mark->try_acquire_until(deadline)) {
                return false;
            }
        }
        if (live.submitted.load(std::memory_order_relaxed) == submittedBefore) {
            return true;
        }
    }
}

bool SerialQueue::isCurrent() const {
    return QThread::currentThread() == m_thread.get();
}

void runOn(QObject* context, std::function<void()> work) {
    QMetaObject::invokeMethod(context, HandedOver(std::move(work)), Qt::QueuedConnection);
}

void runInPool(std::function<void()> work) {
    QThreadPool::globalInstance()->start(HandedOver(std::move(work)));
}
