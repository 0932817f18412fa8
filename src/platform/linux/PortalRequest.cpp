/*
 * Makes one portal call at a time and brings its outcome back through one of two callbacks,
 * alongside helpers that check and unpack values from the bus. call() starts listening on the
 * expected request path, sends the method and starts a time limit. The method's reply only
 * confirms the path, while the real answer arrives in onResponse(). m_generation ties replies and
 * timers to the call they belong to, so leftovers of an earlier call are ignored. At most one
 * callback runs for each call, and none after cancel().
 */
#include "platform/linux/PortalRequest.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString requestInterface = u"org.freedesktop.portal.Request"_s;
constexpr int maxPathLength = 512;

bool isObjectPath(const QString& path) {
    // Each slash must be followed by at least one character, so an empty text, "/" alone and
    // "/a//b" are all rejected.
    static const QRegularExpression pattern(u"^(/[A-Za-z0-9_]+)+$"_s);
    return path.size() <= maxPathLength && pattern.match(path).hasMatch();
}

} // namespace

namespace Portal {

QDBusConnection bus(const QString& name) {
    return name.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(name);
}

QVariant unwrapped(QVariant value) {
    // Reads through at most four nested variants, which bounds the work on a value from another
    // process. A value nested deeper comes back still wrapped and then fails the callers' type
    // checks.
    for (int depth = 0; depth < 4 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth) {
        value = qvariant_cast<QDBusVariant>(value).variant();
    }
    return value;
}

std::optional<QVariantMap> variantMap(const QVariant& value) {
    // A map may arrive already converted or as an argument still to be read, depending on where in
    // the message it stood, so both forms are accepted.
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

QString objectPathOf(const QVariant& value) {
    const QVariant inner = unwrapped(value);
    QString found;
    if (inner.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
        found = inner.value<QDBusObjectPath>().path();
    } else if (inner.metaType() == QMetaType::fromType<QString>()) {
        found = inner.toString();
    }
    return isObjectPath(found) ? found : QString();
}

QString sessionToken() {
    // The mask keeps 48 bits, at most 12 hexadecimal digits. The token becomes part of an object
    // path, which allows only letters, digits and underscores.
    return u"velmora_%1"_s.arg(QRandomGenerator::system()->generate64() & 0xffffffffffffULL, 0, 16);
}

std::optional<uint> unsignedValue(const QVariantMap& map, const QString& key) {
    const QVariant value = unwrapped(map.value(key));
    // A missing key gives an invalid QVariant, whose type is not uint either, so it ends here as
    // well.
    if (value.metaType() != QMetaType::fromType<uint>()) {
        return std::nullopt;
    }
    return value.toUInt();
}

} // namespace Portal

PortalRequest::PortalRequest(const QString& busName, const QString& interface, int responseTimeoutMs,
                             QObject* parent)
    : QObject(parent)
    , m_busName(busName)
    , m_interface(interface)
    , m_responseTimeoutMs(responseTimeoutMs) {}

PortalRequest::~PortalRequest() {
    unwatch();
}

void PortalRequest::call(const QString& method, QList<QVariant> arguments, Answered answered, Failed failed) {
    // A call still waiting is dropped without either of its callbacks being run.
    cancel();
    QDBusConnection bus = Portal::bus(m_busName);
    // The counter keeps tokens of this object apart and the random part those of different
    // objects: the third call may give velmora_3_9af31c.
    const QString token =
        u"velmora_%1_%2"_s.arg(++m_tokens).arg(QRandomGenerator::system()->generate(), 0, 16);
    QVariantMap options = arguments.isEmpty() ? QVariantMap() : arguments.takeLast().toMap();
    options.insert(u"handle_token"_s, token);
    arguments.append(options);
    // The request object's path follows from the token: watched before the call, so a quick answer is heard.
    QString sender = bus.baseService().mid(1);
    // The portal builds the path from the caller's unique name without its colon and with
    // underscores for dots, so ":1.42" becomes "1_42".
    sender.replace(u'.', u'_');
    m_answered = std::move(answered);
    m_failed = std::move(failed);
    watch(Portal::path + u"/request/"_s + sender + u'/' + token);
    // Taken after cancel() raised the counter, so the two lambdas below carry the number of this
    // very call.
    const quint64 generation = m_generation;

    QDBusMessage message = QDBusMessage::createMethodCall(Portal::service, Portal::path, m_interface, method);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation, method](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                // The Response signal can overtake the method's reply. The request is then already
                // finished, and watching its handle again would leave a stale connection behind.
                if (generation != m_generation || !pending()) {
                    return;
                }
                const QDBusMessage reply = w->reply();
                const QString handle =
                    reply.type() == QDBusMessage::ReplyMessage && reply.signature() == u"o"_s
                        ? Portal::objectPathOf(reply.arguments().value(0))
                        : QString();
                if (handle.isEmpty()) {
                    fail(method + u" failed: "_s +
                         (reply.type() == QDBusMessage::ErrorMessage ? reply.errorName() : u"no handle"_s));
                    return;
                }
                // An older portal picks its own path: follow it.
                if (handle != m_path) {
                    watch(handle);
                }
            });
    // The single-shot timer is never stopped, so it also fires for calls long finished, and the
    // generation tells it whether its own call is still waiting.
    QTimer::singleShot(m_responseTimeoutMs, this, [this, generation, method] {
        if (generation == m_generation && pending()) {
            fail(method + u" was never answered"_s);
        }
    });
}

void PortalRequest::cancel() {
    unwatch();
    ++m_generation; // the call's reply and the time limit of a request given up have nothing left to do
    m_answered = nullptr;
    m_failed = nullptr;
}

// Moves the listening to `path`. The old connection goes first, so that one path at most is
// connected at a time.
void PortalRequest::watch(const QString& path) {
    if (!m_path.isEmpty()) {
        Portal::bus(m_busName).disconnect(Portal::service, m_path, requestInterface, u"Response"_s, this,
                                          SLOT(onResponse(QDBusMessage)));
    }
    m_path = path;
    Portal::bus(m_busName).connect(Portal::service, path, requestInterface, u"Response"_s, this,
                                   SLOT(onResponse(QDBusMessage)));
}

void PortalRequest::unwatch() {
    if (m_path.isEmpty()) {
        return;
    }
    Portal::bus(m_busName).disconnect(Portal::service, m_path, requestInterface, u"Response"_s, this,
                                      SLOT(onResponse(QDBusMessage)));
    m_path.clear();
}

void PortalRequest::fail(const QString& problem) {
    // Moved out first because cancel() clears both callbacks. Running it last leaves the object
    // idle, so the callback may itself start another call().
    Failed failed = std::move(m_failed);
    cancel();
    if (failed) {
        failed(problem);
    }
}

void PortalRequest::onResponse(const QDBusMessage& message) {
    if (!pending() || message.path() != m_path) {
        return;
    }
    // A response carries a uint code and a map of results. Only the types are checked here; what
    // the code means is left to the caller.
    const std::optional<QVariantMap> results =
        message.signature() == u"ua{sv}"_s ? Portal::variantMap(message.arguments().value(1)) : std::nullopt;
    if (!results) {
        fail(u"a response of the wrong type"_s);
        return;
    }
    // The same order as in fail(): the next step of a chain is often started from inside this
    // callback, and a cancel() after it would drop that new call.
    Answered answered = std::move(m_answered);
    cancel();
    if (answered) {
        answered(message.arguments().value(0).toUInt(), *results);
    }
}
