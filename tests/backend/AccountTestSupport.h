#pragma once

#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "support/TextPrinting.h"
#include "support/WaitForTask.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>
#include <ostream>

// A JSON object answer; braces pick the object, never the array form.
inline StandInBackend::Reply object(const QJsonObject& body, int status = 200) {
    return StandInBackend::Reply::json(body, status);
}

// Records the notifications posted while it lives, in order.
class NotificationRecorder {
public:
    NotificationRecorder();
    ~NotificationRecorder();
    QStringList names() const;
    int count(const QString& name) const;
    QList<QVariantMap> infos(const QString& name) const;
    void clear() { m_posted.clear(); }

private:
    QList<std::pair<QString, QVariantMap>> m_posted;
    QMetaObject::Connection m_connection;
};

// A temporary home, an in-memory keychain and a stand-in backend that the client talks to, with the account
// state of a fresh installation.
class AccountTest : public ::testing::Test {
protected:
    AccountTest();
    ~AccountTest() override;

    // Stores a signed-in state the way sign-in leaves it.
    void storeSession(const QString& token,
                      const std::optional<QString>& email = QStringLiteral("ada@example.com"),
                      const std::optional<QString>& account = std::nullopt);
    std::optional<QString> session() const;
    std::optional<QString> defaultsText(const QString& key) const;
    QString deviceId() const;

    // The diagnostics records written so far with this event name.
    QList<QJsonObject> logged(const QString& event) const;
    // Runs the event loop until `condition` holds or `timeoutMs` passes.
    static bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30'000);

    TempHome home;
    InMemoryKeychain keychain;
    StandInBackend backend;
};
