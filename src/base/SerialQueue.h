#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

// A named worker thread with its own event loop: work submitted to it runs one item at a time, in order.
// The queue object itself may be used from any thread. The thread starts with the first work (or the first
// use of its context), so a queue that a subsystem makes but never uses costs no thread.
class SerialQueue {
public:
    // Whether quitting waits for the queue's work (finishAll). Work that waits on the network is given up.
    enum class AtQuit { Finish, GiveUp };

    explicit SerialQueue(const QString& label, AtQuit atQuit = AtQuit::Finish);
    ~SerialQueue(); // stop()
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    QString label() const { return m_label; }

    void async(std::function<void()> work);
    // Runs `work` on the queue after `ms` milliseconds (a timer on the queue's own thread).
    void after(int ms, std::function<void()> work);
    // Runs `work` on the queue and waits for it; runs inline when called from the queue itself. Once the
    // application object is gone no queue runs anything new: the work is then given up, and sync returns.
    void sync(const std::function<void()>& work);
    // Waits until everything submitted before this call has run.
    void drain();
    // As drain, for at most `ms` milliseconds; false when the queue was still busy then (it goes on).
    bool drainWithin(int ms);
    // Finishes queued work, then stops the thread; later async work is dropped, later sync work runs on the
    // caller. An owner calls it first in its destructor, while its members (the queue's pointer among them:
    // resetting that nulls it before the queue finishes) are still there for the work it finishes.
    void stop();

    bool isCurrent() const;

    // Waits until every live queue made with AtQuit::Finish has run what was submitted to it, and what that
    // work submitted to such queues in turn, for at most `ms` milliseconds in all; false when some were still
    // busy then (they go on). Quitting calls it before the process ends without the toolkit's teardown.
    static bool finishAll(int ms);

    // How often a waiting sync looks whether the application object is still there.
    static constexpr int closingCheckMs = 50;
    // The context object living on the queue's thread, for queued calls and timers of its own.
    QObject* context() const;

private:
    // Starts the thread unless it runs or the queue has stopped; answers whether it runs.
    bool start() const;
    bool started() const { return m_started.load(std::memory_order_acquire); }

    QString m_label;
    std::unique_ptr<QThread> m_thread;
    QObject* m_context = nullptr;
    std::atomic<bool> m_stopped{false};
    mutable std::atomic<bool> m_started{false};
    mutable std::mutex m_startMutex;
    AtQuit m_atQuit = AtQuit::Finish;
};

// Runs `work` on the thread of `context` (typically a main-thread object), dropped when the context is gone.
void runOn(QObject* context, std::function<void()> work);

// Runs `work` on Qt's global thread pool. Use it rather than starting pool work directly: like runOn, it
// carries the ordering of the hand-over that the pool makes with locks the thread sanitizer cannot see.
void runInPool(std::function<void()> work);
