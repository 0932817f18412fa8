/*
 * Sends one request as a race between a primary attempt and a delayed hedge. sendHedged() gives
 * both the same request and id, and race() runs them through attempt(). The primary uses the
 * shared session, while the hedge gets a private one kept in a SessionBox, so it can be torn down
 * alone. Each attempt has a RequestProbe, through which cancelLoser() finds the task to stop and
 * report() reads the timings.
 */
#include "backend/HedgedTransport.h"

#include "backend/RequestProbe.h"

#include <QUuid>

using namespace Qt::Literals::StringLiterals;

QString rawValue(HedgeWinner winner) {
    return winner == HedgeWinner::Primary ? u"primary"_s : u"hedge"_s;
}

namespace HedgedTransport {

// The lock guards only the stored pointer. A further call would replace it, leaving the earlier
// session out of reach of session().
std::shared_ptr<HttpSession> SessionBox::makeSession() {
    auto session = HttpSession::makeEphemeral();
    std::lock_guard lock(m_lock);
    m_session = session;
    return session;
}

std::shared_ptr<HttpSession> SessionBox::session() const {
    std::lock_guard lock(m_lock);
    return m_session;
}

// "cleanup" waits 1.2 s when fast and 3 s otherwise; "soniox_key" ignores `fast`, and no label
// means 3 s.
double hedgeDelay(const std::optional<QString>& label, bool fast) {
    if (label == u"soniox_key"_s || (label == u"cleanup"_s && fast)) {
        return 1.2;
    }
    return 3.0;
}

// The hedge gets what is left of the request's time: 15 s with 3 s elapsed leaves 12 s. With 16 s
// elapsed the result would be -1, so the floor of 0.05 s keeps it positive. A negative elapsed
// time counts as none.
double hedgeTimeout(double timeoutSeconds, double elapsedSeconds) {
    const double left = elapsedSeconds < 0 ? timeoutSeconds : timeoutSeconds - elapsedSeconds;
    return std::max(left, 0.05);
}

QCoro::Task<HttpResponse> attempt(bool isHedge, HttpRequest request, qint64 startUptimeMs,
                                  std::shared_ptr<RequestProbe> probe, std::shared_ptr<SessionBox> box,
                                  std::stop_token cancel) {
    std::shared_ptr<HttpTask> task;
    if (isHedge) {
        const double elapsed = double(Clock::current().uptimeMs() - startUptimeMs) / 1000.0;
        request.timeoutSeconds = hedgeTimeout(request.timeoutSeconds, elapsed);
        task = box->makeSession()->start(std::move(request), probe);
    } else {
        task = HttpSession::shared().start(std::move(request), probe);
    }
    // Needs the task to exist already: if the stop was requested earlier, the callback runs right
    // here in the constructor.
    std::stop_callback stop(cancel, [task] { task->cancel(); });
    co_return co_await *task;
}

void cancelLoser(bool primaryWon, const RequestProbe& primary, const RequestProbe& hedge,
                 const SessionBox& box) {
    // The hedge may never have started, so both its task and its session can be null.
    if (primaryWon) {
        if (auto task = hedge.task()) {
            task->cancel();
        }
        if (auto session = box.session()) {
            session->invalidateAndCancel();
        }
    } else if (auto task = primary.task()) {
        // Only the task is cancelled, since the primary's session is shared with other requests.
        task->cancel();
    }
}

// Timings may arrive after the answer, so the probe is polled every 20 ms for up to about 500 ms.
QCoro::Task<QVariantMap> report(bool hedged, HedgeWinner winner, std::shared_ptr<RequestProbe> probe) {
    QObject context;
    Clock& clock = Clock::current();
    const qint64 deadline = clock.uptimeMs() + 500;
    std::optional<RequestTimings> timings;
    while (clock.uptimeMs() < deadline) {
        timings = probe->collected();
        if (timings) {
            break;
        }
        co_await clock.sleep(20, &context);
    }
    // One last look catches timings that arrived during the final sleep; without them a default
    // RequestTimings supplies the fields.
    if (!timings) {
        timings = probe->collected();
    }
    QVariantMap fields = timings.value_or(RequestTimings{}).fields();
    fields.insert(u"hedged"_s, hedged);
    fields.insert(u"hedge_winner"_s, rawValue(winner));
    co_return fields;
}

} // namespace HedgedTransport

namespace Backend {

QCoro::Task<HedgedAnswer> sendHedged(HttpRequest request, double delaySeconds, std::stop_token cancel) {
    // Set before the request is copied, so both attempts carry the same id; an id from the caller
    // is kept.
    if (!request.headers.contains("X-Request-Id")) {
        request.headers.set("X-Request-Id",
                            QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1());
    }
    // Taken before the race, so the hedge's elapsed time includes its delay.
    const qint64 start = Clock::current().uptimeMs();
    auto primaryProbe = std::make_shared<RequestProbe>();
    auto hedgeProbe = std::make_shared<RequestProbe>();
    auto box = std::make_shared<HedgedTransport::SessionBox>();

    HedgedTransport::Operation<HttpResponse> operation = [=](bool isHedge, std::stop_token stop) {
        return HedgedTransport::attempt(isHedge, request, start, isHedge ? hedgeProbe : primaryProbe, box,
                                        std::move(stop));
    };
    // Built outside the co_await: g++ 12 mishandles temporaries (here the winner callback) inside its
    // operand.
    QCoro::Task<HedgeResult<HttpResponse>> racing = HedgedTransport::race<HttpResponse>(
        delaySeconds, operation,
        [&](bool primaryWon) { HedgedTransport::cancelLoser(primaryWon, *primaryProbe, *hedgeProbe, *box); },
        cancel);
    HedgeResult<HttpResponse> result = co_await racing;
    // A winning hedge leaves its private session to be retired here; when the primary wins,
    // cancelLoser() does that.
    if (result.winner == HedgeWinner::Hedge) {
        if (auto session = box->session()) {
            session->finishTasksAndInvalidate();
        }
    }
    // Chosen before `result` is moved into the answer.
    auto winnerProbe = result.winner == HedgeWinner::Primary ? primaryProbe : hedgeProbe;
    co_return HedgedAnswer{std::move(result), std::move(winnerProbe)};
}

} // namespace Backend
