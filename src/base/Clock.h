#pragma once

#include <QtGlobal>
#include <coroutine>
#include <functional>
#include <memory>

class QObject;

// Wall time, monotonic uptime and delays, replaced by a test clock in tests so fixed delays need no waiting.
class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since 1970-01-01 UTC.
    virtual qint64 nowMs() const = 0;
    // Time the computer has been awake since it started, in milliseconds; never goes backwards.
    virtual qint64 uptimeMs() const = 0;
    // Runs `work` on the thread of `context` once `ms` milliseconds of this clock have passed; dropped when
    // `context` is destroyed first.
    virtual void schedule(qint64 ms, QObject* context, std::function<void()> work) = 0;

    // The clock in effect for the process: the system clock unless a test installed its own.
    static Clock& current();
    static void setCurrent(Clock* clock); // nullptr restores the system clock

    // `co_await Clock::current().sleep(ms, context)` inside a coroutine. The coroutine resumes on the thread
    // of `context`. When `context` is destroyed while waiting, it resumes soon after on the thread `context`
    // lived on, with CancellationError thrown from the co_await, so its frame and what it holds are released.
    struct SleepState;
    struct SleepAwaiter {
        Clock& clock;
        qint64 ms;
        QObject* context;
        std::shared_ptr<SleepState> state = {};

        ~SleepAwaiter();
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const; // throws CancellationError when the context went first
    };
    SleepAwaiter sleep(qint64 ms, QObject* context) { return SleepAwaiter{*this, ms, context}; }
};

class SystemClock final : public Clock {
public:
    qint64 nowMs() const override;
    qint64 uptimeMs() const override;
    void schedule(qint64 ms, QObject* context, std::function<void()> work) override;
};
