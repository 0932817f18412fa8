#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

// The names of every notification components post to each other: the one list, to be used by name, never
// spelled out again. The names are the product's own, capitals included.
namespace Notifications {
// Posted by backend when the session token changes; observed by diagnostics (transcript-sharing consent).
inline const QString sessionChanged = QStringLiteral("Velmora.sessionChanged");
// Posted by backend after sign-in, binding and sign-out; observed by backend's device list and diagnostics.
inline const QString personalAccountChanged = QStringLiteral("velmora.personalAccountChanged");
// Posted by backend after sign-in and sign-out; observed by history, the round's draft store and app.
inline const QString historyAccountChanged = QStringLiteral("velmora.historyAccountChanged");
// Posted by whoever changed an owner's stored sync state; observed by sync once it exists.
inline const QString personalSyncChanged = QStringLiteral("velmora.personalSyncChanged");
// Posted by the sync engine when it isolated a refused batch.
inline const QString personalSyncIsolated = QStringLiteral("velmora.personalSyncIsolated");
// Posted by backend's event reporting; observed by diagnostics' observability once it exists.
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
