/*
 * Sends sync requests over loopback HTTP and checks what leaves the client, how answers turn into
 * JSON or failures, and what a 401 or a cancellation does to the session. Each test sets its
 * routes first, then makes the call, then looks at the recorded request, the keychain or the
 * number of change notifications. Two tests hold the answer back and use a second thread, so that
 * the session or the stop token changes while the request is under way.
 */
#include "SyncTestSupport.h"

#include "base/NotificationCenter.h"
#include "personal/PersonalKeychain.h"
#include "support/StandInBackend.h"
#include "sync/PersonalSyncRun.h"

#include <QJsonArray>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace {

// The request routine over loopback, through the backend client, against routes set per case.
class WireTest : public SyncFixture {
public:
    // The fixture's constructor has already run, so clearing the transport here overrides whatever
    // it set and lets requests reach the backend.
    WireTest() {
        PersonalSync::setTransport(std::nullopt);
        backend.serveAsBackend();
        NotificationCenter::instance().observe(Notifications::personalSyncChanged, &context,
                                               [this](const QVariantMap&) { ++changedPosts; });
    }
    StandInBackend backend;
    QObject context;
    // Counts change notifications: a revocation and a completed run each give one, a dropped 401
    // gives none.
    int changedPosts = 0;
};

// Only 200 succeeds; 201 and 204 throw as well. The failure's code is the body's error member if
// that is text, otherwise "network": "busy" with 503 is kept, while the number 5 with 400 gives
// "network" and survives only in the details. A 200 whose body is empty, an array or broken JSON
// returns an empty object instead of failing.
TEST_F(WireTest, AnswersOtherThanTwoHundredFailAndOddBodiesReadAsEmpty) {
    struct Case {
        const char* name;
        StandInBackend::Reply reply;
        // Empty for rows that must return an answer.
        std::optional<int> failedStatus;
        QString code;
        QJsonObject object; // the answer, or the failure's details
    };
    const QList<Case> cases = {
        {"201",
         StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}, 201),
         201,
         u"network"_s,
         {{u"ok"_s, true}}},
        {"204", StandInBackend::Reply::status(204), 204, u"network"_s, {}},
        {"an error with its code",
         StandInBackend::Reply::json(QJsonObject{{u"error"_s, u"busy"_s}}, 503),
         503,
         u"busy"_s,
         {{u"error"_s, u"busy"_s}}},
        {"an error without JSON", StandInBackend::Reply::raw("<html>", 502), 502, u"network"_s, {}},
        {"a numeric error member",
         StandInBackend::Reply::json(QJsonObject{{u"error"_s, 5}}, 400),
         400,
         u"network"_s,
         {{u"error"_s, 5}}},
        {"an empty 200", StandInBackend::Reply::raw("", 200), std::nullopt, {}, {}},
        {"an array", StandInBackend::Reply::json(QJsonArray{1, 2}), std::nullopt, {}, {}},
        {"not JSON", StandInBackend::Reply::raw("{nope", 200), std::nullopt, {}, {}},
    };
    for (const Case& c : cases) {
        // Setting the same route again replaces the previous row's reply.
        backend.on("POST", "v1/personalization/policy", c.reply);
        try {
            const QJsonObject answer =
                PersonalSync::makeRequest(u"v1/personalization/policy"_s, "POST", QJsonObject{}, session);
            // Catches a row that should have thrown but returned; the status comparison in the
            // handler catches the opposite case.
            EXPECT_FALSE(c.failedStatus) << c.name;
            EXPECT_EQ(answer, c.object) << c.name;
        } catch (const PersonalSyncFailure& failure) {
            EXPECT_EQ(std::optional(failure.status()), c.failedStatus) << c.name;
            EXPECT_EQ(failure.serverCode(), c.code) << c.name;
            EXPECT_EQ(failure.details(), c.object) << c.name;
        }
    }
}

TEST_F(WireTest, RequestsCarryTheirHeadersQueriesAndBodies) {
    backend.on("GET", "v1/personalization", StandInBackend::Reply::json(QJsonObject{}));
    backend.on("POST", "v1/personalization", StandInBackend::Reply::json(QJsonObject{}));
    backend.on("POST", "v1/personalization/sync", StandInBackend::Reply::json(QJsonObject{}));
    backend.on("GET", "v1/personalization/legacy-dictionary", StandInBackend::Reply::json(QJsonObject{}));

    // Without a body there is no Content-Type, and without a stored epoch there is no epoch
    // header. The categories travel in the query.
    PersonalSync::makeRequest(u"v1/personalization"_s, "GET", std::nullopt, session);
    auto request = backend.lastRequest();
    EXPECT_EQ(
        request.query,
        u"supportedCategories=words,frequency,associations,corrections,expression,settings,learningHistory"_s);
    EXPECT_TRUE(request.body.isEmpty());
    EXPECT_FALSE(request.hasHeader("Content-Type"));
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token.toUtf8());
    EXPECT_FALSE(request.hasHeader("X-Velmora-Sync-Epoch"));

    // The epoch is kept per owner in the keychain and looked up for the request, so storing it is
    // enough for the next call to send it.
    PersonalKeychain::set(u"sync-epoch."_s + owner, u"epoch 7"_s);
    PersonalSync::makeRequest(u"v1/personalization"_s, "POST", QJsonObject{}, session);
    request = backend.lastRequest();
    EXPECT_TRUE(request.query.isEmpty()) << "only the GET carries the categories";
    EXPECT_EQ(request.header("X-Velmora-Sync-Epoch"), "epoch 7");
    EXPECT_EQ(request.header("Content-Type"), "application/json");

    // This route sends the categories in the body even when the caller passes none.
    PersonalSync::makeRequest(u"v1/personalization/sync"_s, "POST", std::nullopt, session);
    EXPECT_EQ(backend.lastRequest().json(),
              (QJsonObject{{u"supportedCategories"_s,
                            QJsonArray{u"words"_s, u"frequency"_s, u"associations"_s, u"corrections"_s,
                                       u"expression"_s, u"settings"_s, u"learningHistory"_s}}}));

    // The cursor is percent-encoded before it joins the path: the space becomes %20 and the slash
    // %2F. The query written by the caller arrives unchanged, without categories added.
    PersonalSync::makeRequest(u"v1/personalization/legacy-dictionary?cursor="_s +
                                  PersonalSync::encodeLegacyCursor(u"a b/c"_s),
                              "GET", std::nullopt, session);
    EXPECT_EQ(backend.lastRequest().path, u"v1/personalization/legacy-dictionary"_s);
    EXPECT_EQ(backend.lastRequest().query, u"cursor=a%20b%2Fc"_s);
}

// The first 401 revokes the session, posts one change and still reaches the caller with the
// server's own code. The second call fails with an account error before anything is sent, so the
// backend has seen one request.
TEST_F(WireTest, AnUnauthorisedAnswerRevokesTheSessionOnce) {
    backend.on("GET", "v1/personalization",
               StandInBackend::Reply::json(QJsonObject{{u"error"_s, u"expired"_s}}, 401));
    try {
        PersonalSync::makeRequest(u"v1/personalization"_s, "GET", std::nullopt, session);
        FAIL() << "a 401 succeeded";
    } catch (const PersonalSyncFailure& failure) {
        EXPECT_EQ(failure.status(), 401);
        EXPECT_EQ(failure.serverCode(), u"expired"_s);
    }
    EXPECT_EQ(changedPosts, 1);
    EXPECT_TRUE(PersonalSync::isRevoked(token));
    EXPECT_EQ(PersonalKeychain::string(u"active-owner"_s), u"local"_s);
    EXPECT_EQ(
        failureOf([&] { PersonalSync::makeRequest(u"v1/personalization"_s, "GET", std::nullopt, session); }),
        PersonalCrypto::Failure::Kind::Account)
        << "the revoked session sends nothing more";
    EXPECT_EQ(backend.requestCount(), 1);
}

TEST_F(WireTest, AnUnauthorisedAnswerForAReplacedSessionIsDropped) {
    backend.on(
        "GET", "v1/personalization",
        StandInBackend::Reply::json(QJsonObject{{u"error"_s, u"expired"_s}}, 401).heldUntil(u"late"_s));
    // A plain bool is enough, because it is read only after the join.
    bool replaced = false;
    std::thread replacer([&] {
        // Waiting for the request to arrive fixes the order: it leaves under the old session, the
        // replacement is opened, and only then is the 401 released. The answer thus meets a
        // session that is no longer stored, and the caller gets an account error while the token
        // and active owner stay untouched.
        backend.waitForRequests(1);
        PersonalSync::openSession(owner, u"token-b"_s);
        replaced = true;
        backend.release(u"late"_s);
    });
    EXPECT_EQ(
        failureOf([&] { PersonalSync::makeRequest(u"v1/personalization"_s, "GET", std::nullopt, session); }),
        PersonalCrypto::Failure::Kind::Account);
    replacer.join();
    EXPECT_TRUE(replaced);
    EXPECT_EQ(changedPosts, 0);
    EXPECT_FALSE(PersonalSync::isRevoked(token));
    EXPECT_EQ(PersonalKeychain::string(u"active-owner"_s), owner);
}

// Covers the whole path with one queued change: after the run nothing is pending, the server's log
// for the owner holds one entry, and one notification was posted.
TEST_F(WireTest, ARunOverLoopbackPushesAndStamps) {
    server.install(backend);
    queue(local(u"over the wire"_s));
    const PersonalSyncState state = PersonalSync::run(session);
    EXPECT_TRUE(state.pending.isEmpty());
    EXPECT_EQ(server.log(owner).size(), 1);
    EXPECT_EQ(changedPosts, 1);
}

} // namespace

namespace {

TEST_F(WireTest, CancellingStopsWaitingForAnAnswerOnItsWay) {
    backend.on("GET", "v1/personalization", StandInBackend::Reply::json(QJsonObject{}).heldUntil(u"never"_s));
    std::stop_source source;
    std::thread canceller([&] {
        // Stopping only after the request has arrived makes the cancellation interrupt the wait
        // for the answer, not the sending.
        backend.waitForRequests(1);
        source.request_stop();
    });
    EXPECT_EQ(failureOf([&] {
                  PersonalSync::makeRequest(u"v1/personalization"_s, "GET", std::nullopt, session,
                                            source.get_token());
              }),
              PersonalCrypto::Failure::Kind::Account);
    canceller.join();
    EXPECT_TRUE(PersonalSync::sessionIsActive(session)) << "cancelling is not revoking";
    // The answer is released only after the call has returned, which shows that the stop request
    // ended the wait and not a reply.
    backend.release(u"never"_s);
    // The abandoned transfer ends on its own; the next request goes through as usual.
    backend.on("GET", "v1/personalization", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    EXPECT_EQ(PersonalSync::makeRequest(u"v1/personalization"_s, "GET", std::nullopt, session),
              (QJsonObject{{u"ok"_s, true}}));
}

} // namespace
