/*
 * Makes blocking AT-SPI queries and passes accessibility events on to listeners, all over one
 * shared, named D-Bus connection. The queries go through call(), which fetches the connection each
 * time and turns failures into an empty optional, so a failed application can be skipped. Finding
 * an application starts from the registry's child list, whose bus names processOf() maps to
 * process ids. Events subscribes to signals on the same connection, records the last focused
 * object per bus name and runs callbacks outside its lock. One mutex guards the connection and
 * process cache, another the state of Events.
 */
#include "platform/linux/AtspiBus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QStringList>
#include <algorithm>
#include <vector>

namespace AtspiBus {
namespace {

const QString registry = QStringLiteral("org.a11y.atspi.Registry");
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");

// Guards processCache and the opening of the connection. It is not recursive, so code holding it
// must not call connection(), nor call() or property(), which get there through it.
std::mutex connectionMutex;
std::map<QString, qint64> processCache;

} // namespace

QDBusConnection connection() {
    // Held through the address query as well, so threads arriving together wait for one connection
    // attempt instead of each replacing the named connection.
    std::lock_guard lock(connectionMutex);
    static const QString name = QStringLiteral("velmora-a11y");
    QDBusConnection existing(name);
    if (existing.isConnected()) {
        return existing;
    }
    // Qt keeps connections by name, and connectToBus() hands back an existing entry for a name
    // already in use. A dropped connection must be removed first or it would be returned again.
    QDBusConnection::disconnectFromBus(name);
    QDBusMessage get =
        QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
    // Asking must not start a bus that the desktop did not start.
    get.setAutoStartService(false);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 1000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        // Looking up a name that has no entry gives a handle that is not connected, so callers
        // test isConnected() rather than handle an error.
        return QDBusConnection(name);
    }
    return QDBusConnection::connectToBus(reply.arguments().first().toString(), name);
}

// Blocks the calling thread for up to timeoutMs. A method that succeeds without returning values
// gives an engaged optional holding an empty list, which is why callers check both the optional
// and isEmpty() before taking the first argument.
std::optional<QList<QVariant>> call(const QString& service, const QString& path, const QString& interface,
                                    const QString& method, const QList<QVariant>& arguments, int timeoutMs) {
    QDBusConnection bus = connection();
    if (!bus.isConnected() || service.isEmpty() || path.isEmpty()) {
        return std::nullopt;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    message.setAutoStartService(false);
    const QDBusMessage reply = bus.call(message, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return std::nullopt;
    }
    return reply.arguments();
}

std::optional<QVariant> property(const QString& service, const QString& path, const QString& interface,
                                 const QString& name, int timeoutMs) {
    const auto reply = call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                            QStringLiteral("Get"), {interface, name}, timeoutMs);
    if (!reply || reply->isEmpty()) {
        return std::nullopt;
    }
    // Properties.Get wraps its value in a D-Bus variant; this takes off that layer so callers get
    // the plain value.
    return qvariant_cast<QDBusVariant>(reply->first()).variant();
}

// The lock is released between lookup and store because call() takes it again through
// connection(). Two threads may therefore ask about the same name at once, and each stores its
// answer. Failures are not cached, so a later call asks again.
std::optional<qint64> processOf(const QString& service, int timeoutMs) {
    {
        std::lock_guard lock(connectionMutex);
        if (auto found = processCache.find(service); found != processCache.end()) {
            return found->second;
        }
    }
    const auto reply = call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                            QStringLiteral("org.freedesktop.DBus"),
                            QStringLiteral("GetConnectionUnixProcessID"), {service}, timeoutMs);
    if (!reply || reply->isEmpty()) {
        return std::nullopt;
    }
    const qint64 pid = reply->first().toLongLong();
    std::lock_guard lock(connectionMutex);
    processCache[service] = pid;
    return pid;
}

namespace {

const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
constexpr int activeState = 1; // ATSPI_STATE_ACTIVE

// The (bus name, path) references of a GetChildren reply, at most `limit`; empty for a reply of another type.
std::vector<std::pair<QString, QString>> childReferences(const QList<QVariant>& reply, std::size_t limit) {
    std::vector<std::pair<QString, QString>> references;
    // Qt leaves compound D-Bus types undecoded in a QDBusArgument. The type and then the signature
    // are checked before reading, as the extraction below fits only an array of (string, object
    // path) pairs.
    if (reply.isEmpty() || reply.first().metaType() != QMetaType::fromType<QDBusArgument>()) {
        return references;
    }
    const QDBusArgument children = reply.first().value<QDBusArgument>();
    if (children.currentSignature() != QStringLiteral("a(so)")) {
        return references;
    }
    children.beginArray();
    while (!children.atEnd() && references.size() < limit) {
        QString service;
        QDBusObjectPath path;
        children.beginStructure();
        children >> service >> path;
        children.endStructure();
        references.emplace_back(service, path.path());
    }
    children.endArray();
    return references;
}

// Keeps just the bus name of each child, since callers address the application through its fixed
// root path. A failed registry call gives an empty list, the same as no applications.
std::vector<QString> applicationServices(int timeoutMs) {
    std::vector<QString> services;
    const auto reply =
        call(registry, rootPath, accessibleInterface, QStringLiteral("GetChildren"), {}, timeoutMs);
    if (reply) {
        for (const auto& [service, path] : childReferences(*reply, 1000)) {
            services.push_back(service);
        }
    }
    return services;
}

} // namespace

std::optional<ActiveApplication> activeApplication(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    // Hands each call what remains of the common budget: with 300 ms in total and 120 ms spent,
    // the next call gets 180 ms. Once the budget is gone the result stays at 1 ms.
    const auto left = [&] {
        return int(std::max<qint64>(1, deadline.remainingTime()));
    };
    const qint64 self = QCoreApplication::applicationPid();
    for (const QString& service : applicationServices(left())) {
        if (deadline.hasExpired()) {
            return std::nullopt;
        }
        const std::optional<qint64> pid = processOf(service, left());
        // Our own bridge answers on the main thread, which this call may be holding.
        if (!pid || *pid == self) {
            continue;
        }
        const auto windows =
            call(service, rootPath, accessibleInterface, QStringLiteral("GetChildren"), {}, left());
        if (!windows) {
            continue;
        }
        // A window is asked under the bus name in its own reference, which need not be that of the
        // application; the name reported below comes from the application's root object.
        for (const auto& [windowService, windowPath] : childReferences(*windows, 64)) {
            const auto state =
                call(windowService, windowPath, accessibleInterface, QStringLiteral("GetState"), {}, left());
            if (!state || state->isEmpty() ||
                state->first().metaType() != QMetaType::fromType<QDBusArgument>() ||
                state->first().value<QDBusArgument>().currentSignature() != QStringLiteral("au")) {
                continue;
            }
            const QList<quint32> words = qdbus_cast<QList<quint32>>(state->first());
            // The states come as a bit set in 32-bit words, lowest states first. State 1 is bit 1
            // of the first word, so the mask is 2: a first word of 6 matches, 5 does not.
            if (!words.isEmpty() && (words.first() & (1u << activeState)) != 0) {
                // The name is optional: if reading it fails, the application is still reported,
                // with an empty name. Long names are cut to 200 UTF-16 units.
                const std::optional<QVariant> name =
                    property(service, rootPath, accessibleInterface, QStringLiteral("Name"), left());
                return ActiveApplication{*pid, name ? name->toString().left(200) : QString()};
            }
        }
    }
    return std::nullopt;
}

// Here timeoutMs bounds each call, not the whole search: with 200 ms and ten uncached services
// that all time out, it can take 200 + 10 × 200 = 2200 ms. A service whose process is unknown
// compares unequal to pid and is passed over.
std::optional<QString> serviceOf(qint64 pid, int timeoutMs) {
    const std::vector<QString> services = applicationServices(timeoutMs);
    for (const QString& service : services) {
        if (processOf(service, timeoutMs) == pid) {
            return service;
        }
    }
    return std::nullopt;
}

Events& Events::instance() {
    static Events* const events = new Events; // lives as long as the bus connection it listens on
    return *events;
}

Events::Events() {
    // Signals reach a receiver on its thread; the first user may be a pool thread without an event loop.
    if (QCoreApplication* application = QCoreApplication::instance()) {
        // An object can only be moved away from the thread it lives in, which during construction
        // is the current one.
        moveToThread(application->thread());
    }
    QDBusConnection bus = connection();
    if (!bus.isConnected()) {
        return;
    }
    // The empty service and path match any sender and any object, so one subscription covers
    // applications that start later too.
    bus.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Object"),
                QStringLiteral("StateChanged"), this, SLOT(onStateChanged(QDBusMessage)));
    for (const char* member : {"Activate", "Deactivate"}) {
        bus.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Window"),
                    QString::fromLatin1(member), this, SLOT(onWindowEvent(QDBusMessage)));
    }
    // Toolkits send only the events somebody registered for with the registry.
    for (const char* event : {"object:state-changed:focused", "window:activate", "window:deactivate"}) {
        QDBusMessage registration = QDBusMessage::createMethodCall(
            registry, QStringLiteral("/org/a11y/atspi/registry"), QStringLiteral("org.a11y.atspi.Registry"),
            QStringLiteral("RegisterEvent"));
        registration << QString::fromLatin1(event) << QStringList() << QString();
        // Sent without waiting for the reply, so the first use of Events is not held up by the
        // registry.
        bus.asyncCall(registration);
    }
}

std::optional<QString> Events::lastFocused(const QString& service) const {
    std::lock_guard lock(m_mutex);
    if (auto found = m_focused.find(service); found != m_focused.end()) {
        return found->second;
    }
    return std::nullopt;
}

void Events::noteFocused(const QString& service, const QString& path) {
    std::lock_guard lock(m_mutex);
    m_focused[service] = path;
}

// Ids for both kinds of listener come from one counter, so an id is found in at most one of the
// two maps. That lets removeListener() erase from both without knowing the kind; an unknown id
// changes nothing.
int Events::addFocusListener(const QString& service, std::function<void()> changed) {
    std::lock_guard lock(m_mutex);
    const int id = m_nextId++;
    m_focusListeners[id] = {service, std::move(changed)};
    return id;
}

int Events::addActivationListener(std::function<void(qint64)> activated) {
    std::lock_guard lock(m_mutex);
    const int id = m_nextId++;
    m_activationListeners[id] = std::move(activated);
    return id;
}

void Events::removeListener(int id) {
    std::lock_guard lock(m_mutex);
    m_focusListeners.erase(id);
    m_activationListeners.erase(id);
}

void Events::notifyFocus(const QString& service) {
    // Callbacks are copied under the lock and run after it is released, because m_mutex is not
    // recursive and a callback may call lastFocused() or add and remove listeners.
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, listener] : m_focusListeners) {
            if (listener.first == service) {
                listeners.push_back(listener.second);
            }
        }
    }
    for (const auto& listener : listeners) {
        listener();
    }
}

void Events::onStateChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2 || arguments.at(0).toString() != QStringLiteral("focused")) {
        return;
    }
    // The second argument is 1 when the state is gained. Losing focus keeps the recorded path, so
    // lastFocused() still names the previous object until another gains focus, but listeners are
    // told in both cases.
    if (arguments.at(1).toInt() == 1) {
        std::lock_guard lock(m_mutex);
        m_focused[message.service()] = message.path();
    }
    notifyFocus(message.service());
}

void Events::onWindowEvent(const QDBusMessage& message) {
    // Focus listeners hear of activation and deactivation alike; only activation goes on to the
    // activation listeners.
    notifyFocus(message.service());
    if (message.member() != QStringLiteral("Activate")) {
        return;
    }
    // May hold up the thread delivering the event for up to 200 ms the first time a sender is
    // seen; after a successful lookup the cache answers.
    const std::optional<qint64> pid = processOf(message.service(), 200);
    if (!pid) {
        return;
    }
    std::vector<std::function<void(qint64)>> listeners;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, listener] : m_activationListeners) {
            listeners.push_back(listener);
        }
    }
    for (const auto& listener : listeners) {
        listener(*pid);
    }
}

} // namespace AtspiBus
