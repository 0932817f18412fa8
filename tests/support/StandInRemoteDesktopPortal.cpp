/*
 * Plays the portal from one handler: start() claims the bus name and object path, and
 * handleMessage() then answers each call made there from the public fields the test has set.
 * CreateSession, SelectDevices and a normal Start are answered twice, first with a request path as
 * the method reply, then with a Response signal sent from that path. The `session` path links the
 * calls: a successful CreateSession sets it, SelectDevices and NotifyKeyboardKeysym compare
 * against it, and closeSession() clears it.
 */
#include "support/StandInRemoteDesktopPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString rdPortalService = u"org.freedesktop.portal.Desktop"_s;
const QString rdPortalPath = u"/org/freedesktop/portal/desktop"_s;
const QString remoteDesktopInterface = u"org.freedesktop.portal.RemoteDesktop"_s;
const QString rdConnectionName = u"stand-in-remote-desktop-portal"_s;

QString rdPathOf(const QVariant& value) {
    return value.value<QDBusObjectPath>().path();
}

} // namespace

StandInRemoteDesktopPortal::StandInRemoteDesktopPortal() = default;

// m_bus is set even when start() failed, so this also cleans up after a failed start. The handle
// is reset before disconnectFromBus() because the connection stays open while a QDBusConnection
// still refers to it.
StandInRemoteDesktopPortal::~StandInRemoteDesktopPortal() {
    if (m_bus) {
        m_bus->unregisterObject(rdPortalPath);
        m_bus->unregisterService(rdPortalService);
        m_bus.reset();
        QDBusConnection::disconnectFromBus(rdConnectionName);
    }
}

// Each step runs only if the one before succeeded.
bool StandInRemoteDesktopPortal::start() {
    m_bus.emplace(QDBusConnection::connectToBus(QDBusConnection::SessionBus, rdConnectionName));
    return m_bus->isConnected() && m_bus->registerService(rdPortalService) &&
           m_bus->registerVirtualObject(rdPortalPath, this);
}

// Only describes the interface. handleMessage() checks members and signatures itself, so a changed
// method has to be changed in both places.
QString StandInRemoteDesktopPortal::introspect(const QString&) const {
    return uR"xml(<interface name="org.freedesktop.portal.RemoteDesktop">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/></method>
  <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <property name="AvailableDeviceTypes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
</interface>
)xml"_s;
}

// Members are matched together with their signature, so a known method called with other argument
// types ends in UnknownMethod at the bottom and its arguments are never misread.
bool StandInRemoteDesktopPortal::handleMessage(const QDBusMessage& message,
                                               const QDBusConnection& connection) {
    const QList<QVariant> arguments = message.arguments();
    if (message.interface() == u"org.freedesktop.DBus.Properties"_s) {
        // value(0) gives an invalid QVariant when the argument is absent, so a call without an
        // interface name is refused here too.
        if (arguments.value(0).toString() != remoteDesktopInterface) {
            connection.send(message.createErrorReply(u"org.freedesktop.DBus.Error.UnknownInterface"_s,
                                                     u"no such interface"_s));
            return true;
        }
        const QVariantMap properties =
            badProperties ? QVariantMap{{u"AvailableDeviceTypes"_s, u"keyboard"_s}, {u"version"_s, u"two"_s}}
                          : QVariantMap{{u"AvailableDeviceTypes"_s, availableTypes}, {u"version"_s, version}};
        if (message.member() == u"GetAll"_s) {
            connection.send(message.createReply(QVariant::fromValue(properties)));
        } else if (message.member() == u"Get"_s && properties.contains(arguments.value(1).toString())) {
            // Get has to return a D-Bus variant, hence the QDBusVariant wrapper; the bare value
            // would go out as a plain "u" or "s".
            connection.send(message.createReply(
                QVariant::fromValue(QDBusVariant(properties.value(arguments.value(1).toString())))));
        } else {
            connection.send(
                message.createErrorReply(u"org.freedesktop.DBus.Error.InvalidArgs"_s, u"no such property"_s));
        }
        return true;
    }
    // False leaves the call to QtDBus, which is how introspection requests come to use
    // introspect().
    if (message.interface() != remoteDesktopInterface) {
        return false;
    }
    if (message.member() == u"CreateSession"_s && message.signature() == u"a{sv}"_s) {
        const QVariantMap options = qdbus_cast<QVariantMap>(arguments.value(0));
        // Goes up before the outcome is decided, so a call answered with sessionResponse 1 counts
        // too.
        ++sessionsCreated;
        // Caller ":1.42" with session token "s1" gets the path ending in "/session/1_42/s1";
        // colons and dots are not allowed in object paths.
        const QString path = rdPortalPath + u"/session/"_s + message.service().mid(1).replace(u'.', u'_') +
                             u'/' + options.value(u"session_handle_token"_s).toString();
        respond(message, options.value(u"handle_token"_s).toString(), sessionResponse,
                sessionResponse == 0 ? QVariantMap{{u"session_handle"_s, path}} : QVariantMap());
        // A declined call leaves an earlier session in place.
        if (sessionResponse == 0) {
            session = path;
        }
        return true;
    }
    if (message.member() == u"SelectDevices"_s && message.signature() == u"oa{sv}"_s) {
        QVariantMap options = qdbus_cast<QVariantMap>(arguments.value(1));
        const QString token = options.take(u"handle_token"_s).toString();
        selectOptions = options;
        // The options are recorded before this check, so a call for another session overwrites
        // them as well. Such a call gets code 2 whatever selectResponse says.
        respond(message, token, rdPathOf(arguments.value(0)) == session ? selectResponse : 2, {});
        return true;
    }
    if (message.member() == u"Start"_s && message.signature() == u"osa{sv}"_s) {
        ++startCalls;
        const QString token = qdbus_cast<QVariantMap>(arguments.value(2)).value(u"handle_token"_s).toString();
        // The method call itself still succeeds, so the client is left waiting for the Response.
        // This is tested first and wins over wrongResponseType.
        if (silentStart) {
            connection.send(
                message.createReply(QVariant::fromValue(QDBusObjectPath(requestPath(message, token)))));
            return true;
        }
        if (wrongResponseType) {
            connection.send(
                message.createReply(QVariant::fromValue(QDBusObjectPath(requestPath(message, token)))));
            QDBusMessage response = QDBusMessage::createSignal(
                requestPath(message, token), u"org.freedesktop.portal.Request"_s, u"Response"_s);
            // Two texts give the signature "ss" where a client expects "ua{sv}".
            response << u"0"_s << u"devices=1"_s;
            m_bus->send(response);
            return true;
        }
        QVariantMap results;
        if (startResponse == 0) {
            results.insert(u"devices"_s,
                           badStartResults ? QVariant(u"keyboard"_s) : QVariant(grantedDevices));
            // An invalid QVariant cannot be sent, so the key is left out. A valid one goes out
            // with whatever type it has, which allows a token of the wrong type.
            if (nextToken.isValid()) {
                results.insert(u"restore_token"_s, nextToken);
            }
        }
        respond(message, token, startResponse, results);
        return true;
    }
    if (message.member() == u"NotifyKeyboardKeysym"_s && message.signature() == u"oa{sv}iu"_s) {
        // The empty check refuses keys sent before a session exists or after closeSession(); these
        // count as foreign too and are not added to keysyms.
        if (session.isEmpty() || rdPathOf(arguments.value(0)) != session) {
            ++foreignKeysyms;
            connection.send(message.createErrorReply(u"org.freedesktop.DBus.Error.AccessDenied"_s,
                                                     u"not a started session"_s));
            return true;
        }
        keysyms.append({arguments.value(2).toInt(), arguments.value(3).toUInt()});
        connection.send(message.createReply());
        // Runs last, when the key is already recorded and replied to, so the callback can read
        // keysyms or call closeSession().
        if (onKeysym) {
            onKeysym(keysyms.last().first, keysyms.last().second);
        }
        return true;
    }
    connection.send(
        message.createErrorReply(u"org.freedesktop.DBus.Error.UnknownMethod"_s, message.member()));
    return true;
}

// Needs a started portal and an open session, since the signal is sent from the session's own
// path. That path is cleared only after sending; later keysyms are then refused.
void StandInRemoteDesktopPortal::closeSession() {
    QDBusMessage closed =
        QDBusMessage::createSignal(session, u"org.freedesktop.portal.Session"_s, u"Closed"_s);
    closed << QVariantMap();
    m_bus->send(closed);
    session.clear();
}

// Caller ":1.42" with token "t7" gives the path ending in "/request/1_42/t7". The client can work
// this out before calling and listen there in advance.
QString StandInRemoteDesktopPortal::requestPath(const QDBusMessage& call, const QString& token) const {
    return rdPortalPath + u"/request/"_s + call.service().mid(1).replace(u'.', u'_') + u'/' + token;
}

// The reply goes first so that the client knows the request path before the Response arrives. The
// signal follows at once, so a client that begins listening only after reading the reply may miss
// it.
void StandInRemoteDesktopPortal::respond(const QDBusMessage& call, const QString& token, uint code,
                                         const QVariantMap& results) {
    const QString request = requestPath(call, token);
    m_bus->send(call.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    QDBusMessage response =
        QDBusMessage::createSignal(request, u"org.freedesktop.portal.Request"_s, u"Response"_s);
    response << code << results;
    m_bus->send(response);
}
