#pragma once

#include <QString>
#include <optional>

// Binding a session to its personal account and to this device, the user's sign-out, and the name under which
// this device is known to the backend.
namespace Backend {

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
