#pragma once

#include "backend/AccountPairing.h"
#include "base/Error.h"

#include <QCoroFwd>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>

class QJsonObject;

// Sign-in by e-mail code: asking for a code, trading it for a session within the account's device limit, and
// storing the signed-in identity.
namespace Backend {

enum class NetworkFailureKind;

// The account has reached its device limit: the sign-in screens let the user pick devices to sign out and
// verify again with their ids.
struct DeviceLimit {
    QUuid id; // fresh for each refusal, so each one presents its own choice
    int limit = 0;
    QList<AccountPairing::Device> devices;
};

// Every way a sign-in request can fail, as the sign-in screens show it.
class AuthError : public Error {
public:
    enum class Kind {
        TooSoon,
        DeviceLimit,
        WrongCode,
        Expired,
        BadEmail,
        Offline,
        Unavailable,
        AccountDeleting
    };

    explicit AuthError(Kind kind);
    static AuthError tooSoon(int seconds);
    static AuthError deviceLimit(DeviceLimit limit);

    Kind kind() const { return m_kind; }
    int seconds() const { return m_seconds; }                           // tooSoon
    const std::optional<DeviceLimit>& limit() const { return m_limit; } // deviceLimit

    // The text for the interface language; the device limit has none of its own and uses the unavailable one.
    QString userText() const;

private:
    Kind m_kind;
    int m_seconds = 0;
    std::optional<DeviceLimit> m_limit;
};

// POSTs a JSON object to a sign-in path without a bearer token (20 s). Returns the object of a 200 answer;
// throws AuthError for everything else.
QCoro::Task<QJsonObject> postAuthRequest(QString path, QJsonObject body);

// Tests: the sign-in requests' timeout in place of 20 s, so a silent backend fails fast; none restores it.
void setAuthRequestTimeoutForTesting(std::optional<double> seconds);

// Asks the backend to mail a code to `email`; `lang` is "zh" or "en".
QCoro::Task<void> startSignIn(QString email, QString lang);

// Trades the code for a session and stores it; returns whether the backend reports the account as new. Throws
// AuthError, or PersonalCrypto::Failure (storage) when the session cannot be stored.
QCoro::Task<bool> verifySignInCode(QString email, QString code, QStringList replaceDeviceIds = {});

// Stores the session, the e-mail and the personal account id together and announces the new account; starts
// the personal binding when the backend named no account. Main thread; throws PersonalCrypto::Failure
// (storage) when the session did not stick.
void applySignedIn(const QString& token, const QString& email, const std::optional<QString>& account);

// Logs "auth_request_failed" for a sign-in request and gives the error to show: offline for "offline", else
// unavailable.
AuthError authRequestFailure(const QString& path, const QString& kind, qint64 code);

} // namespace Backend
