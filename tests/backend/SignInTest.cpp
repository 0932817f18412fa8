/*
 * Runs e-mail sign-in against a scripted HTTP backend: a start request, then a verify request
 * whose answer either becomes a stored session or an AuthError. The tests queue replies by route,
 * drive the coroutine to its end with waitForTask, then compare three kinds of trace: the requests
 * that arrived, the stored session and defaults, and the notifications and log records. Refusals
 * must leave no session or e-mail behind, so most checks look at what was not written as well as
 * at the error. Replies have to be registered before the call that triggers them.
 */
#include "AccountTestSupport.h"

#include "backend/SignIn.h"
#include "base/NotificationCenter.h"
#include "personal/PersonalCrypto.h"
#include "platform/Defaults.h"

#include <QCoroTask>
#include <QJsonArray>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;
using Kind = Backend::AuthError::Kind;

namespace {

class SignInTest : public AccountTest {
protected:
    // The timeout override is set through a static function and outlives a test. Clearing it here
    // also covers a failed ASSERT in the refusal loop, which returns while the 0.1 limit may still
    // be in force.
    ~SignInTest() override { Backend::setAuthRequestTimeoutForTesting(std::nullopt); }

    // The error a verify answer gives.
    Backend::AuthError verifyFailure() {
        // Only AuthError is caught; an exception of another type leaves the helper and fails the
        // test by itself.
        try {
            waitForTask(Backend::verifySignInCode(u"ada@example.com"_s, u"123456"_s));
        } catch (const Backend::AuthError& error) {
            return error;
        }
        // FAIL() returns without a value and so cannot be used in this function. ADD_FAILURE
        // records the failure and lets the function go on to return some error, which the caller's
        // own checks then judge.
        ADD_FAILURE() << "verify succeeded";
        return Backend::AuthError(Kind::Unavailable);
    }

    // Builds a complete device entry for a device_limit_exceeded answer. The "broken device" case
    // below leaves this helper out on purpose and sends an id alone. The qint64 cast picks one
    // QJsonValue constructor, since a bare literal of type long would be ambiguous.
    QJsonObject device(const QString& id, bool current = false) {
        return {{u"id"_s, id},
                {u"name"_s, QString(u"Desk "_s + id)},
                {u"platform"_s, u"mac"_s},
                {u"lastSeen"_s, qint64(1700000000000)},
                {u"current"_s, current}};
    }
};

TEST_F(SignInTest, DeviceLimitThenReplacingADeviceSignsIn) {
    NotificationRecorder notes;
    // Stored beforehand so that the check near the end can show that a successful sign-in removes
    // the invite.
    Defaults::standard().set(u"invite"_s, u"invite-token"_s);
    backend.on("POST", u"v1/auth/start"_s, object({{u"ok"_s, true}}));
    // One handler plays both rounds: without replaceDeviceIds it refuses with 409 and two devices,
    // with it the sign-in succeeds. The second verify call therefore passes only if the chosen id
    // really reaches the request body.
    backend.on("POST", u"v1/auth/verify"_s, [this](const StandInBackend::Request& request) {
        if (!request.json().contains(u"replaceDeviceIds"_s)) {
            return object({{u"error"_s, u"device_limit_exceeded"_s},
                           {u"limit"_s, 2},
                           {u"devices"_s, QJsonArray{device(u"old-1"_s), device(u"old-2"_s)}}},
                          409);
        }
        return object({{u"token"_s, u"v2.session"_s},
                       {u"email"_s, u"Ada@Example.com"_s},
                       {u"account"_s, u"acct-1"_s},
                       {u"new"_s, true}});
    });

    waitForTask(Backend::startSignIn(u"ada@example.com"_s, u"en"_s));
    const auto start = backend.requests(u"v1/auth/start"_s).value(0);
    EXPECT_EQ(start.json(), (QJsonObject{{u"email"_s, u"ada@example.com"_s}, {u"lang"_s, u"en"_s}}));
    EXPECT_FALSE(start.hasHeader("Authorization"));

    const Backend::AuthError refusal = verifyFailure();
    ASSERT_EQ(refusal.kind(), Kind::DeviceLimit);
    // The ASSERTs here and on the device count stop the test before an empty limit is dereferenced
    // or a short list is indexed.
    ASSERT_TRUE(refusal.limit());
    EXPECT_EQ(refusal.limit()->limit, 2);
    ASSERT_EQ(refusal.limit()->devices.size(), 2);
    EXPECT_EQ(refusal.limit()->devices[1].id, u"old-2"_s);
    // The refused round must not touch the session or announce a change; otherwise the
    // notification list compared at the end would hold an extra entry.
    EXPECT_FALSE(session());
    EXPECT_EQ(notes.count(Notifications::sessionChanged), 0);

    // value(0) yields a default-constructed request when none arrived, so a missing request shows
    // up as failed comparisons and not as an out-of-range access.
    const QJsonObject first = backend.requests(u"v1/auth/verify"_s).value(0).json();
    EXPECT_EQ(first.value(u"deviceId"_s).toString(), deviceId());
    EXPECT_EQ(first.value(u"platform"_s).toString(), u"mac"_s);
    EXPECT_EQ(first.value(u"consent"_s), QJsonValue(true));
    EXPECT_FALSE(first.value(u"name"_s).toString().isEmpty());
    EXPECT_FALSE(first.contains(u"replaceDeviceIds"_s));

    const bool isNew =
        waitForTask(Backend::verifySignInCode(u"ada@example.com"_s, u"123456"_s, {u"old-2"_s}));
    EXPECT_TRUE(isNew);
    EXPECT_EQ(backend.lastRequest().json().value(u"replaceDeviceIds"_s), QJsonValue(QJsonArray{u"old-2"_s}));
    EXPECT_EQ(session(), u"v2.session"_s);
    EXPECT_EQ(defaultsText(u"email"_s), u"Ada@Example.com"_s);
    EXPECT_EQ(defaultsText(u"personalAccountID"_s), u"acct-1"_s);
    EXPECT_FALSE(Defaults::standard().hasStoredValue(u"invite"_s));
    // The whole list is compared, so both the order and the absence of further notifications are
    // part of the contract, with observability last.
    EXPECT_EQ(notes.names(),
              (QStringList{Notifications::sessionChanged, Notifications::personalAccountChanged,
                           Notifications::historyAccountChanged, Notifications::observability}));
    EXPECT_EQ(notes.infos(Notifications::observability).value(0).value(u"name"_s).toString(),
              u"signin_done"_s);
    // With an account named, no binding request follows.
    QCoreApplication::processEvents();
    EXPECT_EQ(backend.requests(u"v1/personalization"_s).size(), 0);
}

// Sends each reply to the same verify call and checks the error and the log record. The error text
// decides, and not the status: "expired" is recognised on a 409, while "Wrong Code" fails on
// letter case. A device limit counts only with a positive numeric limit and complete devices. A
// token is refused when empty, longer than 4096 characters, or holding blanks, control characters
// or a right-to-left override.
TEST_F(SignInTest, RefusalsBecomeTheirErrors) {
    const QJsonArray oneDevice{device(u"a"_s)};
    const struct {
        QString name;
        Reply reply;
        Kind kind;
        // Compared only for TooSoon. A retry_in of 42 gives 42; a missing one gives 60, and so
        // does 2.5, which is not rounded to 2 or 3.
        int seconds;
        QString loggedKind; // empty when no "auth_request_failed" is expected
        // Read only when loggedKind is set. It is the HTTP status where a reply was understood,
        // such as 503, and negative where the transfer failed, such as -1001 for the silent
        // server.
        int loggedCode;
    } cases[] = {
        {u"429 with retry"_s, object({{u"retry_in"_s, 42}}, 429), Kind::TooSoon, 42, u""_s, 0},
        {u"429 without retry"_s, Reply::status(429), Kind::TooSoon, 60, u""_s, 0},
        {u"429 fractional"_s, object({{u"retry_in"_s, 2.5}}, 429), Kind::TooSoon, 60, u""_s, 0},
        {u"limit 0"_s,
         object({{u"error"_s, u"device_limit_exceeded"_s}, {u"limit"_s, 0}, {u"devices"_s, oneDevice}}, 409),
         Kind::Unavailable, 0, u"badResponse"_s, 409},
        {u"no devices"_s, object({{u"error"_s, u"device_limit_exceeded"_s}, {u"limit"_s, 2}}, 409),
         Kind::Unavailable, 0, u"badResponse"_s, 409},
        {u"broken device"_s,
         object({{u"error"_s, u"device_limit_exceeded"_s},
                 {u"limit"_s, 2},
                 {u"devices"_s, QJsonArray{QJsonObject{{u"id"_s, u"a"_s}}}}},
                409),
         Kind::Unavailable, 0, u"badResponse"_s, 409},
        {u"limit as text"_s,
         object({{u"error"_s, u"device_limit_exceeded"_s}, {u"limit"_s, u"2"_s}, {u"devices"_s, oneDevice}},
                409),
         Kind::Unavailable, 0, u"badResponse"_s, 409},
        {u"deleting"_s, object({{u"error"_s, u"account_deleting"_s}}, 409), Kind::AccountDeleting, 0, u""_s,
         0},
        {u"wrong code"_s, object({{u"error"_s, u"wrong code"_s}}, 400), Kind::WrongCode, 0, u""_s, 0},
        {u"expired on 409"_s, object({{u"error"_s, u"expired"_s}}, 409), Kind::Expired, 0, u""_s, 0},
        {u"bad email"_s, object({{u"error"_s, u"bad email"_s}}, 422), Kind::BadEmail, 0, u""_s, 0},
        {u"letter case"_s, object({{u"error"_s, u"Wrong Code"_s}}, 400), Kind::Unavailable, 0,
         u"badResponse"_s, 400},
        {u"error not a text"_s, object({{u"error"_s, 7}}, 400), Kind::Unavailable, 0, u"badResponse"_s, 400},
        {u"201"_s, object({{u"token"_s, u"t"_s}}, 201), Kind::Unavailable, 0, u"badResponse"_s, 201},
        {u"204"_s, Reply::status(204), Kind::Unavailable, 0, u"badResponse"_s, 204},
        {u"503"_s, Reply::status(503), Kind::Unavailable, 0, u"server"_s, 503},
        {u"500 not json"_s, Reply::raw("<html>oops</html>", 500), Kind::Unavailable, 0, u"server"_s, 500},
        {u"200 without token"_s, object({{u"email"_s, u"ada@example.com"_s}}), Kind::Unavailable, 0,
         u"badResponse"_s, 200},
        {u"200 token not a text"_s, object({{u"token"_s, 5}}), Kind::Unavailable, 0, u"badResponse"_s, 200},
        {u"200 token with line ends"_s, object({{u"token"_s, u"v2.a\r\nX-Injected: 1"_s}}), Kind::Unavailable,
         0, u"badResponse"_s, 200},
        {u"200 token with NUL"_s, object({{u"token"_s, QString::fromUtf16(u"v2.a\0b", 6)}}),
         Kind::Unavailable, 0, u"badResponse"_s, 200},
        {u"200 token with right-to-left override"_s, object({{u"token"_s, u"v2.a\u202Eb"_s}}),
         Kind::Unavailable, 0, u"badResponse"_s, 200},
        {u"200 token with a blank"_s, object({{u"token"_s, u"v2.a b"_s}}), Kind::Unavailable, 0,
         u"badResponse"_s, 200},
        {u"200 empty token"_s, object({{u"token"_s, u""_s}}), Kind::Unavailable, 0, u"badResponse"_s, 200},
        {u"200 token too long"_s, object({{u"token"_s, QString(4097, u'a')}}), Kind::Unavailable, 0,
         u"badResponse"_s, 200},
        {u"200 list"_s, Reply::json(QJsonArray{1, 2}), Kind::Unavailable, 0, u"badResponse"_s, 200},
        {u"dropped"_s, Reply::drop(), Kind::Unavailable, 0, u"connect"_s, -1005},
        {u"silent"_s, Reply::hang(), Kind::Unavailable, 0, u"timeout"_s, -1001},
        {u"garbage"_s, Reply::garbage(), Kind::Unavailable, 0, u"badResponse"_s, -1011},
        {u"cut off"_s, Reply::cutOff(), Kind::Unavailable, 0, u"connect"_s, -1005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // Registering the route again puts this case's reply in place of the previous one.
        backend.on("POST", u"v1/auth/verify"_s, c.reply);
        // Only the silent server is waited out, and not for the whole of the real limit; every other answer
        // comes within it, however slow the machine.
        Backend::setAuthRequestTimeoutForTesting(c.loggedKind == u"timeout"_s ? std::optional(0.1)
                                                                              : std::nullopt);
        // Log records pile up over the loop, so each case is judged by the growth since this
        // point: one more for an unexpected answer, none for a refusal the client understands.
        const qsizetype before = logged(u"auth_request_failed"_s).size();
        const Backend::AuthError error = verifyFailure();
        EXPECT_EQ(error.kind(), c.kind);
        if (c.kind == Kind::TooSoon) {
            EXPECT_EQ(error.seconds(), c.seconds);
        }
        const auto records = logged(u"auth_request_failed"_s);
        if (!c.loggedKind.isEmpty()) {
            // Must hold before last() is used, which needs a non-empty list. A failure here ends
            // the whole test, leaving the remaining cases unrun.
            ASSERT_EQ(records.size(), before + 1);
            EXPECT_EQ(records.last().value(u"kind"_s).toString(), c.loggedKind);
            EXPECT_EQ(records.last().value(u"code"_s).toInteger(), c.loggedCode);
            EXPECT_EQ(records.last().value(u"path"_s).toString(), u"v1/auth/verify"_s);
        } else {
            EXPECT_EQ(records.size(), before);
        }
        // Holds for the cases that carry a token or an e-mail too: neither the "201" token nor the
        // address in "200 without token" may be stored.
        EXPECT_FALSE(session());
        EXPECT_FALSE(defaultsText(u"email"_s));
    }
}

// Calls the mapping directly, without a request. Both failures are logged, in call order, but only
// the first is told to the user as Offline.
TEST_F(SignInTest, OnlyAnOfflineTransferIsOffline) {
    EXPECT_EQ(Backend::authRequestFailure(u"v1/auth/start"_s, u"offline"_s, -1009).kind(), Kind::Offline);
    EXPECT_EQ(Backend::authRequestFailure(u"v1/auth/start"_s, u"timeout"_s, -1001).kind(), Kind::Unavailable);
    const auto records = logged(u"auth_request_failed"_s);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].value(u"code"_s).toInteger(), -1009);
    EXPECT_EQ(records[1].value(u"kind"_s).toString(), u"timeout"_s);
}

TEST_F(SignInTest, StartAcceptsAnAnswerThatIsNotJson) {
    backend.on("POST", u"v1/auth/start"_s, Reply::raw("sent"));
    // Needs no EXPECT: waitForTask passes on an exception from the task, which would fail the
    // test.
    waitForTask(Backend::startSignIn(u"ada@example.com"_s, u"zh"_s));
    EXPECT_EQ(backend.lastRequest().json().value(u"lang"_s).toString(), u"zh"_s);
}

TEST_F(SignInTest, WithoutEmailOrAccountKeepsTheSentAddressAndStartsTheBinding) {
    NotificationRecorder notes;
    backend.on("POST", u"v1/auth/verify"_s, object({{u"token"_s, u"v2.fresh"_s}}));
    backend.on("GET", u"v1/personalization"_s,
               object({{u"account"_s, u"  Acct-9 "_s}, {u"deviceId"_s, deviceId()}}));
    // False because the answer has no "new" field.
    EXPECT_FALSE(waitForTask(Backend::verifySignInCode(u"bo@example.com"_s, u"1"_s)));
    EXPECT_EQ(defaultsText(u"email"_s), u"bo@example.com"_s);
    // The account id comes from the binding that the sign-in started, not from the verify answer.
    ASSERT_TRUE(backend.waitForRequests(2));
    EXPECT_EQ(backend.lastRequest().path, u"v1/personalization"_s);
    EXPECT_EQ(backend.lastRequest().header("Authorization"), QByteArray("Bearer v2.fresh"));
    // The request being seen does not mean its answer has been handled, so the stored id is waited
    // for. "  Acct-9 " ends up trimmed and lower-cased as "acct-9".
    ASSERT_TRUE(waitUntil([&] { return defaultsText(u"personalAccountID"_s).has_value(); }));
    EXPECT_EQ(defaultsText(u"personalAccountID"_s), u"acct-9"_s);
    // One more than in the test whose verify answer names the account.
    EXPECT_EQ(notes.count(Notifications::personalAccountChanged), 2);
}

TEST_F(SignInTest, ATokenOfVisibleAsciiUpToTheBoundIsStoredAsItCame) {
    QString token;
    // Covers 0x21 to 0x7e, 94 characters, which are then padded with x to 4096. That is the
    // longest accepted length; the refusal table tries 4097.
    for (char16_t c = 0x21; c < 0x7f; ++c) {
        token.append(QChar(c));
    }
    token = token.leftJustified(4096, u'x');
    backend.on("POST", u"v1/auth/verify"_s, object({{u"token"_s, token}, {u"account"_s, u"acct"_s}}));
    waitForTask(Backend::verifySignInCode(u"ada@example.com"_s, u"1"_s));
    EXPECT_EQ(session(), token);
}

TEST_F(SignInTest, ASessionThatDoesNotStickIsAStorageFailure) {
    NotificationRecorder notes;
    Defaults::standard().set(u"email"_s, u"before@example.com"_s);
    // Makes the session write fail while the defaults still work, so the unchanged e-mail below
    // shows that nothing else is written once the session is not kept.
    keychain.failWith(Keychain::Status::Unavailable);
    try {
        Backend::applySignedIn(u"tok"_s, u"ada@example.com"_s, u"acct"_s);
        FAIL() << "stored";
    } catch (const PersonalCrypto::Failure& failure) {
        EXPECT_EQ(failure.kind(), PersonalCrypto::Failure::Kind::Storage);
    }
    EXPECT_EQ(defaultsText(u"email"_s), u"before@example.com"_s);
    EXPECT_FALSE(defaultsText(u"personalAccountID"_s));
    EXPECT_EQ(notes.count(Notifications::personalAccountChanged), 0);
    EXPECT_EQ(notes.count(Notifications::historyAccountChanged), 0);
    // sessionChanged is still posted once, unlike the two account notifications, so its arrival
    // does not prove that a session is stored.
    EXPECT_EQ(notes.count(Notifications::sessionChanged), 1);
}

TEST_F(SignInTest, ErrorsHaveTheirTexts) {
    Defaults::standard().set(u"language"_s, u"en"_s);
    EXPECT_EQ(Backend::AuthError::tooSoon(42).userText(), u"Wait 42s before resending."_s);
    EXPECT_EQ(Backend::AuthError(Kind::DeviceLimit).userText(),
              Backend::AuthError(Kind::Unavailable).userText());
    // The language is switched between calls to show that userText looks it up each time.
    Defaults::standard().set(u"language"_s, u"zh-Hans"_s);
    EXPECT_EQ(Backend::AuthError::tooSoon(7).userText(), u"7 秒后再重发。"_s);
    EXPECT_EQ(Backend::AuthError(Kind::WrongCode).userText(), u"验证码不对，再试一次。"_s);
}

} // namespace
