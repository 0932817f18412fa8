#include "platform/linux/LinuxPermissions.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

bool LinuxPermissions::microphoneAuthorized() const {
    return true;
}

bool LinuxPermissions::accessibilityTrusted() const {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    // Asking must not start the accessibility bus: a bus nobody started means accessibility is off.
    get.setAutoStartService(false);
    const QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return false;
    }
    return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
}
