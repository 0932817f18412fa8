#pragma once

#include "platform/LoginSession.h"

#include <QString>

class QDBusMessage;

// The login session through logind (org.freedesktop.login1): the manager's PrepareForSleep, the session's
// Lock and the PropertiesChanged of its Active property. The session is the one of this process
// (GetSessionByPID), asked for without waiting. Without the bus or the service nothing is ever signalled.
class LogindSession : public LoginSession {
    Q_OBJECT

public:
    static inline const QString loginService = QStringLiteral("org.freedesktop.login1");

    // `busName` names a bus connection (the system bus when empty); `service` the logind name on it.
    explicit LogindSession(const QString& busName = {}, const QString& service = loginService);

private Q_SLOTS:
    void sleepSignal(bool sleeping);
    void lockSignal();
    void propertiesChanged(const QDBusMessage& message);

private:
    void watchSession(const QString& path);

    QString m_busName;
    QString m_service;
    bool m_active = true;
};
