#pragma once

#include "backend/AccountPairing.h"
#include "base/Error.h"

#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

// Sign-in by e-mail code: asking for a code, trading it for a session within the account's device limit, and
// storing the signed-in identity.
namespace Backend {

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

// Logs "auth_request_failed" for a sign-in request and gives the error to show: offline for "offline", else
// unavailable.
AuthError authRequestFailure(const QString& path, const QString& kind, qint64 code);

} // namespace Backend
