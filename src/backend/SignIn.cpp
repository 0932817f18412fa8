/*
 * Signs the device in with an emailed code: one request has the code sent, a second trades it for
 * a session token, which is then stored and announced. Both go through postAuthRequest, which
 * returns an answer for status 200 alone and turns other outcomes into an AuthError that carries
 * its own text for the user. The token is checked first, then stored, and only then do the account
 * settings, hooks and notifications follow, so a sign-in that fails to store its token announces
 * no account change.
 */
#include "backend/SignIn.h"

#include "backend/AccountBinding.h"
#include "backend/AccountServices.h"
#include "backend/Backend.h"
#include "backend/BackendEvents.h"
#include "backend/BackendHooks.h"
#include "base/NotificationCenter.h"
#include "base/SupportDiagnostics.h"
#include "core/AuthKeychain.h"
#include "core/InterfaceLanguage.h"
#include "net/HttpSession.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

using namespace Qt::Literals::StringLiterals;

namespace Backend {

namespace {

// Indexed by the number of the AuthError kind, so the order here must follow the enum's.
const QStringList kindNames{u"tooSoon"_s,  u"deviceLimit"_s, u"wrongCode"_s,   u"expired"_s,
                            u"badEmail"_s, u"offline"_s,     u"unavailable"_s, u"accountDeleting"_s};

// A JSON number that is a whole number within 64 bits. Qt keeps integers exactly; a fractional number is
// not one.
std::optional<qint64> integerValue(const QJsonValue& value) {
    const QVariant variant = value.toVariant();
    if (variant.typeId() == QMetaType::LongLong) {
        return variant.toLongLong();
    }
    if (variant.typeId() == QMetaType::Double) {
        const double d = variant.toDouble();
        // The upper bound is exclusive because 2^63 is a valid double but does not fit in 64
        // signed bits, while -2^63 does; casting a value out of range would be undefined. So 3.0
        // passes, 3.5 and 1e19 do not.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0) {
            return qint64(d);
        }
    }
    return std::nullopt;
}

// A session token goes into the keyring and into every later Authorization header: visible ASCII only (no
// line ends, controls, blanks or other scripts), and of a size a header carries.
constexpr qsizetype maxTokenLength = 4096;

bool isUsableToken(const QString& token) {
    if (token.isEmpty() || token.size() > maxTokenLength) {
        return false;
    }
    return std::all_of(token.cbegin(), token.cend(),
                       [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7f; });
}

// The device list of a device-limit refusal, decoded like the devices page decodes it; none when the refusal
// does not hold a usable choice.
std::optional<DeviceLimit> deviceLimitOf(const QJsonObject& answer) {
    const auto limit = integerValue(answer.value(u"limit"_s));
    const QJsonValue devices = answer.value(u"devices"_s);
    // The limit is narrowed to int below, so a value too large for that is refused here instead of
    // being cut down.
    if (!limit || *limit <= 0 || *limit > std::numeric_limits<int>::max() || !devices.isArray()) {
        return std::nullopt;
    }
    const QJsonArray list = devices.toArray();
    // One entry that is not an object rejects the whole list, so the user is not offered an
    // incomplete choice.
    if (!std::all_of(list.begin(), list.end(), [](const QJsonValue& v) { return v.isObject(); })) {
        return std::nullopt;
    }
    // The decoder takes JSON text, so the parsed array is written out again for it.
    const auto decoded =
        AccountPairing::Device::decodeList(QJsonDocument(list).toJson(QJsonDocument::Compact));
    if (!decoded) {
        return std::nullopt;
    }
    return DeviceLimit{QUuid::createUuid(), int(*limit), *decoded};
}

constexpr double authRequestTimeoutSeconds = 20;
std::atomic<double> authRequestTimeoutForTesting = 0; // 0: none

// Malformed JSON and JSON that is not an object both give an empty object, on which later lookups
// find nothing instead of failing.
QJsonObject objectOf(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    return document.isObject() ? document.object() : QJsonObject();
}

} // namespace

// The kind's number becomes the error's code, so reordering the enum changes the codes as well as
// the names looked up here.
AuthError::AuthError(Kind kind)
    : Error(u"Backend.AuthError"_s, qint64(kind), kindNames.value(int(kind)))
    , m_kind(kind) {}

AuthError AuthError::tooSoon(int seconds) {
    AuthError error(Kind::TooSoon);
    error.m_seconds = seconds;
    return error;
}

AuthError AuthError::deviceLimit(DeviceLimit limit) {
    AuthError error(Kind::DeviceLimit);
    error.m_limit = std::move(limit);
    return error;
}

QString AuthError::userText() const {
    switch (m_kind) {
    case Kind::TooSoon:
        // The placeholder stands in both languages' texts and is filled in after the language has
        // been chosen.
        return InterfaceLanguage::localized(u"Wait %@s before resending."_s, u"%@ 秒后再重发。"_s)
            .replace(u"%@"_s, QString::number(m_seconds));
    case Kind::WrongCode:
        return InterfaceLanguage::localized(u"That code isn't right. Try again."_s,
                                            u"验证码不对，再试一次。"_s);
    case Kind::Expired:
        return InterfaceLanguage::localized(u"The code expired. Click Resend code."_s,
                                            u"验证码已过期，请点重新发送。"_s);
    case Kind::BadEmail:
        return InterfaceLanguage::localized(u"Check the email address."_s, u"邮箱好像不对，检查一下。"_s);
    case Kind::Offline:
        return InterfaceLanguage::localized(u"No internet connection. Check your network."_s,
                                            u"没有网络，检查一下网络。"_s);
    case Kind::AccountDeleting:
        return InterfaceLanguage::localized(
            u"Your previous account is still being deleted. Try again in a minute."_s,
            u"这个邮箱的旧账号还在清理，约一分钟后再试。"_s);
    // A device limit has no wording of its own here and shares the general text; its device list
    // travels in the error instead.
    case Kind::DeviceLimit:
    case Kind::Unavailable:
        break;
    }
    return InterfaceLanguage::localized(u"Velmora is temporarily unavailable. Try again later."_s,
                                        u"Velmora 暂时不可用，稍后再试。"_s);
}

// Logs the failure and returns the error for the caller to throw. Any kind but "offline" becomes
// Unavailable, so the finer cause is found only in the log entry.
AuthError authRequestFailure(const QString& path, const QString& kind, qint64 code) {
    SupportDiagnostics::log(u"auth_request_failed"_s,
                            {{u"path"_s, path}, {u"kind"_s, kind}, {u"code"_s, code}});
    return AuthError(kind == u"offline"_s ? AuthError::Kind::Offline : AuthError::Kind::Unavailable);
}

void setAuthRequestTimeoutForTesting(std::optional<double> seconds) {
    // No value is stored as 0, which brings the normal timeout back.
    authRequestTimeoutForTesting.store(seconds.value_or(0));
}

// The parameters are taken by value because the coroutine still uses the path after suspending,
// when a caller's temporary could be gone.
QCoro::Task<QJsonObject> postAuthRequest(QString path, QJsonObject body) {
    HttpRequest request;
    request.url = url(path);
    request.method = "POST";
    const double testTimeout = authRequestTimeoutForTesting.load();
    request.timeoutSeconds = testTimeout > 0 ? testTimeout : authRequestTimeoutSeconds;
    request.headers.set("Content-Type", "application/json");
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);

    HttpResponse response;
    try {
        // Held in a local so that the task stays alive for as long as the coroutine waits on it.
        const std::shared_ptr<HttpTask> task = HttpSession::shared().start(std::move(request));
        response = co_await *task;
    } catch (const std::exception& error) {
        const auto [kind, code] = classifyNetworkError(error);
        throw authRequestFailure(path, name(kind), code);
    }

    // The body is read before the status is judged, since refusals carry their details in it. A
    // body that is not JSON gives no error text, and the status alone then decides.
    const QJsonObject answer = objectOf(response.body);
    const QJsonValue errorValue = answer.value(u"error"_s);
    const std::optional<QString> serverError =
        errorValue.isString() ? std::optional(errorValue.toString()) : std::nullopt;
    const int status = response.status;

    if (status == 429) {
        // A "retry_in" of 45 is used as it is; a missing, negative, fractional or too large one
        // becomes 60 seconds.
        const auto retryIn = integerValue(answer.value(u"retry_in"_s));
        throw AuthError::tooSoon(
            retryIn && *retryIn >= 0 && *retryIn <= std::numeric_limits<int>::max() ? int(*retryIn) : 60);
    }
    if (status == 409 && serverError == u"device_limit_exceeded"_s) {
        if (auto limit = deviceLimitOf(answer)) {
            throw AuthError::deviceLimit(std::move(*limit));
        }
        // Without a usable device list there is nothing to choose from, so the refusal is reported
        // as a bad answer and not as a device limit.
        throw authRequestFailure(path, u"badResponse"_s, 409);
    }
    if (status == 409 && serverError == u"account_deleting"_s) {
        throw AuthError(AuthError::Kind::AccountDeleting);
    }
    // Tested before the remaining error texts, so a 200 counts as success even if its body holds
    // an "error". Other 2xx statuses end as failures below.
    if (status == 200) {
        co_return answer;
    }
    if (serverError == u"wrong code"_s) {
        throw AuthError(AuthError::Kind::WrongCode);
    }
    if (serverError == u"expired"_s) {
        throw AuthError(AuthError::Kind::Expired);
    }
    if (serverError == u"bad email"_s) {
        throw AuthError(AuthError::Kind::BadEmail);
    }
    // A 503 is logged as "server" and a 404 as "badResponse"; the user sees the same text for
    // both.
    throw authRequestFailure(path, status >= 500 ? u"server"_s : u"badResponse"_s, status);
}

QCoro::Task<void> startSignIn(QString email, QString lang) {
    const QJsonObject body{{u"email"_s, email}, {u"lang"_s, lang}};
    // The answer's content is not needed; returning without an exception means the request was
    // accepted.
    co_await postAuthRequest(u"v1/auth/start"_s, body);
}

QCoro::Task<bool> verifySignInCode(QString email, QString code, QStringList replaceDeviceIds) {
    const QString deviceId = PersonalStorage::deviceID();
    QJsonObject body{
        {u"email"_s, email},
        {u"code"_s, code},
        {u"consent"_s, true},
        {u"deviceId"_s, deviceId},
        {u"name"_s, thisDeviceName(deviceId)},
        {u"platform"_s, u"mac"_s},
    };
    // Sent only when the caller names devices to replace, as after a device-limit refusal.
    if (!replaceDeviceIds.isEmpty()) {
        body.insert(u"replaceDeviceIds"_s, QJsonArray::fromStringList(replaceDeviceIds));
    }
    const QString path = u"v1/auth/verify"_s;
    const QJsonObject answer = co_await postAuthRequest(path, body);
    const QJsonValue token = answer.value(u"token"_s);
    // Checked before anything is stored, so an unusable token leaves the present session as it
    // was.
    if (!token.isString() || !isUsableToken(token.toString())) {
        throw authRequestFailure(path, u"badResponse"_s, 200);
    }
    const QJsonValue answeredEmail = answer.value(u"email"_s);
    const QJsonValue account = answer.value(u"account"_s);
    // The server's form of the address is preferred to the typed one. An answer without an account
    // passes none on, which makes applySignedIn start the binding itself.
    applySignedIn(token.toString(), answeredEmail.isString() ? answeredEmail.toString() : email,
                  account.isString() ? std::optional(account.toString()) : std::nullopt);

    // From here on the session is known to be stored, because applySignedIn throws otherwise; the
    // invite is therefore dropped only once a session has taken its place.
    emitEvent(u"signin_done"_s);
    BackendHooks::speechAccessReset().run();
    Defaults::standard().remove(u"invite"_s);
    AccountServices::ensureDictionaryStore();
    // Not awaited: the binding check runs on its own after the sign-in has returned.
    QMetaObject::invokeMethod(
        &NotificationCenter::instance(), [] { AccountServices::verifyBinding(); }, Qt::QueuedConnection);
    // A missing or non-boolean value counts as not new.
    const QJsonValue isNew = answer.value(u"new"_s);
    co_return isNew.isBool() && isNew.toBool();
}

void applySignedIn(const QString& token, const QString& email, const std::optional<QString>& account) {
    // Signing in is the user's own need of the keychain: a keyring whose prompt was refused may ask again.
    AuthKeychain::askAgain();
    {
        // Held while the session and the account settings change together, and released at the end
        // of this block, before the hooks and observers run.
        AuthLockGuard held;
        postSessionChanged(token, held);
        // Reading the token back shows whether the keyring really kept it. If not, the throw comes
        // before the email and account ID are touched.
        if (AuthKeychain::string(u"session"_s) != token) {
            throw PersonalCrypto::Failure::storage();
        }
        Defaults& defaults = Defaults::standard();
        defaults.set(u"email"_s, email);
        if (account) {
            defaults.set(u"personalAccountID"_s, *account);
        } else {
            // An ID left from an earlier account would otherwise be paired with the new session.
            defaults.remove(u"personalAccountID"_s);
        }
    }
    BackendHooks::accountChanged().run();
    NotificationCenter::instance().post(Notifications::personalAccountChanged);
    NotificationCenter::instance().post(Notifications::historyAccountChanged);
    if (!account) {
        // Read again because the lock has been released and handlers have run since the token was
        // stored; if no session is left, no binding starts.
        if (const auto session = AuthKeychain::string(u"session"_s)) {
            awaitPersonalBinding(startPersonalBinding(*session));
        }
    }
}

} // namespace Backend
