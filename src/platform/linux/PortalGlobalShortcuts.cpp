#include "platform/linux/PortalGlobalShortcuts.h"

#include "base/LogRedaction.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString portalService = u"org.freedesktop.portal.Desktop"_s;
const QString portalPath = u"/org/freedesktop/portal/desktop"_s;
const QString shortcutsInterface = u"org.freedesktop.portal.GlobalShortcuts"_s;
const QString requestInterface = u"org.freedesktop.portal.Request"_s;
const QString sessionInterface = u"org.freedesktop.portal.Session"_s;
// A method call's own answer (the request handle) comes at once from a working portal.
constexpr int callTimeoutMs = 5000;
// More entries than any answer about two shortcuts can honestly hold are not read.
constexpr int maxEntries = 64;
constexpr int maxPathLength = 512;

// One element of the portal's a(sa{sv}) lists: a shortcut id and its properties.
struct PortalShortcutEntry {
    QString id;
    QVariantMap properties;
};

} // namespace

Q_DECLARE_METATYPE(PortalShortcutEntry)

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcutEntry& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcutEntry& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcutEntry>();
        qDBusRegisterMetaType<QList<PortalShortcutEntry>>();
        return true;
    }();
    static_cast<void>(registered);
}

QDBusConnection busFor(const QString& name) {
    return name.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(name);
}

bool isObjectPath(const QString& path) {
    static const QRegularExpression pattern(u"^(/[A-Za-z0-9_]+)+$"_s);
    return path.size() <= maxPathLength && pattern.match(path).hasMatch();
}

// A variant as it came off the bus, with the D-Bus variant wrappers taken off (a few levels at most).
QVariant unwrapped(QVariant value) {
    for (int depth = 0; depth < 4 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth) {
        value = qvariant_cast<QDBusVariant>(value).variant();
    }
    return value;
}

// An a{sv} argument of a received message, or nothing when it is of another type.
std::optional<QVariantMap> variantMap(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
        return value.toMap();
    }
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) {
        return std::nullopt;
    }
    const auto argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != u"a{sv}"_s) {
        return std::nullopt;
    }
    return qdbus_cast<QVariantMap>(argument);
}

// The a(sa{sv}) list of shortcuts in `value`, or nothing when it is of another type.
std::optional<QList<PortalShortcutEntry>> shortcutList(const QVariant& value) {
    const QVariant inner = unwrapped(value);
    if (inner.metaType() != QMetaType::fromType<QDBusArgument>()) {
        return std::nullopt;
    }
    const auto argument = inner.value<QDBusArgument>();
    if (argument.currentSignature() != u"a(sa{sv})"_s) {
        return std::nullopt;
    }
    QList<PortalShortcutEntry> entries;
    argument.beginArray();
    while (!argument.atEnd() && entries.size() < maxEntries) {
        PortalShortcutEntry entry;
        argument >> entry;
        entries.append(entry);
    }
    argument.endArray();
    return entries;
}

// A session handle as the portal gives it: an object path, or a text holding one.
QString objectPathOf(const QVariant& value) {
    const QVariant inner = unwrapped(value);
    QString path;
    if (inner.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
        path = inner.value<QDBusObjectPath>().path();
    } else if (inner.metaType() == QMetaType::fromType<QString>()) {
        path = inner.toString();
    }
    return isObjectPath(path) ? path : QString();
}

void logProblem(const QString& message) {
    SupportDiagnostics::log(u"diagnostic"_s,
                            {{u"message"_s, redactForLog(u"global shortcuts portal: "_s + message)}});
}

} // namespace

PortalGlobalShortcuts::PortalGlobalShortcuts(const QString& busName)
    : m_busName(busName) {
    registerTypes();
}

PortalGlobalShortcuts::~PortalGlobalShortcuts() {
    unwatchRequest();
    QDBusConnection bus = busFor(m_busName);
    if (!m_session.isEmpty() && bus.isConnected()) {
        bus.call(QDBusMessage::createMethodCall(portalService, m_session, sessionInterface, u"Close"_s),
                 QDBus::NoBlock);
    }
}

void PortalGlobalShortcuts::bind(const QList<Shortcut>& shortcuts) {
    VELMORA_ASSERT_MAIN_THREAD();
    if (m_state != State::idle) {
        return;
    }
    m_shortcuts = shortcuts;
    if (!busFor(m_busName).isConnected()) {
        setState(State::unavailable);
        return;
    }
    setState(State::binding);
    readVersion();
}

bool PortalGlobalShortcuts::canConfigure() const {
    return m_state == State::bound && m_version >= 2;
}

void PortalGlobalShortcuts::configure() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!canConfigure()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface,
                                                       u"ConfigureShortcuts"_s);
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QString() << QVariantMap();
    auto* watcher = new QDBusPendingCallWatcher(busFor(m_busName).asyncCall(call, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError()) {
            logProblem(u"ConfigureShortcuts failed: "_s + w->error().name());
        }
    });
}

void PortalGlobalShortcuts::readVersion() {
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath,
                                                       u"org.freedesktop.DBus.Properties"_s, u"Get"_s);
    call << shortcutsInterface << u"version"_s;
    auto* watcher = new QDBusPendingCallWatcher(busFor(m_busName).asyncCall(call, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        // No portal, or one without the interface (Debian 12's own portals): nothing to bind through.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != u"v"_s) {
            setState(State::unavailable);
            return;
        }
        const QVariant version = unwrapped(reply.arguments().value(0));
        if (version.metaType() != QMetaType::fromType<uint>() || version.toUInt() == 0) {
            logProblem(u"unusable version"_s);
            setState(State::unavailable);
            return;
        }
        m_version = version.toUInt();
        createSession();
    });
}

void PortalGlobalShortcuts::createSession() {
    const QString sessionToken =
        u"velmora_%1"_s.arg(QRandomGenerator::system()->generate64() & 0xffffffffffffULL, 0, 16);
    request(u"CreateSession"_s, {QVariantMap{{u"session_handle_token"_s, sessionToken}}},
            [this](uint code, const QVariantMap& results) {
                const QString session = objectPathOf(results.value(u"session_handle"_s));
                if (code != 0 || session.isEmpty()) {
                    logProblem(code != 0 ? u"CreateSession declined (%1)"_s.arg(code)
                                         : u"CreateSession gave no usable session"_s);
                    setState(State::refused);
                    return;
                }
                m_session = session;
                QDBusConnection bus = busFor(m_busName);
                bus.connect(portalService, portalPath, shortcutsInterface, u"Activated"_s, this,
                            SLOT(onActivated(QDBusMessage)));
                bus.connect(portalService, portalPath, shortcutsInterface, u"Deactivated"_s, this,
                            SLOT(onDeactivated(QDBusMessage)));
                bus.connect(portalService, portalPath, shortcutsInterface, u"ShortcutsChanged"_s, this,
                            SLOT(onShortcutsChanged(QDBusMessage)));
                bindShortcuts();
            });
}

void PortalGlobalShortcuts::bindShortcuts() {
    QList<PortalShortcutEntry> entries;
    for (const Shortcut& shortcut : std::as_const(m_shortcuts)) {
        QVariantMap properties{{u"description"_s, shortcut.description}};
        if (!shortcut.preferredTrigger.isEmpty()) {
            properties.insert(u"preferred_trigger"_s, shortcut.preferredTrigger);
        }
        entries.append({shortcut.id, properties});
    }
    request(u"BindShortcuts"_s,
            {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(entries), QString(),
             QVariantMap()},
            [this](uint code, const QVariantMap& results) {
                if (code != 0) {
                    logProblem(u"BindShortcuts declined (%1)"_s.arg(code));
                    setState(State::refused);
                    return;
                }
                takeTriggers(results.value(u"shortcuts"_s));
                setState(State::bound);
            });
}

void PortalGlobalShortcuts::request(const QString& method, QList<QVariant> arguments,
                                    std::function<void(uint, const QVariantMap&)> answered) {
    QDBusConnection bus = busFor(m_busName);
    const QString token =
        u"velmora_%1_%2"_s.arg(++m_tokens).arg(QRandomGenerator::system()->generate(), 0, 16);
    QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
    options.insert(u"handle_token"_s, token);
    arguments.append(options);
    // The request object's path follows from the token: watched before the call, so a quick answer is heard.
    QString sender = bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    m_answered = std::move(answered);
    watchRequest(portalPath + u"/request/"_s + sender + u'/' + token);
    const quint64 generation = ++m_requestGeneration;

    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, method);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, callTimeoutMs), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [this, generation, method](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (generation != m_requestGeneration || m_state != State::binding) {
                return;
            }
            const QDBusMessage reply = w->reply();
            const QString handle = reply.type() == QDBusMessage::ReplyMessage && reply.signature() == u"o"_s
                                       ? objectPathOf(reply.arguments().value(0))
                                       : QString();
            if (handle.isEmpty()) {
                logProblem(method + u" failed: "_s +
                           (reply.type() == QDBusMessage::ErrorMessage ? reply.errorName() : u"no handle"_s));
                unwatchRequest();
                setState(State::refused);
                return;
            }
            // An older portal picks its own path: follow it.
            if (handle != m_requestPath) {
                watchRequest(handle);
            }
        });
    QTimer::singleShot(responseTimeoutMs, this, [this, generation, method] {
        if (generation == m_requestGeneration && m_state == State::binding) {
            logProblem(method + u" was never answered"_s);
            unwatchRequest();
            setState(State::refused);
        }
    });
}

void PortalGlobalShortcuts::watchRequest(const QString& path) {
    unwatchRequest();
    m_requestPath = path;
    busFor(m_busName).connect(portalService, path, requestInterface, u"Response"_s, this,
                              SLOT(onResponse(QDBusMessage)));
}

void PortalGlobalShortcuts::unwatchRequest() {
    if (m_requestPath.isEmpty()) {
        return;
    }
    busFor(m_busName).disconnect(portalService, m_requestPath, requestInterface, u"Response"_s, this,
                                 SLOT(onResponse(QDBusMessage)));
    m_requestPath.clear();
}

void PortalGlobalShortcuts::onResponse(const QDBusMessage& message) {
    if (message.path() != m_requestPath || m_state != State::binding) {
        return;
    }
    unwatchRequest();
    ++m_requestGeneration; // the call's reply and the time limit have nothing left to do
    std::function<void(uint, const QVariantMap&)> answered = std::move(m_answered);
    m_answered = nullptr;
    const std::optional<QVariantMap> results =
        message.signature() == u"ua{sv}"_s ? variantMap(message.arguments().value(1)) : std::nullopt;
    if (!results) {
        logProblem(u"a response of the wrong type"_s);
        setState(State::refused);
        return;
    }
    if (answered) {
        answered(message.arguments().value(0).toUInt(), *results);
    }
}

bool PortalGlobalShortcuts::fromOurSession(const QDBusMessage& message, QString* id) const {
    if (m_state != State::bound || message.signature() != u"osta{sv}"_s) {
        return false;
    }
    const QList<QVariant> arguments = message.arguments();
    if (objectPathOf(arguments.value(0)) != m_session) {
        return false;
    }
    const QString shortcut = arguments.value(1).toString();
    for (const Shortcut& known : m_shortcuts) {
        if (known.id == shortcut) {
            *id = shortcut;
            return true;
        }
    }
    return false;
}

void PortalGlobalShortcuts::onActivated(const QDBusMessage& message) {
    QString id;
    if (fromOurSession(message, &id)) {
        Q_EMIT activated(id);
    }
}

void PortalGlobalShortcuts::onDeactivated(const QDBusMessage& message) {
    QString id;
    if (fromOurSession(message, &id)) {
        Q_EMIT deactivated(id);
    }
}

void PortalGlobalShortcuts::onShortcutsChanged(const QDBusMessage& message) {
    if (m_state != State::bound || message.signature() != u"oa(sa{sv})"_s ||
        objectPathOf(message.arguments().value(0)) != m_session) {
        return;
    }
    takeTriggers(message.arguments().value(1));
}

void PortalGlobalShortcuts::takeTriggers(const QVariant& shortcuts) {
    const std::optional<QList<PortalShortcutEntry>> entries = shortcutList(shortcuts);
    if (!entries) {
        return; // none given (a portal may leave them out), or not of the list's type
    }
    QHash<QString, QString> triggers;
    for (const PortalShortcutEntry& entry : *entries) {
        const bool known = std::any_of(m_shortcuts.cbegin(), m_shortcuts.cend(),
                                       [&](const Shortcut& shortcut) { return shortcut.id == entry.id; });
        const QVariant description = unwrapped(entry.properties.value(u"trigger_description"_s));
        if (!known || description.metaType() != QMetaType::fromType<QString>()) {
            continue;
        }
        QString text = description.toString().simplified();
        if (text.size() > maxTriggerLength) {
            text = text.left(maxTriggerLength - 1) + u'…';
        }
        triggers.insert(entry.id, text);
    }
    if (triggers != m_triggers) {
        m_triggers = triggers;
        Q_EMIT triggersChanged();
    }
}

void PortalGlobalShortcuts::setState(State state) {
    if (state == m_state) {
        return;
    }
    m_state = state;
    Q_EMIT stateChanged();
}
