#include "AccountTestSupport.h"

#include "backend/AccountBinding.h"
#include "backend/PersonalFailure.h"
#include "base/NotificationCenter.h"
#include "core/AuthKeychain.h"
#include "net/HttpSession.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalKeychain.h"
#include "platform/Defaults.h"

#include <QCoroTask>

#include <atomic>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

// The suffix is the last six characters of the device id in lower case: an id ending in 4f2a9C
// gives (4f2a9c). Names are trimmed first, so one made of blanks counts as missing. Host names
// that identify no machine, such as localhost or ::1, are replaced by the fallback whatever their
// case.
TEST(DeviceNameTest, UsesTheNameOrTheFallbackWithTheIdSuffix) {
    const QString id = u"0e9b1c2d-3f4a-4b5c-8d6e-7f80914f2a9C"_s;
    // The 79 x's leave room for one more unit within the limit of 80, but the accented letter and
    // its combining mark need at least two.
    const QString longName = QString(79, u'x') + u"é"_s + u"\u0301"_s + QString(30, u'y');
    const struct {
        std::optional<QString> name;
        // When true, the suffix is added even to a usable name, as in the second case.
        bool always;
        QString expected;
    } cases[] = {
        {u"  Ada's Desk \n"_s, false, u"Ada's Desk"_s},
        {u"Ada's Desk"_s, true, u"Ada's Desk (4f2a9c)"_s},
        {u"localhost"_s, false, u"Linux (4f2a9c)"_s},
        {u"LocalHost.LocalDomain"_s, false, u"Linux (4f2a9c)"_s},
        {u"::1"_s, false, u"Linux (4f2a9c)"_s},
        {u"Unknown"_s, false, u"Linux (4f2a9c)"_s},
        {u"   "_s, false, u"Linux (4f2a9c)"_s},
        {std::nullopt, false, u"Linux (4f2a9c)"_s},
        {QString(100, u'n'), false, QString(80, u'n')},
        // The cluster "é" + combining acute would end past 80 units, so it goes whole.
        {longName, false, QString(79, u'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Backend::deviceName(c.name, Backend::deviceNameFallback, id, c.always), c.expected);
    }
    // An empty name is treated like a missing one, and the fallback comes from the argument, so
    // Mac takes the place of Linux here.
    EXPECT_EQ(Backend::deviceName(QString(), u"Mac"_s, id, false), u"Mac (4f2a9c)"_s);
}

// Runs a binding to its end and turns its outcome into a value. A null exception pointer means
// success, so EXPECT_FALSE(bind(...)) reads as "the binding succeeded".
class AccountBindingTest : public AccountTest {
protected:
    // The failure a binding ends with, or none.
    std::exception_ptr bind(const QString& token) {
        try {
            waitForTask(Backend::startPersonalBinding(token)->wait());
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    // Rethrowing is the way to look inside an exception_ptr. A crypto failure of another kind, or
    // any other exception type, gives false, so a request or transfer error can't pass for an
    // account mismatch.
    static bool isAccountFailure(std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const PersonalCrypto::Failure& failure) {
            return failure.kind() == PersonalCrypto::Failure::Kind::Account;
        } catch (...) {
            return false;
        }
    }
    // Empty when the keychain holds no binding, which is how tests check that a failed or ended
    // binding left nothing behind.
    std::optional<QString> bindingToken() const {
        return PersonalKeychain::string(u"personal-binding-token"_s);
    }
};

TEST_F(AccountBindingTest, ASessionOfThisDeviceIsBoundWithoutAnUpgrade) {
    storeSession(u"v2.tok"_s);
    // The recorder is created after the session is stored, so the list below holds what the
    // binding itself posts.
    NotificationRecorder notes;
    backend.on("GET", u"v1/personalization"_s,
               object({{u"account"_s, u"  Acct-7\n"_s}, {u"deviceId"_s, deviceId()}}));
    EXPECT_FALSE(bind(u"v2.tok"_s));
    // The account name is trimmed and lower-cased before it is stored: "  Acct-7\n" becomes
    // "acct-7".
    EXPECT_EQ(defaultsText(u"personalAccountID"_s), u"acct-7"_s);
    EXPECT_EQ(bindingToken(), Backend::bindingTokenValue(u"v2.tok"_s, deviceId()));
    EXPECT_EQ(bindingToken()->size(), 64 + 1 + 36);
    EXPECT_EQ(notes.names(), QStringList{Notifications::personalAccountChanged});
    EXPECT_EQ(backend.requests(u"v1/auth/upgrade"_s).size(), 0);
    // The last request is the personalization query, since no upgrade followed it.
    const auto request = backend.lastRequest();
    EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer v2.tok"));
    EXPECT_TRUE(request.query.startsWith(u"supportedCategories="_s));
}

// The deviceId "other" does not match this device, so the old token is exchanged for a new one.
// The two answers spell the address differently, yet they count as the same account because case
// and outer blanks are ignored in the comparison.
TEST_F(AccountBindingTest, ASessionOfAnotherDeviceIsUpgraded) {
    storeSession(u"v1.old"_s, u"ada@example.com"_s);
    NotificationRecorder notes;
    backend.on("GET", u"v1/personalization"_s,
               object({{u"account"_s, u" Ada@Example.com"_s}, {u"deviceId"_s, u"other"_s}}));
    backend.on(
        "POST", u"v1/auth/upgrade"_s,
        object({{u"token"_s, u"v2.new"_s}, {u"email"_s, u"ADA@example.com"_s}, {u"deviceId"_s, deviceId()}}));
    EXPECT_FALSE(bind(u"v1.old"_s));
    const auto upgrade = backend.requests(u"v1/auth/upgrade"_s).value(0);
    EXPECT_EQ(upgrade.header("Authorization"), QByteArray("Bearer v1.old"));
    EXPECT_EQ(upgrade.json().value(u"deviceId"_s).toString(), deviceId());
    EXPECT_EQ(upgrade.json().value(u"platform"_s).toString(), u"mac"_s);
    EXPECT_FALSE(upgrade.json().value(u"name"_s).toString().isEmpty());
    EXPECT_EQ(session(), u"v2.new"_s);
    // The email keeps the spelling of the upgrade's answer, while the account id below is stored
    // in its normalized form.
    EXPECT_EQ(defaultsText(u"email"_s), u"ADA@example.com"_s);
    EXPECT_EQ(defaultsText(u"personalAccountID"_s), u"ada@example.com"_s);
    // The binding value is derived from the new token; one made from v1.old would not match the
    // session now stored.
    EXPECT_EQ(bindingToken(), Backend::bindingTokenValue(u"v2.new"_s, deviceId()));
    // The upgrade replaces the token in place: no session-changed notification.
    EXPECT_EQ(notes.names(), QStringList{Notifications::personalAccountChanged});
}

TEST_F(AccountBindingTest, AnswersNamingAnotherAccountOrDeviceChangeNothing) {
    const QJsonObject good{
        {u"token"_s, u"v2.new"_s}, {u"email"_s, u"ada@example.com"_s}, {u"deviceId"_s, deviceId()}};
    // Copies the acceptable answer and spoils one field, so a refusal can be traced to that field.
    // An undefined value removes the key, whereas a default QJsonValue() is stored as JSON null.
    const auto with = [&](const QString& key, const QJsonValue& value) {
        QJsonObject answer = good;
        if (value.isUndefined()) {
            answer.remove(key);
        } else {
            answer.insert(key, value);
        }
        return answer;
    };
    // Covers a token with an unexpected prefix and a null one, a foreign and a missing email, and
    // a foreign and a non-text device id.
    const QList<QJsonObject> answers{
        with(u"token"_s, u"v3.new"_s),          with(u"token"_s, QJsonValue()),
        with(u"email"_s, u"bob@example.com"_s), with(u"email"_s, QJsonValue::Undefined),
        with(u"deviceId"_s, u"other"_s),        with(u"deviceId"_s, 5),
    };
    // This answer names no device, so the session can't be recognized as this device's and the
    // binding goes on to the upgrade.
    backend.on("GET", u"v1/personalization"_s, object({{u"account"_s, u"ada@example.com"_s}}));
    for (const QJsonObject& answer : answers) {
        storeSession(u"v1.old"_s, u"ada@example.com"_s);
        backend.on("POST", u"v1/auth/upgrade"_s, object(answer));
        EXPECT_TRUE(isAccountFailure(bind(u"v1.old"_s)));
        // The old session has to survive a refused upgrade, with neither an account id nor a
        // binding value written.
        EXPECT_EQ(session(), u"v1.old"_s);
        EXPECT_FALSE(defaultsText(u"personalAccountID"_s));
        EXPECT_FALSE(bindingToken());
    }
    // No account at all fails before any upgrade.
    backend.clearRequests();
    // A number is not accepted as an account name, so 3 counts as no account.
    backend.on("GET", u"v1/personalization"_s, object({{u"account"_s, 3}}));
    EXPECT_TRUE(isAccountFailure(bind(u"v1.old"_s)));
    EXPECT_EQ(backend.requests(u"v1/auth/upgrade"_s).size(), 0);
}

TEST_F(AccountBindingTest, RefusalsAndChangedSessionsEndTheBinding) {
    storeSession(u"v2.tok"_s);
    backend.on("GET", u"v1/personalization"_s, object({{u"error"_s, u"nope"_s}}, 500));
    const auto failure = bind(u"v2.tok"_s);
    // The exception is rethrown by hand because the test needs its status, not just its type.
    try {
        std::rethrow_exception(failure);
    } catch (const Backend::PersonalFailure& error) {
        EXPECT_EQ(error.status(), 500);
    } catch (...) {
        ADD_FAILURE() << "not the request's failure";
    }

    // The session changes while the request is out: nothing is written.
    backend.on("GET", u"v1/personalization"_s,
               object({{u"account"_s, u"acct"_s}, {u"deviceId"_s, deviceId()}}).heldUntil(u"answer"_s));
    // Started directly, since bind() would block until the end and leave no moment to change the
    // session.
    auto binding = Backend::startPersonalBinding(u"v2.tok"_s);
    // Requests are counted from the start of the test: the one answered with 500 was the first,
    // the held one is the second.
    ASSERT_TRUE(backend.waitForRequests(2));
    storeSession(u"v2.other"_s);
    backend.release(u"answer"_s);
    ASSERT_TRUE(waitUntil([&] { return binding->isFinished(); }));
    // The answer itself was good; the binding fails because the stored session is no longer the
    // token it was started for.
    EXPECT_TRUE(isAccountFailure(binding->error()));
    EXPECT_FALSE(defaultsText(u"personalAccountID"_s));

    // Cut connections reach the caller as transfer errors.
    storeSession(u"v2.tok"_s);
    backend.on("GET", u"v1/personalization"_s, Reply::drop());
    EXPECT_THROW(std::rethrow_exception(bind(u"v2.tok"_s)), HttpTransferError);

    // A refused session ends the binding and signs this device out.
    backend.on("GET", u"v1/personalization"_s, Reply::status(401));
    EXPECT_THROW(std::rethrow_exception(bind(u"v2.tok"_s)), Backend::PersonalFailure);
    // The test waits for the session to disappear, as the sign-out need not be complete when the
    // binding's failure arrives.
    EXPECT_TRUE(waitUntil([&] { return !session(); }));
    EXPECT_FALSE(defaultsText(u"email"_s));
}

TEST_F(AccountBindingTest, StartingTwiceForOneTokenSharesTheBinding) {
    storeSession(u"v2.a"_s);
    backend.on("GET", u"v1/personalization"_s,
               object({{u"account"_s, u"acct"_s}, {u"deviceId"_s, deviceId()}}).heldUntil(u"answer"_s));
    auto first = Backend::startPersonalBinding(u"v2.a"_s);
    EXPECT_EQ(Backend::startPersonalBinding(u"v2.a"_s), first);
    // Another token gets its own binding even while the first is running. It fails later because
    // the stored session is v2.a, not v2.b.
    auto other = Backend::startPersonalBinding(u"v2.b"_s);
    EXPECT_NE(other, first);
    backend.release(u"answer"_s);
    ASSERT_TRUE(waitUntil([&] { return first->isFinished() && other->isFinished(); }));
    EXPECT_FALSE(first->error());
    EXPECT_TRUE(isAccountFailure(other->error()));
    // A finished binding is not handed out again: the next start runs afresh.
    auto again = Backend::startPersonalBinding(u"v2.a"_s);
    EXPECT_NE(again, first);
    backend.release(u"answer"_s);
    ASSERT_TRUE(waitUntil([&] { return again->isFinished(); }));
}

// Unlike wait(), which bind() uses to receive the exception, awaitPersonalBinding completes
// normally after a failure and leaves one log record with the HTTP status.
TEST_F(AccountBindingTest, AwaitingLogsAFailureOnly) {
    storeSession(u"v2.tok"_s);
    backend.on("GET", u"v1/personalization"_s, object({{u"error"_s, u"denied"_s}}, 403));
    waitForTask(Backend::awaitPersonalBinding(Backend::startPersonalBinding(u"v2.tok"_s)));
    const auto records = logged(u"personal_binding_failed"_s);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].value(u"http_status"_s).toInteger(), 403);
}

TEST_F(AccountBindingTest, SignOutClearsLocallyThenLogsOutWithTheOldToken) {
    storeSession(u"v2.tok"_s, u"ada@example.com"_s, u"acct"_s);
    PersonalKeychain::set(u"personal-binding-token"_s, Backend::bindingTokenValue(u"v2.tok"_s, deviceId()));
    Defaults::standard().set(u"invite"_s, u"inv"_s);
    NotificationRecorder notes;
    // The local sign-out comes first: when the logout arrives, the session is gone already.
    std::atomic<bool> signedOutAtLogout = false;
    // The handler looks at the session at the moment the logout arrives. The flag is atomic so
    // that it may be set from a thread other than the test's.
    backend.on("POST", u"v1/auth/logout"_s, [&](const StandInBackend::Request&) {
        signedOutAtLogout = !session().has_value();
        return Reply::status(204);
    });
    waitForTask(Backend::signOut());
    EXPECT_TRUE(signedOutAtLogout);
    const auto logout = backend.requests(u"v1/auth/logout"_s);
    ASSERT_EQ(logout.size(), 1);
    // The token has to be taken before the local clearing, or the logout could not name the
    // session it ends.
    EXPECT_EQ(logout[0].header("Authorization"), QByteArray("Bearer v2.tok"));
    EXPECT_TRUE(logout[0].body.isEmpty());
    EXPECT_FALSE(session());
    EXPECT_FALSE(defaultsText(u"email"_s));
    EXPECT_FALSE(defaultsText(u"personalAccountID"_s));
    EXPECT_FALSE(bindingToken());
    EXPECT_FALSE(Defaults::standard().hasStoredValue(u"invite"_s));
    EXPECT_EQ(notes.count(Notifications::personalAccountChanged), 1);
    EXPECT_EQ(notes.count(Notifications::historyAccountChanged), 1);
    EXPECT_EQ(notes.count(Notifications::sessionChanged), 1);
}

// With no token there is nothing to log out on the server, but local leftovers such as the invite
// are still cleared and listeners still told.
TEST_F(AccountBindingTest, SignOutWithoutSessionSendsNothingAndStillAnnounces) {
    Defaults::standard().set(u"invite"_s, u"inv"_s);
    NotificationRecorder notes;
    waitForTask(Backend::signOut());
    EXPECT_EQ(backend.requestCount(), 0);
    EXPECT_FALSE(Defaults::standard().hasStoredValue(u"invite"_s));
    EXPECT_EQ(notes.count(Notifications::personalAccountChanged), 1);
    EXPECT_EQ(notes.count(Notifications::historyAccountChanged), 1);
}

TEST_F(AccountBindingTest, AFailedLogoutStillSignsOut) {
    storeSession(u"v2.tok"_s);
    backend.on("POST", u"v1/auth/logout"_s, Reply::drop());
    waitForTask(Backend::signOut());
    EXPECT_FALSE(session());
    // The dropped logout is not sent again, and its failure does not reach the caller.
    EXPECT_EQ(backend.requests(u"v1/auth/logout"_s).size(), 1);
}

} // namespace
