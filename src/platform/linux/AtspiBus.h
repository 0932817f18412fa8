#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

// The accessibility bus (AT-SPI2) spoken to directly over D-Bus, which unlike libatspi may be used from any
// thread. Internal to the Linux implementations.
namespace AtspiBus {

// The bus connection; not connected when the desktop runs no accessibility bus.
QDBusConnection connection();

// One method call with a timeout; the reply's arguments, or empty on any error or timeout.
std::optional<QList<QVariant>> call(const QString& service, const QString& path, const QString& interface,
                                    const QString& method, const QList<QVariant>& arguments, int timeoutMs);
std::optional<QVariant> property(const QString& service, const QString& path, const QString& interface,
                                 const QString& name, int timeoutMs);
// The process behind a bus name (cached).
std::optional<qint64> processOf(const QString& service, int timeoutMs);
// The bus name of the application of process `pid`, from the registry's list of applications.
std::optional<QString> serviceOf(qint64 pid, int timeoutMs);

// The application with an active window, as the toolkits report it to the registry: where no X11 window is
// active (a Wayland session with one of the desktop's own applications in front), the only word on what is in
// front. Its process and name; nothing when no window says it is active within `timeoutMs` in all.
struct ActiveApplication {
    qint64 pid = 0;
    QString name;
};
std::optional<ActiveApplication> activeApplication(int timeoutMs);

// Focus and activation events of all applications, delivered on the main thread.
class Events : public QObject {
    Q_OBJECT
public:
    static Events& instance(); // callable from any thread; events arrive on the main thread

    // The object that most recently reported gaining focus in `service`.
    std::optional<QString> lastFocused(const QString& service) const;
    // Remembers an object found focused without an event.
    void noteFocused(const QString& service, const QString& path);

    int addFocusListener(const QString& service, std::function<void()> changed);
    int addActivationListener(std::function<void(qint64 pid)> activated);
    void removeListener(int id);

private Q_SLOTS:
    void onStateChanged(const QDBusMessage& message);
    void onWindowEvent(const QDBusMessage& message);

private:
    Events();
    void notifyFocus(const QString& service);

    mutable std::mutex m_mutex;
    std::map<QString, QString> m_focused;
    int m_nextId = 1;
    std::map<int, std::pair<QString, std::function<void()>>> m_focusListeners;
    std::map<int, std::function<void(qint64)>> m_activationListeners;
};

} // namespace AtspiBus
