#include "backend/HedgedTransport.h"
#include "backend/NetMetricsProbe.h"
#include "backend/RequestProbe.h"
#include "support/StandInBackend.h"
#include "support/TestClock.h"
#include "support/WaitForTask.h"

#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

const QJsonObject ok{{u"ok"_s, true}};

// A hedged send against the stand-in, with the delay driven by the test clock.
class HedgedSend : public ::testing::Test {
protected:
    HttpRequest request(double timeout = 15.0) const {
        HttpRequest request;
        request.url = backend.url("v1/token");
        request.method = "POST";
        request.body = "{}";
        request.timeoutSeconds = timeout;
        return request;
    }

    // Both times are in seconds, while the test clock moves in milliseconds: the default delay of
    // 1.0 passes with advance(1000). The token ties each send to the fixture's stop source, so a
    // test can cancel it from outside.
    QCoro::Task<Backend::HedgedAnswer> send(double delay = 1.0, double timeout = 15.0) {
        return Backend::sendHedged(request(timeout), delay, stop.get_token());
    }

    // Lets the delay pass and waits until the hedge has reached the backend.
    void passDelayUntilHedged(int delayMs = 1000) {
        // The primary has to arrive first, so that it takes the first scripted reply and is
        // requests()[0]. A failed assertion here leaves only this helper, and the calling test
        // goes on.
        ASSERT_TRUE(backend.waitForRequests(1));
        clock.advance(delayMs);
        ASSERT_TRUE(backend.waitForRequests(2));
    }

    StandInBackend backend;
    TestClock clock;
    std::stop_source stop;
};

// Takes over the task and runs it to its end. Exceptions of other types pass through to the test,
// and a send that succeeds records a failure and gives 0.
qint64 transferFailureOf(QCoro::Task<Backend::HedgedAnswer>&& task) {
    try {
        waitForTask(std::move(task));
    } catch (const HttpTransferError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no transfer error";
    return 0;
}

} // namespace

TEST_F(HedgedSend, APrimaryAnsweringWithinTheDelayIsNeverHedged) {
    backend.on("POST", "v1/token", Reply::json(ok));
    const Backend::HedgedAnswer answer = waitForTask(send());
    EXPECT_EQ(answer.result.winner, HedgeWinner::Primary);
    EXPECT_FALSE(answer.result.hedged);
    EXPECT_EQ(answer.result.value.status, 200);
    // Goes well beyond the 1 s delay, then gives the event loop 20 ms of real time, so that a
    // hedge started by a leftover timer would show up in the request count.
    clock.advance(5000);
    QTest::qWait(20);
    EXPECT_EQ(backend.requestCount(), 1);

    const QByteArray id = backend.lastRequest().header("X-Request-Id");
    EXPECT_TRUE(QRegularExpression(u"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"_s)
                    .match(QString::fromLatin1(id))
                    .hasMatch())
        << id.constData();

    // The checks below dereference the collected timings, so the test must stop here if there are
    // none.
    ASSERT_TRUE(answer.probe->collected());
    const QVariantMap fields =
        waitForTask(HedgedTransport::report(false, HedgeWinner::Primary, answer.probe));
    EXPECT_EQ(fields.value(u"hedged"_s), false);
    EXPECT_EQ(fields.value(u"hedge_winner"_s), u"primary"_s);
    EXPECT_EQ(fields.value(u"ttfb_ms"_s), answer.probe->collected()->ttfbMs);
}

TEST_F(HedgedSend, ALatePrimaryStillWinsAndTheHedgeIsCancelled) {
    // The first request gets the held answer and the second one hangs. As the hedge can never be
    // answered, its connection closing shows that it was cancelled.
    backend.on("POST", "v1/token", QList<Reply>{Reply::json(ok).heldUntil(u"primary"_s), Reply::hang()});
    auto running = send();
    passDelayUntilHedged();
    backend.release(u"primary"_s);
    const Backend::HedgedAnswer answer = waitForTask(std::move(running));
    EXPECT_EQ(answer.result.winner, HedgeWinner::Primary);
    EXPECT_TRUE(answer.result.hedged);
    EXPECT_TRUE(backend.waitForClosedConnections(1)); // the hedge's own connection

    const auto requests = backend.requests();
    // The attempts travel on separate connections but carry the same id and body, so the backend
    // can tell that they are one request sent twice.
    EXPECT_NE(requests[0].connection, requests[1].connection);
    EXPECT_EQ(requests[0].header("X-Request-Id"), requests[1].header("X-Request-Id"));
    EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(HedgedSend, AHedgeAnsweringFirstWinsAndThePrimaryIsCancelled) {
    backend.on("POST", "v1/token", QList<Reply>{Reply::hang(), Reply::json(ok)});
    auto running = send();
    passDelayUntilHedged();
    const Backend::HedgedAnswer answer = waitForTask(std::move(running));
    EXPECT_EQ(answer.result.winner, HedgeWinner::Hedge);
    EXPECT_TRUE(answer.result.hedged);
    EXPECT_EQ(answer.result.value.body, R"({"ok":true})");
    EXPECT_TRUE(backend.waitForClosedConnections(1)); // the primary's transfer on the shared session
}

TEST_F(HedgedSend, AFastServerErrorWinsLikeASuccess) {
    // A 500 is still a complete HTTP answer. It is returned as a value and ends the race, unlike a
    // broken transfer, which throws.
    backend.on("POST", "v1/token", Reply::status(500));
    const Backend::HedgedAnswer answer = waitForTask(send());
    EXPECT_EQ(answer.result.value.status, 500);
    EXPECT_EQ(answer.result.winner, HedgeWinner::Primary);
    EXPECT_FALSE(answer.result.hedged);
}

TEST_F(HedgedSend, APrimaryFailingBeforeTheDelayIsThrownWithoutAHedge) {
    backend.on("POST", "v1/token", Reply::drop());
    // The clock has not moved yet, so the failure falls inside the delay. The send ends with the
    // primary's error at once instead of starting a hedge to replace it.
    EXPECT_EQ(transferFailureOf(send()), HttpTransferError::NetworkConnectionLost);
    clock.advance(5000);
    QTest::qWait(20);
    EXPECT_EQ(backend.requestCount(), 1);
}

TEST_F(HedgedSend, OneFailureAfterTheHedgeStartedWaitsForTheOtherAttempt) {
    backend.on("POST", "v1/token",
               QList<Reply>{Reply::drop().heldUntil(u"primary"_s), Reply::json(ok).heldUntil(u"hedge"_s)});
    auto running = send();
    passDelayUntilHedged();
    backend.release(u"primary"_s);
    // The primary's connection must be seen closed before the hedge is released. Otherwise the
    // hedge could answer first and the test would no longer cover a failure that comes before the
    // answer.
    ASSERT_TRUE(backend.waitForClosedConnections(1));
    backend.release(u"hedge"_s);
    const Backend::HedgedAnswer answer = waitForTask(std::move(running));
    EXPECT_EQ(answer.result.winner, HedgeWinner::Hedge);
}

TEST_F(HedgedSend, WhenBothFailThePrimarysErrorIsThrown) {
    // The two replies fail with different codes, garbage with BadServerResponse and a drop with
    // NetworkConnectionLost, so the code that is thrown tells whose error was kept.
    backend.on("POST", "v1/token", QList<Reply>{Reply::garbage().heldUntil(u"primary"_s), Reply::drop()});
    auto running = send();
    passDelayUntilHedged();
    ASSERT_TRUE(backend.waitForClosedConnections(1)); // the hedge failed first
    backend.release(u"primary"_s);
    EXPECT_EQ(transferFailureOf(std::move(running)), HttpTransferError::BadServerResponse);
}

TEST_F(HedgedSend, AHedgeLateInTheRequestGetsOnlyTheTimeThatIsLeft) {
    backend.on("POST", "v1/token", QList<Reply>{Reply::json(ok).heldUntil(u"primary"_s), Reply::hang()});
    // Of the 15 s, 15 - 14.98 = 0.02 s are left when the hedge starts, which hedgeTimeout raises
    // to its floor of 0.05 s.
    auto running = send(14.98, 15.0);
    QElapsedTimer timer;
    passDelayUntilHedged(14980);
    // Measures real time from the hedge's arrival. The test clock is not moved again, so the
    // timeout has to run out by itself.
    timer.start();
    ASSERT_TRUE(backend.waitForClosedConnections(1)); // the hedge timed out after 0.05 s
    EXPECT_LT(timer.elapsed(), 10'000);               // its 0.05 s, not the 15 s of the request
    // The hedge's timeout did not end the send: the primary is still waiting and can take its
    // answer now.
    backend.release(u"primary"_s);
    const Backend::HedgedAnswer answer = waitForTask(std::move(running));
    EXPECT_EQ(answer.result.winner, HedgeWinner::Primary);
    EXPECT_TRUE(answer.result.hedged);
}

TEST_F(HedgedSend, CancellingDuringTheDelayEndsWithACancellationError) {
    backend.on("POST", "v1/token", Reply::hang());
    auto running = send();
    // Makes sure the primary is already under way, so that the stop has a transfer to cancel as
    // well as a delay to end.
    ASSERT_TRUE(backend.waitForRequests(1));
    stop.request_stop();
    EXPECT_THROW(waitForTask(std::move(running)), CancellationError);
    EXPECT_TRUE(backend.waitForClosedConnections(1));
    EXPECT_EQ(backend.requestCount(), 1);
}

TEST_F(HedgedSend, KeepsTheCallersRequestId) {
    backend.on("POST", "v1/token", Reply::json(ok));
    HttpRequest mine = request();
    // An id set by the caller is sent as it stands; one is generated only when the header is
    // missing, as in the first test.
    mine.headers.set("X-Request-Id", "trace-7");
    waitForTask(Backend::sendHedged(mine, 1.0));
    EXPECT_EQ(backend.lastRequest().header("X-Request-Id"), "trace-7");
}

TEST(HedgedSendRealClock, ADelayOfZeroOrLessHedgesAtOnce) {
    // A negative delay must act like zero. No test clock exists here, so the hedge has to start
    // without anyone moving the time.
    for (const double delay : {0.0, -1.0}) {
        // Whichever attempt arrives first never gets an answer: only a hedge can complete the send.
        StandInBackend backend;
        backend.on("POST", "v1/token", QList<Reply>{Reply::hang(), Reply::json(ok)});
        HttpRequest request;
        request.url = backend.url("v1/token");
        request.method = "POST";
        const Backend::HedgedAnswer answer = waitForTask(Backend::sendHedged(request, delay));
        EXPECT_TRUE(answer.result.hedged) << delay;
        EXPECT_EQ(answer.result.value.status, 200) << delay;
    }
}

namespace {

// Resumes its waiter at once, inside release(), as a transfer's own completion may.
struct Gate {
    // Room for one waiter only: a second coroutine suspending on the same gate would overwrite the
    // first handle, which would then never be resumed.
    std::coroutine_handle<> waiter;
    bool open = false;
    void release() {
        open = true;
        // The handle is cleared before it is resumed, so a further release() finds nothing and
        // cannot resume a coroutine that has already run on.
        if (auto handle = std::exchange(waiter, nullptr)) {
            handle.resume();
        }
    }
    struct Wait {
        Gate* gate;
        // An open gate does not suspend, so a release() that comes before the wait is not lost.
        bool await_ready() const noexcept { return gate->open; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { gate->waiter = handle; }
        void await_resume() const noexcept {}
    };
    Wait wait() { return Wait{this}; }
};

} // namespace

TEST(HedgedRace, TheDelayAndAnAnswerEndingTogetherLetTheHedgeFinishFirst) {
    TestClock clock;
    Gate primary;
    bool hedgeEnded = false;
    auto running = HedgedTransport::race<int>(1.0,
                                              [&](bool isHedge, std::stop_token cancel) -> QCoro::Task<int> {
                                                  if (!isHedge) {
                                                      co_await primary.wait();
                                                      co_return 1;
                                                  }
                                                  // This hedge never answers and ends only by noticing
                                                  // its cancellation, which it looks for every
                                                  // millisecond.
                                                  while (!cancel.stop_requested()) {
                                                      co_await QCoro::sleepFor(std::chrono::milliseconds(1));
                                                  }
                                                  // Set just before the throw, so the check at the end
                                                  // shows that the race let the cancelled hedge run
                                                  // out before the result was used. The hedge refers
                                                  // to this test's locals and must not outlive them.
                                                  hedgeEnded = true;
                                                  throw CancellationError();
                                              },
                                              {});
    // Both before the race runs again: the delay passes and the primary answers.
    clock.advance(1000);
    // Resumes the primary inside this call, so its value of 1 is ready before control returns to
    // the event loop.
    primary.release();
    const HedgeResult<int> result = waitForTask(std::move(running));
    EXPECT_EQ(result.value, 1);
    EXPECT_EQ(result.winner, HedgeWinner::Primary);
    // The delay had passed, so the send counts as hedged even though the primary answered at the
    // same moment.
    EXPECT_TRUE(result.hedged);
    EXPECT_TRUE(hedgeEnded);
}

TEST(HedgeReport, GivesZerosWhenTheWinnersTimingsNeverArrive) {
    TestClock clock;
    auto probe = std::make_shared<RequestProbe>();
    auto running = HedgedTransport::report(true, HedgeWinner::Hedge, probe);
    // The report is still waiting at 480 ms and has given up at 480 + 40 = 520 ms, so its limit
    // lies between the two. It then fills in zeros rather than failing.
    clock.advance(480);
    EXPECT_GT(clock.pendingCount(), 0); // still looking
    clock.advance(40);
    const QVariantMap fields = waitForTask(std::move(running));
    const QVariantMap expected{{u"dns_ms"_s, 0},  {u"connect_ms"_s, 0}, {u"tls_ms"_s, 0},
                               {u"ttfb_ms"_s, 0}, {u"hedged"_s, true},  {u"hedge_winner"_s, u"hedge"_s}};
    EXPECT_EQ(fields, expected);
}

TEST(HedgeReport, TakesTimingsThatArriveWhileItWaits) {
    TestClock clock;
    auto probe = std::make_shared<RequestProbe>();
    auto running = HedgedTransport::report(false, HedgeWinner::Primary, probe);
    clock.advance(100);
    HttpTransactionMetrics t;
    t.responseStartUs = 42'000;
    probe->didFinishCollectingMetrics(HttpTaskMetrics{{t}, 50'000});
    // The timings came in at 100 ms, and another 20 ms are enough for the report to notice them.
    // 42'000 µs become 42 ms.
    clock.advance(20);
    EXPECT_EQ(waitForTask(std::move(running)).value(u"ttfb_ms"_s), 42);
}

TEST(HedgedTransport, DelaysAndTimeouts) {
    // The flag matters for cleanup, which drops from 3.0 to 1.2 with it. The translate label and a
    // missing label stay at 3.0 even when it is set.
    EXPECT_EQ(HedgedTransport::hedgeDelay(u"soniox_key"_s, false), 1.2);
    EXPECT_EQ(HedgedTransport::hedgeDelay(u"cleanup"_s, true), 1.2);
    EXPECT_EQ(HedgedTransport::hedgeDelay(u"cleanup"_s, false), 3.0);
    EXPECT_EQ(HedgedTransport::hedgeDelay(u"translate"_s, true), 3.0);
    EXPECT_EQ(HedgedTransport::hedgeDelay(std::nullopt, true), 3.0);

    // The hedge gets the timeout minus the delay, 15 - 5 = 10. Results below 0.05 are raised to
    // it, as with 15 - 30 = -15, and a negative delay counts as zero.
    EXPECT_DOUBLE_EQ(HedgedTransport::hedgeTimeout(15, 5), 10);
    EXPECT_DOUBLE_EQ(HedgedTransport::hedgeTimeout(15, 14.98), 0.05);
    EXPECT_DOUBLE_EQ(HedgedTransport::hedgeTimeout(15, 30), 0.05);
    EXPECT_DOUBLE_EQ(HedgedTransport::hedgeTimeout(15, -2), 15);
}

TEST(TimingProbes, RoundAndTruncatePhases) {
    // A fresh TLS connection: lookup 0.4 ms, connect 2.6 ms, TLS 10 ms, first byte at 20.5 ms.
    HttpTransactionMetrics fresh;
    fresh.domainLookupStartUs = 0;
    fresh.domainLookupEndUs = 400;
    fresh.connectStartUs = 400;
    fresh.secureConnectionStartUs = 3000;
    fresh.secureConnectionEndUs = 13000;
    fresh.connectEndUs = 13000;
    fresh.requestStartUs = 13000;
    fresh.requestEndUs = 13300;
    fresh.responseStartUs = 20500;
    fresh.responseEndUs = 21999;
    fresh.networkProtocol = u"h2"_s;
    const HttpTaskMetrics metrics{{fresh}, 22'900};

    // Rounds to the nearest millisecond: 0.4 gives 0, 2.6 gives 3 and 20.5 gives 21. Connect stops
    // where TLS starts, 3000 - 400 = 2600 µs.
    EXPECT_EQ(RequestProbe::collect(metrics), (RequestTimings{0, 3, 10, 21}));
    const QVariantMap expected{
        {u"reused"_s, false}, {u"proto"_s, u"h2"_s}, {u"transactions"_s, 1}, {u"total_ms"_s, 22},
        {u"dns_ms"_s, 0},     {u"connect_ms"_s, 12}, {u"tls_ms"_s, 10},      {u"send_ms"_s, 0},
        {u"wait_ms"_s, 7},    {u"body_ms"_s, 1},
    };
    // Cuts off fractions instead, and connect includes TLS: 13000 - 400 = 12600 µs gives 12.
    // Waiting is 20500 - 13300 = 7200 µs, so 7, and the body's 1499 µs give 1.
    EXPECT_EQ(NetMetricsProbe::timingFields(metrics), expected);

    HttpTransactionMetrics plain = fresh; // no TLS: connect runs to the connect end
    plain.secureConnectionStartUs.reset();
    plain.secureConnectionEndUs.reset();
    plain.connectEndUs = 3000;
    // The same 2600 µs give 3 here by rounding and 2 below by truncation.
    EXPECT_EQ(RequestProbe::collect(HttpTaskMetrics{{plain}, 1})->connectMs, 3);
    EXPECT_EQ(NetMetricsProbe::timingFields(HttpTaskMetrics{{plain}, 1})->value(u"connect_ms"_s), 2);
}

TEST(TimingProbes, AReusedConnectionHasNoConnectionPhases) {
    HttpTransactionMetrics reused;
    reused.reusedConnection = true;
    reused.requestStartUs = 100;
    reused.requestEndUs = 200;
    reused.responseStartUs = 5000;
    reused.responseEndUs = 5100;
    const HttpTaskMetrics metrics{{reused}, 5200};
    EXPECT_EQ(RequestProbe::collect(metrics), (RequestTimings{0, 0, 0, 5}));
    const QVariantMap fields = *NetMetricsProbe::timingFields(metrics);
    EXPECT_EQ(fields.value(u"reused"_s), true);
    EXPECT_EQ(fields.value(u"proto"_s), u"-"_s);
    // The phases are left out of the map altogether, while RequestProbe reports them as zeros.
    EXPECT_FALSE(fields.contains(u"dns_ms"_s) || fields.contains(u"connect_ms"_s) ||
                 fields.contains(u"tls_ms"_s));

    // Without a transaction neither probe records anything.
    RequestProbe probe;
    NetMetricsProbe net;
    probe.didFinishCollectingMetrics(HttpTaskMetrics{});
    net.didFinishCollectingMetrics(HttpTaskMetrics{});
    EXPECT_FALSE(probe.collected());
    EXPECT_TRUE(net.fields().isEmpty());
}
