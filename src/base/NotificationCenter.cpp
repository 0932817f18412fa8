/*
 * Every post emits one shared signal carrying the name, and each observer's connection compares
 * that name with its own before it calls the observer.
 */
#include "base/NotificationCenter.h"

NotificationCenter& NotificationCenter::instance() {
    static NotificationCenter* center = new NotificationCenter; // lives for the whole process
    return *center;
}

void NotificationCenter::post(const QString& name, const QVariantMap& userInfo) {
    Q_EMIT posted(name, userInfo);
}

QMetaObject::Connection NotificationCenter::observe(const QString& name, QObject* context,
                                                    std::function<void(const QVariantMap&)> observer) {
    // Each call adds a connection, so observing twice with the same arguments runs the observer
    // twice per post.
    return connect(this, &NotificationCenter::posted, context,
                   [name, observer = std::move(observer)](const QString& posted, const QVariantMap& info) {
                       if (posted == name) {
                           observer(info);
                       }
                   });
}
