/*
 * Binds shortcuts through the desktop portal in a chain of asynchronous steps and passes their
 * presses and releases on as signals. bind() reads the interface version, whose reply starts
 * createSession(), whose answer starts bindShortcuts(), and only that last answer sets the state
 * to bound. Each step needs what the one before it stored: m_version, then m_session. The state
 * says which messages count, since signals from the bus are dropped until it is bound, and a
 * failure on the way ends in unavailable or refused. configure() stands apart from the chain, and
 * its outcome is only logged.
 */
#include "platform/linux/PortalGlobalShortcuts.h"

#include "platform/linux/PortalRequest.h"

#include "base/LogRedaction.h"
#include "base/SupportDiagnostics.h"
#include "base/ThreadCheck.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>

#include <algorithm>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString shortcutsInterface = u"org.freedesktop.portal.GlobalShortcuts"_s;
// More entries than any answer about two shortcuts can honestly hold are not read.
constexpr int maxEntries = 64;

// One element of the portal's a(sa{sv}) lists: a shortcut id and its properties.
struct PortalShortcutEntry {
    QString id;
    QVariantMap properties;
};

} // namespace

Q_DECLARE_METATYPE(PortalShortcutEntry)

namespace {

// Writes one (sa{sv}) structure. The order of the fields is the wire format, so it has to stay the
// same as in the reading operator below.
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
    // The static initialiser runs the registration once per process, however many objects are
    // made. Without it QtDBus could not marshal the list that bindShortcuts() puts into a
    // QVariant.
    static const bool registered = [] {
        qDBusRegisterMetaType<PortalShortcutEntry>();
        qDBusRegisterMetaType<QList<PortalShortcutEntry>>();
        return true;
    }();
    static_cast<void>(registered);
}

// The a(sa{sv}) list of shortcuts in `value`, or nothing when it is of another type.
std::optional<QList<PortalShortcutEntry>> shortcutList(const QVariant& value) {
    const QVariant inner = Portal::unwrapped(value);
    // QtDBus hands over a compound type it does not convert itself as a QDBusArgument still to be
    // read, so a plain string or number stops here.
    if (inner.metaType() != QMetaType::fromType<QDBusArgument>()) {
        return std::nullopt;
    }
    const auto argument = inner.value<QDBusArgument>();
    // The signature is compared before beginArray(), because reading an argument as a type it does
    // not hold gives no usable entries.
    if (argument.currentSignature() != u"a(sa{sv})"_s) {
        return std::nullopt;
    }
    QList<PortalShortcutEntry> entries;
    argument.beginArray();
    // With 70 entries in the answer, the loop stops after 64 and the last six are left unread.
    while (!argument.atEnd() && entries.size() < maxEntries) {
        PortalShortcutEntry entry;
        argument >> entry;
        entries.append(entry);
    }
    argument.endArray();
    return entries;
}

void logProblem(const QString& message) {
    SupportDiagnostics::log(u"diagnostic"_s,
                            {{u"message"_s, redactForLog(u"global shortcuts portal: "_s + message)}});
}

} // namespace

PortalGlobalShortcuts::PortalGlobalShortcuts(const QString& busName)
    : m_busName(busName)
    , m_request(new PortalRequest(busName, shortcutsInterface, responseTimeoutMs, this)) {
    registerTypes();
}

PortalGlobalShortcuts::~PortalGlobalShortcuts() {
    // m_session is filled only after CreateSession succeeded, so an object that never got that far
    // sends nothing. NoBlock sends Close without waiting for a reply, which keeps destruction from
    // hanging on a slow portal.
    QDBusConnection bus = Portal::bus(m_busName);
    if (!m_session.isEmpty() && bus.isConnected()) {
        bus.call(
            QDBusMessage::createMethodCall(Portal::service, m_session, Portal::sessionInterface, u"Close"_s),
            QDBus::NoBlock);
    }
}

void PortalGlobalShortcuts::bind(const QList<Shortcut>& shortcuts) {
    VELMORA_ASSERT_MAIN_THREAD();
    // One object binds once: no path here leads back to idle, so a later call is ignored together
    // with its list of shortcuts.
    if (m_state != State::idle) {
        return;
    }
    // Kept for the whole life of the object: bindShortcuts() sends this list later, and ids coming
    // from the portal are compared with it.
    m_shortcuts = shortcuts;
    if (!Portal::bus(m_busName).isConnected()) {
        setState(State::unavailable);
        return;
    }
    setState(State::binding);
    readVersion();
}

bool PortalGlobalShortcuts::canConfigure() const {
    // Being bound implies a session path, which configure() needs as its first argument.
    return m_state == State::bound && m_version >= 2;
}

void PortalGlobalShortcuts::configure() {
    VELMORA_ASSERT_MAIN_THREAD();
    if (!canConfigure()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(Portal::service, Portal::path, shortcutsInterface,
                                                       u"ConfigureShortcuts"_s);
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QString() << QVariantMap();
    // The watcher is a child of this object, so a reply that arrives after destruction reaches no
    // handler.
    auto* watcher = new QDBusPendingCallWatcher(
        Portal::bus(m_busName).asyncCall(call, PortalRequest::callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError()) {
            logProblem(u"ConfigureShortcuts failed: "_s + w->error().name());
        }
    });
}

// Asks for the version first, as a cheap test of whether the interface exists at all. This is a
// plain property call without a request object, so it does not go through request().
void PortalGlobalShortcuts::readVersion() {
    QDBusMessage call = QDBusMessage::createMethodCall(Portal::service, Portal::path,
                                                       u"org.freedesktop.DBus.Properties"_s, u"Get"_s);
    call << shortcutsInterface << u"version"_s;
    auto* watcher = new QDBusPendingCallWatcher(
        Portal::bus(m_busName).asyncCall(call, PortalRequest::callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusMessage reply = w->reply();
        // No portal, or one without the interface (Debian 12's own portals): nothing to bind through.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != u"v"_s) {
            setState(State::unavailable);
            return;
        }
        // Get answers with a variant, which is unwrapped before its type is compared. The type
        // must be exactly uint, so a version sent as a string or a signed number is not converted
        // but ends the binding.
        const QVariant version = Portal::unwrapped(reply.arguments().value(0));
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
    // The single argument is the options map. PortalRequest::call() adds the handle token to it,
    // while the session token set here names the session rather than the request.
    request(u"CreateSession"_s, {QVariantMap{{u"session_handle_token"_s, Portal::sessionToken()}}},
            [this](uint code, const QVariantMap& results) {
                const QString session = Portal::objectPathOf(results.value(u"session_handle"_s));
                // A response code other than 0 means the request was not granted. Even with code 0
                // the handle has to be a well-formed object path, since it is sent back in later
                // calls.
                if (code != 0 || session.isEmpty()) {
                    logProblem(code != 0 ? u"CreateSession declined (%1)"_s.arg(code)
                                         : u"CreateSession gave no usable session"_s);
                    setState(State::refused);
                    return;
                }
                m_session = session;
                // Connected before BindShortcuts is sent, so that no signal is missed once the
                // binding is made. Signals that arrive earlier are dropped by the handlers' check
                // of the state.
                QDBusConnection bus = Portal::bus(m_busName);
                bus.connect(Portal::service, Portal::path, shortcutsInterface, u"Activated"_s, this,
                            SLOT(onActivated(QDBusMessage)));
                bus.connect(Portal::service, Portal::path, shortcutsInterface, u"Deactivated"_s, this,
                            SLOT(onDeactivated(QDBusMessage)));
                bus.connect(Portal::service, Portal::path, shortcutsInterface, u"ShortcutsChanged"_s, this,
                            SLOT(onShortcutsChanged(QDBusMessage)));
                bindShortcuts();
            });
}

void PortalGlobalShortcuts::bindShortcuts() {
    QList<PortalShortcutEntry> entries;
    for (const Shortcut& shortcut : std::as_const(m_shortcuts)) {
        QVariantMap properties{{u"description"_s, shortcut.description}};
        // The property is left out rather than sent empty when the shortcut names no preferred
        // keys.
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
                // The triggers are stored before the state changes, so whoever reacts to
                // stateChanged() with bound can already read the descriptions. triggersChanged()
                // may therefore come while the state is still binding.
                takeTriggers(results.value(u"shortcuts"_s));
                setState(State::bound);
            });
}

void PortalGlobalShortcuts::request(const QString& method, QList<QVariant> arguments,
                                    std::function<void(uint, const QVariantMap&)> answered) {
    // Covers a call that failed, went unanswered or got a malformed response. An answer with a
    // code other than 0 goes to `answered` instead, so each caller checks the code itself.
    m_request->call(method, std::move(arguments), std::move(answered), [this](const QString& problem) {
        logProblem(problem);
        setState(State::refused);
    });
}

bool PortalGlobalShortcuts::fromOurSession(const QDBusMessage& message, QString* id) const {
    // The signature stands for the session path, the shortcut id, a timestamp and an options map.
    // Once it matches, the arguments below can be taken by position.
    if (m_state != State::bound || message.signature() != u"osta{sv}"_s) {
        return false;
    }
    const QList<QVariant> arguments = message.arguments();
    if (Portal::objectPathOf(arguments.value(0)) != m_session) {
        return false;
    }
    const QString shortcut = arguments.value(1).toString();
    // `id` is written only when true is returned, so callers must not use it otherwise.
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
    // The same checks as for a key signal, but with a list of shortcuts after the session path.
    if (m_state != State::bound || message.signature() != u"oa(sa{sv})"_s ||
        Portal::objectPathOf(message.arguments().value(0)) != m_session) {
        return;
    }
    takeTriggers(message.arguments().value(1));
}

void PortalGlobalShortcuts::takeTriggers(const QVariant& shortcuts) {
    const std::optional<QList<PortalShortcutEntry>> entries = shortcutList(shortcuts);
    if (!entries) {
        return; // none given (a portal may leave them out), or not of the list's type
    }
    // Built from scratch, so a shortcut that the new list leaves out, or gives without a text
    // description, loses its old one.
    QHash<QString, QString> triggers;
    for (const PortalShortcutEntry& entry : *entries) {
        const bool known = std::any_of(m_shortcuts.cbegin(), m_shortcuts.cend(),
                                       [&](const Shortcut& shortcut) { return shortcut.id == entry.id; });
        const QVariant description = Portal::unwrapped(entry.properties.value(u"trigger_description"_s));
        if (!known || description.metaType() != QMetaType::fromType<QString>()) {
            continue;
        }
        QString text = description.toString().simplified();
        // The ellipsis counts towards the limit: a text of 200 characters becomes its first 119
        // and the ellipsis, 120 in all.
        if (text.size() > maxTriggerLength) {
            text = text.left(maxTriggerLength - 1) + u'…';
        }
        triggers.insert(entry.id, text);
    }
    // Portals may repeat an unchanged list, and comparing first keeps triggersChanged() to real
    // changes.
    if (triggers != m_triggers) {
        m_triggers = triggers;
        Q_EMIT triggersChanged();
    }
}

void PortalGlobalShortcuts::setState(State state) {
    // stateChanged() is emitted for real changes only, and after m_state is set, so a slot reading
    // state() sees the new value.
    if (state == m_state) {
        return;
    }
    m_state = state;
    Q_EMIT stateChanged();
}
