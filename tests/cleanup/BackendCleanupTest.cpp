#include "CleanupTestSupport.h"

#include "backend/Backend.h"
#include "cleanup/BackendCleanup.h"
#include "cleanup/BackendCleanupRecovery.h"
#include "cleanup/CleanupBudget.h"
#include "cleanup/CleanupSpeculation.h"
#include "core/TranslationTargets.h"
#include "net/HttpSession.h"
#include "support/TestClock.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

// Given explicitly where a whole body is compared, so that the result does not depend on the
// user's languages.
const QMap<QString, QString> hansUs{{u"zh"_s, u"hans"_s}, {u"en"_s, u"us"_s}};

// Not eligible for the local clean-up ("ABC" is no known acronym), so it always goes to the backend.
const QString serverText = u"ABC 的报告好了"_s;

// Anchored at both ends and limited to capitals, so a lower-case id or one in braces fails.
bool isUpperUuid(const QString& text) {
    static const QRegularExpression uuid(u"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"_s);
    return uuid.match(text).hasMatch();
}

// The fixture has the same name as the code under test. Inside a test the bare name means the
// fixture, which is why that code is written ::BackendCleanup.
class BackendCleanup : public CleanupTest {
protected:
    // The default answer for tests that do not care about the text. A test replaces it by calling
    // on() for the same route again.
    BackendCleanup() {
        backend.on("POST", "v1/cleanup", Reply::json(QJsonObject{{u"text"_s, u"Cleaned"_s}}));
    }

    // Picks out the recovery requests by path, apart from the POST they follow. The paths are in
    // their percent-encoded form.
    QList<StandInBackend::Request> polls() const {
        QList<StandInBackend::Request> found;
        for (const auto& request : backend.requests()) {
            if (request.path.startsWith(u"v1/cleanup-result/"_s)) {
                found.append(request);
            }
        }
        return found;
    }

    // Runs `task` to its end on the test clock: once polling has begun, the clock moves a second at a time
    // so each pause between polls passes.
    template <typename T>
    Outcome<T> driveRecovery(QCoro::Task<T>&& task, TestClock& clock) {
        // Shared with the running task, which may still write its outcome after this function has
        // given up and returned.
        auto outcome = std::make_shared<Outcome<T>>();
        runInto(std::move(task), outcome);
        QElapsedTimer sinceAdvance;
        sinceAdvance.start();
        // This limit is in real time and guards against a task that never ends; the test clock
        // cannot do that, because it moves only when told to.
        QDeadlineTimer deadline(30'000);
        while (!outcome->done && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
            // Before the first poll the clock stands still, since moving it could set off the
            // request's own hedge delay or timeout. After that, 20 ms of real time between steps
            // leave room for an answer to arrive before the next pause is cut short.
            if (!polls().isEmpty() && sinceAdvance.elapsed() >= 20) {
                clock.advance(1000);
                sinceAdvance.restart();
            }
        }
        // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(outcome->done) << "the task did not end";
        return *outcome;
    }
};

} // namespace

TEST_F(BackendCleanup, TheBodyMergesTheContextWithoutReplacingAndSendsTheUsersOwnTerms) {
    backend.on("POST", "v1/cleanup",
               Reply::json(QJsonObject{{u"text"_s, u"Cleaned."_s},
                                       {u"engine"_s, u"fast-1"_s},
                                       {u"ms"_s, 40},
                                       {u"timing"_s, QJsonObject{{u"engineSelectionMs"_s, 2},
                                                                 {u"providerMs"_s, -5},
                                                                 {u"accountingMs"_s, 1.5}}}}));
    const QJsonObject screen{{u"before"_s, u"Dear team,"_s}};
    // text, zh, en and terms collide with keys the request sets itself, and its own values must
    // win. The rest passes through unchanged, including a false and a nested object, which must
    // not be dropped as empty.
    const QJsonObject context{
        {u"text"_s, u"injected"_s}, {u"zh"_s, u"hant"_s},  {u"en"_s, u"gb"_s},
        {u"style"_s, u"formal"_s},  {u"rules"_s, u""_s},   {u"terms"_s, u"anything"_s},
        {u"count"_s, false},        {u"screen"_s, screen},
    };
    ::BackendCleanup::CleanupOptions options;
    options.trace = u"round-7.1"_s;
    options.variants = hansUs;
    EXPECT_EQ(waitForTask(::BackendCleanup::requestCleanup(serverText, context, options)), u"Cleaned."_s);

    ASSERT_EQ(backend.requests(u"v1/cleanup").size(), 1);
    const StandInBackend::Request sent = backend.requests(u"v1/cleanup").first();
    const QJsonObject body = sent.json();
    EXPECT_EQ(body, (QJsonObject{{u"text"_s, serverText},
                                 {u"zh"_s, u"hans"_s},
                                 {u"en"_s, u"us"_s},
                                 {u"style"_s, u"formal"_s},
                                 {u"rules"_s, u""_s},
                                 {u"terms"_s, QJsonArray::fromStringList(dictionary)},
                                 {u"count"_s, false},
                                 {u"screen"_s, screen}}));
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + token.toUtf8());
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("X-Velmora-Trace"), "round-7.1");
    EXPECT_EQ(sent.header("X-Velmora-Recovery"), "1");

    // A text without a timeout is never answered locally and waits for its length-based timeout.
    EXPECT_TRUE(logged(u"cleanup_local"_s).isEmpty());
    // value(0) gives an empty object when no such record exists, so a missing record shows up as
    // failed comparisons and not as a crash.
    const QJsonObject request = logged(u"cleanup_request"_s).value(0);
    EXPECT_EQ(request.value(u"trace_id"_s).toString(), u"round-7.1"_s);
    EXPECT_EQ(request.value(u"mode"_s).toString(), u"cleanup"_s);
    EXPECT_EQ(request.value(u"input_chars"_s).toInt(), serverText.size());
    EXPECT_DOUBLE_EQ(request.value(u"timeout_seconds"_s).toDouble(),
                     ::BackendCleanup::cleanupTimeoutSeconds(serverText));
    EXPECT_EQ(request.value(u"recovery_version"_s).toInt(), 1);

    const QJsonObject response = logged(u"cleanup_response"_s).value(0);
    EXPECT_EQ(response.value(u"engine"_s).toString(), u"fast-1"_s);
    EXPECT_EQ(response.value(u"server_ms"_s).toInt(), 40);
    EXPECT_EQ(response.value(u"engine_selection_ms"_s).toInt(), 2);
    EXPECT_FALSE(response.contains(u"provider_ms"_s));   // negative
    EXPECT_FALSE(response.contains(u"accounting_ms"_s)); // not an integer
    // "Cleaned." has 8 characters.
    EXPECT_EQ(response.value(u"output_chars"_s).toInt(), 8);
    EXPECT_FALSE(response.value(u"unchanged"_s).toBool());
    EXPECT_FALSE(response.value(u"missing_text"_s).toBool());

    // The route reads as elapsed time, server time and engine, for example "12/40/fast-1". The
    // elapsed part varies from run to run, so it is captured and compared with the log record. The
    // event below must carry the same number, which means one measurement feeds all three.
    const QRegularExpression route(u"^(\\d+)/40/fast-1$"_s);
    const auto match = route.match(::BackendCleanup::lastCleanupRoute());
    ASSERT_TRUE(match.hasMatch()) << ::BackendCleanup::lastCleanupRoute().toStdString();
    EXPECT_EQ(match.captured(1).toInt(), response.value(u"elapsed_ms"_s).toInt());
    ASSERT_EQ(observedEvents(u"cleanup_done"_s).size(), 1);
    EXPECT_EQ(observedEvents(u"cleanup_done"_s).first().value(u"duration_ms"_s).toLongLong(),
              response.value(u"elapsed_ms"_s).toInteger());
}

TEST_F(BackendCleanup, WithoutATraceOneNewIdNamesTheRequestAndItsRecords) {
    // With no trace in the options, an id is made once per request. Making it separately for the
    // header and the records would break the link between them that is checked here.
    waitForTask(::BackendCleanup::requestCleanup(serverText, {}, {}));
    const QString trace = QString::fromUtf8(backend.lastRequest().header("X-Velmora-Trace"));
    EXPECT_TRUE(isUpperUuid(trace)) << trace.toStdString();
    EXPECT_EQ(logged(u"cleanup_request"_s).value(0).value(u"trace_id"_s).toString(), trace);
    EXPECT_EQ(logged(u"cleanup_response"_s).value(0).value(u"trace_id"_s).toString(), trace);
    // The variants follow the user's languages when the caller names none.
    const QMap<QString, QString> variants = languageVariants();
    EXPECT_EQ(backend.lastRequest().json().value(u"zh"_s).toString(), variants.value(u"zh"_s));
    EXPECT_EQ(backend.lastRequest().json().value(u"en"_s).toString(), variants.value(u"en"_s));
}

TEST_F(BackendCleanup, AShortTextUnderABudgetIsAnsweredLocallyAndSendsNothing) {
    ::BackendCleanup::CleanupOptions options;
    // The timeout is what opens the way to a local answer; without one the same text would go to
    // the server.
    options.timeout = 2.5;
    options.trace = u"round-1.local"_s;
    options.variants = hansUs;
    ::BackendCleanup::setLastCleanupRoute(u"-"_s);
    // The route was set to "-" just before, so "0/0/local" below must come from this call. The
    // leading filler and its comma go, and "github" gets its usual capitals and a space before it.
    EXPECT_EQ(
        waitForTask(::BackendCleanup::requestCleanup(
            u"嗯，用github"_s, QJsonObject{{u"style"_s, u"casual"_s}, {u"terms"_s, QJsonArray()}}, options)),
        u"用 GitHub"_s);
    EXPECT_EQ(backend.requestCount(), 0);
    EXPECT_EQ(::BackendCleanup::lastCleanupRoute(), u"0/0/local"_s);
    const QList<QJsonObject> local = logged(u"cleanup_local"_s);
    ASSERT_EQ(local.size(), 1);
    EXPECT_EQ(local.first().value(u"trace_id"_s).toString(), u"round-1.local"_s);
    EXPECT_TRUE(local.first().value(u"eligible"_s).toBool());
    // Three Chinese characters and marks plus the six letters of "github" make 9, counted on the
    // input and not on the shorter result.
    EXPECT_EQ(local.first().value(u"chars"_s).toInt(), 9);
    EXPECT_TRUE(local.first().contains(u"ms"_s));
    EXPECT_FALSE(local.first().value(u"unchanged"_s).toBool());
    EXPECT_FALSE(local.first().contains(u"reason"_s));
    EXPECT_TRUE(logged(u"cleanup_request"_s).isEmpty());
    EXPECT_TRUE(observed.isEmpty()); // a local answer posts nothing
}

TEST_F(BackendCleanup, TheServerCanSwitchTheLocalAnswerOff) {
    // Sets the flag through the same update() that the health check test observes, as if a server
    // had answered 200 with this body.
    CleanupRecoveryProtocolState::shared().update(QByteArray(R"({"cleanup_short_local": false})"), 200);
    ::BackendCleanup::CleanupOptions options;
    options.timeout = 2.5;
    EXPECT_EQ(waitForTask(::BackendCleanup::requestCleanup(u"好的。"_s, {}, options)), u"Cleaned"_s);
    EXPECT_EQ(backend.requests(u"v1/cleanup").size(), 1);
    const QJsonObject local = logged(u"cleanup_local"_s).value(0);
    EXPECT_FALSE(local.value(u"eligible"_s).toBool());
    EXPECT_EQ(local.value(u"reason"_s).toString(), u"disabled"_s);
    // A timeout given by the caller is used as it is; the length-based one would be above 25
    // seconds.
    EXPECT_DOUBLE_EQ(logged(u"cleanup_request"_s).value(0).value(u"timeout_seconds"_s).toDouble(), 2.5);
}

TEST_F(BackendCleanup, AnswersWithoutUsableTextGiveTheInputBack) {
    // missingText separates an answer that has no text string at all from one whose text is blank.
    // The blank one counts as present, yet the input is still given back.
    const struct {
        const char* name;
        Reply reply;
        bool missingText;
    } cases[] = {
        {"empty object", Reply::json(QJsonObject{}), true},
        {"text of the wrong type", Reply::json(QJsonObject{{u"text"_s, 42}, {u"engine"_s, 7}}), true},
        {"blank text", Reply::json(QJsonObject{{u"text"_s, u" \n"_s}}), false},
        {"html with status 200", Reply::raw("<html><body>Cleaned</body></html>", 200, "text/html"), true},
        {"a JSON array", Reply::json(QJsonArray{u"Cleaned"_s}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the log makes value(0) below the record of this case and not of an earlier one.
        QFile::remove(SupportDiagnostics::logFileURL());
        backend.on("POST", "v1/cleanup", c.reply);
        EXPECT_EQ(waitForTask(::BackendCleanup::requestCleanup(serverText, {}, {})), serverText);
        const QJsonObject response = logged(u"cleanup_response"_s).value(0);
        // Absent values look different in the two places: the log says "unknown" and leaves
        // server_ms out, while the route uses "-" and -1. An engine of the wrong type, such as 7,
        // counts as absent.
        EXPECT_EQ(response.value(u"engine"_s).toString(), u"unknown"_s);
        EXPECT_EQ(response.value(u"missing_text"_s).toBool(), c.missingText);
        EXPECT_TRUE(response.value(u"unchanged"_s).toBool());
        EXPECT_FALSE(response.contains(u"server_ms"_s));
        EXPECT_TRUE(
            QRegularExpression(u"^\\d+/-1/-$"_s).match(::BackendCleanup::lastCleanupRoute()).hasMatch())
            << ::BackendCleanup::lastCleanupRoute().toStdString();
    }
}

TEST_F(BackendCleanup, FailuresReachTheCallerWithTheirCodeWords) {
    // A 202 means the result is not ready. It gives the timed-out case something to poll without
    // ever rescuing it, so its original error has to come through.
    backend.on("GET", QString(u"v1/cleanup-result/"_s + u"round-2.fail"_s), Reply::status(202));
    // In this table a server that answers, however badly, is not polled; silence past the timeout
    // is. The code word sorts the failures for the event, while the error pair keeps the exact
    // domain and number.
    const struct {
        const char* name;
        Reply reply;
        std::pair<QString, qint64> error;
        QString code;
        bool recovers;
    } cases[] = {
        {"status 500",
         Reply::json(QJsonObject{{u"error"_s, u"engine_down"_s}}, 500),
         {u"Backend"_s, 500},
         u"backend"_s,
         false},
        {"html 503",
         Reply::raw("<html>Service Unavailable</html>", 503, "text/html"),
         {u"Backend"_s, 503},
         u"backend"_s,
         false},
        {"not http",
         Reply::garbage(),
         {HttpTransferError::domainName, HttpTransferError::BadServerResponse},
         u"network"_s,
         false},
        {"silent past the timeout",
         Reply::hang(),
         {HttpTransferError::domainName, HttpTransferError::TimedOut},
         u"timeout"_s,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Log, events and requests all gather across cases, so each is emptied before the counts
        // below can hold for one case.
        QFile::remove(SupportDiagnostics::logFileURL());
        observed.clear();
        backend.clearRequests();
        backend.on("POST", "v1/cleanup", c.reply);
        ::BackendCleanup::CleanupOptions options;
        options.trace = u"round-2.fail"_s;
        // No test clock runs here, so the hanging case really waits this long.
        options.timeout = 0.4;
        options.variants = hansUs;
        EXPECT_EQ(failureOf(::BackendCleanup::requestCleanup(serverText, {}, options)), c.error);
        ASSERT_EQ(observedEvents(u"cleanup_failed"_s).size(), 1);
        EXPECT_EQ(observedEvents(u"cleanup_failed"_s).first().value(u"code"_s).toString(), c.code);
        EXPECT_TRUE(observedEvents(u"cleanup_done"_s).isEmpty());
        const QJsonObject failure = logged(u"cleanup_failure"_s).value(0);
        EXPECT_EQ(failure.value(u"error_domain"_s).toString(), c.error.first);
        EXPECT_EQ(failure.value(u"error_code"_s).toInteger(), c.error.second);
        EXPECT_EQ(failure.value(u"mode"_s).toString(), u"cleanup"_s);
        EXPECT_DOUBLE_EQ(failure.value(u"timeout_seconds"_s).toDouble(), 0.4);
        // Taken from the log because the start of a recovery is recorded even if no poll gets an
        // answer. How many polls the timed-out case makes is left open.
        EXPECT_EQ(logged(u"cleanup_recovery_start"_s).size(), c.recovers ? 1 : 0);
        if (!c.recovers) {
            EXPECT_TRUE(polls().isEmpty());
        }
    }
}

TEST_F(BackendCleanup, AnUnauthorizedAnswerSignsOutOnlyWithSessionEffects) {
    backend.on("POST", "v1/cleanup", Reply::json(QJsonObject{{u"error"_s, u"unauthorized"_s}}, 401));
    ::BackendCleanup::CleanupOptions options;
    // This order matters: the run with session effects removes the stored session, so the run that
    // must keep it has to come first. The caller sees the same 401 either way.
    options.sessionEffects = false;
    EXPECT_EQ(failureOf(::BackendCleanup::requestCleanup(serverText, {}, options)),
              std::pair(u"Backend"_s, qint64(401)));
    EXPECT_EQ(AuthKeychain::string(u"session"_s), token);
    options.sessionEffects = true;
    EXPECT_EQ(failureOf(::BackendCleanup::requestCleanup(serverText, {}, options)),
              std::pair(u"Backend"_s, qint64(401)));
    EXPECT_EQ(AuthKeychain::string(u"session"_s), std::nullopt);
}

TEST_F(BackendCleanup, AFirstAnswerHeldPastTheHedgeDelayLosesToTheHedge) {
    // The hedge waits 1.2 s when the caller allows 2 s, and 3 s when the caller sets no timeout.
    const struct {
        std::optional<double> timeout;
        qint64 hedgeDelayMs;
    } cases[] = {{2.0, 1200}, {std::nullopt, 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hedgeDelayMs);
        TestClock clock;
        backend.clearRequests();
        const QString gate = u"primary-"_s + QString::number(c.hedgeDelayMs);
        // Replies are handed out in order: the first POST is held at the gate and the second is
        // answered at once, so the texts tell which request won.
        backend.on("POST", "v1/cleanup",
                   QList<Reply>{Reply::json(QJsonObject{{u"text"_s, u"from the primary"_s}}).heldUntil(gate),
                                Reply::json(QJsonObject{{u"text"_s, u"from the hedge"_s}})});
        ::BackendCleanup::CleanupOptions options;
        options.timeout = c.timeout;
        auto outcome = std::make_shared<Outcome<QString>>();
        runInto(::BackendCleanup::requestCleanup(serverText, {}, options), outcome);
        // The first request must have arrived before the clock moves, so that the delay is
        // measured from a request already under way.
        ASSERT_TRUE(backend.waitForRequests(1));
        // Checks the edge from both sides: at 1199 ms there is no second request, and one
        // millisecond later it is sent. The 100 ms are real time in which a hedge sent too early
        // would show up.
        clock.advance(c.hedgeDelayMs - 1);
        EXPECT_FALSE(backend.waitForRequests(2, 100));
        clock.advance(1);
        ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
        EXPECT_EQ(outcome->value, u"from the hedge"_s);
        const QList<StandInBackend::Request> sent = backend.requests(u"v1/cleanup");
        ASSERT_EQ(sent.size(), 2);
        // The hedge repeats the request exactly, trace id included, so both belong to one round.
        EXPECT_EQ(sent[0].body, sent[1].body);
        EXPECT_EQ(sent[0].header("X-Velmora-Trace"), sent[1].header("X-Velmora-Trace"));
        EXPECT_EQ(logged(u"cleanup_timing"_s).last().value(u"hedge_winner"_s).toString(), u"hedge"_s);
        // Lets the held answer go once the race is decided, so that it does not stay pending into
        // the next case.
        backend.release(gate);
    }
}

TEST_F(BackendCleanup, AConnectionCutMidAnswerIsRecoveredByPolling) {
    TestClock clock;
    // With this flag the polls carry recovery version 2 and the request's record says 2; the first
    // test of this fixture sees version 1.
    CleanupRecoveryProtocolState::shared().update(QByteArray(R"({"cleanup_recovery_v2": true})"), 200);
    // The JSON stops in the middle of a word, so the part that did arrive must not be taken as the
    // answer.
    backend.on("POST", "v1/cleanup", Reply::cutOff(R"({"text": "Clea)"));
    const QString trace = u"round/3.A B"_s; // an id with a slash still names one path segment
    backend.on(
        "GET", "v1/cleanup-result/round%2F3.A%20B",
        QList<Reply>{Reply::status(202), Reply::status(202),
                     Reply::json(QJsonObject{{u"text"_s, u"Recovered."_s}, {u"engine"_s, u"slow-2"_s}})});
    ::BackendCleanup::CleanupOptions options;
    options.trace = trace;
    const Outcome<QString> outcome =
        driveRecovery(::BackendCleanup::requestCleanup(serverText, {}, options), clock);
    EXPECT_EQ(outcome.value, u"Recovered."_s);

    const QList<StandInBackend::Request> sent = polls();
    // Two 202 answers and then the result make three polls, which is also the attempt number
    // logged below.
    ASSERT_EQ(sent.size(), 3);
    for (const auto& poll : sent) {
        EXPECT_EQ(poll.method, "GET");
        EXPECT_EQ(poll.path, u"v1/cleanup-result/round%2F3.A%20B"_s);
        EXPECT_EQ(poll.header("X-Velmora-Recovery"), "2");
        EXPECT_EQ(poll.header("Authorization"), "Bearer " + token.toUtf8());
    }
    const QList<QJsonObject> start = logged(u"cleanup_recovery_start"_s);
    ASSERT_EQ(start.size(), 1);
    EXPECT_EQ(start.first().value(u"trace_id"_s).toString(), trace);
    EXPECT_EQ(start.first().value(u"error_code"_s).toInteger(), HttpTransferError::NetworkConnectionLost);
    const QList<QJsonObject> recovered = logged(u"cleanup_recovered"_s);
    ASSERT_EQ(recovered.size(), 1);
    EXPECT_EQ(recovered.first().value(u"attempt"_s).toInt(), 3);
    // The response record describes the recovered answer, so recovery flows back into the normal
    // path instead of ending in a report of its own.
    EXPECT_EQ(logged(u"cleanup_response"_s).value(0).value(u"engine"_s).toString(), u"slow-2"_s);
    EXPECT_EQ(logged(u"cleanup_request"_s).value(0).value(u"recovery_version"_s).toInt(), 2);
    // To an observer the round is a plain success: one done event and no failure, although the
    // POST itself broke.
    EXPECT_EQ(observedEvents(u"cleanup_done"_s).size(), 1);
    EXPECT_TRUE(observedEvents(u"cleanup_failed"_s).isEmpty());
}

TEST_F(BackendCleanup, RecoveryEndsWithTheRequestsErrorAfterTwelvePollsOrAtTheDeadline) {
    TestClock clock;
    backend.on("GET", "v1/cleanup-result/T-1", Reply::status(202));
    // Stands for the POST that was lost. Recovery is called directly here, without sending it, so
    // the requests seen by the server are polls alone.
    HttpRequest failed = Backend::authorizedRequest(u"v1/cleanup"_s, "POST", QJsonObject{});
    const auto lost = std::make_exception_ptr(HttpTransferError(HttpTransferError::NetworkConnectionLost));

    // 60 seconds are ample, so it is the limit of twelve polls that ends this one.
    Outcome<QJsonObject> outcome = driveRecovery(
        BackendCleanupRecovery::recoverCleanupResult(lost, u"T-1"_s, failed, clock.uptimeMs() + 60'000, true),
        clock);
    // Giving up returns the error recovery was started with, not a new one about the polling.
    EXPECT_EQ(outcome.failure(),
              std::pair(HttpTransferError::domainName, qint64(HttpTransferError::NetworkConnectionLost)));
    EXPECT_EQ(polls().size(), 12);

    // Needed for more than the count: driveRecovery starts moving the clock as soon as polls() is
    // not empty, so old polls would make it run from the beginning.
    backend.clearRequests();
    outcome = driveRecovery(
        BackendCleanupRecovery::recoverCleanupResult(lost, u"T-1"_s, failed, clock.uptimeMs() + 800, true),
        clock);
    EXPECT_EQ(outcome.failure(),
              std::pair(HttpTransferError::domainName, qint64(HttpTransferError::NetworkConnectionLost)));
    EXPECT_EQ(polls().size(), 1); // paused for the 0.8 s left, then the deadline had passed

    // A poll answered with another status ends the recovery with that answer's error.
    backend.clearRequests();
    // The second poll settles the matter with a 500, so the caller gets that error and the lost
    // connection is no longer reported.
    backend.on("GET", "v1/cleanup-result/T-1", QList<Reply>{Reply::status(202), Reply::status(500)});
    outcome = driveRecovery(
        BackendCleanupRecovery::recoverCleanupResult(lost, u"T-1"_s, failed, clock.uptimeMs() + 60'000, true),
        clock);
    EXPECT_EQ(outcome.failure(), std::pair(u"Backend"_s, qint64(500)));
    EXPECT_EQ(polls().size(), 2);
}

TEST_F(BackendCleanup, OnlyLostConnectionsAreRecoveredAndACancelledPauseEndsTheRecovery) {
    TestClock clock;
    backend.on("GET", "v1/cleanup-result/T-2", Reply::status(202));
    HttpRequest failed = Backend::authorizedRequest(u"v1/cleanup"_s, "POST", QJsonObject{});
    const qint64 deadline = clock.uptimeMs() + 60'000;
    // A cancelled request, an unreadable answer and an HTTP status error each leave nothing to
    // wait for. The recovery must fail without polling or logging a start.
    for (const std::exception_ptr& error :
         {std::make_exception_ptr(HttpTransferError(HttpTransferError::Cancelled)),
          std::make_exception_ptr(HttpTransferError(HttpTransferError::BadServerResponse)),
          std::make_exception_ptr(Error(u"Backend"_s, 502))}) {
        EXPECT_NE(
            failureOf(BackendCleanupRecovery::recoverCleanupResult(error, u"T-2"_s, failed, deadline, true))
                .first,
            u"none"_s);
    }
    EXPECT_TRUE(polls().isEmpty());
    EXPECT_TRUE(logged(u"cleanup_recovery_start"_s).isEmpty());

    std::stop_source stop;
    auto outcome = std::make_shared<Outcome<QJsonObject>>();
    runInto(BackendCleanupRecovery::recoverCleanupResult(
                std::make_exception_ptr(HttpTransferError(HttpTransferError::TimedOut)), u"T-2"_s, failed,
                deadline, true, stop.get_token()),
            outcome);
    // Two waits bring the recovery to a known place: the first poll has been sent, and a timer is
    // pending on the clock, so the stop below hits the pause between polls. The clock never moves,
    // so the pause cannot end in any other way.
    ASSERT_TRUE(backend.waitForRequests(1));
    ASSERT_TRUE(waitUntil([&] { return clock.pendingCount() > 0; }));
    stop.request_stop();
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    // Cancelling replaces the TimedOut error handed in, so a caller can tell a stopped recovery
    // from one that failed.
    EXPECT_EQ(outcome->failure(), std::pair(u"Swift.CancellationError"_s, qint64(1)));
    EXPECT_EQ(polls().size(), 1);
}

TEST_F(BackendCleanup, TheHealthCheckSetsTheServerFlags) {
    backend.on("GET", "health",
               QList<Reply>{Reply::json(QJsonObject{{u"cleanup_recovery_v2"_s, true},
                                                    {u"cleanup_speculative"_s, true},
                                                    {u"cleanup_short_local"_s, false}}),
                            Reply::raw("<html>down</html>", 503, "text/html"), Reply::drop()});
    CleanupRecoveryProtocolState& state = CleanupRecoveryProtocolState::shared();
    // Returns before the answer has been applied, hence the waits on the state after each call.
    BackendCleanupRecovery::checkHealth();
    ASSERT_TRUE(waitUntil([&] { return state.selected() == u"2"_s; }));
    EXPECT_TRUE(state.speculativeOn());
    EXPECT_FALSE(state.shortLocalOn());
    EXPECT_EQ(backend.lastRequest().header("Authorization"), "Bearer " + token.toUtf8());

    for (int failing = 0; failing < 2; ++failing) { // a 503 page, then a dropped connection
        // Turns both flags on again before each failure; otherwise the second round would pass
        // without the failure changing anything. The local flag is left alone, so its value is
        // still the one from the first answer.
        state.update(QByteArray(R"({"cleanup_recovery_v2": true, "cleanup_speculative": true})"), 200);
        BackendCleanupRecovery::checkHealth();
        ASSERT_TRUE(waitUntil([&] { return state.selected() == u"1"_s; }));
        EXPECT_FALSE(state.speculativeOn());
        EXPECT_FALSE(state.shortLocalOn()); // left as the 200 answer set it
    }
    // The failures left the local answer switched off, so it is switched on again before the test
    // ends.
    state.update(QByteArray(R"({"cleanup_short_local": true})"), 200);
}

TEST_F(BackendCleanup, TranslationSendsTheTargetTheScreenAndAlwaysTheTerms) {
    backend.on("POST", "v1/cleanup", Reply::json(QJsonObject{{u"text"_s, u"Hello"_s}}));
    const QJsonObject screen{{u"before"_s, u"Hi"_s}};
    EXPECT_EQ(
        waitForTask(::BackendCleanup::requestTranslation(u"你好"_s, u"English"_s, screen, u"round-9.t"_s)),
        u"Hello"_s);
    const QMap<QString, QString> variants = languageVariants();
    // Comparing the whole object also shows what is missing: a translation sends no style and no
    // rules.
    EXPECT_EQ(backend.lastRequest().json(),
              (QJsonObject{{u"text"_s, u"你好"_s},
                           {u"mode"_s, u"translate"_s},
                           {u"target"_s, u"English"_s},
                           {u"screen"_s, screen},
                           {u"zh"_s, variants.value(u"zh"_s)},
                           {u"en"_s, variants.value(u"en"_s)},
                           {u"terms"_s, QJsonArray::fromStringList(dictionary)}}));
    EXPECT_EQ(backend.lastRequest().header("X-Velmora-Trace"), "round-9.t");
    const QJsonObject request = logged(u"cleanup_request"_s).value(0);
    EXPECT_EQ(request.value(u"mode"_s).toString(), u"translate"_s);
    // Two characters at 0.02 s each on top of 25 s, the same rule the clean-up timeout follows.
    EXPECT_DOUBLE_EQ(request.value(u"timeout_seconds"_s).toDouble(), 25.04);
    EXPECT_EQ(logged(u"translate_timing"_s).size(), 1);

    ::BackendCleanup::setLastCleanupRoute(u"-"_s);
    backend.on("POST", "v1/cleanup", Reply::json(QJsonObject{}));
    // As with a clean-up, an answer without text gives the input back. Leaving the screen out of
    // the call leaves its key out of the body, instead of sending an empty object.
    EXPECT_EQ(waitForTask(::BackendCleanup::requestTranslation(u"你好"_s, u"Japanese"_s)), u"你好"_s);
    EXPECT_FALSE(backend.lastRequest().json().contains(u"screen"_s));
    EXPECT_EQ(::BackendCleanup::lastCleanupRoute(), u"-"_s); // translation leaves the route alone
}

TEST(BackendCleanupTimeout, FollowsTheTextsLength) {
    // 25 s plus 0.02 s per character, up to 100 s. 1000 characters give 25 + 20 = 45 and 3750 give
    // exactly 100, while 5000 would come to 125 and are held at 100.
    EXPECT_DOUBLE_EQ(::BackendCleanup::cleanupTimeoutSeconds(u""_s), 25.0);
    EXPECT_DOUBLE_EQ(::BackendCleanup::cleanupTimeoutSeconds(QString(1000, u'a')), 45.0);
    EXPECT_DOUBLE_EQ(::BackendCleanup::cleanupTimeoutSeconds(QString(3750, u'a')), 100.0);
    EXPECT_DOUBLE_EQ(::BackendCleanup::cleanupTimeoutSeconds(QString(5000, u'a')), 100.0);
}

// What a round delivers: the cleaned text, or its raw text whenever the clean-up fails or runs out of time.
QString deliveredWithin(QCoro::Task<QString>&& race, const QString& raw) {
    // Error and the types derived from it turn into the raw text. Any other exception passes
    // through and fails the test.
    try {
        return waitForTask(std::move(race));
    } catch (const Error&) {
        return raw;
    }
}

TEST_F(BackendCleanup, AMisbehavingBackendLeavesTheRawTextWithinTheBudget) {
    // The result is never ready, so recovery cannot rescue the silent or the cut-off case within
    // the budget.
    backend.on("GET", "v1/cleanup-result/round-5.b", Reply::status(202));
    const struct {
        const char* name;
        Reply reply;
    } cases[] = {
        {"silent", Reply::hang()},
        {"cut mid-answer, never recovered", Reply::cutOff(R"({"text": "Clea)")},
        {"status 500", Reply::status(500)},
        {"an html page", Reply::raw("<html>oops</html>", 502, "text/html")},
        {"not http", Reply::garbage()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.on("POST", "v1/cleanup", c.reply);
        // The budget calls this with the seconds left and a token it can stop. Both go into the
        // options, so the request ends with the round.
        const auto operation = [](double remaining, std::stop_token stop) -> QCoro::Task<QString> {
            ::BackendCleanup::CleanupOptions options;
            options.trace = u"round-5.b"_s;
            // Keeps the timeout above zero even if the budget is already spent when the operation
            // starts.
            options.timeout = std::max(remaining, 0.05);
            options.cancel = stop;
            co_return co_await ::BackendCleanup::requestCleanup(serverText, {}, options);
        };
        QElapsedTimer timer;
        timer.start();
        // 2.8 s of the 3 s budget are gone: the raw text must come about 0.2 s from now.
        EXPECT_EQ(deliveredWithin(CleanupBudget::run(serverText, 2.8, operation), serverText), serverText);
        // The limit is loose enough for a slow machine, yet a run that ignored the 2.8 s already
        // used would wait the full 3 s and fail.
        EXPECT_LT(timer.elapsed(), 2000);
    }
}

TEST_F(BackendCleanup, WhenTheBudgetRunsOutTheRequestIsCancelled) {
    backend.on("POST", "v1/cleanup", Reply::hang());
    bool cancelled = false;
    // The captured reference lives in the lambda object and not in the coroutine, so `operation`
    // and `cancelled` must both outlast the request. The wait for `cancelled` further down sees to
    // that.
    const auto operation = [&cancelled](double remaining, std::stop_token stop) -> QCoro::Task<QString> {
        ::BackendCleanup::CleanupOptions options;
        // About 0.2 s remain, so the request by itself would wait some 5.2 s. Ending sooner must
        // be the work of the stop token.
        options.timeout = remaining + 5.0; // the request alone would wait much longer than the budget
        options.cancel = stop;
        try {
            co_return co_await ::BackendCleanup::requestCleanup(serverText, {}, options);
        } catch (...) {
            // Records whether the stop caused the failure, then passes the error on so that the
            // operation still fails as before.
            cancelled = stop.stop_requested();
            throw;
        }
    };
    // The caller gets a timeout and not a cancellation. The request may unwind a little later, so
    // its end is waited for separately.
    EXPECT_EQ(failureOf(CleanupBudget::run(serverText, 2.8, operation)),
              std::pair(HttpTransferError::domainName, qint64(HttpTransferError::TimedOut)));
    EXPECT_TRUE(waitUntil([&] { return cancelled; }));
    // The stop has to reach the network too: the server sees the connection close instead of
    // holding it open for an answer nobody wants.
    EXPECT_TRUE(waitUntil([&] { return backend.closedConnectionCount() >= 1; }));
}

TEST_F(BackendCleanup, ASpeculativeRequestIsReusedWhenTheFinalTextMatches) {
    // The 50 ms delay keeps the speculative request under way while the round begins.
    backend.on("POST", "v1/cleanup", Reply::json(QJsonObject{{u"text"_s, u"ABC 的报告好了。"_s}}).after(50));
    ::BackendCleanup::CleanupOptions speculativeOptions;
    speculativeOptions.timeout = 3.0;
    speculativeOptions.trace = u"round-4-s1"_s;
    // The request starts with this call, before any round exists. A task cannot be copied, so it
    // is held by a shared pointer that the operation below can capture.
    auto speculative = std::make_shared<QCoro::Task<QString>>(::BackendCleanup::requestCleanup(
        serverText, QJsonObject{{u"style"_s, u"standard"_s}, {u"speculative"_s, true}}, speculativeOptions));

    // The recognizer's final text is the speculated one: the round awaits the request already under way
    // instead of sending another.
    const QString finalText = serverText;
    auto outcome = std::make_shared<CleanupSpeculation::Outcome>();
    // Ignores the remaining time and the token because the request was started earlier with its
    // own options; the budget still limits the wait for it.
    const auto operation = [speculative, outcome](double, std::stop_token) -> QCoro::Task<QString> {
        // Moves the result out of the shared task, so this operation can be run once.
        QString text = co_await std::move(*speculative);
        outcome->setValue(true);
        co_return text;
    };
    // With 0.1 s used, 2.9 s are left for the answer.
    EXPECT_EQ(waitForTask(CleanupBudget::run(finalText, 0.1, operation)), u"ABC 的报告好了。"_s);
    EXPECT_TRUE(outcome->value());
    // One request in all, and its body carries the speculative flag, so the round sent none of its
    // own.
    ASSERT_EQ(backend.requests(u"v1/cleanup").size(), 1);
    EXPECT_TRUE(backend.lastRequest().json().value(u"speculative"_s).toBool());
}
