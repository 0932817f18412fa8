/*
 * Fetches the result of a clean-up whose connection failed, by asking the server for it under the
 * trace id the failed request carried. recoverCleanupResult() works in turns: check cancellation
 * and deadline, poll once, then return the answer, throw, or pause and go again. The error that
 * leaves it depends on the cause: the request's own when time or polls run out, the poll's when
 * that one is final. checkHealth() stands apart and feeds CleanupRecoveryProtocolState, whose
 * selected protocol the clean-up requests carry.
 */
#include "cleanup/BackendCleanupRecovery.h"

#include "backend/Backend.h"
#include "backend/BackendEvents.h"
#include "base/Cancellation.h"
#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "base/SupportDiagnostics.h"
#include "cleanup/CleanupRecoveryProtocolState.h"
#include "net/HttpSession.h"

#include <QCoroTask>
#include <QObject>

#include <algorithm>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace BackendCleanupRecovery {

namespace {

// With quick "not ready" answers, twelve polls and their one-second pauses take about 12 s; a
// nearer deadline ends them sooner.
constexpr int maxPolls = 12;
constexpr qint64 maxPollTimeoutMs = 5000;
constexpr qint64 maxPauseMs = 1000;

struct Pause {
    std::coroutine_handle<> waiter;
    bool ended = false;

    // Both the timer and a cancellation may call this. Taking the handle out before resuming lets
    // the coroutine resume at most once, and the flag lets a call that comes early prevent the
    // suspension. Nothing locks here, so calls belong on the waiting coroutine's thread.
    void end() {
        ended = true;
        if (auto handle = std::exchange(waiter, nullptr)) {
            handle.resume();
        }
    }

    struct Awaiter {
        Pause* pause;
        bool await_ready() const noexcept { return pause->ended; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { pause->waiter = handle; }
        void await_resume() const noexcept {}
    };
};

// Waits `ms` on the current clock; throws CancellationError as soon as `cancel` is cancelled.
QCoro::Task<void> pauseUnlessCancelled(qint64 ms, std::stop_token cancel) {
    QObject context;
    auto pause = std::make_shared<Pause>();
    // The callback shares ownership, so a late call finds a live Pause with no waiter and resumes
    // nothing.
    Clock::current().schedule(ms, &context, [pause] { pause->end(); });
    // A stop callback runs on the thread that requests the stop, so it passes the wake-up to the
    // context object instead of resuming the coroutine there.
    std::stop_callback onCancel(cancel,
                                [pause, target = &context] { runOn(target, [pause] { pause->end(); }); });
    if (!cancel.stop_requested()) {
        co_await Pause::Awaiter{pause.get()};
    }
    // Timer and cancellation wake the coroutine alike; the token tells them apart.
    if (cancel.stop_requested()) {
        throw CancellationError();
    }
}

// Domain and code of a thrown Error; an empty domain for anything else.
std::pair<QString, qint64> identity(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return {error.domain(), error.code()};
    } catch (...) {
    }
    return {QString(), 0};
}

// Takes the shared pointer by value, so the coroutine frame keeps the task alive while it waits.
QCoro::Task<void> applyHealth(std::shared_ptr<HttpTask> task) {
    std::optional<QByteArray> body;
    int status = 0;
    try {
        HttpResponse response = co_await *task;
        body = std::move(response.body);
        status = response.status;
    } catch (...) {
        // A transport failure counts as an answer with no body and no status.
    }
    CleanupRecoveryProtocolState::shared().update(body, status);
}

} // namespace

const QSet<qint64>& recoveryRetryCodes() {
    static const QSet<qint64> codes{
        HttpTransferError::NetworkConnectionLost, HttpTransferError::TimedOut,
        HttpTransferError::CannotConnectToHost,   HttpTransferError::CannotFindHost,
        HttpTransferError::DnsLookupFailed,       HttpTransferError::NotConnectedToInternet,
    };
    return codes;
}

void checkHealth() {
    HttpRequest request = Backend::authorizedRequest(u"health"_s, "GET");
    request.maxResponseBytes = 1024 * 1024;
    applyHealth(HttpSession::shared().start(std::move(request))); // runs on its own
}

// Escapes the id into one path segment: "a/b" becomes "a%2Fb" and ".." becomes "%2E%2E". Joining
// encoded bytes keeps those escapes from being encoded again.
QUrl cleanupResultURL(const QString& traceId) {
    QByteArray segment = QUrl::toPercentEncoding(traceId);
    if (segment == "." || segment == ".." || segment.isEmpty()) {
        // A dot segment would be resolved away on the way; the encoded form names the same id.
        segment.replace('.', "%2E");
    }
    const QByteArray base = Backend::url(u"v1/cleanup-result"_s).toEncoded();
    return QUrl::fromEncoded(base + '/' + segment, QUrl::StrictMode);
}

QCoro::Task<QJsonObject> recoverCleanupResult(std::exception_ptr requestError, QString traceId,
                                              HttpRequest failedRequest, qint64 deadlineUptimeMs,
                                              bool sessionEffects, std::stop_token cancel) {
    const auto [domain, code] = identity(requestError);
    if (domain != HttpTransferError::domainName || !recoveryRetryCodes().contains(code) ||
        cancel.stop_requested()) {
        std::rethrow_exception(requestError);
    }
    SupportDiagnostics::log(u"cleanup_recovery_start"_s, traceId,
                            SupportDiagnostics::errorFields(requestError));

    Clock& clock = Clock::current();
    for (int attempt = 1;; ++attempt) {
        if (cancel.stop_requested()) {
            throw CancellationError();
        }
        const qint64 remaining = deadlineUptimeMs - clock.uptimeMs();
        if (remaining <= 0) {
            std::rethrow_exception(requestError);
        }
        HttpRequest poll = Backend::authorizedRequest(u"v1/cleanup-result"_s, "GET");
        poll.url = cleanupResultURL(traceId);
        Backend::copyRecoveryHeader(failedRequest, poll);
        // With 8000 ms left a poll gets 5 s; with 1800 ms left it gets 1.8 s, so its timeout does
        // not reach past the deadline.
        poll.timeoutSeconds = double(std::min(remaining, maxPollTimeoutMs)) / 1000.0;
        poll.maxResponseBytes = failedRequest.maxResponseBytes;

        Backend::SendOptions options;
        options.signOutOnUnauthorized = sessionEffects;
        options.traceId = traceId;
        options.cancel = cancel;
        std::optional<QJsonObject> answer;
        std::exception_ptr pollError;
        try {
            answer = co_await Backend::send(std::move(poll), options);
        } catch (...) {
            pollError = std::current_exception();
        }
        if (answer) {
            SupportDiagnostics::log(u"cleanup_recovered"_s, traceId, {{u"attempt"_s, attempt}});
            co_return std::move(*answer);
        }
        if (cancel.stop_requested()) {
            std::rethrow_exception(pollError);
        }
        const auto [pollDomain, pollCode] = identity(pollError);
        // Transfer errors other than Cancelled, and a 202 from the backend, lead to another poll.
        // This is wider than recoveryRetryCodes(), which decides only whether recovery begins.
        const bool notReady =
            (pollDomain == HttpTransferError::domainName && pollCode != HttpTransferError::Cancelled) ||
            (pollDomain == u"Backend"_s && pollCode == 202);
        if (!notReady) {
            std::rethrow_exception(pollError);
        }
        // Zero or negative when the poll used up the time; the pause is then skipped and the
        // request's own error follows.
        const qint64 pause = std::min(maxPauseMs, deadlineUptimeMs - clock.uptimeMs());
        if (pause > 0) {
            co_await pauseUnlessCancelled(pause, cancel);
        }
        if (attempt == maxPolls) {
            std::rethrow_exception(requestError);
        }
    }
}

} // namespace BackendCleanupRecovery
