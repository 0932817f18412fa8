#include "AccountTestSupport.h"

#include "backend/Backend.h"
#include "backend/Usage.h"
#include "base/NotificationCenter.h"
#include "base/SupportDiagnostics.h"
#include "core/AuthKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"
#include "support/EventLoopWait.h"
#include "support/LoggedRecords.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>

NotificationRecorder::NotificationRecorder() {
    m_connection = QObject::connect(&NotificationCenter::instance(), &NotificationCenter::posted,
                                    [this](const QString& name, const QVariantMap& info) {
                                        m_posted.append({name, info});
                                    });
}

// The connection has no receiver object that would end it, and its lambda holds this recorder's
// address. It must be cut here, or a later post would write into a destroyed list.
NotificationRecorder::~NotificationRecorder() {
    QObject::disconnect(m_connection);
}

QStringList NotificationRecorder::names() const {
    QStringList names;
    for (const auto& [name, info] : m_posted) {
        names.append(name);
    }
    return names;
}

int NotificationRecorder::count(const QString& name) const {
    return int(names().count(name));
}

QList<QVariantMap> NotificationRecorder::infos(const QString& name) const {
    QList<QVariantMap> infos;
    for (const auto& [posted, info] : m_posted) {
        if (posted == name) {
            infos.append(info);
        }
    }
    return infos;
}

AccountTest::AccountTest() {
    Defaults::reloadAll();
    backend.serveAsBackend();
    Backend::resetUsageForTesting();
}

AccountTest::~AccountTest() {
    // Work still queued for this test (a binding check, a late answer) must not reach the next one.
    QCoreApplication::processEvents();
    // Members are destroyed after this body, so the records are written while the temporary home
    // is still there.
    SupportDiagnostics::flush();
}

// An email or account passed as nullopt is left untouched in the defaults, not removed, so a value
// from an earlier call stays.
void AccountTest::storeSession(const QString& token, const std::optional<QString>& email,
                               const std::optional<QString>& account) {
    AuthKeychain::set(QStringLiteral("session"), token);
    Defaults& defaults = Defaults::standard();
    if (email) {
        defaults.set(QStringLiteral("email"), *email);
    }
    if (account) {
        defaults.set(QStringLiteral("personalAccountID"), *account);
    }
}

std::optional<QString> AccountTest::session() const {
    return AuthKeychain::string(QStringLiteral("session"));
}

std::optional<QString> AccountTest::defaultsText(const QString& key) const {
    return Defaults::standard().textValue(key);
}

QString AccountTest::deviceId() const {
    return PersonalStorage::deviceID();
}

QList<QJsonObject> AccountTest::logged(const QString& event) const {
    return loggedRecords(event);
}

bool AccountTest::waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    // The leading colons pick the free function. Without them the call would find this member
    // again and recurse without end.
    return ::waitUntil(condition, timeoutMs);
}
