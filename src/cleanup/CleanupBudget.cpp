/*
 * Races an asynchronous clean-up against a timer whose length follows from the text's size and the
 * time already spent. run() shares one heap-held Race between the operation's wrapper coroutine,
 * the clock callback and the cancel callback. Whichever takes the gate first stores its outcome
 * and wakes run() through the event loop; the others find the gate closed and drop theirs. The
 * timer and the cancel callback also request a stop, so the losing operation learns that nobody
 * waits for it.
 */
#include "cleanup/CleanupBudget.h"

#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "net/HttpSession.h"

#include <QObject>
#include <QPointer>

#include <cmath>
#include <exception>
#include <functional>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace CleanupBudget {

namespace {

// Cuts the fraction off: 1.2345 s gives 1234, while 0.0009 s and negative times give 0. The finite
// check has to precede the cast, because converting NaN or infinity to an integer is undefined.
qint64 wholeMilliseconds(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    return std::isfinite(ms) && ms >= 1 ? qint64(ms) : 0;
}

// The outcome of one race, shared by the two parties and the awaiting race.
struct Race {
    Gate gate;
    std::stop_source stop;
    // Becomes null by itself when run()'s frame destroys the object; deliver() reads that as
    // nobody waiting any more.
    QPointer<QObject> context; // the race's own object, in its frame
    // Empty until run() suspends, so an outcome that arrives earlier has nothing to resume.
    std::coroutine_handle<> waiter;
    std::optional<QString> value;
    std::exception_ptr error;

    // Called by the party that took the gate: hands its outcome to the race through the event loop, never
    // from inside the party's own frame. A race that is gone drops it.
    void deliver(std::optional<QString> text, std::exception_ptr failure) {
        value = std::move(text);
        error = std::move(failure);
        if (!context) {
            return;
        }
        runOn(context.data(), [this] {
            // Emptying the handle before resuming it keeps the coroutine from being resumed twice.
            if (auto handle = std::exchange(waiter, nullptr)) {
                handle.resume();
            }
        });
    }

    struct Outcome {
        Race* race;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { race->waiter = handle; }
        void await_resume() const noexcept {}
    };
};

// Takes its parameters by value so that its own frame keeps the race and the operation alive even
// after run() has ended. The result waits in locals until the gate is won, so a late finish cannot
// overwrite the winner's outcome.
QCoro::Task<void> runOperation(std::shared_ptr<Race> race, Operation operation, double remaining) {
    std::optional<QString> value;
    std::exception_ptr error;
    try {
        value.emplace(co_await operation(remaining, race->stop.get_token()));
    } catch (...) {
        error = std::current_exception();
    }
    if (race->gate.take()) {
        race->deliver(std::move(value), std::move(error));
    }
}

} // namespace

qint64 milliseconds(const QString& text) {
    const qsizetype units = text.size();
    // Both limits belong to the shorter budget: 30 units give 3000 and 31 give 4000, 100 still
    // give 4000 and 101 give 5000.
    if (units <= 30) {
        return 3000;
    }
    return units <= 100 ? 4000 : 5000;
}

QVariantMap eventFields(const QString& text, double secondsSinceStop) {
    return {{u"input_chars"_s, qint64(text.size())},
            {u"budget_ms"_s, milliseconds(text)},
            {u"stop_to_request_ms"_s, wholeMilliseconds(secondsSinceStop)}};
}

QVariantMap fallbackEventFields(const QString& text, double secondsSinceStop) {
    return {{u"input_chars"_s, qint64(text.size())},
            {u"budget_ms"_s, milliseconds(text)},
            {u"stop_to_fallback_ms"_s, wholeMilliseconds(secondsSinceStop)}};
}

bool Gate::take() {
    // Reading and closing under one lock keeps two threads from both finding the gate open.
    std::lock_guard lock(m_lock);
    return std::exchange(m_open, false);
}

QCoro::Task<QString> run(QString text, double secondsSinceStop, Operation operation, std::stop_token cancel) {
    const double budget = double(milliseconds(text)) / 1000.0;
    double remaining = budget;
    // For 40 units and a request 1.5 s after the stop, 4.0 - 1.5 leaves 2.5 s and a timer of 2500
    // ms. At exactly 4.0 s nothing is left and the call throws before any work starts.
    if (secondsSinceStop >= 0) {
        remaining = budget - secondsSinceStop;
        if (remaining <= 0) {
            throw HttpTransferError(HttpTransferError::TimedOut, u"clean-up budget used up"_s);
        }
    }

    QObject context;
    auto race = std::make_shared<Race>();
    race->context = &context;
    runOperation(race, std::move(operation), remaining); // runs on its own; delivers through the gate
    Clock::current().schedule(std::llround(remaining * 1000.0), &context, [race] {
        if (race->gate.take()) {
            race->stop.request_stop();
            race->deliver(std::nullopt, std::make_exception_ptr(HttpTransferError(
                                            HttpTransferError::TimedOut, u"clean-up budget used up"_s)));
        }
    });
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
    if (cancel.stop_possible()) {
        // A token that is already cancelled runs this callback inside the constructor, before the
        // check below.
        onCancel.emplace(cancel, [race] {
            if (race->gate.take()) {
                race->stop.request_stop();
                race->deliver(std::nullopt, std::make_exception_ptr(CancellationError()));
            }
        });
    }
    // An operation that finished without suspending, or an early cancel, has already left its
    // outcome here, so there is nothing to wait for.
    if (!race->value && !race->error) {
        co_await Race::Outcome{race.get()};
    }
    // A race that ends here leaves a running operation cancelled by its gate or finished.
    if (race->error) {
        std::rethrow_exception(race->error);
    }
    co_return std::move(*race->value);
}

} // namespace CleanupBudget
