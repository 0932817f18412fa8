#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

// Waits on the calling (main) thread for one emission of a signal, for at most `timeout` (negative: no limit).
// Resolves to true when the signal came, false when the time ran out or the sender went.
//
// QCoro's own signal wait resumes through a queued call whose receiver is the sender itself, so a second
// emission queued before the first resumes calls into the finished wait's freed frame. Here every queued call
// goes to a context object of the wait's own, destroyed (and with it whatever is still queued) once the wait
// has its outcome.
namespace SignalWait {

struct State {
    std::coroutine_handle<> waiter;
    std::optional<bool> outcome;
    std::unique_ptr<QObject> context;
};

inline void settle(const std::shared_ptr<State>& state, bool cameIn) {
    if (state->outcome) {
        return;
    }
    state->outcome = cameIn;
    // Called from one of the context's own queued calls: it goes once that call has returned.
    state->context.release()->deleteLater();
    if (state->waiter) {
        std::exchange(state->waiter, nullptr).resume();
    }
}

template <typename Sender, typename Signal>
class Awaiter {
public:
    Awaiter(Sender* sender, Signal signal, std::chrono::milliseconds timeout)
        : m_sender(sender)
        , m_signal(signal)
        , m_timeout(timeout)
        , m_state(std::make_shared<State>()) {}
    // Copied only before it is awaited (g++ 12 copies an awaited lvalue); each copy waits on its own.
    Awaiter(const Awaiter& other)
        : Awaiter(other.m_sender.data(), other.m_signal, other.m_timeout) {}
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
        // A wait abandoned while it pends (its coroutine destroyed) must never be resumed.
        if (!m_state->outcome) {
            m_state->outcome = false;
            m_state->waiter = nullptr;
            m_state->context.reset();
        }
    }

    bool await_ready() const noexcept { return m_sender.isNull(); }

    void await_suspend(std::coroutine_handle<> waiter) {
        m_state->waiter = waiter;
        m_state->context = std::make_unique<QObject>();
        QObject* context = m_state->context.get();
        std::weak_ptr<State> weak = m_state;
        const auto settleWith = [weak](bool cameIn) {
            if (const std::shared_ptr<State> state = weak.lock()) {
                settle(state, cameIn);
            }
        };
        QObject::connect(m_sender.data(), m_signal, context, [settleWith] { settleWith(true); },
                         Qt::QueuedConnection);
        QObject::connect(m_sender.data(), &QObject::destroyed, context, [settleWith] { settleWith(false); },
                         Qt::QueuedConnection);
        if (m_timeout.count() >= 0) {
            QTimer::singleShot(m_timeout, context, [settleWith] { settleWith(false); });
        }
    }

    bool await_resume() const noexcept { return m_state->outcome.value_or(false); }

private:
    QPointer<Sender> m_sender;
    Signal m_signal;
    std::chrono::milliseconds m_timeout;
    std::shared_ptr<State> m_state;
};

} // namespace SignalWait

template <typename Sender, typename Signal>
SignalWait::Awaiter<Sender, Signal> signalWithin(Sender* sender, Signal signal, std::chrono::milliseconds timeout) {
    return SignalWait::Awaiter<Sender, Signal>(sender, signal, timeout);
}
