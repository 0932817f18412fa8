#pragma once

#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "net/HttpSession.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QVariantMap>

#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

class RequestProbe;

// Which attempt of a hedged send won.
enum class HedgeWinner { Primary, Hedge };
QString rawValue(HedgeWinner winner); // "primary", "hedge"

template <typename T>
struct HedgeResult {
    T value;
    bool hedged = false; // whether the hedge attempt was launched
    HedgeWinner winner = HedgeWinner::Primary;
};

// Sending a request twice: when the first attempt has not completed after a short delay, the same request
// goes out again on a fresh connection and the first to complete wins.
namespace HedgedTransport {

// The hedge attempt's own session, once that attempt starts. One box per hedged send.
class SessionBox {
public:
    // A new session with its own connections (one per host) and no cache, replacing any earlier one.
    std::shared_ptr<HttpSession> makeSession();
    std::shared_ptr<HttpSession> session() const;

private:
    mutable std::mutex m_lock;
    std::shared_ptr<HttpSession> m_session;
};

// 1.2 s for "soniox_key", and for "cleanup" when fast; 3 s otherwise.
double hedgeDelay(const std::optional<QString>& label, bool fast);

// The hedge's timeout: what is left of the request's timeout after `elapsedSeconds` (all of it when the
// elapsed time is negative), never below 0.05 s.
double hedgeTimeout(double timeoutSeconds, double elapsedSeconds);

// One attempt of Backend::sendHedged: the primary on the shared session, the hedge on the box's new session
// with what is left of the timeout since `startUptimeMs`. Cancelling `cancel` cancels the transfer.
QCoro::Task<HttpResponse> attempt(bool isHedge, HttpRequest request, qint64 startUptimeMs,
                                  std::shared_ptr<RequestProbe> probe, std::shared_ptr<SessionBox> box,
                                  std::stop_token cancel);

// Cancels the attempt that lost: the hedge's task and session when the primary won, else the primary's task
// (the shared session stays untouched).
void cancelLoser(bool primaryWon, const RequestProbe& primary, const RequestProbe& hedge,
                 const SessionBox& box);

// The diagnostic fields of a hedged send: the winner's timings (waiting up to 0.5 s for them to arrive, else
// zeros), "hedged" and "hedge_winner". Never fails.
QCoro::Task<QVariantMap> report(bool hedged, HedgeWinner winner, std::shared_ptr<RequestProbe> probe);

// An attempt: told whether it runs as the hedge, and given a token that is cancelled when it lost or the race
// ended.
template <typename T>
using Operation = std::function<QCoro::Task<T>(bool isHedge, std::stop_token cancel)>;

namespace detail {

template <typename T>
struct RaceEvent {
    bool timer = false;
    HedgeWinner attempt = HedgeWinner::Primary;
    std::optional<T> value;
    std::exception_ptr error;
};

// The children's finished events, consumed by the race one at a time. Lives on the race's thread.
template <typename T>
struct RaceState : std::enable_shared_from_this<RaceState<T>> {
    explicit RaceState(QObject* context)
        : context(context) {}

    QObject* context; // in the race's frame, which outlives every child
    std::deque<RaceEvent<T>> events;
    std::coroutine_handle<> waiter;
    int running = 0;
    bool timerEnded = false;

    void push(RaceEvent<T> event) {
        --running;
        events.push_back(std::move(event));
        if (waiter) {
            // Resumed from the event loop, never from inside the child that just ended. Two events can
            // post before the race runs and it may take both at once: a later post then finds no event
            // and must leave the race waiting.
            QMetaObject::invokeMethod(
                context,
                [self = this->shared_from_this()] {
                    if (self->events.empty()) {
                        return;
                    }
                    if (auto handle = std::exchange(self->waiter, nullptr)) {
                        handle.resume();
                    }
                },
                Qt::QueuedConnection);
        }
    }

    void endTimer() {
        if (!std::exchange(timerEnded, true)) {
            push(RaceEvent<T>{true, HedgeWinner::Primary, std::nullopt, nullptr});
        }
    }

    struct Next {
        RaceState* state;
        bool await_ready() const noexcept { return !state->events.empty(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
        RaceEvent<T> await_resume() {
            RaceEvent<T> event = std::move(state->events.front());
            state->events.pop_front();
            return event;
        }
    };
    Next next() { return Next{this}; }
};

template <typename T>
QCoro::Task<void> runChild(std::shared_ptr<RaceState<T>> state, Operation<T> operation, HedgeWinner attempt,
                           std::stop_token cancel) {
    RaceEvent<T> event;
    event.attempt = attempt;
    try {
        event.value.emplace(co_await operation(attempt == HedgeWinner::Hedge, cancel));
    } catch (...) {
        event.error = std::current_exception();
    }
    state->push(std::move(event));
}

template <typename T>
void startChild(const std::shared_ptr<RaceState<T>>& state, const Operation<T>& operation,
                HedgeWinner attempt, std::stop_token cancel) {
    ++state->running;
    runChild<T>(state, operation, attempt, std::move(cancel)); // runs on its own; reports through push
}

} // namespace detail

// Runs `operation` as the primary at once and, unless it completed first, again as the hedge once
// `delaySeconds` have passed on the current clock. The first attempt to complete wins: the others are
// cancelled, `winner` is told whether the primary won, and the result names the winner. A primary failing
// before the delay is thrown at once (no hedge); after the hedge started, the race waits for the other
// attempt and throws the primary's error when both failed. Cancelling `cancel` cancels every attempt and the
// timer; a race cancelled while waiting for the delay throws CancellationError. The race returns only after
// every attempt has ended.
template <typename T>
QCoro::Task<HedgeResult<T>> race(double delaySeconds, Operation<T> operation,
                                 std::function<void(bool)> winner, std::stop_token cancel = {}) {
    QObject context;
    auto state = std::make_shared<detail::RaceState<T>>(&context);
    std::stop_source primaryStop, hedgeStop, timerStop;
    std::stop_callback cancelAll(cancel, [&] {
        primaryStop.request_stop();
        hedgeStop.request_stop();
        timerStop.request_stop();
    });

    detail::startChild<T>(state, operation, HedgeWinner::Primary, primaryStop.get_token());
    ++state->running;
    const qint64 delayMs = std::llround(std::max(delaySeconds, 0.0) * 1000.0);
    Clock::current().schedule(delayMs, &context, [state] { state->endTimer(); });
    // A cancelled delay ends like a passed one; the race then sees the cancellation.
    std::stop_callback timerCancelled(
        timerStop.get_token(), [state, target = &context] { runOn(target, [state] { state->endTimer(); }); });

    bool hedged = false;
    std::exception_ptr primaryError, hedgeError, failure;
    std::optional<HedgeResult<T>> result;
    for (;;) {
        if (state->events.empty() && state->running == 0) {
            failure = std::make_exception_ptr(CancellationError());
            break;
        }
        detail::RaceEvent<T> event = co_await state->next();
        if (event.timer) {
            if (cancel.stop_requested()) {
                failure = std::make_exception_ptr(CancellationError());
                break;
            }
            if (!hedged) {
                hedged = true;
                detail::startChild<T>(state, operation, HedgeWinner::Hedge, hedgeStop.get_token());
            }
            continue;
        }
        if (event.value) {
            (event.attempt == HedgeWinner::Primary ? hedgeStop : primaryStop).request_stop();
            timerStop.request_stop();
            if (winner) {
                winner(event.attempt == HedgeWinner::Primary);
            }
            result = HedgeResult<T>{std::move(*event.value), hedged, event.attempt};
            break;
        }
        (event.attempt == HedgeWinner::Primary ? primaryError : hedgeError) = event.error;
        if (!hedged) {
            failure = event.error;
            break;
        }
        if (primaryError && hedgeError) {
            failure = primaryError;
            break;
        }
    }

    primaryStop.request_stop();
    hedgeStop.request_stop();
    timerStop.request_stop();
    while (state->running > 0) {
        co_await state->next();
    }
    if (failure && cancel.stop_requested()) {
        // Attempts ended by the caller's cancellation report that, not their transfer errors.
        failure = std::make_exception_ptr(CancellationError());
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

} // namespace HedgedTransport

namespace Backend {

struct HedgedAnswer {
    HedgeResult<HttpResponse> result;
    std::shared_ptr<RequestProbe> probe; // the winner's
};

// Sends `request` hedged after `delaySeconds`. Both attempts carry the same "X-Request-Id": the request's
// own, else a new upper-case UUID. An answer of any status wins; throws the primary's transfer error, or
// CancellationError when `cancel` is cancelled during the delay.
QCoro::Task<HedgedAnswer> sendHedged(HttpRequest request, double delaySeconds, std::stop_token cancel = {});

} // namespace Backend
