#include "backend/Backend.h"
#include "backend/BackendHooks.h"
#include "backend/PersonalFailure.h"
#include "base/Cancellation.h"
#include "base/NotificationCenter.h"
#include "base/PersonalCryptoFailure.h"
#include "base/SupportDiagnostics.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"
#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "support/WaitForTask.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QThread>

#include <thread>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

const QString session = u"session-token-1"_s;

// Names of the notifications posted while it lives, in order.
struct NotificationLog {
    NotificationLog() {
        for (const QString& name : {Notifications::sessionChanged, Notifications::personalAccountChanged,
                                    Notifications::historyAccountChanged}) {
            NotificationCenter::instance().observe(name, &context,
                                                   [this, name](const QVariantMap&) { posted.append(name); });
        }
    }
    QObject context;
    QStringList posted;
};

// Provides a fresh home, keychain and server for each test, with nobody signed in. Tests that need
// a session call signIn, which writes the stores directly and posts none of the observed
// notifications.
class BackendTest : public ::testing::Test {
protected:
    BackendTest() { backend.serveAsBackend(); }

    void signIn(const QString& token = session) {
        AuthKeychain::replace(u"session"_s, token);
        Defaults::standard().set(u"email"_s, u"user@example.com"_s);
        Defaults::standard().set(u"personalAccountID"_s, u"acct-1"_s);
    }
    bool signedIn() const { return AuthKeychain::string(u"session"_s).has_value(); }

    // What send() threw: the Backend failure's status, or the transfer error's code.
    template <typename Call>
    static std::pair<QString, qint64> failureOf(Call&& call) {
        try {
            call();
        } catch (const Error& error) {
            return {error.domain(), error.code()};
        }
        // Returned when the call did not throw, so a comparison with an expected failure reports a
        // plain mismatch.
        return {u"none"_s, 0};
    }

    // Sends a POST with an empty object as its body and waits for the result; a failure comes out
    // as an exception.
    QJsonObject send(const QString& path, Backend::SendOptions options = {}) {
        return waitForTask(Backend::send(Backend::authorizedRequest(path, "POST", QJsonObject{}), options));
    }

    TempHome home;
    InMemoryKeychain keychain;
    StandInBackend backend;
};

} // namespace

TEST(BackendBaseURL, TheEnvironmentOverridesOnlyWithHttpsOrLoopbackHttp) {
    const QString built = u"https://api.velmora.app/"_s;
    // With https any host may be chosen. Plain http is accepted only for loopback: localhost, the
    // whole 127 range, the IPv6 loopback, and the IPv4 one written as a mapped IPv6 address.
    // Everything else, including ftp to loopback and text that is no address, falls back to the
    // built-in one.
    const struct {
        QString environment;
        QString chosen;
    } cases[] = {
        {u""_s, built},
        {u"https://staging.example/api/"_s, u"https://staging.example/api/"_s},
        {u"http://127.0.0.1:8080/"_s, u"http://127.0.0.1:8080/"_s},
        {u"http://127.9.9.9/"_s, u"http://127.9.9.9/"_s},
        {u"http://[::1]:9/"_s, u"http://[::1]:9/"_s},
        {u"http://[::ffff:127.0.0.1]:9/"_s, u"http://[::ffff:127.0.0.1]:9/"_s},
        {u"http://[::2]:9/"_s, built},
        {u"http://128.0.0.1/"_s, built},
        {u"http://localhost:9/"_s, u"http://localhost:9/"_s},
        {u"http://api.example/"_s, built},
        {u"http://10.0.0.1/"_s, built},
        {u"ftp://127.0.0.1/"_s, built},
        {u"not a url"_s, built},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Backend::chooseBaseURL(built, c.environment).toString(), c.chosen)
            << c.environment.toStdString();
    }
}

TEST(BackendURL, PathsStayBelowTheBasePath) {
    // The path is always taken as a path. A question mark becomes %3F and a hash %23, so neither
    // starts a query or fragment. Leading slashes are dropped, since two of them would otherwise
    // name a new host, and a base without a final slash gets one. Other characters are escaped as
    // UTF-8, so ä turns into %C3%A4.
    const struct {
        QString base;
        QString path;
        QString url;
    } cases[] = {
        {u"https://api.example/base/"_s, u"v1/usage"_s, u"https://api.example/base/v1/usage"_s},
        {u"https://api.example/base"_s, u"v1/usage"_s, u"https://api.example/base/v1/usage"_s},
        {u"https://api.example/"_s, u"v1/a?b=c"_s, u"https://api.example/v1/a%3Fb%3Dc"_s},
        {u"https://api.example/"_s, u"v1/a#b"_s, u"https://api.example/v1/a%23b"_s},
        {u"https://api.example/base/"_s, u"v1/../x"_s, u"https://api.example/base/v1/../x"_s},
        {u"https://api.example/"_s, u"//evil.example/x"_s, u"https://api.example/evil.example/x"_s},
        {u"https://api.example/"_s, u"v1/devices/ä b"_s, u"https://api.example/v1/devices/%C3%A4%20b"_s},
        {u"https://api.example/"_s, u"https://evil.example/"_s,
         u"https://api.example/https%3A//evil.example/"_s},
    };
    for (const auto& c : cases) {
        Backend::setBaseURLOverride(QUrl(c.base));
        EXPECT_EQ(Backend::url(c.path).toString(QUrl::FullyEncoded), c.url) << c.path.toStdString();
    }
    Backend::setBaseURLOverride(QUrl(u"https://api.example/base/"_s));
    // A query can only come in through its own argument, where the equals sign and comma keep
    // their meaning and stay unescaped.
    EXPECT_EQ(Backend::url(u"v1/personalization"_s, u"a=b,c"_s).toString(QUrl::FullyEncoded),
              u"https://api.example/base/v1/personalization?a=b,c"_s);
    // The override outlasts this test, so it is taken back before another one builds an address.
    Backend::setBaseURLOverride(std::nullopt);
}

TEST_F(BackendTest, APathNeverBecomesAQueryOrLeavesTheBackend) {
    for (const QString& path : {u"v1/a?b=c"_s, u"v1/../x"_s, u"//127.0.0.2/x"_s, u"v1/a#b"_s}) {
        // No answer is registered for these paths and the outcome does not matter. Both callbacks
        // swallow it, so the loop goes on to the next path.
        waitForTask(Backend::send(Backend::authorizedRequest(path, "GET"))
                        .then([](QJsonObject) {}, [](const std::exception&) {}));
    }
    const auto requests = backend.requests();
    // All four requests arrived at this server, so not even the path that begins with two slashes
    // and a host was sent elsewhere.
    ASSERT_EQ(requests.size(), 4);
    EXPECT_EQ(requests[0].path, u"v1/a%3Fb%3Dc"_s);
    EXPECT_TRUE(requests[0].query.isEmpty());
    EXPECT_EQ(requests[1].path, u"v1/../x"_s);
    EXPECT_EQ(requests[2].path, u"127.0.0.2/x"_s);
    EXPECT_EQ(requests[3].path, u"v1/a%23b"_s);
}

TEST_F(BackendTest, TheBearerIsTheSessionElseTheInviteElseNothing) {
    // With neither a session nor an invite the header is still set, with nothing after the space.
    EXPECT_EQ(Backend::authorizedRequest(u"v1/usage"_s, "GET").headers.value("Authorization"), "Bearer ");
    // An empty invite counts the same as none.
    Defaults::standard().set(u"invite"_s, u""_s);
    EXPECT_EQ(Backend::authorizedRequest(u"v1/usage"_s, "GET").headers.value("Authorization"), "Bearer ");
    Defaults::standard().set(u"invite"_s, u"invite-1"_s);
    EXPECT_EQ(Backend::authorizedRequest(u"v1/usage"_s, "GET").headers.value("Authorization"),
              "Bearer invite-1");
    // The invite is still stored at this point, so the check below shows that the session wins
    // over it.
    signIn();
    const HttpRequest request = Backend::authorizedRequest(u"v1/usage"_s, "GET");
    EXPECT_EQ(request.headers.value("Authorization"), "Bearer " + session.toUtf8());
    EXPECT_EQ(request.timeoutSeconds, 15);
    EXPECT_EQ(request.method, "GET");
}

TEST_F(BackendTest, OnlyCleanUpBodiesRunTheRequestBodyHooks) {
    // The hook overwrites a key the caller also sets, which makes it visible whether it ran:
    // "mine" stays in a usage body and becomes "added" in a clean-up body.
    BackendHooks::requestBody().add([](QJsonObject& body) { body.insert(u"profile"_s, u"added"_s); });
    const HttpRequest bare = Backend::authorizedRequest(u"v1/usage"_s, "GET");
    // Without a body there is no Content-Type either, since there is nothing for it to describe.
    EXPECT_FALSE(bare.body);
    EXPECT_FALSE(bare.headers.contains("Content-Type"));

    const QJsonObject body{{u"text"_s, u"hi"_s}, {u"profile"_s, u"mine"_s}};
    const HttpRequest usage = Backend::authorizedRequest(u"v1/usage"_s, "POST", body);
    EXPECT_EQ(usage.headers.value("Content-Type"), "application/json");
    EXPECT_EQ(QJsonDocument::fromJson(*usage.body).object(), body);
    const QJsonObject cleanup =
        QJsonDocument::fromJson(*Backend::authorizedRequest(u"v1/cleanup"_s, "POST", body).body).object();
    EXPECT_EQ(cleanup.value(u"profile"_s), u"added"_s);
    EXPECT_EQ(cleanup.value(u"text"_s), u"hi"_s);
    // Hooks stay registered beyond the fixture, so a later clean-up request would otherwise be
    // changed too.
    BackendHooks::requestBody().clear();
}

TEST_F(BackendTest, SendReturnsTheObjectOfA200AndFailsEverythingElse) {
    // Two MiB of spaces, twice the one MiB that the requests below allow for an answer.
    const QByteArray huge(2 * 1024 * 1024, ' ');
    // An answer with another status than 200 fails in the domain "Backend" with that status as its
    // code. Its description is the status, a space and the server's error, where a number such as
    // 7 is written as text and a missing error leaves the space at the end. Broken transfers keep
    // their own domain and code.
    const struct {
        const char* name;
        Reply reply;
        QString domain;
        qint64 code;
        QString description;
    } failures[] = {
        {"204", Reply::status(204), u"Backend"_s, 204, u"204 "_s},
        {"500 without body", Reply::status(500), u"Backend"_s, 500, u"500 "_s},
        {"400 with error", Reply::json(QJsonObject{{u"error"_s, u"bad_input"_s}}, 400), u"Backend"_s, 400,
         u"400 bad_input"_s},
        {"429 with a number", Reply::json(QJsonObject{{u"error"_s, 7}}, 429), u"Backend"_s, 429, u"429 7"_s},
        {"garbage",
         Reply::garbage(),
         HttpTransferError::domainName,
         HttpTransferError::BadServerResponse,
         {}},
        {"cut off",
         Reply::cutOff(),
         HttpTransferError::domainName,
         HttpTransferError::NetworkConnectionLost,
         {}},
        {"dropped",
         Reply::drop(),
         HttpTransferError::domainName,
         HttpTransferError::NetworkConnectionLost,
         {}},
        {"huge",
         Reply::raw(huge),
         HttpTransferError::domainName,
         HttpTransferError::DataLengthExceedsMaximum,
         {}},
    };
    for (const auto& c : failures) {
        backend.on("POST", "v1/x", c.reply);
        HttpRequest request = Backend::authorizedRequest(u"v1/x"_s, "POST", QJsonObject{});
        // Set on every request, but only the huge answer reaches it.
        request.maxResponseBytes = 1024 * 1024;
        try {
            waitForTask(Backend::send(request));
            // Reached only when send returned normally, which none of these answers may lead to.
            ADD_FAILURE() << c.name << " succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), c.domain) << c.name;
            EXPECT_EQ(error.code(), c.code) << c.name;
            // The transfer rows leave the description null, which means it is not compared. An
            // empty but non-null text would be.
            if (!c.description.isNull()) {
                EXPECT_EQ(error.description(), c.description) << c.name;
            }
        }
    }

    // With status 200 a body that is not a JSON object is no failure: it reads as an empty object.
    // The deep one nests 100,000 lists, far more than Qt's parser accepts, and must end the same
    // way instead of exhausting the stack.
    const struct {
        const char* name;
        Reply reply;
        QJsonObject object;
    } answers[] = {
        {"object", Reply::json(QJsonObject{{u"a"_s, 1}}), QJsonObject{{u"a"_s, 1}}},
        {"list", Reply::json(QJsonArray{1, 2}), {}},
        {"not json", Reply::raw("<html>"), {}},
        {"empty", Reply::status(200), {}},
        {"deep", Reply::raw(QByteArray(100000, '[') + QByteArray(100000, ']')), {}},
    };
    for (const auto& c : answers) {
        backend.on("POST", "v1/x", c.reply);
        EXPECT_EQ(send(u"v1/x"_s), c.object) << c.name;
    }
}

TEST_F(BackendTest, UnreachableRefusedAndSilentBackendsFailWithinTheTimeout) {
    // The server accepts the request and never answers, so only the client's own timeout can end
    // it.
    backend.on("POST", "v1/slow", Reply::hang());
    const quint16 closedPort = StandInBackend::refusingPort();
    const struct {
        const char* name;
        QUrl url;
        qint64 code; // 0: any transfer failure (an unroutable address fails as the network allows)
    } cases[] = {
        {"silent", backend.url("v1/slow"), HttpTransferError::TimedOut},
        {"refused", QUrl(u"http://127.0.0.1:%1/v1/x"_s.arg(closedPort)),
         HttpTransferError::CannotConnectToHost},
        {"unreachable", QUrl(u"http://192.0.2.1:9/v1/x"_s), 0},
    };
    for (const auto& c : cases) {
        HttpRequest request = Backend::authorizedRequest(u"v1/x"_s, "POST", QJsonObject{});
        // The address is replaced after the request is built, so the three cases differ in nothing
        // but where they go.
        request.url = c.url;
        request.timeoutSeconds = 0.3;
        QElapsedTimer timer;
        timer.start();
        try {
            waitForTask(Backend::send(request));
            ADD_FAILURE() << c.name << " succeeded";
        } catch (const HttpTransferError& error) {
            // The code is compared only where it is certain. For the unreachable host, any
            // transfer error within the time allowed will do.
            if (c.code != 0) {
                EXPECT_EQ(error.code(), c.code) << c.name;
            }
        }
        EXPECT_LT(timer.elapsed(), 10'000) << c.name; // its 0.3 s, not the default 60 s
    }
}

TEST_F(BackendTest, A401ForTheCurrentSessionSignsOut) {
    signIn();
    backend.on("POST", "v1/usage", Reply::json(QJsonObject{{u"error"_s, u"unauthorized"_s}}, 401));
    // Created after signIn, so it holds only what the 401 sets off.
    NotificationLog notifications;
    const auto failure = failureOf([&] { send(u"v1/usage"_s); });
    // The caller still gets the failure; signing out happens in addition to it and does not
    // replace it.
    EXPECT_EQ(failure, std::make_pair(u"Backend"_s, qint64(401)));
    EXPECT_FALSE(signedIn());
    EXPECT_FALSE(Defaults::standard().textValue(u"email"_s));
    EXPECT_FALSE(Defaults::standard().textValue(u"personalAccountID"_s));
    // The order is fixed: the session first, then the personal account, then the history.
    EXPECT_EQ(notifications.posted,
              (QStringList{Notifications::sessionChanged, Notifications::personalAccountChanged,
                           Notifications::historyAccountChanged}));
}

TEST_F(BackendTest, A401ForAnythingButTheCurrentSessionSignsNothingOut) {
    backend.on("POST", "v1/usage", Reply::status(401));

    // An invite token.
    Defaults::standard().set(u"invite"_s, u"invite-1"_s);
    // The request carried the invite as its bearer, so there is no session to end, and the invite
    // itself is kept.
    EXPECT_EQ(failureOf([&] { send(u"v1/usage"_s); }).second, 401);
    EXPECT_EQ(Backend::inviteToken(), u"invite-1"_s);

    signIn();
    // The caller asked not to sign out.
    Backend::SendOptions keep;
    keep.signOutOnUnauthorized = false;
    EXPECT_EQ(failureOf([&] { send(u"v1/usage"_s, keep); }).second, 401);
    EXPECT_TRUE(signedIn());

    // Another owner's token.
    HttpRequest other = Backend::authorizedRequest(u"v1/usage"_s, "POST", QJsonObject{});
    // The header is changed after the request is built, so the token sent is not the one stored.
    other.headers.set("Authorization", "Bearer someone-else");
    EXPECT_EQ(failureOf([&] { waitForTask(Backend::send(other)); }).second, 401);
    EXPECT_TRUE(signedIn());

    // A session that changed while the request was out.
    backend.on("POST", "v1/usage", Reply::status(401).heldUntil(u"answer"_s));
    auto running = Backend::send(Backend::authorizedRequest(u"v1/usage"_s, "POST", QJsonObject{}));
    // Counts every request of this test: the invite, the one that keeps the session, the foreign
    // token, and now the held one. Only once the fourth has arrived is it certain that it carries
    // the first token.
    ASSERT_TRUE(backend.waitForRequests(4));
    AuthKeychain::replace(u"session"_s, u"session-token-2"_s);
    backend.release(u"answer"_s);
    EXPECT_EQ(failureOf([&] { waitForTask(std::move(running)); }).second, 401);
    // The refused token is compared with the session stored when the answer comes in, so the newer
    // session survives a 401 meant for the older one.
    EXPECT_EQ(AuthKeychain::string(u"session"_s), u"session-token-2"_s);
}

TEST_F(BackendTest, A401MappedOffTheMainThreadSignsOutOnTheMainThread) {
    signIn();
    QThread* signedOutOn = nullptr;
    QObject context;
    // This is the last of the three sign-out notifications, so the session is already cleared when
    // it arrives.
    NotificationCenter::instance().observe(
        Notifications::historyAccountChanged, &context,
        [&](const QVariantMap&) { signedOutOn = QThread::currentThread(); });
    const HttpRequest request = Backend::authorizedRequest(u"v1/usage"_s, "POST");
    HttpResponse response;
    response.status = 401;
    // Written by the worker and read by the main thread while both run, hence atomic.
    std::atomic<bool> threw{false};
    std::thread worker([&] {
        try {
            Backend::handleAuthorizedResponse(request, response, true);
        } catch (const Backend::Failure&) {
            threw = true;
        }
    });
    // Waiting this way keeps the main event loop running, which a sign-out handed over from the
    // worker needs. Joining the worker first would stop that loop from turning. Both conditions
    // are awaited, because the exception and the notification come on different threads in either
    // order.
    EXPECT_TRUE(QTest::qWaitFor([&] { return threw.load() && signedOutOn; }, 30'000));
    worker.join();
    EXPECT_EQ(signedOutOn, QThread::currentThread());
    EXPECT_FALSE(signedIn());
}

TEST_F(BackendTest, PersonalRequestsCarryTheirCategoriesAndToken) {
    backend.on("GET", "v1/personalization", Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/personalization", Reply::json(QJsonObject{}));
    backend.on("POST", "v1/personalization/policy", Reply::json(QJsonObject{}));
    backend.on("POST", "v1/personalization/sync", Reply::json(QJsonObject{}));
    // The full list in the order it is sent. The query and the policy body are compared with this
    // text, so their order counts as well.
    const QString all = u"words,frequency,associations,corrections,expression,settings,learningHistory"_s;

    EXPECT_EQ(waitForTask(Backend::request(u"v1/personalization"_s, "GET", std::nullopt, u"tok"_s)),
              QJsonObject({{u"ok"_s, true}}));
    auto sent = backend.lastRequest();
    // For a GET the categories travel in the query, since there is no body to hold them.
    EXPECT_EQ(sent.query, u"supportedCategories="_s + all);
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok");

    // A POST to the same path gets no categories at all: its query is empty and its body arrives
    // as given.
    waitForTask(Backend::request(u"v1/personalization"_s, "POST", QJsonObject{{u"a"_s, 1}}, u"tok"_s));
    sent = backend.lastRequest();
    EXPECT_TRUE(sent.query.isEmpty());
    EXPECT_EQ(sent.json(), QJsonObject({{u"a"_s, 1}}));

    // The caller's empty list is replaced by the full one and not merged or kept.
    waitForTask(Backend::request(u"v1/personalization/policy"_s, "POST",
                                 QJsonObject{{u"supportedCategories"_s, QJsonArray()}}, u"tok"_s));
    EXPECT_EQ(
        backend.lastRequest().json().value(u"supportedCategories"_s).toVariant().toStringList().join(u','),
        all);
    // Even without a body from the caller, a sync request is sent with one that names all seven
    // categories.
    waitForTask(Backend::request(u"v1/personalization/sync"_s, "POST", std::nullopt, u"tok"_s));
    EXPECT_EQ(backend.lastRequest().json().value(u"supportedCategories"_s).toArray().size(), 7);
}

TEST_F(BackendTest, PersonalRefusalsBecomePersonalFailures) {
    // The server's error is used as the code only when it is a text. A missing error or a number
    // becomes "network", while the status is kept in each case.
    const struct {
        const char* name;
        Reply reply;
        int status;
        QString code;
    } cases[] = {
        {"500 without error", Reply::status(500), 500, u"network"_s},
        {"error that is no text", Reply::json(QJsonObject{{u"error"_s, 3}}, 400), 400, u"network"_s},
        {"403 device limit", Reply::json(QJsonObject{{u"error"_s, u"device_limit"_s}, {u"max"_s, 3}}, 403),
         403, u"device_limit"_s},
        {"200 is the only success", Reply::status(201), 201, u"network"_s},
    };
    for (const auto& c : cases) {
        // This path is not a personalization one, so the cases concern only how an answer is
        // judged.
        backend.on("GET", "v1/devices", c.reply);
        try {
            waitForTask(Backend::request(u"v1/devices"_s, "GET", std::nullopt, u"tok"_s));
            ADD_FAILURE() << c.name;
        } catch (const Backend::PersonalFailure& failure) {
            EXPECT_EQ(failure.status(), c.status) << c.name;
            EXPECT_EQ(failure.serverCode(), c.code) << c.name;
            if (c.status == 403) {
                // The other fields of the answer stay available beside the code, here the highest
                // number of devices.
                EXPECT_EQ(failure.details().value(u"max"_s), 3);
            }
        }
    }
}

TEST_F(BackendTest, APersonal401SignsOutOnlyTheStoredSession) {
    signIn();
    backend.on("POST", "v1/auth/logout", Reply::status(401));
    // The token passed in is not the stored one, so the refusal is reported but ends nothing.
    EXPECT_THROW(waitForTask(Backend::request(u"v1/auth/logout"_s, "POST", QJsonObject{}, u"other"_s)),
                 Backend::PersonalFailure);
    EXPECT_TRUE(signedIn());
    // The same route and answer with the stored token does sign out, so the token alone makes the
    // difference.
    EXPECT_THROW(waitForTask(Backend::request(u"v1/auth/logout"_s, "POST", QJsonObject{}, session)),
                 Backend::PersonalFailure);
    EXPECT_FALSE(signedIn());
}

TEST_F(BackendTest, HedgedAndCleanUpSendsLogTheirTimings) {
    backend.on("POST", "v1/cleanup", Reply::json(QJsonObject{{u"text"_s, u"ok"_s}}));
    // A label makes this a hedged send, which may start a second request if the first is slow. It
    // logs cleanup_timing, while the plain send below logs cleanup_net. The two trace ids show
    // which record came from which send.
    Backend::SendOptions hedged;
    hedged.hedgeLabel = u"cleanup"_s;
    hedged.traceId = u"trace-1"_s;
    EXPECT_EQ(send(u"v1/cleanup"_s, hedged).value(u"text"_s), u"ok"_s);
    Backend::SendOptions plain;
    plain.traceId = u"trace-2"_s;
    send(u"v1/cleanup"_s, plain);
    // The records must be in the file before it is read below.
    SupportDiagnostics::flush();

    QFile log(SupportDiagnostics::logFileURL());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QMap<QString, QJsonObject> events;
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        // Keyed by event name, so a later record with the same name replaces an earlier one. The
        // empty piece after the last line break lands under an empty key and does no harm to the
        // lookups.
        events.insert(record.value(u"event"_s).toString(), record);
    }
    const QJsonObject timing = events.value(u"cleanup_timing"_s);
    EXPECT_EQ(timing.value(u"trace_id"_s), u"trace-1"_s);
    // The server answers at once, before a second request is started, so the first one wins
    // without a rival.
    EXPECT_EQ(timing.value(u"hedged"_s), false);
    EXPECT_EQ(timing.value(u"hedge_winner"_s), u"primary"_s);
    EXPECT_TRUE(timing.contains(u"ttfb_ms"_s));
    const QJsonObject net = events.value(u"cleanup_net"_s);
    EXPECT_EQ(net.value(u"trace_id"_s), u"trace-2"_s);
    EXPECT_EQ(net.value(u"proto"_s), u"http/1.1"_s);
    EXPECT_TRUE(net.contains(u"total_ms"_s) && net.contains(u"wait_ms"_s));
}

TEST_F(BackendTest, CancellingAHedgedSendDuringItsDelayThrowsCancellation) {
    backend.on("POST", "v1/token", Reply::hang());
    std::stop_source stop;
    Backend::SendOptions options;
    options.hedgeLabel = u"soniox_key"_s;
    options.cancel = stop.get_token();
    auto running = Backend::send(Backend::authorizedRequest(u"v1/token"_s, "POST", QJsonObject{}), options);
    // The first request must be out and unanswered before the stop, so that the cancellation meets
    // the send while it waits and not before it began.
    ASSERT_TRUE(backend.waitForRequests(1));
    stop.request_stop();
    // A stop by the caller must be told apart from a broken transfer, so it has its own exception
    // type.
    EXPECT_THROW(waitForTask(std::move(running)), CancellationError);
}

TEST(BackendNetworkFailures, Classification) {
    // Besides ordinary codes, the table pins the edges of the TLS range: -1200, -1203 and -1206
    // belong to it, while the neighbours -1199 and -1207 are unknown. The original code is
    // returned with the kind in every case.
    const struct {
        qint64 code;
        Backend::NetworkFailureKind kind;
    } cases[] = {
        {-1009, Backend::NetworkFailureKind::Offline},     {-1018, Backend::NetworkFailureKind::Offline},
        {-1020, Backend::NetworkFailureKind::Offline},     {-1001, Backend::NetworkFailureKind::Timeout},
        {-1003, Backend::NetworkFailureKind::Dns},         {-1006, Backend::NetworkFailureKind::Dns},
        {-1200, Backend::NetworkFailureKind::Tls},         {-1206, Backend::NetworkFailureKind::Tls},
        {-1004, Backend::NetworkFailureKind::Connect},     {-1005, Backend::NetworkFailureKind::Connect},
        {-1011, Backend::NetworkFailureKind::BadResponse}, {-1017, Backend::NetworkFailureKind::BadResponse},
        {-999, Backend::NetworkFailureKind::Unknown},      {-1207, Backend::NetworkFailureKind::Unknown},
        {-1019, Backend::NetworkFailureKind::Offline},     {-1014, Backend::NetworkFailureKind::BadResponse},
        {-1203, Backend::NetworkFailureKind::Tls},         {-1015, Backend::NetworkFailureKind::Unknown},
        {-1103, Backend::NetworkFailureKind::Unknown},     {-1199, Backend::NetworkFailureKind::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Backend::classifyNetworkError(HttpTransferError(c.code)), std::make_pair(c.kind, c.code))
            << c.code;
    }
    // Only transfer errors are sorted into kinds. A backend failure keeps its status as the code
    // but is of unknown kind.
    EXPECT_EQ(Backend::classifyNetworkError(Backend::Failure(503, {})),
              std::make_pair(Backend::NetworkFailureKind::Unknown, qint64(503)));
    // The same number that means offline in a transfer error means nothing in another domain, so
    // the code alone does not decide.
    EXPECT_EQ(Backend::classifyNetworkError(Error(u"Other"_s, -1009)),
              std::make_pair(Backend::NetworkFailureKind::Unknown, qint64(-1009)));
    // An exception that is not an Error has no code to report, so 0 stands in for it.
    EXPECT_EQ(Backend::classifyNetworkError(std::runtime_error("x")),
              std::make_pair(Backend::NetworkFailureKind::Unknown, qint64(0)));
    EXPECT_EQ(Backend::name(Backend::NetworkFailureKind::BadResponse), u"badResponse"_s);
    EXPECT_EQ(Backend::name(Backend::NetworkFailureKind::Server), u"server"_s);
}

TEST(BackendPersonalFailure, LogsStatusAndTheServerErrorCut) {
    // Thirteen characters repeated eight times, well past the 60 that are logged.
    const QString longCode = u"device_limit_"_s.repeated(8); // 104 characters
    const SupportDiagnostics::Fields fields =
        SupportDiagnostics::errorFields(Backend::PersonalFailure(409, longCode));
    EXPECT_EQ(fields.value(u"error_domain"_s).toString(), u"Backend.PersonalFailure"_s);
    // The status is logged twice, as the general error code and under its own name.
    EXPECT_EQ(fields.value(u"error_code"_s).toLongLong(), 409);
    EXPECT_EQ(fields.value(u"http_status"_s).toInt(), 409);
    // The cut falls at exactly 60 characters: four whole repeats make 52, and the first eight
    // characters of the fifth follow.
    EXPECT_EQ(fields.value(u"server_error"_s).toString(), longCode.left(60));
    EXPECT_EQ(SupportDiagnostics::errorFields(PersonalCrypto::Failure::storage()).value(u"error_code"_s), 1);
}
