/*
 * Answers shortcut calls from fields the test sets and emits shortcut signals when the test asks
 * for them. After start(), handleMessage() records what the client sent and replies; CreateSession
 * and BindShortcuts also report their outcome through respond(), as a Response signal on a request
 * path. The session path from CreateSession and the ids from BindShortcuts are kept and reused by
 * the signal methods, so those are meant to be called after the client has bound. Shortcut lists
 * cross the bus as a custom type that the constructor registers.
 */
#include "support/StandInShortcutsPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString portalService = u"org.freedesktop.portal.Desktop"_s;
const QString portalPath = u"/org/freedesktop/portal/desktop"_s;
const QString shortcutsInterface = u"org.freedesktop.portal.GlobalShortcuts"_s;
// Kept distinct from other connection names in the process, because connectToBus() hands back the
// existing connection for a name already in use.
const QString connectionName = u"stand-in-shortcuts-portal"_s;

// One element of the "a(sa{sv})" lists in BindShortcuts, its results and ShortcutsChanged.
struct StandInShortcut {
    QString id;
    QVariantMap properties;
};

} // namespace

// The macro has to stand at global scope, so the unnamed namespace is closed before it and
// reopened after it.
Q_DECLARE_METATYPE(StandInShortcut)

namespace {

// The order of the two fields makes the wire type "(sa{sv})"; the reading operator below must keep
// the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const StandInShortcut& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, StandInShortcut& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

// The static initializer runs once per process, however many portals are constructed. The list
// needs its own registration besides the entry's, since both reading and sending use the list
// type.
void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<StandInShortcut>();
        qDBusRegisterMetaType<QList<StandInShortcut>>();
        return true;
    }();
    static_cast<void>(registered);
}

// The description is the id itself, not the text the client sent. With ids "dictate" and "stop"
// and a trigger for "dictate" only, the first entry carries both properties and the second has no
// trigger_description at all.
QList<StandInShortcut> entriesFor(const QStringList& ids, const QHash<QString, QString>& triggers) {
    QList<StandInShortcut> entries;
    for (const QString& id : ids) {
        QVariantMap properties{{u"description"_s, id}};
        if (triggers.contains(id)) {
            properties.insert(u"trigger_description"_s, triggers.value(id));
        }
        entries.append({id, properties});
    }
    return entries;
}

} // namespace

StandInShortcutsPortal::StandInShortcutsPortal() {
    registerTypes();
}

// Gives up the object and the name while the connection is still held, then drops the handle so
// that disconnectFromBus() can really close it.
StandInShortcutsPortal::~StandInShortcutsPortal() {
    if (m_bus) {
        m_bus->unregisterObject(portalPath);
        m_bus->unregisterService(portalService);
        m_bus.reset();
        QDBusConnection::disconnectFromBus(connectionName);
    }
}

// A false result can leave the connection open and the name taken; the destructor releases both.
bool StandInShortcutsPortal::start() {
    m_bus.emplace(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName));
    return m_bus->isConnected() && m_bus->registerService(portalService) &&
           m_bus->registerVirtualObject(portalPath, this);
}

QString StandInShortcutsPortal::introspect(const QString&) const {
    return uR"xml(<interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
    <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="ConfigureShortcuts"><arg type="o" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{sv}" direction="in"/></method>
  <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
  <property name="version" type="u" access="read"/>
</interface>
)xml"_s;
}

// Get is the one Properties member answered here; the others, GetAll included, fail the interface
// check below and are returned as unhandled.
bool StandInShortcutsPortal::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    const QList<QVariant> arguments = message.arguments();
    if (message.interface() == u"org.freedesktop.DBus.Properties"_s && message.member() == u"Get"_s) {
        if (arguments.value(0).toString() != shortcutsInterface ||
            arguments.value(1).toString() != u"version"_s) {
            connection.send(
                message.createErrorReply(u"org.freedesktop.DBus.Error.InvalidArgs"_s, u"no such property"_s));
            return true;
        }
        // Either value is wrapped in a variant, so the reply itself is well formed and only the
        // type inside is wrong.
        const QVariant value = badVersion ? QVariant(u"two"_s) : QVariant(version);
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
        return true;
    }
    if (message.interface() != shortcutsInterface) {
        return false;
    }
    if (message.member() == u"CreateSession"_s && message.signature() == u"a{sv}"_s) {
        const QVariantMap options = qdbus_cast<QVariantMap>(arguments.value(0));
        // Recorded even when the session is then declined.
        clientName = message.service();
        // For client ":1.42" and session token "s1" the path ends in "/session/1_42/s1".
        const QString path = portalPath + u"/session/"_s + clientName.mid(1).replace(u'.', u'_') + u'/' +
                             options.value(u"session_handle_token"_s).toString();
        respond(message, options.value(u"handle_token"_s).toString(), sessionResponse,
                sessionResponse == 0 ? QVariantMap{{u"session_handle"_s, path}} : QVariantMap());
        if (sessionResponse == 0) {
            session = path;
        }
        return true;
    }
    if (message.member() == u"BindShortcuts"_s && message.signature() == u"oa(sa{sv})sa{sv}"_s) {
        QList<StandInShortcut> asked;
        // QtDBus delivers this nested type still packed in a QDBusArgument; the signature test
        // above ensures that it unpacks as a list of entries.
        arguments.value(1).value<QDBusArgument>() >> asked;
        // Filled before any answer is chosen, so a test can see what was asked even when the bind
        // is declined or left silent.
        boundIds.clear();
        boundDescriptions.clear();
        for (const StandInShortcut& entry : asked) {
            boundIds.append(entry.id);
            // A missing description adds an empty text, which keeps both lists matched by index.
            boundDescriptions.append(entry.properties.value(u"description"_s).toString());
        }
        const QVariantMap options = qdbus_cast<QVariantMap>(arguments.value(3));
        const QString token = options.value(u"handle_token"_s).toString();
        // Replies with the same request path that respond() would use, but no Response follows.
        if (silentBind) {
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(
                portalPath + u"/request/"_s + message.service().mid(1).replace(u'.', u'_') + u'/' + token))));
            return true;
        }
        QVariantMap results;
        if (badBindResults) {
            results.insert(u"shortcuts"_s, u"Ctrl+Alt+D"_s);
        } else {
            // The extra ids go into this answer only. They are not added to boundIds, so
            // changeTriggers() leaves them out.
            results.insert(u"shortcuts"_s,
                           QVariant::fromValue(entriesFor(boundIds + extraBoundIds, triggers)));
        }
        // A nonzero code sends an empty map, even with badBindResults set.
        respond(message, token, bindResponse, bindResponse == 0 ? results : QVariantMap());
        return true;
    }
    // The signature is not checked, so calls count whatever their arguments. The reply is empty
    // because the method returns nothing.
    if (message.member() == u"ConfigureShortcuts"_s) {
        ++configureCalls;
        connection.send(message.createReply());
        return true;
    }
    connection.send(
        message.createErrorReply(u"org.freedesktop.DBus.Error.UnknownMethod"_s, message.member()));
    return true;
}

void StandInShortcutsPortal::respond(const QDBusMessage& call, const QString& token, uint code,
                                     const QVariantMap& results) {
    const QString request =
        portalPath + u"/request/"_s + call.service().mid(1).replace(u'.', u'_') + u'/' + token;
    // The reply and the signal use one connection, which keeps them in this order for the client.
    m_bus->send(call.createReply(QVariant::fromValue(QDBusObjectPath(request))));
    QDBusMessage response =
        QDBusMessage::createSignal(request, u"org.freedesktop.portal.Request"_s, u"Response"_s);
    response << code << results;
    m_bus->send(response);
}

void StandInShortcutsPortal::emitShortcutSignal(const QString& name, const QString& id,
                                                const QString& sessionPath) {
    QDBusMessage signal = QDBusMessage::createSignal(portalPath, shortcutsInterface, name);
    // An empty sessionPath stands for the current session; another path lets a test signal a
    // session the client does not own. The wrappers fix the wire types: a plain QString would go
    // out as "s" instead of "o", and the timestamp must be 64-bit for "t".
    signal << QVariant::fromValue(QDBusObjectPath(sessionPath.isEmpty() ? session : sessionPath)) << id
           << QVariant::fromValue(quint64(0)) << QVariantMap();
    m_bus->send(signal);
}

// The id is not compared with boundIds, so a shortcut the client never bound can be signalled too.
void StandInShortcutsPortal::activate(const QString& id, const QString& sessionPath) {
    emitShortcutSignal(u"Activated"_s, id, sessionPath);
}

// No pressed state is kept, so this can be sent without an earlier activate().
void StandInShortcutsPortal::deactivate(const QString& id, const QString& sessionPath) {
    emitShortcutSignal(u"Deactivated"_s, id, sessionPath);
}

// Replaces the whole map: an id missing from `changed` loses its trigger_description. The new
// triggers also apply to later BindShortcuts answers.
void StandInShortcutsPortal::changeTriggers(const QHash<QString, QString>& changed) {
    triggers = changed;
    QDBusMessage signal = QDBusMessage::createSignal(portalPath, shortcutsInterface, u"ShortcutsChanged"_s);
    signal << QVariant::fromValue(QDBusObjectPath(session))
           << QVariant::fromValue(entriesFor(boundIds, triggers));
    m_bus->send(signal);
}

void StandInShortcutsPortal::activateWithWrongTypes() {
    QDBusMessage signal = QDBusMessage::createSignal(portalPath, shortcutsInterface, u"Activated"_s);
    // Sends "sis" where Activated is declared as "osta{sv}": the session as a plain text, a number
    // for the id, a text for the timestamp, and no options.
    signal << session << 42 << u"dictate"_s;
    m_bus->send(signal);
}
