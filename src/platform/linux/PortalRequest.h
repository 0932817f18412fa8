#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <optional>

class QDBusMessage;

// What the clients of xdg-desktop-portal share: its name and object, and readers of what comes off the bus
// from the portal's process, which check every type and bound every path before a value is used.
namespace Portal {

inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// The session bus connection named `name`, or the shared one when it is empty.
QDBusConnection bus(const QString& name);
// A variant as it came off the bus, with the D-Bus variant wrappers taken off (a few levels at most).
QVariant unwrapped(QVariant value);
// An a{sv} argument of a received message, or nothing when it is of another type.
std::optional<QVariantMap> variantMap(const QVariant& value);
// An object path (or a text holding one) of a sane length, else empty.
QString objectPathOf(const QVariant& value);
// A fresh token for a session handle: the portal builds the session's path from it.
QString sessionToken();
// An unsigned value of an a{sv} map, or nothing when it is absent or of another type.
std::optional<uint> unsignedValue(const QVariantMap& map, const QString& key);

} // namespace Portal

// One request to the portal at a time: calls a method whose last argument is its options map, with a fresh
// handle token put there, and hears the Response signal of the request object that the token names. Exactly
// one of `answered` and `failed` runs for each call, unless another call, `cancel` or the end of the object
// comes first: `failed` when the call itself fails, the response is not of the type it must have, or no
// response comes within the time limit (a desktop's dialog may wait on the user, so the limit is long).
class PortalRequest : public QObject {
    Q_OBJECT

public:
    using Answered = std::function<void(uint code, const QVariantMap& results)>;
    using Failed = std::function<void(const QString& problem)>;

    PortalRequest(const QString& busName, const QString& interface, int responseTimeoutMs,
                  QObject* parent = nullptr);
    ~PortalRequest() override;

    void call(const QString& method, QList<QVariant> arguments, Answered answered, Failed failed);
    void cancel();
    bool pending() const { return !m_path.isEmpty(); }

    // A method call's own answer (the request handle) comes at once from a working portal.
    static constexpr int callTimeoutMs = 5000;

private Q_SLOTS:
    void onResponse(const QDBusMessage& message);

private:
    void watch(const QString& path);
    void unwatch();
    void fail(const QString& problem);

    QString m_busName;
    QString m_interface;
    int m_responseTimeoutMs;
    QString m_path;
    Answered m_answered;
    Failed m_failed;
    quint64 m_generation = 0;
    int m_tokens = 0;
};
