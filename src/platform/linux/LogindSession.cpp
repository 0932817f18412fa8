/*
 * Turns the login manager's D-Bus signals into prepareForSleep, locked and activeChanged. The
 * constructor subscribes to the sleep signal and asks which session this process belongs to; once
 * the reply names one, watchSession subscribes to that session's lock and property signals. Lock
 * and activity changes before that reply go unnoticed.
 */
#include "platform/linux/LogindSession.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString managerPath = u"/org/freedesktop/login1"_s;
const QString managerInterface = u"org.freedesktop.login1.Manager"_s;
const QString sessionInterface = u"org.freedesktop.login1.Session"_s;
const QString propertiesInterface = u"org.freedesktop.DBus.Properties"_s;
constexpr int callTimeoutMs = 5000;

// A non-empty name must belong to a connection already registered with QtDBus; otherwise the
// result is not connected and the constructor stops early.
QDBusConnection busFor(const QString& name) {
    return name.isEmpty() ? QDBusConnection::systemBus() : QDBusConnection(name);
}

} // namespace

LogindSession::LogindSession(const QString& busName, const QString& service)
    : m_busName(busName)
    , m_service(service) {
    QDBusConnection bus = busFor(m_busName);
    if (!bus.isConnected()) {
        return;
    }
    // Sleep is announced by the manager rather than by a session, so this works even when no
    // session is found.
    bus.connect(m_service, managerPath, managerInterface, u"PrepareForSleep"_s, this,
                SLOT(sleepSignal(bool)));
    QDBusMessage call =
        QDBusMessage::createMethodCall(m_service, managerPath, managerInterface, u"GetSessionByPID"_s);
    call << uint(QCoreApplication::applicationPid());
    // Being a child of this object, the watcher goes away with it, and a late reply cannot reach a
    // destroyed session.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        // A process outside any session (a service, a test) has no lock or seat to follow.
        if (!reply.isError() && reply.value().path().startsWith(managerPath + u"/session/"_s)) {
            watchSession(reply.value().path());
        }
    });
}

void LogindSession::watchSession(const QString& path) {
    QDBusConnection bus = busFor(m_busName);
    bus.connect(m_service, path, sessionInterface, u"Lock"_s, this, SLOT(lockSignal()));
    bus.connect(m_service, path, propertiesInterface, u"PropertiesChanged"_s, this,
                SLOT(propertiesChanged(QDBusMessage)));
}

void LogindSession::sleepSignal(bool sleeping) {
    Q_EMIT prepareForSleep(sleeping);
}

void LogindSession::lockSignal() {
    Q_EMIT locked();
}

// Takes the whole message so the map of changed values can be unpacked by hand. Argument 0 is the
// interface whose properties changed, argument 1 the map.
void LogindSession::propertiesChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2 || arguments[0].toString() != sessionInterface ||
        !arguments[1].canConvert<QDBusArgument>()) {
        return;
    }
    QVariantMap changed;
    arguments[1].value<QDBusArgument>() >> changed;
    // If Active is not in the map this is an invalid QVariant, which the bool test below rejects,
    // so changes to other properties are ignored.
    const QVariant value = changed.value(u"Active"_s);
    const QVariant inner = value.metaType() == QMetaType::fromType<QDBusVariant>()
                               ? qvariant_cast<QDBusVariant>(value).variant()
                               : value;
    if (inner.metaType() != QMetaType::fromType<bool>()) {
        return;
    }
    const bool active = inner.toBool();
    // m_active starts as true, so a first report of true emits nothing, a following false emits
    // once, and a repeated false is dropped.
    if (active != m_active) {
        m_active = active;
        Q_EMIT activeChanged(active);
    }
}
