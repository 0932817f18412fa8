/*
 * Builds requests to the backend, runs them and turns the answers into JSON or exceptions. send()
 * runs a request built beforehand and throws Failure, while request() and requestBody() build
 * their own through exchange() and throw PersonalFailure. On both paths a 401 for the stored
 * session signs the device out on the main thread before the exception leaves, unless the options
 * switch that off. handleAuthorizedResponse() does the same for an answer a synchronous caller
 * already has. Session changes happen under authLock(), and AuthLockGuard holds their
 * notifications back until the lock is released.
 */
#include "backend/Backend.h"

#include "BuildInfo.h"
#include "backend/BackendHooks.h"
#include "backend/HedgedTransport.h"
#include "backend/NetMetricsProbe.h"
#include "backend/PersonalFailure.h"
#include "backend/RequestProbe.h"
#include "base/MainThreadHop.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "base/ServiceAddress.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"
#include "core/AuthKeychain.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalModel.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <atomic>

using namespace Qt::Literals::StringLiterals;

namespace Backend {

namespace {

const QString sessionItem = u"session"_s;
const QString cleanupPath = u"v1/cleanup"_s;
constexpr double builderTimeoutSeconds = 15.0;
std::atomic<double> builderTimeoutForTesting = 0; // 0: none

// Guards overrideURL, which may be replaced while another thread builds an address.
std::mutex overrideMutex;
std::optional<QUrl> overrideURL;

// How a JSON value reads when printed into an error's description: texts as they are, anything else as JSON.
QString printed(const QJsonValue& value) {
    if (value.isString()) {
        return value.toString();
    }
    if (value.isObject()) {
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    if (value.isArray()) {
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    }
    // A scalar: wrapped in an array for the writer, then unwrapped.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // The number 5 is written as "[5]"; dropping the first and last byte leaves "5".
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// Unreadable JSON and JSON that is not an object both give an empty object, so a caller cannot
// tell them from a real "{}". request() checks the body again when that difference matters.
QJsonObject objectOf(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    return error.error == QJsonParseError::NoError && document.isObject() ? document.object() : QJsonObject();
}

// `lockForCleanup`: a clean-up body gets its extras under authLock (the personal-data routine never takes
// it).
HttpRequest buildRequest(const QUrl& target, const QString& path, const QByteArray& method,
                         const std::optional<QJsonObject>& body, bool lockForCleanup) {
    HttpRequest request;
    request.url = target;
    request.method = method;
    const double testTimeout = builderTimeoutForTesting.load();
    request.timeoutSeconds = testTimeout > 0 ? testTimeout : builderTimeoutSeconds;
    // The stored session comes first, then the invite; with neither, the header is "Bearer " with
    // nothing after it. exchange() replaces this header with the token it was given.
    const QString token = AuthKeychain::string(sessionItem).value_or(inviteToken().value_or(QString()));
    request.headers.set("Authorization", "Bearer " + token.toUtf8());
    if (body) {
        request.headers.set("Content-Type", "application/json");
        QJsonObject payload = *body;
        if (path == cleanupPath) {
            // authLock is not recursive, so building a clean-up request with lockForCleanup while
            // the same thread already holds the lock would deadlock. The lock covers only the
            // addition of the extras, not the JSON writing.
            std::unique_lock lock(authLock(), std::defer_lock);
            if (lockForCleanup) {
                lock.lock();
            }
            payload = attachProfile(std::move(payload));
        }
        request.body = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    }
    return request;
}

// One plain transfer on the shared session; a clean-up request with a trace id logs its transfer metrics.
QCoro::Task<HttpResponse> transfer(HttpRequest request, std::optional<QString> traceId,
                                   std::stop_token cancel) {
    std::shared_ptr<NetMetricsProbe> probe;
    // Only the end of the path is compared, because the base address may have a path of its own in
    // front of it.
    if (traceId && request.url.path().endsWith(u"/v1/cleanup"_s)) {
        probe = std::make_shared<NetMetricsProbe>();
    }
    auto task = HttpSession::shared().start(std::move(request), probe);
    // If a stop was requested before this line, the callback runs at once and cancels the task
    // just started. It is unregistered when the coroutine ends, and its copy of `task` keeps the
    // transfer object alive until then.
    std::stop_callback stop(cancel, [task] { task->cancel(); });
    HttpResponse response = co_await *task;
    if (probe) {
        if (const QVariantMap fields = probe->fields(); !fields.isEmpty()) {
            SupportDiagnostics::log(u"cleanup_net"_s, traceId, fields);
        }
    }
    co_return response;
}

// Main thread: signs out when `token` is still the stored session.
void signOutIfStillCurrent(const QString& token) {
    // Compared here as well as in the callers: the hop to the main thread takes time, and a
    // sign-in during it must not be undone by an old refusal.
    if (AuthKeychain::string(sessionItem) == token) {
        signOutAfterRefusal();
    }
}

// The session a 401 answer signs out: only the session this request was made with, not an invite, another
// owner's token, or a session that changed meanwhile.
std::optional<QString> sessionRefusedBy(const HttpRequest& request, const HttpResponse& response,
                                        bool signOutOnUnauthorized) {
    if (!signOutOnUnauthorized || response.status != 401) {
        return std::nullopt;
    }
    const std::optional<QString> session = AuthKeychain::string(sessionItem);
    // The whole header is compared with what the stored session would produce, so the request must
    // still carry the header it was sent with when this runs.
    if (session && request.headers.value("Authorization") == "Bearer " + session->toUtf8()) {
        return session;
    }
    return std::nullopt;
}

} // namespace

// Status 403 with {"error":"limit"} gives the description "403 limit". Without an "error" member
// only the status and the space after it remain.
Failure::Failure(int status, const QJsonObject& answer)
    : Error(u"Backend"_s, status,
            QString::number(status) + u' ' +
                (answer.contains(u"error"_s) ? printed(answer.value(u"error"_s)) : QString())) {}

// The environment's address wins when ServiceAddress accepts it, otherwise the built-in one is
// used. Strict parsing turns a malformed built-in address into an invalid QUrl instead of
// repairing it.
QUrl chooseBaseURL(const QString& built, const QString& environment) {
    return ServiceAddress::accepted(environment, u"https"_s, u"http"_s)
        .value_or(QUrl(built, QUrl::StrictMode));
}

QUrl baseURL() {
    {
        std::lock_guard lock(overrideMutex);
        if (overrideURL) {
            return *overrideURL;
        }
    }
    // Worked out once, on the first call without an override; later changes to the environment
    // variable have no effect. The override is looked at on each call, so it can be set and
    // cleared at any time.
    static const QUrl made =
        chooseBaseURL(QString::fromUtf8(BuildInfo::backendUrl), qEnvironmentVariable("VELMORA_BACKEND_URL"));
    return made;
}

void setBuilderTimeoutForTesting(std::optional<double> seconds) {
    // Zero or a negative value also leaves the normal 15 seconds in force, since buildRequest()
    // only takes a positive one.
    builderTimeoutForTesting.store(seconds.value_or(0));
}

void setBaseURLOverride(const std::optional<QUrl>& url) {
    std::lock_guard lock(overrideMutex);
    overrideURL = url;
}

QUrl url(const QString& path, const QString& query) {
    // The path is appended to the base address's own path: "/api" and "/v1/a b" give
    // "/api/v1/a%20b". A query or fragment in the base address is dropped.
    QByteArray encoded = baseURL().toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (!encoded.endsWith('/')) {
        encoded += '/';
    }
    QByteArrayList segments;
    qsizetype start = 0;
    while (start < path.size() && path[start] == u'/') {
        // Leading slashes are skipped because the base already ends with one; otherwise the result
        // would contain an empty segment. Empty segments further inside the path are kept.
        ++start;
    }
    for (const QString& segment : path.mid(start).split(u'/')) {
        // Each segment must arrive unencoded: "%20" would become "%2520". A "?" becomes "%3F" and
        // so stays in the path, which is why a query has its own parameter.
        segments.append(QUrl::toPercentEncoding(segment));
    }
    QUrl result = QUrl::fromEncoded(encoded + segments.join('/'), QUrl::StrictMode);
    // Setting an empty but non-null query would leave a lone "?" at the end of the address.
    if (!query.isEmpty()) {
        result.setQuery(query, QUrl::TolerantMode);
    }
    return result;
}

std::optional<QString> inviteToken() {
    std::optional<QString> invite = Defaults::standard().textValue(u"invite"_s);
    // A stored but empty invite counts as none.
    if (!invite || invite->isEmpty()) {
        return std::nullopt;
    }
    return invite;
}

HttpRequest authorizedRequest(const QString& path, const QByteArray& method,
                              const std::optional<QJsonObject>& body) {
    return buildRequest(url(path), path, method, body, true);
}

QJsonObject attachProfile(QJsonObject body) {
    // The hook works on this function's own copy of the body. For clean-up requests from
    // authorizedRequest() it runs with authLock held, so nothing it calls may take that lock.
    BackendHooks::requestBody().run(body);
    return body;
}

QCoro::Task<QJsonObject> send(HttpRequest request, SendOptions options) {
    HttpResponse response;
    if (options.hedgeLabel) {
        const double delay = options.useDefaultHedgeDelay
                                 ? HedgedTransport::hedgeDelay(options.hedgeLabel, false)
                                 : options.hedgeDelay;
        // The request is copied, here and in the plain transfer below, because its Authorization
        // header is needed again after the answer to decide whether the session was refused.
        HedgedAnswer answer = co_await sendHedged(request, delay, options.cancel);
        const QVariantMap fields =
            co_await HedgedTransport::report(answer.result.hedged, answer.result.winner, answer.probe);
        // Logged before the status is examined, so refused requests leave their timing too. A
        // transfer that throws never gets here.
        SupportDiagnostics::log(*options.hedgeLabel + u"_timing"_s, options.traceId, fields);
        response = std::move(answer.result.value);
    } else {
        response = co_await transfer(request, options.traceId, options.cancel);
    }
    // Only 200 is a success; another 2xx status such as 204 is thrown as a Failure. A 200 whose
    // body is not an object returns an empty one.
    if (response.status == 200) {
        co_return objectOf(response.body);
    }
    if (const auto refused = sessionRefusedBy(request, response, options.signOutOnUnauthorized)) {
        // Signed out before the caller hears of the failure; the worker resumes afterwards instead of
        // waiting. A named awaiter: g++ 12 destroys temporaries inside a co_await operand twice.
        MainThreadHop signOut{[token = *refused] {
            signOutIfStillCurrent(token);
        }};
        co_await signOut;
    }
    throw Failure(response.status, objectOf(response.body));
}

QJsonObject handleAuthorizedResponse(const HttpRequest& request, const HttpResponse& response,
                                     bool signOutOnUnauthorized) {
    const QJsonObject answer = objectOf(response.body);
    if (response.status == 200) {
        return answer;
    }
    if (const auto refused = sessionRefusedBy(request, response, signOutOnUnauthorized)) {
        // A synchronous caller cannot hop and resume, and must not wait for the main thread (which may be
        // waiting for it): the sign-out is handed over and follows shortly.
        const QString token = *refused;
        QCoreApplication* app = QCoreApplication::instance();
        // On the main thread, or without an application object, the sign-out is complete before
        // the exception is thrown. From another thread the caller may see the exception while the
        // session is still stored.
        if (!app || QThread::currentThread() == app->thread()) {
            signOutIfStillCurrent(token);
        } else {
            runOn(app, [token] { signOutIfStillCurrent(token); });
        }
    }
    throw Failure(response.status, answer);
}

QStringList supportedCategories() {
    QStringList names;
    for (PersonalCategory category : PersonalCategories::all) {
        names.append(PersonalCategories::rawValue(category));
    }
    return names;
}

namespace {

// The request and its failures, for request() and requestBody(): a 200 answer comes back as it is.
QCoro::Task<HttpResponse> exchange(QString path, QByteArray method, std::optional<QJsonObject> body,
                                   QString token, RequestOptions options) {
    QString query;
    // The path is compared exactly as the caller passed it, before any query is cut off below.
    if (path == u"v1/personalization"_s && method == "GET") {
        query = u"supportedCategories="_s + supportedCategories().join(u',');
    }
    if (path == u"v1/personalization/sync"_s || path == u"v1/personalization/policy"_s) {
        // A missing body becomes an object with just the categories; a "supportedCategories"
        // member from the caller is overwritten.
        QJsonObject withCategories = body.value_or(QJsonObject());
        withCategories.insert(u"supportedCategories"_s, QJsonArray::fromStringList(supportedCategories()));
        body = std::move(withCategories);
    }
    // A query the caller wrote into the path is kept as the query; the rest is appended like any path.
    if (const qsizetype question = path.indexOf(u'?'); question >= 0) {
        const QString own = path.mid(question + 1);
        query = query.isEmpty() ? own : own + u'&' + query;
        path.truncate(question);
    }
    HttpRequest built = buildRequest(url(path, query), path, method, body, false);
    // Replaces the stored session's token with the caller's, since the two can belong to different
    // owners. The caller's headers follow and are therefore applied over these defaults.
    built.headers.set("Authorization", "Bearer " + token.toUtf8());
    for (const auto& [name, value] : options.headers) {
        built.headers.set(name, value);
    }
    if (options.timeoutSeconds) {
        built.timeoutSeconds = *options.timeoutSeconds;
    }
    if (options.maxResponseBytes) {
        built.maxResponseBytes = *options.maxResponseBytes;
    }

    HttpResponse response = co_await *HttpSession::shared().start(std::move(built));
    if (response.status == 200) {
        co_return response;
    }
    const QJsonObject answer = objectOf(response.body);
    // Only a refusal of the token that is still stored leads to a sign-out; a refused invite or
    // older token just raises the exception. signOutIfStillCurrent() compares once more after the
    // hop.
    if (response.status == 401 && options.signOutOnUnauthorized &&
        AuthKeychain::string(sessionItem) == token) {
        MainThreadHop signOut{[token] {
            signOutIfStillCurrent(token);
        }};
        co_await signOut;
    }
    const QJsonValue code = answer.value(u"error"_s);
    // The code is the answer's "error" text. A 503 with an HTML page, or with an "error" that is
    // not a string, therefore gives "network", while the status stays 503.
    throw PersonalFailure(response.status, code.isString() ? code.toString() : u"network"_s, answer);
}

} // namespace

QCoro::Task<QJsonObject> request(QString path, QByteArray method, std::optional<QJsonObject> body,
                                 QString token, RequestOptions options) {
    // Read before `options` is moved into exchange().
    const bool objectRequired = options.objectRequired;
    const HttpResponse response = co_await exchange(std::move(path), std::move(method), std::move(body),
                                                    std::move(token), std::move(options));
    const QJsonObject answer = objectOf(response.body);
    // The body is parsed again because an empty `answer` could come from a valid "{}" as well as
    // from unreadable text. Without objectRequired, both return an empty object.
    if (objectRequired && !QJsonDocument::fromJson(response.body).isObject()) {
        throw HttpTransferError(HttpTransferError::CannotParseResponse, u"answer is not a JSON object"_s);
    }
    co_return answer;
}

QCoro::Task<QByteArray> requestBody(QString path, QByteArray method, std::optional<QJsonObject> body,
                                    QString token, RequestOptions options) {
    HttpResponse response = co_await exchange(std::move(path), std::move(method), std::move(body),
                                              std::move(token), std::move(options));
    // The bytes go back unparsed, so checking their format is left to the caller.
    co_return std::move(response.body);
}

QString name(NetworkFailureKind kind) {
    switch (kind) {
    case NetworkFailureKind::Offline:
        return u"offline"_s;
    case NetworkFailureKind::Timeout:
        return u"timeout"_s;
    case NetworkFailureKind::Dns:
        return u"dns"_s;
    case NetworkFailureKind::Tls:
        return u"tls"_s;
    case NetworkFailureKind::Connect:
        return u"connect"_s;
    case NetworkFailureKind::Server:
        return u"server"_s;
    case NetworkFailureKind::BadResponse:
        return u"badResponse"_s;
    case NetworkFailureKind::Unknown:
        break;
    }
    return u"unknown"_s;
}

// Returns the kind together with the original code, or 0 when the exception is not an Error and
// has none. The kind Server is never returned from here.
std::pair<NetworkFailureKind, qint64> classifyNetworkError(const std::exception& error) {
    const auto* known = dynamic_cast<const Error*>(&error);
    if (!known) {
        return {NetworkFailureKind::Unknown, 0};
    }
    const qint64 code = known->code();
    // Codes only have meaning within their domain, so one from another domain is passed on but not
    // interpreted: a Failure with status 503 gives Unknown and 503.
    if (known->domain() != HttpTransferError::domainName) {
        return {NetworkFailureKind::Unknown, code};
    }
    using E = HttpTransferError;
    switch (code) {
    case E::NotConnectedToInternet:
    case E::InternationalRoamingOff:
    case E::CallIsActive:
    case E::DataNotAllowed:
        return {NetworkFailureKind::Offline, code};
    case E::TimedOut:
        return {NetworkFailureKind::Timeout, code};
    case E::CannotFindHost:
    case E::DnsLookupFailed:
        return {NetworkFailureKind::Dns, code};
    case E::CannotConnectToHost:
    case E::NetworkConnectionLost:
        return {NetworkFailureKind::Connect, code};
    case E::BadServerResponse:
    case E::ZeroByteResource:
    // Also what request() throws when a required JSON object is missing.
    case E::CannotParseResponse:
        return {NetworkFailureKind::BadResponse, code};
    case E::SecureConnectionFailed:
    case E::ServerCertificateHasBadDate:
    case E::ServerCertificateUntrusted:
    case E::ServerCertificateHasUnknownRoot:
    case E::ServerCertificateNotYetValid:
    case E::ClientCertificateRejected:
    case E::ClientCertificateRequired:
        return {NetworkFailureKind::Tls, code};
    default:
        return {NetworkFailureKind::Unknown, code};
    }
}

// ---- Session state

std::mutex& authLock() {
    // Never deleted, so threads still running while static objects are destroyed can take it.
    static std::mutex* lock = new std::mutex; // lives for the whole process
    return *lock;
}

AuthLockGuard::AuthLockGuard()
    : m_lock(authLock()) {}

AuthLockGuard::~AuthLockGuard() {
    unlock();
}

void AuthLockGuard::postAfterUnlock(const QString& notification) {
    m_pending.append(notification);
}

void AuthLockGuard::unlock() {
    // Calling this early is allowed: the destructor then finds the lock released and posts only
    // what was added since.
    if (m_lock.owns_lock()) {
        m_lock.unlock();
    }
    // The list is emptied before the first notification goes out, so an unlock() made by an
    // observer does not post the same ones again.
    for (const QString& notification : std::exchange(m_pending, {})) {
        NotificationCenter::instance().post(notification);
    }
}

void postSessionChanged(const std::optional<QString>& token, AuthLockGuard& held) {
    // Runs before the replacement, so the hook still finds the old session. The caller's guard
    // holds authLock here, and the hook must not take it.
    BackendHooks::sessionChanging().run();
    AuthKeychain::replace(u"session"_s, token);
    // Observers of the session take authLock themselves, so they hear of it once the caller lets go.
    held.postAfterUnlock(Notifications::sessionChanged);
}

void signOutLocally() {
    VELMORA_ASSERT_MAIN_THREAD();
    // Called before the guard is created, so this hook may take authLock. For the same reason
    // signOutLocally() itself must not be called with authLock held.
    BackendHooks::speechAccessReset().run();
    {
        AuthLockGuard held;
        postSessionChanged(std::nullopt, held);
        // Removed under the same lock as the session, so code holding authLock never sees the old
        // email or account without its session. The invite stays and can serve as the token of
        // later requests.
        Defaults::standard().remove(u"email"_s);
        Defaults::standard().remove(u"personalAccountID"_s);
    }
    try {
        // By now the guard's scope has closed and sessionChanged has been posted; its observers
        // can still find the old binding token and personal owner. A failure in either step is
        // swallowed so that the remaining ones still run.
        PersonalKeychain::set(u"personal-binding-token"_s, std::nullopt);
    } catch (const std::exception&) {
        // A binding token that cannot be deleted is checked again at the next binding.
    }
    try {
        PersonalStorage::setActiveOwner(std::nullopt);
    } catch (const std::exception&) {
        // The personal owner follows the account again when personal data is next opened.
    }
    // Announced last, when the session is gone and the clearing of the binding token and owner has
    // been attempted, so listeners that reload do not pick up the old session.
    BackendHooks::accountChanged().run();
    NotificationCenter::instance().post(Notifications::personalAccountChanged);
    NotificationCenter::instance().post(Notifications::historyAccountChanged);
}

void signOutAfterRefusal() {
    VELMORA_ASSERT_MAIN_THREAD();
    signOutLocally();
    // Runs after the local sign-out, so the hook finds no stored session from before the refusal.
    BackendHooks::sessionRefused().run();
}

} // namespace Backend
