#pragma once

#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <exception>
#include <memory>
#include <optional>

// Binding a session to its personal account and to this device, the user's sign-out, and the name under which
// this device is known to the backend.
namespace Backend {

// One running or finished binding of a session token. Shared: everyone who starts the binding for the same
// token while it runs gets the same object.
class PersonalBinding : public QObject {
    Q_OBJECT
public:
    explicit PersonalBinding(QString token);

    const QString& token() const { return m_token; }
    bool isFinished() const { return m_finished; }
    // The failure of a finished binding; null when it succeeded or still runs.
    std::exception_ptr error() const { return m_error; }

    // Waits until the binding ends; rethrows its failure.
    QCoro::Task<void> wait();

    void finish(std::exception_ptr error);

Q_SIGNALS:
    void finished();

private:
    QString m_token;
    bool m_finished = false;
    std::exception_ptr m_error;
};

// Starts binding the session `token` (main thread), or returns the binding already running for it. Fails with
// the request's error, or with PersonalCrypto::Failure (account) when the session changed meanwhile or the
// backend's answer names another account or device.
std::shared_ptr<PersonalBinding> startPersonalBinding(const QString& token);
// Waits for a binding and logs its failure as "personal_binding_failed"; never fails (main thread).
QCoro::Task<void> awaitPersonalBinding(std::shared_ptr<PersonalBinding> binding);

// Signs this device out locally, then tells the backend with the token it had; clears the invite. Never
// fails.
QCoro::Task<void> signOut();

// The device name sent to the backend: the trimmed name cut to 80 UTF-16 units on a character boundary, or
// the fallback with the device id's last six characters when the name is empty or generic ("localhost").
QString deviceName(const std::optional<QString>& name, const QString& fallback, const QString& deviceId,
                   bool alwaysSuffix);
// This computer's name as the system gives it (the host name); absent when it gives none.
std::optional<QString> computerName();
// The fallback for a computer without a usable name.
inline const QString deviceNameFallback = QStringLiteral("Linux");
// deviceName() of this computer for `deviceId`.
QString thisDeviceName(const QString& deviceId);

// The value of the personalization item "personal-binding-token" for a session token on this device: the
// SHA-256 hex of the token, "|" and the device id.
QString bindingTokenValue(const QString& sessionToken, const QString& deviceId);

} // namespace Backend
