/*
 * Shares one request for speech access among concurrent callers and keeps a direct key until it
 * runs low. A caller takes the cached access, joins the flight under way or starts one, then
 * sleeps until the flight's state is filled. Each woken caller checks cancellation, owner and
 * generation before it uses the outcome. A change of owner or a reset raises the generation, which
 * makes results of earlier flights unusable. One lock guards owner, cache and flight, and each
 * flight's state has its own.
 */
#include "speech/SpeechAccessPreparation.h"

#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "net/HttpSession.h"
#include "speech/SpeechAccess.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <coroutine>
#include <exception>
#include <vector>

// The outcome of a flight and the callers waiting for it. The flight's task fills it once; each waiter is
// resumed on its own thread through its context object.
struct SpeechAccessPreparation::FlightState {
    std::mutex lock;
    bool done = false;
    std::optional<Outcome> outcome;
    std::exception_ptr error;
    std::vector<std::pair<QPointer<QObject>, std::coroutine_handle<>>> waiters;

    // The waiters are swapped out and resumed after the lock is released, because a resumed call
    // takes this lock to read the outcome. A null context means the waiting call is gone with its
    // frame, so its handle must not be resumed.
    void finish(std::optional<Outcome> result, std::exception_ptr failure) {
        std::vector<std::pair<QPointer<QObject>, std::coroutine_handle<>>> waiting;
        {
            std::lock_guard guard(lock);
            done = true;
            outcome = std::move(result);
            error = std::move(failure);
            waiting.swap(waiters);
        }
        for (const auto& [context, handle] : waiting) {
            if (context) {
                runOn(context, [resumed = handle] { resumed.resume(); });
            }
        }
    }

    // Suspends a caller until the flight is done. The raw state pointer stays valid because the
    // caller's frame holds a Flight that shares it.
    struct Wait {
        FlightState* state;
        QObject* context;
        bool await_ready() {
            std::lock_guard guard(state->lock);
            return state->done;
        }
        bool await_suspend(std::coroutine_handle<> handle) {
            std::lock_guard guard(state->lock);
            // The flight may end between await_ready and this point. Without the second look the
            // handle would join a list already emptied and never be resumed.
            if (state->done) {
                return false;
            }
            state->waiters.emplace_back(context, handle);
            return true;
        }
        void await_resume() const noexcept {}
    };
};

namespace {

// The flight's task: bound to no caller, it runs to its end and hands the result to everyone waiting.
QCoro::Task<void> runFlight(std::shared_ptr<SpeechAccessPreparation::FlightState> state,
                            SpeechAccessPreparation::Fetch fetch, bool prewarm, std::stop_token cancel) {
    // Every exception is caught and passed on as a value, so finish is reached either way and the
    // waiters do not sleep forever.
    std::optional<SpeechAccessPreparation::Outcome> outcome;
    std::exception_ptr failure;
    try {
        auto fetching = fetch(prewarm, std::move(cancel)); // made outside the co_await, see SpeechAccess.cpp
        outcome = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    state->finish(std::move(outcome), std::move(failure));
}

} // namespace

// Ties the expiry to uptime, so later changes of the wall clock do not move it. With uptime 5,000,
// wall time 1,000,000 and expiry 1,900,000, the uptime limit is 905,000; at uptime 605,000, 300 s
// remain.
SpeechExpiry SpeechExpiry::fromWall(qint64 wallMs) {
    const Clock& clock = Clock::current();
    return SpeechExpiry{wallMs, clock.uptimeMs() + (wallMs - clock.nowMs())};
}

double SpeechExpiry::remainingSeconds() const {
    return double(uptimeMs - Clock::current().uptimeMs()) / 1000.0;
}

SpeechAccessPreparation::Outcome SpeechAccessPreparation::Outcome::direct(Access access,
                                                                          SpeechExpiry expiry) {
    return Outcome{Kind::Direct, std::move(access), expiry};
}

// The expiry stays empty and has no meaning here; it is read only for a direct outcome.
SpeechAccessPreparation::Outcome SpeechAccessPreparation::Outcome::gatewayTicket(Access access) {
    return Outcome{Kind::GatewayTicket, std::move(access), {}};
}

SpeechAccessPreparation::Outcome SpeechAccessPreparation::Outcome::gatewayPrepared() {
    return Outcome{Kind::GatewayPrepared, std::nullopt, {}};
}

SpeechAccessPreparation::Persistence SpeechAccessPreparation::Persistence::keychain() {
    return Persistence{&SpeechAccess::loadSpeechAccess, &SpeechAccess::saveSpeechAccess,
                       &SpeechAccess::clearSpeechAccess};
}

// Without persistence nothing is loaded, saved or cleared, and access lives in memory only.
SpeechAccessPreparation::SpeechAccessPreparation(std::optional<Persistence> persistence)
    : persistence(std::move(persistence)) {}

SpeechAccessPreparation& SpeechAccessPreparation::shared() {
    // Never deleted, so a flight still running at exit does not meet a destroyed object.
    static SpeechAccessPreparation* preparation =
        new SpeechAccessPreparation(Persistence::keychain()); // lives for the whole process
    return *preparation;
}

// Loops until it has an access it may return. The caller's stop token is not passed to the flight,
// which others may share; a cancelled caller therefore notices when the flight ends and throws
// then.
QCoro::Task<std::optional<SpeechAccessPreparation::Access>>
SpeechAccessPreparation::access(QString forOwner, std::function<bool()> isCurrent, Fetch fetch, bool prewarm,
                                std::stop_token cancel) {
    QObject context; // resumes this call on its own thread when a flight ends
    for (;;) {
        if (cancel.stop_requested() || !isCurrent()) {
            throw CancellationError();
        }
        std::optional<Access> value;
        std::optional<Flight> awaited;
        bool started = false;
        std::optional<Flight> dropped;
        {
            std::unique_lock guard(lock);
            // A new owner starts with an empty cache and a new generation. The old flight is only
            // taken out here and is stopped after the lock is released, since request_stop runs
            // its callbacks at once.
            if (!owner || *owner != forOwner) {
                dropped = std::exchange(flight, std::nullopt);
                cached.reset();
                owner = forOwner;
                const quint64 adopted = ++generation;
                if (const std::optional<Persistence> stored = persistence; stored && stored->load) {
                    // The keychain is read without the lock held; what it gave is adopted only when nothing
                    // changed meanwhile.
                    guard.unlock();
                    auto restored = stored->load(forOwner);
                    guard.lock();
                    if (restored && generation == adopted && owner == forOwner && !cached &&
                        restored->second.remainingSeconds() > handOutSeconds) {
                        cached = Cached{std::move(restored->first), restored->second};
                    }
                }
            }
            // A warm-up asks for more remaining time than a normal call, so it renews early: with
            // 600 s left it does not settle for the cached key but goes for a flight.
            const double threshold = prewarm ? warmUpSeconds : handOutSeconds;
            if (cached && cached->expires.remainingSeconds() > threshold) {
                value = cached->value;
            } else if (!flight) {
                Flight made;
                made.id = QUuid::createUuid();
                made.owner = forOwner;
                made.generation = generation;
                made.state = std::make_shared<FlightState>();
                // The copies share one state and one stop source, so stopping or finishing the
                // flight reaches each holder.
                flight = made;
                awaited = made;
                started = true;
            } else {
                awaited = flight;
            }
        }
        if (dropped) {
            dropped->cancel.request_stop();
        }
        if (value) {
            co_return value;
        }
        if (started) {
            // Started without the lock, because the task runs in this call until its first
            // suspension.
            runFlight(awaited->state, fetch, prewarm, awaited->cancel.get_token()); // runs on its own
        }

        co_await FlightState::Wait{awaited->state.get(), &context};
        std::optional<Outcome> outcome;
        std::exception_ptr error;
        {
            std::lock_guard guard(awaited->state->lock);
            // Copied, not moved: other waiters read the same outcome.
            outcome = awaited->state->outcome;
            error = awaited->state->error;
        }
        // Each waiter rethrows the flight's error. Clearing the slot lets the next call start a
        // new request instead of joining the failed one.
        if (error) {
            {
                std::lock_guard guard(lock);
                clearFlight(*awaited);
            }
            std::rethrow_exception(error);
        }
        if (cancel.stop_requested() || !isCurrent()) {
            {
                std::lock_guard guard(lock);
                clearFlight(*awaited);
            }
            throw CancellationError();
        }
        bool current;
        {
            std::lock_guard guard(lock);
            current = complete(*awaited, forOwner, *outcome);
        }
        if (!current) {
            throw CancellationError();
        }
        switch (outcome->kind) {
        case Outcome::Kind::Direct: {
            const double left = outcome->expiry.remainingSeconds();
            // A key with little time left is still returned to the waiting callers, but neither
            // saved nor cached; one with none left is an error.
            if (left > handOutSeconds && persistence && persistence->save) {
                persistence->save(forOwner, *outcome->access, outcome->expiry);
            }
            if (left <= 0) {
                throw HttpTransferError(HttpTransferError::BadServerResponse,
                                        QStringLiteral("access expired"));
            }
            co_return outcome->access;
        }
        case Outcome::Kind::GatewayTicket:
            // A warm-up can join a normal call's flight; it reports no access and leaves the
            // ticket to the call that started it.
            if (prewarm) {
                co_return std::nullopt;
            }
            if (started) {
                co_return outcome->access;
            }
            continue; // the ticket belongs to the caller that asked for it; ask for one of our own
        case Outcome::Kind::GatewayPrepared:
            if (prewarm) {
                co_return std::nullopt;
            }
            continue; // no access was issued: the next round finds no flight and asks normally
        }
    }
}

// Needs the lock held. Each waiter of a flight calls it: the first empties the slot, and the
// others find it empty or taken by a newer flight, which the id check spares. A false result means
// the owner or generation has moved on.
bool SpeechAccessPreparation::complete(const Flight& finished, const QString& forOwner,
                                       const Outcome& outcome) {
    if (generation != finished.generation || !owner || *owner != forOwner) {
        return false;
    }
    if (flight && flight->id == finished.id) {
        flight.reset();
    }
    if (outcome.kind == Outcome::Kind::Direct && outcome.expiry.remainingSeconds() > handOutSeconds) {
        cached = Cached{*outcome.access, outcome.expiry};
    }
    return true;
}

// Needs the lock held. The id check keeps a flight that has since taken the slot.
void SpeechAccessPreparation::clearFlight(const Flight& finished) {
    if (flight && flight->id == finished.id) {
        flight.reset();
    }
}

// Forgets the account. The raised generation makes callers still waiting end in CancellationError,
// even if their flight succeeds. Stopping it and clearing the store come after the lock is
// released, so neither runs foreign code under it.
void SpeechAccessPreparation::reset() {
    std::optional<Flight> taken;
    std::optional<Persistence> stored;
    {
        std::lock_guard guard(lock);
        ++generation;
        owner.reset();
        cached.reset();
        taken = std::exchange(flight, std::nullopt);
        stored = persistence;
    }
    if (taken) {
        taken->cancel.request_stop();
    }
    if (stored && stored->clear) {
        stored->clear();
    }
}

// Gives nothing for another owner or an empty cache. An expired entry is not filtered out, so the
// result can be zero or negative.
std::optional<double> SpeechAccessPreparation::remainingLifetime(const QString& forOwner) {
    std::lock_guard guard(lock);
    if (!owner || *owner != forOwner || !cached) {
        return std::nullopt;
    }
    return cached->expires.remainingSeconds();
}
