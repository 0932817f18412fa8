#pragma once

#include "net/HttpSession.h"

#include <QCoro/QCoroFwd>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

// The client of the Velmora backend: the request core and the session state every account flow shares.
// Paths are relative to the base URL, without a leading slash ("v1/usage"); bodies and answers are JSON
// objects; only status 200 is success.
namespace Backend {

// What send() throws for every answer other than 200: domain "Backend", code the HTTP status (0 when the
// answer was not an HTTP answer), described as the status, a blank and the answer's "error" member.
class Failure : public Error {
public:
    Failure(int status, const QJsonObject& answer);
    int status() const { return int(code()); }
};

// ---- request core

// The backend's base URL: BuildInfo::backendUrl, or VELMORA_BACKEND_URL when that is an https URL or an http
// URL to a loopback address. Made once on first use.
QUrl baseURL();
// What baseURL() makes of the built URL and the environment's value (empty when unset).
QUrl chooseBaseURL(const QString& built, const QString& environment);
// Points the client at a stand-in backend (tests); none goes back to baseURL().
void setBaseURLOverride(const std::optional<QUrl>& url);

// The base URL with `path` appended below its path, "/" separating segments. Every segment is
// percent-encoded ("?" and "#" included), so a path never reaches another host or becomes a query; dot
// segments are sent as they are, never resolved here. `query` is set as is.
QUrl url(const QString& path, const QString& query = {});

// Tests: the timeout built requests start with, in place of 15 s, so a silent backend fails fast; none
// restores 15 s.
void setBuilderTimeoutForTesting(std::optional<double> seconds);

// The user-defaults text "invite", or none when it is missing or empty.
std::optional<QString> inviteToken();

// A JSON request to `path` with a timeout of 15 s and "Authorization: Bearer " followed by the session token,
// else the invite token, else nothing. A body sets "Content-Type: application/json"; a body for "v1/cleanup"
// gets the clean-up extras first, built under authLock(), so the caller must not hold that lock.
HttpRequest authorizedRequest(const QString& path, const QByteArray& method,
                              const std::optional<QJsonObject>& body = std::nullopt);

// `body` with what BackendHooks::requestBody adds: "shareVoiceText" (the current account's consent to share
// transcripts) and, unless the domain profile is off, "profile". Keys the body had are replaced.
QJsonObject attachProfile(QJsonObject body);

struct SendOptions {
    // A 401 answer to a request that carried the stored session token signs this device out.
    bool signOutOnUnauthorized = true;
    // With a label the request is hedged, and the label names it in diagnostics ("soniox_key", "cleanup").
    std::optional<QString> hedgeLabel;
    double hedgeDelay = 0;
    bool useDefaultHedgeDelay = true; // 1.2 s for "soniox_key", 3 s otherwise
    std::optional<QString> traceId;   // the round's trace id, for diagnostics only
    std::stop_token cancel;
};

// Sends the request and returns the JSON object of a 200 answer (empty when the body is not one). Throws the
// transfer's HttpTransferError, Failure for any other status, and CancellationError when a hedged send is
// cancelled during its delay. Awaited on a thread with an event loop.
QCoro::Task<QJsonObject> send(HttpRequest request, SendOptions options = {});

// The mapping of an answer that send() applies: the object of a 200 answer, else the 401 rule and Failure.
// For callers that wait for a transfer synchronously (HttpTask::waitForFinished). Off the main thread the
// sign-out of the 401 rule is handed to the main thread and happens shortly after the throw.
QJsonObject handleAuthorizedResponse(const HttpRequest& request, const HttpResponse& response,
                                     bool signOutOnUnauthorized);

// The raw values of every personal category, in order ("words" ... "learningHistory").
QStringList supportedCategories();

// What a caller of request() may add: a timeout in place of the builder's 15 s, header fields, and whether a
// 200 answer must be a JSON object (else it throws HttpTransferError CannotParseResponse rather than reading
// as an empty object).
struct RequestOptions {
    std::optional<double> timeoutSeconds;
    QList<std::pair<QByteArray, QByteArray>> headers;
    bool objectRequired = false;
    // Off for a caller that handles a refused session itself before anyone signs out (the personal sync
    // engine first marks its session token as revoked).
    bool signOutOnUnauthorized = true;
    // In place of the transfer's own bound on the answer's size: a larger body fails the transfer.
    std::optional<qint64> maxResponseBytes;
};

// The account and personal-data routine: sends with `token` as the bearer token and returns the JSON object
// of a 200 answer. Throws the transfer's HttpTransferError or PersonalFailure. A 401 for the stored session
// token signs this device out unless the options say otherwise.
QCoro::Task<QJsonObject> request(QString path, QByteArray method, std::optional<QJsonObject> body,
                                 QString token, RequestOptions options = {});
// The same routine for an answer that is read elsewhere (a long one, decoded off the main thread): the body
// of a 200 answer as it came. Fails as request() does; `objectRequired` is the caller's to check.
QCoro::Task<QByteArray> requestBody(QString path, QByteArray method, std::optional<QJsonObject> body,
                                    QString token, RequestOptions options = {});

enum class NetworkFailureKind { Offline, Timeout, Dns, Tls, Connect, Server, BadResponse, Unknown };
QString name(NetworkFailureKind kind); // "offline", "timeout", ... "badResponse", "unknown"
// The kind of a failed transfer and the error's own code (0 for an exception that is not an Error).
std::pair<NetworkFailureKind, qint64> classifyNetworkError(const std::exception& error);

// ---- session state

// The one process-wide mutex of the account state: the session token, "email" and "personalAccountID" change
// together under it. Never held across a network request. Defaults::changed for "email" and
// "personalAccountID" fires while it is held: handlers of that signal must not take it.
std::mutex& authLock();

// Holds authLock() like a lock_guard and posts the notifications queued on it once the lock is released, so
// no observer ever runs while the lock is held.
class AuthLockGuard {
public:
    AuthLockGuard();
    ~AuthLockGuard();
    AuthLockGuard(const AuthLockGuard&) = delete;
    AuthLockGuard& operator=(const AuthLockGuard&) = delete;

    void postAfterUnlock(const QString& notification);
    // Releases the lock and posts at once.
    void unlock();

private:
    std::unique_lock<std::mutex> m_lock;
    QStringList m_pending;
};

// Replaces the session token (none: signed out): drops the loaded contextual corrections and the prepared
// recognizer access, writes the auth keychain item "session", and posts "Velmora.sessionChanged" when `held`
// releases the lock. The e-mail and the personal account id are the caller's to write.
void postSessionChanged(const std::optional<QString>& token, AuthLockGuard& held);

// Signs this device out locally, whatever the state before: no session, no "email" or "personalAccountID",
// no personal binding token, personal owner "local"; then posts "velmora.personalAccountChanged" and
// "velmora.historyAccountChanged". The invite stays. On the main thread; never fails.
void signOutLocally();

// The local sign-out of a session the backend refused (a 401 for it, a revoked binding), then the
// sessionRefused hooks, which take the user back to sign-in. On the main thread.
void signOutAfterRefusal();

} // namespace Backend
