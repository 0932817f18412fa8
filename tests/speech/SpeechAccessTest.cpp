#include "speech/SpeechAccess.h"

#include "backend/Backend.h"
#include "base/Cancellation.h"
#include "base/Crypto.h"
#include "core/AuthKeychain.h"
#include "net/HttpSession.h"
#include "platform/Defaults.h"
#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "support/WaitForTask.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;
using Outcome = SpeechAccessPreparation::Outcome;
using Reply = StandInBackend::Reply;

namespace {

// An ISO 8601 UTC time `seconds` from now.
QString inSeconds(qint64 seconds) {
    // Qt::ISODate writes no fraction, so the time is cut to the whole second and can lie almost a
    // second earlier than asked. Checks of lifetimes built on it need a tolerance.
    return QDateTime::currentDateTimeUtc().addSecs(seconds).toString(Qt::ISODate);
}

// Ends in a slash because the ticket's uuid is appended directly.
const QString gatewayPath = u"/v1/speech/socket/"_s;
// Written in upper case so that the "lower-case uuid" row, made with toLower(), really is a
// different text.
const QString ticketUuid = u"3F2504E0-4F89-41D3-9A0C-0305E82C3301"_s;

// Whether the exception is the bad-server-response error.
bool isBadServerResponse(const std::exception_ptr& error) {
    // Rethrowing is how the type behind an exception_ptr is examined. The pointer must not be
    // null, since std::rethrow_exception has undefined behaviour then.
    try {
        std::rethrow_exception(error);
    } catch (const HttpTransferError& failure) {
        return failure.code() == HttpTransferError::BadServerResponse;
    } catch (...) {
        return false;
    }
}

// A cancelled call can surface in two forms, as a CancellationError or as a transfer error with
// the code Cancelled, and the tests accept either. The pointer must not be null here either.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (const HttpTransferError& failure) {
        return failure.code() == HttpTransferError::Cancelled;
    } catch (...) {
        return false;
    }
}

// ---- reading the backend's answer

class SpeechAnswerTest : public ::testing::Test {
protected:
    // Gateway addresses are accepted only on the backend's own host, so the tests need a fixed
    // one. The destructor removes the override again, as it is global and would reach into later
    // tests.
    SpeechAnswerTest() { Backend::setBaseURLOverride(QUrl(u"https://api.velmora.app/"_s)); }
    ~SpeechAnswerTest() override { Backend::setBaseURLOverride(std::nullopt); }
};

// Each row gives an answer, whether it replies to a warm-up, and the expected outcome. The same
// answer can be right for one kind of request and wrong for the other: a prepared answer is good
// only for a warm-up, a ticket only for a normal request. The gateway rows each change one part of
// a valid address, so a failing row points to one rule.
TEST_F(SpeechAnswerTest, AppliesTheAnswerRules) {
    const QString gateway = u"wss://api.velmora.app"_s + gatewayPath + ticketUuid;
    enum Expect { Prepared, Ticket, Direct, Bad };
    const struct {
        const char* name;
        QJsonObject answer;
        bool prewarm;
        Expect expect;
    } cases[] = {
        {"warm-up prepared", {{u"transport"_s, u"gateway_v1"_s}, {u"prewarm"_s, true}}, true, Prepared},
        {"warm-up with a key",
         {{u"transport"_s, u"gateway_v1"_s}, {u"prewarm"_s, true}, {u"api_key"_s, u"k"_s}},
         true,
         Bad},
        {"warm-up without prewarm", {{u"transport"_s, u"gateway_v1"_s}}, true, Bad},
        {"prepared answer to a normal request",
         {{u"transport"_s, u"gateway_v1"_s}, {u"prewarm"_s, true}},
         false,
         Bad},
        {"ticket",
         {{u"transport"_s, u"gateway_v1"_s}, {u"api_key"_s, u"t"_s}, {u"websocket_url"_s, gateway}},
         false,
         Ticket},
        {"lower-case uuid",
         {{u"transport"_s, u"gateway_v1"_s}, {u"api_key"_s, u"t"_s}, {u"websocket_url"_s, gateway.toLower()}},
         false,
         Ticket},
        {"ticket for a warm-up",
         {{u"transport"_s, u"gateway_v1"_s}, {u"api_key"_s, u"t"_s}, {u"websocket_url"_s, gateway}},
         true,
         Bad},
        {"gateway with port",
         {{u"transport"_s, u"gateway_v1"_s},
          {u"api_key"_s, u"t"_s},
          {u"websocket_url"_s, QString(u"wss://api.velmora.app:443"_s + gatewayPath + ticketUuid)}},
         false,
         Bad},
        {"gateway with query",
         {{u"transport"_s, u"gateway_v1"_s},
          {u"api_key"_s, u"t"_s},
          {u"websocket_url"_s, QString(gateway + u"?a=1"_s)}},
         false,
         Bad},
        {"gateway with fragment",
         {{u"transport"_s, u"gateway_v1"_s},
          {u"api_key"_s, u"t"_s},
          {u"websocket_url"_s, QString(gateway + u"#f"_s)}},
         false,
         Bad},
        {"gateway over ws",
         {{u"transport"_s, u"gateway_v1"_s},
          {u"api_key"_s, u"t"_s},
          {u"websocket_url"_s, QString(gateway).replace(u"wss:"_s, u"ws:"_s)}},
         false,
         Bad},
        {"gateway on another host",
         {{u"transport"_s, u"gateway_v1"_s},
          {u"api_key"_s, u"t"_s},
          {u"websocket_url"_s, QString(u"wss://evil.example"_s + gatewayPath + ticketUuid)}},
         false,
         Bad},
        {"gateway with user",
         {{u"transport"_s, u"gateway_v1"_s},
          {u"api_key"_s, u"t"_s},
          {u"websocket_url"_s, QString(u"wss://u@api.velmora.app"_s + gatewayPath + ticketUuid)}},
         false,
         Bad},
        {"gateway without uuid",
         {{u"transport"_s, u"gateway_v1"_s},
          {u"api_key"_s, u"t"_s},
          {u"websocket_url"_s, QString(u"wss://api.velmora.app"_s + gatewayPath + u"ticket"_s)}},
         false,
         Bad},
        {"gateway uuid and more",
         {{u"transport"_s, u"gateway_v1"_s},
          {u"api_key"_s, u"t"_s},
          {u"websocket_url"_s, QString(gateway + u"/x"_s)}},
         false,
         Bad},
        {"gateway url no text",
         {{u"transport"_s, u"gateway_v1"_s}, {u"api_key"_s, u"t"_s}, {u"websocket_url"_s, 5}},
         false,
         Bad},
        {"direct", {{u"api_key"_s, u"k"_s}}, false, Direct},
        {"direct with websocket_url", {{u"api_key"_s, u"k"_s}, {u"websocket_url"_s, gateway}}, false, Bad},
        {"direct with other transport", {{u"api_key"_s, u"k"_s}, {u"transport"_s, u"v2"_s}}, false, Bad},
        {"no key", QJsonObject{}, false, Bad},
        {"empty key", {{u"api_key"_s, u""_s}}, false, Bad},
        {"key of a number", {{u"api_key"_s, 7}}, false, Bad},
        {"past expiry", {{u"api_key"_s, u"k"_s}, {u"expires_at"_s, u"2020-01-01T00:00:00Z"_s}}, false, Bad},
        {"malformed expiry", {{u"api_key"_s, u"k"_s}, {u"expires_at"_s, u"tomorrow"_s}}, false, Bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Outcome outcome = SpeechAccess::parseSpeechAnswer(c.answer, u"tok"_s, c.prewarm, true);
            // Reaching this line means the parser accepted the answer, which is wrong for a Bad
            // row. The assertion leaves the test function, so later rows do not run after such a
            // failure.
            ASSERT_NE(c.expect, Bad);
            switch (c.expect) {
            case Prepared:
                EXPECT_EQ(outcome.kind, Outcome::Kind::GatewayPrepared);
                // A prepared answer carries no credential, so there is nothing to hand out or
                // keep.
                EXPECT_FALSE(outcome.access);
                break;
            case Ticket:
                // An assertion rather than an expectation, because the lines below dereference the
                // access, which a prepared outcome lacks.
                ASSERT_EQ(outcome.kind, Outcome::Kind::GatewayTicket);
                EXPECT_TRUE(outcome.access->gateway);
                EXPECT_EQ(outcome.access->key, u"t"_s);
                // The address must come through as sent. In the lower-case row the uuid therefore
                // stays in lower case.
                EXPECT_EQ(outcome.access->websocketURL, QUrl(c.answer.value(u"websocket_url"_s).toString()));
                EXPECT_EQ(outcome.access->owner, u"tok"_s);
                break;
            case Direct:
                ASSERT_EQ(outcome.kind, Outcome::Kind::Direct);
                EXPECT_FALSE(outcome.access->gateway);
                EXPECT_EQ(outcome.access->websocketURL, SonioxAccess::speechServiceDefaultURL());
                // Compares with the literal text as well as the constant, so a changed default
                // address is noticed here instead of passing because both sides changed.
                EXPECT_EQ(outcome.access->websocketURL.toString(),
                          u"wss://stt-rt.soniox.com/transcribe-websocket"_s);
                EXPECT_TRUE(outcome.access->sessionEffects);
                break;
            case Bad:
                break;
            }
        } catch (...) {
            // The parser threw. That is right for Bad rows only, and only with the
            // bad-server-response error, so some other exception type fails too.
            EXPECT_EQ(c.expect, Bad);
            EXPECT_TRUE(isBadServerResponse(std::current_exception()));
        }
    }
}

// The relay is an optional extra of a direct answer. An unacceptable relay address or ticket does
// not make the answer fail; the key is still usable and the relay is simply left out. Unlike a
// gateway address, a relay address may name a port, as the row with 8443 shows.
TEST_F(SpeechAnswerTest, RelayComesOnlyInsideTheProductDomain) {
    const struct {
        QString url;
        QJsonValue ticket;
        bool relay;
    } cases[] = {
        {u"wss://relay.velmora.app/v1/voice/socket"_s, u"vt"_s, true},
        {u"wss://velmora.app:8443/v1/voice/"_s, u"vt"_s, true},
        {u"wss://Relay.VELMORA.app/v1/voice/x"_s, u"vt"_s, true},
        {u"wss://evilvelmora.app/v1/voice/x"_s, u"vt"_s, false}, // a suffix that is no subdomain
        {u"wss://velmora.app.evil.example/v1/voice/x"_s, u"vt"_s, false},
        {u"wss://relay.velmora.app/v1/voice/x?t=1"_s, u"vt"_s, false},
        {u"wss://relay.velmora.app/v1/other/x"_s, u"vt"_s, false},
        {u"ws://relay.velmora.app/v1/voice/x"_s, u"vt"_s, false},
        {u"wss://u:p@relay.velmora.app/v1/voice/x"_s, u"vt"_s, false},
        {u"wss://relay.velmora.app/v1/voice/x"_s, u""_s, false},
        {u"wss://relay.velmora.app/v1/voice/x"_s, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const Outcome outcome = SpeechAccess::parseSpeechAnswer(
            {{u"api_key"_s, u"k"_s}, {u"voice_relay_url"_s, c.url}, {u"voice_ticket"_s, c.ticket}}, u"tok"_s,
            false, false);
        ASSERT_EQ(outcome.kind, Outcome::Kind::Direct);
        // Address and ticket are present together or absent together. A good address with an empty
        // or non-text ticket yields neither.
        EXPECT_EQ(outcome.access->relayURL.has_value(), c.relay);
        EXPECT_EQ(outcome.access->relayTicket.has_value(), c.relay);
        if (c.relay) {
            // Compared as QUrl, which lower-cases the host. The row with Relay.VELMORA.app would
            // not match as plain text.
            EXPECT_EQ(*outcome.access->relayURL, QUrl(c.url));
            EXPECT_EQ(*outcome.access->relayTicket, u"vt"_s);
        }
    }
}

// The current time is an argument of the parser, so the rows can use fixed dates and do not age.
// Results are milliseconds since the epoch.
TEST(SpeechExpiryTest, AcceptsOnlyRealFutureTimesWithAZone) {
    const qint64 now = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    const qint64 hour = 3'600'000;
    // An absent expiry is allowed and means 3,000 s, that is 3,000,000 ms, from now. A JSON null
    // is different: it is a present value of the wrong type and is refused.
    EXPECT_EQ(SpeechAccess::parseSpeechExpiry(std::nullopt, now), now + 3'000'000);
    const struct {
        QJsonValue value;
        std::optional<qint64> expected;
    } cases[] = {
        {u"2026-01-01T01:00:00Z"_s, now + hour},
        {u"2026-01-01T09:00:00+08:00"_s, now + hour},
        {u"2025-12-31T20:00:00-05:00"_s, now + hour},
        {u"2026-01-01T01:00:00.123Z"_s, now + hour + 123},
        {u"2026-01-01T01:00:00.5Z"_s, now + hour + 500},
        {u"2026-01-01T01:00:00.123456789Z"_s, now + hour + 123},
        {u"2026-02-30T01:00:00Z"_s, std::nullopt},
        {u"2026-01-01T24:00:00Z"_s, std::nullopt},
        {u"2026-01-01T01:00:60Z"_s, std::nullopt},
        {u"2026-01-01 01:00:00Z"_s, std::nullopt},
        {u"2026-01-01T01:00:00"_s, std::nullopt},
        {u"2026-01-01T01:00:00+24:00"_s, std::nullopt},
        {u"2026-01-01T01:00:00.Z"_s, std::nullopt},
        {u" 2026-01-01T01:00:00Z"_s, std::nullopt},
        {u"2025-12-31T23:59:59Z"_s, std::nullopt},
        {u"2026-01-01T00:00:00Z"_s, std::nullopt}, // not after now
        {1767229200, std::nullopt},
        {QJsonValue(), std::nullopt}, // null is a value, and not a text
    };
    // Zones are converted before comparing: 09:00 at +08:00 and 20:00 at -05:00 on the day before
    // are both 01:00 UTC, one hour after now. Fractions are read to the millisecond and the rest
    // is cut, so .5 adds 500 and .123456789 adds 123. Impossible dates, hour 24, second 60 and a
    // missing zone are refused, not rolled over or assumed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.toVariant().toString().toStdString());
        try {
            // A returned time cannot equal an empty expectation, so a row without an expected
            // value fails here if its text is accepted.
            EXPECT_EQ(SpeechAccess::parseSpeechExpiry(c.value, now), c.expected);
        } catch (...) {
            EXPECT_FALSE(c.expected);
            EXPECT_TRUE(isBadServerResponse(std::current_exception()));
        }
    }
}

// ---- the keychain item and the preparation, against a stand-in backend

class SpeechAccessTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the defaults are reloaded once the temporary
    // home exists, and the token goes into the in-memory keychain. The preparation is shared by
    // the whole process; without the reset a key cached by an earlier test would be handed out and
    // no request would be sent.
    SpeechAccessTest() {
        Defaults::reloadAll();
        backend.serveAsBackend();
        SpeechAccessPreparation::shared().reset();
        AuthKeychain::replace(u"session"_s, u"tok-1"_s);
    }
    // Runs while the backend and keychain members still exist. The reset cancels a request still
    // in flight, and processing events lets its pending work run before those members go. Clearing
    // the relay handlers drops lambdas that refer to local variables of the finished test.
    ~SpeechAccessTest() override {
        SpeechAccessPreparation::shared().reset();
        QCoreApplication::processEvents();
        SpeechAccess::relayPreconnect().clear();
    }

    // Result of one call, shared between the test and the running coroutine so that it stays valid
    // if either ends first. Once done is set, either access or error is filled.
    struct Call {
        std::optional<SonioxAccess> access;
        std::exception_ptr error;
        // Set after access or error has been written, so a waiter that sees it may read them.
        bool done = false;
    };
    static std::shared_ptr<Call> start(std::optional<QString> owner = std::nullopt,
                                       std::stop_token cancel = {}) {
        // The coroutine takes its data as parameters, which are kept in the coroutine frame.
        // Captures would live in the lambda object, a temporary that is gone when start() returns,
        // while the coroutine may still be suspended. The body runs at once up to its first
        // suspension, so a call that fails early has its error set before start() returns.
        auto call = std::make_shared<Call>();
        [](std::shared_ptr<Call> call, std::optional<QString> owner,
           std::stop_token cancel) -> QCoro::Task<void> {
            try {
                call->access = co_await SpeechAccess::speechAccess(owner, true, cancel);
            } catch (...) {
                // Nobody awaits the returned task, so the exception is kept here for the test to
                // inspect.
                call->error = std::current_exception();
            }
            call->done = true;
        }(call, std::move(owner), std::move(cancel));
        return call;
    }
    // Waits for the call and turns it back into an ordinary result. A stored exception is thrown
    // again, so an unexpected failure shows up in the test with its original type.
    static SonioxAccess finish(const std::shared_ptr<Call>& call) {
        EXPECT_TRUE(waitUntil([&] { return call->done; }));
        if (call->error) {
            std::rethrow_exception(call->error);
        }
        return *call->access;
    }

    // A direct-key answer that expires the given number of seconds from now. The tests choose the
    // number to land in the different lifetime ranges.
    static Reply direct(const QString& key, qint64 seconds) {
        return Reply::json(QJsonObject{{u"api_key"_s, key}, {u"expires_at"_s, inSeconds(seconds)}});
    }
    // Counts key requests since the fixture was made or since the last clearRequests(), warm-ups
    // included.
    int keyRequests() const { return int(backend.requests(u"v1/soniox-key").size()); }
    QList<QJsonObject> keyBodies() const {
        QList<QJsonObject> bodies;
        for (const auto& request : backend.requests(u"v1/soniox-key")) {
            bodies.append(request.json());
        }
        return bodies;
    }
    // Empty only when the keychain holds no item. Text that is not JSON gives an empty object, so
    // the result still tells whether an item exists.
    std::optional<QJsonObject> storedItem() const {
        const std::optional<QString> text = AuthKeychain::string(u"speech_access"_s);
        if (!text) {
            return std::nullopt;
        }
        return QJsonDocument::fromJson(text->toUtf8()).object();
    }

    // The order of declaration matters: members are destroyed in reverse, so the backend goes
    // first and the temporary home last.
    TempHome home;
    InMemoryKeychain keychain;
    StandInBackend backend;
};

// The held reply keeps the first request open until both callers have started, so the second has
// to join it. The single request at the end proves that they shared it.
TEST_F(SpeechAccessTest, TwoConcurrentCallersShareOneRequest) {
    backend.on("POST", u"v1/soniox-key", direct(u"key-1"_s, 3600).heldUntil(u"answer"_s));
    auto first = start();
    auto second = start();
    ASSERT_TRUE(backend.waitForRequests(1));
    backend.release(u"answer"_s);
    const SonioxAccess a = finish(first);
    const SonioxAccess b = finish(second);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.key, u"key-1"_s);
    EXPECT_EQ(a.owner, u"tok-1"_s);
    EXPECT_TRUE(a.sessionEffects);
    EXPECT_EQ(keyRequests(), 1);

    const StandInBackend::Request request = backend.requests(u"v1/soniox-key")[0];
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    const QJsonObject body = request.json();
    // Two fields and no more: a normal request must not carry the warm-up flag.
    EXPECT_EQ(body.size(), 2);
    EXPECT_EQ(body.value(u"gateway_v1"_s), true);
    const QString connection = body.value(u"connection_id"_s).toString();
    // A uuid without braces has 32 hex digits and 4 dashes, 36 characters; with braces it would be
    // 38. The form is upper case.
    EXPECT_EQ(connection.size(), 36);
    EXPECT_EQ(connection, connection.toUpper());
    EXPECT_FALSE(QUuid::fromString(connection).isNull());

    // Kept: the next call needs no request, and the key is stored for the next start.
    EXPECT_EQ(finish(start()).key, u"key-1"_s);
    EXPECT_EQ(keyRequests(), 1);
    const std::optional<QJsonObject> item = storedItem();
    ASSERT_TRUE(item);
    // The item names its account by the hash of the token, so ownership can be checked without the
    // token itself being in the item.
    EXPECT_EQ(item->value(u"owner"_s), Crypto::sha256Hex("tok-1"));
    EXPECT_EQ(item->value(u"key"_s), u"key-1"_s);
    // The stored expiry is in seconds since the epoch, while the code elsewhere works in
    // milliseconds. The tolerance covers the cut to whole seconds and the running time of the
    // test.
    EXPECT_NEAR(item->value(u"expires"_s).toDouble(), double(QDateTime::currentSecsSinceEpoch() + 3600), 5);
}

// A ticket belongs to one call. Two overlapping calls must end with two tickets, two addresses and
// two requests, unlike a direct key, which is shared.
TEST_F(SpeechAccessTest, GatewayTicketsAreNeverShared) {
    int issued = 0;
    backend.on("POST", u"v1/soniox-key", [&](const StandInBackend::Request&) {
        ++issued;
        const QString url = backend.baseUrl().toString().replace(u"http://"_s, u"wss://"_s);
        // The address names the host without a port, because the gateway rules refuse an address
        // that has one. A fresh uuid for each request makes the addresses differ as well as the
        // keys.
        Reply reply = Reply::json(
            QJsonObject{{u"transport"_s, u"gateway_v1"_s},
                        {u"api_key"_s, u"ticket-%1"_s.arg(issued)},
                        {u"websocket_url"_s, QString(u"wss://127.0.0.1"_s + gatewayPath +
                                                     QUuid::createUuid().toString(QUuid::WithoutBraces))}});
        // Only the first reply is held, which guarantees that the second call starts while the
        // first is still unanswered.
        return issued == 1 ? reply.heldUntil(u"first"_s) : reply;
    });
    auto first = start();
    auto second = start();
    ASSERT_TRUE(backend.waitForRequests(1));
    backend.release(u"first"_s);
    const SonioxAccess a = finish(first);
    const SonioxAccess b = finish(second);
    EXPECT_TRUE(a.gateway);
    EXPECT_EQ(a.key, u"ticket-1"_s);
    EXPECT_EQ(b.key, u"ticket-2"_s);
    EXPECT_NE(a.websocketURL, b.websocketURL);
    EXPECT_EQ(keyRequests(), 2);
    // Never kept: another call asks again, and nothing is stored.
    EXPECT_EQ(finish(start()).key, u"ticket-3"_s);
    EXPECT_FALSE(storedItem());
}

TEST_F(SpeechAccessTest, WarmUpAsksForPrewarmOnlyAndKeepsNothingOfAGatewayAnswer) {
    // The replies in the list are used in order, one for each request: the prepared answer goes to
    // the warm-up and the direct key to the call after it.
    backend.on("POST", u"v1/soniox-key",
               QList<Reply>{Reply::json(QJsonObject{{u"transport"_s, u"gateway_v1"_s}, {u"prewarm"_s, true}}),
                            direct(u"key-2"_s, 3600)});
    waitForTask(SpeechAccess::prepareSpeechAccess(true));
    ASSERT_EQ(keyRequests(), 1);
    // Compared as a whole object, so a connection_id in a warm-up would fail the test.
    EXPECT_EQ(keyBodies()[0], (QJsonObject{{u"gateway_v1"_s, true}, {u"prewarm_only"_s, true}}));
    // No lifetime is reported because the prepared answer left no key behind. The call below
    // therefore has to send a request of its own.
    EXPECT_FALSE(SpeechAccessPreparation::shared().remainingLifetime(u"tok-1"_s));

    EXPECT_EQ(finish(start()).key, u"key-2"_s);
    ASSERT_EQ(keyRequests(), 2);
    EXPECT_TRUE(keyBodies()[1].contains(u"connection_id"_s));
    EXPECT_FALSE(keyBodies()[1].contains(u"prewarm_only"_s));
}

TEST_F(SpeechAccessTest, WarmUpWithARelayPreopensIt) {
    QList<std::pair<QUrl, QString>> opened;
    // The handler refers to a list local to this test. The fixture's destructor clears the
    // handlers, so none is left to write to that list later.
    SpeechAccess::relayPreconnect().add([&](const QUrl& url, const QString& ticket) {
        opened.append({url, ticket});
    });
    // A warm-up may also be answered with a direct key. That key is cached, and its relay is
    // passed to the handlers straight away, before a caller asks for it.
    backend.on("POST", u"v1/soniox-key",
               Reply::json(QJsonObject{{u"api_key"_s, u"key-r"_s},
                                       {u"voice_relay_url"_s, u"wss://relay.velmora.app/v1/voice/rt"_s},
                                       {u"voice_ticket"_s, u"vt-1"_s}}));
    waitForTask(SpeechAccess::prepareSpeechAccess(true));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].first, QUrl(u"wss://relay.velmora.app/v1/voice/rt"_s));
    EXPECT_EQ(opened[0].second, u"vt-1"_s);
    // No "expires_at": good for 3,000 s.
    EXPECT_NEAR(*SpeechAccessPreparation::shared().remainingLifetime(u"tok-1"_s), 3000, 5);
}

TEST_F(SpeechAccessTest, LifetimeDecidesBetweenCacheRefreshAndRequest) {
    // 500 s left: handed out without a request, and one background warm-up replaces it.
    backend.on("POST", u"v1/soniox-key",
               QList<Reply>{direct(u"short"_s, 500), direct(u"fresh"_s, 3600).heldUntil(u"warm"_s)});
    EXPECT_EQ(finish(start()).key, u"short"_s);
    EXPECT_EQ(finish(start()).key, u"short"_s); // its warm-up joins the one on the wire
    // The two requests are the one that fetched "short" and a single warm-up, although two calls
    // were handed a key with little time left.
    ASSERT_TRUE(waitUntil([&] { return keyRequests() == 2; }));
    EXPECT_TRUE(keyBodies()[1].value(u"prewarm_only"_s).toBool());
    backend.release(u"warm"_s);
    // The cached key had at most 500 s, so a lifetime above 3,000 s can only belong to "fresh".
    // Waiting for that avoids a call that still gets the old key.
    ASSERT_TRUE(waitUntil(
        [&] { return SpeechAccessPreparation::shared().remainingLifetime(u"tok-1"_s).value_or(0) > 3000; }));
    EXPECT_EQ(finish(start()).key, u"fresh"_s);
    EXPECT_EQ(keyRequests(), 2);

    // 100 s left is too little to hand out: neither cached nor saved, and the next call asks again.
    SpeechAccessPreparation::shared().reset();
    // Counting starts again, so the 2 at the end stands for "brief" and "next" alone.
    backend.clearRequests();
    backend.on("POST", u"v1/soniox-key", QList<Reply>{direct(u"brief"_s, 100), direct(u"next"_s, 3600)});
    // The caller who asked still receives the key despite its short life; it is only kept from
    // later callers.
    EXPECT_EQ(finish(start()).key, u"brief"_s);
    EXPECT_FALSE(storedItem());
    EXPECT_FALSE(SpeechAccessPreparation::shared().remainingLifetime(u"tok-1"_s));
    EXPECT_EQ(finish(start()).key, u"next"_s);
    EXPECT_EQ(keyRequests(), 2);
}

TEST_F(SpeechAccessTest, AStoredKeyServesANewProcessWithoutARequest) {
    backend.on("POST", u"v1/soniox-key", direct(u"from-backend"_s, 3600));
    // What a previous run left: the item of this account with an hour to go. The preparation starts empty, as
    // in a new process.
    SpeechAccess::saveSpeechAccess(u"tok-1"_s, SonioxAccess::developerKey(u"stored"_s),
                                   SpeechExpiry::fromWall(QDateTime::currentMSecsSinceEpoch() + 3'600'000));
    // The address and the missing gateway flag match a direct key from the backend, so a restored
    // key can be used like a new one.
    const SonioxAccess restored = finish(start());
    EXPECT_EQ(restored.key, u"stored"_s);
    EXPECT_EQ(restored.websocketURL, SonioxAccess::speechServiceDefaultURL());
    EXPECT_FALSE(restored.gateway);
    EXPECT_EQ(restored.owner, u"tok-1"_s);
    EXPECT_EQ(keyRequests(), 0);

    // One with a minute to go is not adopted.
    SpeechAccessPreparation::shared().reset();
    // The reset above also deleted the item with an hour to go, which leaves this one as the only
    // stored candidate.
    SpeechAccess::saveSpeechAccess(u"tok-1"_s, SonioxAccess::developerKey(u"stale"_s),
                                   SpeechExpiry::fromWall(QDateTime::currentMSecsSinceEpoch() + 60'000));
    EXPECT_EQ(finish(start()).key, u"from-backend"_s);
    // One request for both halves together: the restored key cost none, the one near its end cost
    // one.
    EXPECT_EQ(keyRequests(), 1);
}

// One reading of the clock serves all expiries here, so the comparisons do not shift while the
// test runs.
TEST_F(SpeechAccessTest, KeychainItemBelongsToOneAccountAndExpires) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    SpeechAccess::saveSpeechAccess(u"tok-1"_s, SonioxAccess::developerKey(u"k1"_s),
                                   SpeechExpiry::fromWall(now + 600'000));
    EXPECT_FALSE(SpeechAccess::loadSpeechAccess(u"tok-2"_s));
    EXPECT_TRUE(storedItem()); // another account's item stays
    const auto loaded = SpeechAccess::loadSpeechAccess(u"tok-1"_s);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->first.key, u"k1"_s);
    EXPECT_TRUE(loaded->first.sessionEffects);
    // The item holds seconds as a decimal number, so turning it back into milliseconds may be off
    // by one through rounding.
    EXPECT_NEAR(loaded->second.wallMs, now + 600'000, 1);

    // The same kind of access turned into a ticket by its flag alone. Saving it must do nothing,
    // and must not remove or overwrite the direct key already stored, which is why "k1" is
    // expected below.
    SonioxAccess gateway = SonioxAccess::developerKey(u"ticket"_s);
    gateway.gateway = true;
    SpeechAccess::saveSpeechAccess(u"tok-1"_s, gateway, SpeechExpiry::fromWall(now + 600'000));
    EXPECT_EQ(storedItem()->value(u"key"_s), u"k1"_s);

    // Expired one second ago, written with three decimals to keep the milliseconds. The hash is
    // filled in first; it is plain hex, so it cannot contain a marker that the second arg() would
    // replace.
    const QString expired = uR"({"owner":"%1","key":"old","expires":%2})"_s.arg(Crypto::sha256Hex("tok-1"))
                                .arg(double(now - 1000) / 1000.0, 0, 'f', 3);
    AuthKeychain::replace(u"speech_access"_s, expired);
    EXPECT_FALSE(SpeechAccess::loadSpeechAccess(u"tok-1"_s));
    EXPECT_FALSE(storedItem()); // deleted

    // Text that is not JSON, an item of another owner whose expiry is a text, and an item of this
    // owner with an empty key. Loading each must give nothing and must not throw.
    for (const QString& broken :
         {u"not json"_s, uR"({"owner":"x","key":"k","expires":"soon"})"_s,
          uR"({"owner":"%1","key":"","expires":9999999999})"_s.arg(Crypto::sha256Hex("tok-1"))}) {
        AuthKeychain::replace(u"speech_access"_s, broken);
        EXPECT_FALSE(SpeechAccess::loadSpeechAccess(u"tok-1"_s));
        // The two JSON items must still be there after the failed load. For the text that is not
        // JSON, both a kept and a deleted item pass.
        EXPECT_TRUE(storedItem() || broken == u"not json"_s);
    }
}

TEST_F(SpeechAccessTest, ResetCancelsTheFlightAndDeletesTheStoredItem) {
    // Saved for a different owner, so the call below cannot adopt it and has to send a request. It
    // also shows that a reset deletes the item whoever owns it.
    SpeechAccess::saveSpeechAccess(u"other"_s, SonioxAccess::developerKey(u"k"_s),
                                   SpeechExpiry::fromWall(QDateTime::currentMSecsSinceEpoch() + 3'600'000));
    // Nothing releases this reply, so the waiting call can end only through the reset.
    backend.on("POST", u"v1/soniox-key", direct(u"late"_s, 3600).heldUntil(u"never"_s));
    auto waiting = start();
    ASSERT_TRUE(backend.waitForRequests(1));
    SpeechAccessPreparation::shared().reset();
    ASSERT_TRUE(waitUntil([&] { return waiting->done; }));
    EXPECT_FALSE(waiting->access);
    EXPECT_TRUE(isCancellation(waiting->error));
    EXPECT_FALSE(AuthKeychain::string(u"speech_access"_s));

    backend.on("POST", u"v1/soniox-key", direct(u"after-reset"_s, 3600));
    EXPECT_EQ(finish(start()).key, u"after-reset"_s);
    // The cancelled request and the new one. The second shows that a reset leaves the preparation
    // usable.
    EXPECT_EQ(keyRequests(), 2);
}

TEST_F(SpeechAccessTest, AnotherAccountTokenCancelsTheOldFlight) {
    backend.on("POST", u"v1/soniox-key", direct(u"for-1"_s, 3600).heldUntil(u"never"_s));
    auto old = start();
    ASSERT_TRUE(backend.waitForRequests(1));
    // Only the token changes; nothing is reset. The next call finds that the request in flight
    // belongs to another owner and cancels it, so the old caller gets a cancellation and not a key
    // for the wrong account.
    AuthKeychain::replace(u"session"_s, u"tok-2"_s);
    // Replaces the held reply before the second call, which would otherwise wait forever too.
    backend.on("POST", u"v1/soniox-key", direct(u"for-2"_s, 3600));
    const SonioxAccess fresh = finish(start());
    EXPECT_EQ(fresh.key, u"for-2"_s);
    EXPECT_EQ(fresh.owner, u"tok-2"_s);
    ASSERT_TRUE(waitUntil([&] { return old->done; }));
    EXPECT_FALSE(old->access);
    EXPECT_TRUE(isCancellation(old->error));
}

TEST_F(SpeechAccessTest, AnAnswerForAnOwnerNoLongerCurrentIsDropped) {
    backend.on("POST", u"v1/soniox-key", direct(u"k"_s, 3600).heldUntil(u"answer"_s));
    auto call = start();
    ASSERT_TRUE(backend.waitForRequests(1));
    AuthKeychain::replace(u"session"_s, std::nullopt); // signed out while the request is on the wire
    backend.release(u"answer"_s);
    ASSERT_TRUE(waitUntil([&] { return call->done; }));
    // The key did arrive, but its owner was no longer signed in. The caller sees a cancellation,
    // and the key is not stored.
    EXPECT_TRUE(isCancellation(call->error));
    EXPECT_FALSE(storedItem());

    // Nobody signed in: no request at all; an explicit owner that is not current fails at once.
    backend.clearRequests();
    // The error is read without waiting, so the call has to fail before its first suspension.
    EXPECT_TRUE(isCancellation(start()->error));
    AuthKeychain::replace(u"session"_s, u"tok-1"_s);
    EXPECT_TRUE(isCancellation(start(u"tok-9"_s)->error));
    waitForTask(SpeechAccess::prepareSpeechAccess(true)); // signed in: a warm-up goes out ...
    AuthKeychain::replace(u"session"_s, std::nullopt);
    // An invite token counts as an owner when there is no session, so it must be gone as well for
    // the warm-up to have no account.
    Defaults::standard().remove(u"invite"_s);
    waitForTask(SpeechAccess::prepareSpeechAccess(true)); // ... but not without an account token
    EXPECT_EQ(keyRequests(), 1);
}

// With no session token, the invite from the defaults takes its place, both as the owner of the
// key and in the request header.
TEST_F(SpeechAccessTest, AnInviteTokenIsTheOwnerWithoutASession) {
    AuthKeychain::replace(u"session"_s, std::nullopt);
    Defaults::standard().set(u"invite"_s, u"inv-7"_s);
    backend.on("POST", u"v1/soniox-key", direct(u"k"_s, 3600));
    const SonioxAccess access = finish(start());
    EXPECT_EQ(access.owner, u"inv-7"_s);
    EXPECT_EQ(backend.lastRequest().header("Authorization"), "Bearer inv-7");
}

TEST_F(SpeechAccessTest, BadAnswersFailAndStoreNothing) {
    const QJsonObject answers[] = {
        {},
        {{u"api_key"_s, u""_s}},
        {{u"api_key"_s, u"k"_s}, {u"expires_at"_s, u"2020-01-01T00:00:00Z"_s}},
        {{u"api_key"_s, u"k"_s}, {u"expires_at"_s, u"2026-02-30T00:00:00Z"_s}},
        {{u"api_key"_s, u"k"_s}, {u"websocket_url"_s, u"wss://x/"_s}},
        {{u"transport"_s, u"gateway_v1"_s},
         {u"api_key"_s, u"t"_s},
         {u"websocket_url"_s, QString(u"wss://evil.example/v1/speech/socket/"_s + ticketUuid)}},
    };
    // Nothing may be kept from a bad answer; a cached key would also let the next round finish
    // without reaching its own answer.
    for (const QJsonObject& answer : answers) {
        SCOPED_TRACE(QJsonDocument(answer).toJson().toStdString());
        backend.on("POST", u"v1/soniox-key", Reply::json(answer));
        auto call = start();
        ASSERT_TRUE(waitUntil([&] { return call->done; }));
        EXPECT_TRUE(isBadServerResponse(call->error));
        EXPECT_FALSE(storedItem());
        EXPECT_FALSE(SpeechAccessPreparation::shared().remainingLifetime(u"tok-1"_s));
    }
    // A failure of the request itself passes through unchanged and the next call asks again.
    backend.on("POST", u"v1/soniox-key", Reply::json(QJsonObject{{u"error"_s, u"busy"_s}}, 503));
    auto failed = start();
    ASSERT_TRUE(waitUntil([&] { return failed->done; }));
    // The type matters as well as the status: the backend's own failure must arrive, not one
    // rewritten as a bad answer.
    try {
        std::rethrow_exception(failed->error);
    } catch (const Backend::Failure& failure) {
        EXPECT_EQ(failure.status(), 503);
    } catch (...) {
        ADD_FAILURE() << "not the backend's failure";
    }
    // Taken relative to the count so far, because the rounds above have already sent requests.
    const int before = keyRequests();
    backend.on("POST", u"v1/soniox-key", direct(u"k"_s, 3600));
    EXPECT_EQ(finish(start()).key, u"k"_s);
    EXPECT_EQ(keyRequests(), before + 1);
}

// A real restart: the parent obtains a key, a new process of this test program starts with the same keyring
// and backend, and uses the stored key without asking. It needs the test desktop's private session bus with
// its throwaway keyring, so the user's own keyring is never touched.
TEST(SpeechAccessRestartTest, AStoredKeyServesTheNextProcessWithoutARequest) {
    // The child is this same program, so the check for a child run keeps it from starting children
    // of its own.
    if (qEnvironmentVariableIsEmpty("VELMORA_TEST_DESKTOP") || isChildRun()) {
        GTEST_SKIP() << "needs the test desktop's private keyring";
    }
    // Only the status counts. Any status but Unavailable lets the test go on, so the probed entry
    // need not exist.
    if (Keychain::current().read(u"app.velmora.test"_s, u"probe"_s).status == Keychain::Status::Unavailable) {
        GTEST_SKIP() << "no Secret Service answers";
    }
    // No fixture here: its in-memory keychain would vanish with the process, and the key has to
    // outlive it.
    TempHome home;
    StandInBackend backend;
    backend.serveAsBackend();
    // Deletes an item left by an earlier run, which would otherwise answer the call below without
    // a request.
    SpeechAccessPreparation::shared().reset();
    AuthKeychain::replace(u"session"_s, u"restart-token"_s);
    backend.on("POST", u"v1/soniox-key",
               Reply::json(QJsonObject{{u"api_key"_s, u"kept-key"_s}, {u"expires_at"_s, inSeconds(3600)}}));
    EXPECT_EQ(waitForTask(SpeechAccess::speechAccess(std::nullopt, true)).key, u"kept-key"_s);
    ASSERT_EQ(backend.requestCount(), 1);

    // The child shares no memory with this process, so it is told the backend's address through
    // its environment. The key and the session token reach it through the keyring.
    const ChildRun child = runTestInChild(u"SpeechAccessRestartTest.ChildUsesTheStoredKey"_s,
                                          {{u"VELMORA_BACKEND_URL"_s, backend.baseUrl().toString()}});
    EXPECT_EQ(child.exitCode, 0) << child.output.toStdString();
    // The exit code is also 0 when the test was skipped or no test matched the name. This line of
    // output proves that it ran and passed.
    EXPECT_TRUE(child.output.contains(u"[  PASSED  ] 1 test"_s)) << child.output.toStdString();
    // Still the parent's one request, so the child took the key from the keyring.
    EXPECT_EQ(backend.requestCount(), 1);

    // The keyring outlives the process, so the key and the token are removed by hand.
    SpeechAccessPreparation::shared().reset();
    AuthKeychain::replace(u"session"_s, std::nullopt);
}

// Second half of the pair. It depends on the key and token the parent has stored, so outside a
// child run it is skipped.
TEST(SpeechAccessRestartTest, ChildUsesTheStoredKey) {
    if (!isChildRun()) {
        GTEST_SKIP() << "runs in the child of AStoredKeyServesTheNextProcessWithoutARequest";
    }
    const SonioxAccess access = waitForTask(SpeechAccess::speechAccess(std::nullopt, true));
    EXPECT_EQ(access.key, u"kept-key"_s);
    // No owner was passed in, so this token was read from the keyring as the current session.
    EXPECT_EQ(access.owner, u"restart-token"_s);
}

} // namespace
