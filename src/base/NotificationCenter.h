#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

// Names of the notifications components post to each other.
namespace Notifications {
inline const QString sessionChanged = QStringLiteral("Velmora.sessionChanged");
inline const QString personalAccountChanged = QStringLiteral("velmora.personalAccountChanged");
inline const QString historyAccountChanged = QStringLiteral("velmora.historyAccountChanged");
inline const QString personalSyncChanged = QStringLiteral("velmora.personalSyncChanged");
inline const QString personalSyncIsolated = QStringLiteral("velmora.personalSyncIsolated");
inline const QString observability = QStringLiteral("Velmora.observability");
} // namespace Notifications

// The one process-wide notification center. Posting is allowed from any thread; an observer runs on its
// context object's thread (at once when that is the posting thread, queued otherwise) and never after its
// context is destroyed. Never post while holding a lock that an observer may take.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    static NotificationCenter& instance();

    void post(const QString& name, const QVariantMap& userInfo = {});
    QMetaObject::Connection observe(const QString& name, QObject* context,
                                    std::function<void(const QVariantMap&)> observer);

Q_SIGNALS:
    void posted(const QString& name, const QVariantMap& userInfo);

private:
    NotificationCenter() = default;
};
