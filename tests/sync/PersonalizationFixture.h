#pragma once

#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/StandInPersonalization.h"
#include "support/TempHome.h"
#include "support/TestClock.h"
#include "support/TextPrinting.h"
#include "sync/AccountPersonalization.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>

class AppState;
class DictionaryStore;

// The account the personalization tests are signed in to.
inline const QString owner = QStringLiteral("acct-1");

// The account endpoints of the backend's sync, on top of the personalization stand-in: the key exchange
// (POST "v1/sync/keys": the account keeps the first keys it is sent, else makes its own), the policy switch
// (POST "v1/sync/policy") and the clearing (DELETE "v1/sync/data", which starts a new epoch). Each token
// names its account.
class StandInSyncAccounts {
public:
    explicit StandInSyncAccounts(StandInPersonalization& personalization)
        : m_personalization(personalization) {}

    void addToken(const QString& token, const QString& owner, const QString& deviceId);
    void install(StandInBackend& backend);

    struct Account {
        QString personalizationKey;
        QString historyKey;
        qint64 epoch = 1;
        bool enabled = false;
        qint64 revision = 1;
    };
    Account account(const QString& owner) const;
    void setAccount(const QString& owner, const Account& account);

private:
    StandInBackend::Reply keys(const QString& owner, const QJsonObject& body);
    StandInBackend::Reply policy(const QString& owner, const QJsonObject& body);
    StandInBackend::Reply clear(const QString& owner);

    StandInPersonalization& m_personalization;
    mutable std::mutex m_lock;
    QMap<QString, QString> m_tokens;
    QMap<QString, Account> m_accounts;
};

// A temporary home with an in-memory keychain, a stand-in backend, the test clock, the settings and a
// dictionary store of the test's own, and an account binding over them.
class PersonalizationTest : public ::testing::Test {
protected:
    PersonalizationTest();
    ~PersonalizationTest() override;

    // Signs in the way sign-in and binding leave it: the session, the e-mail, the personal account id and,
    // when `bound`, the binding token of this session on this device.
    void signIn(const QString& token = QStringLiteral("v2.tok"),
                const QString& account = QStringLiteral("acct-1"), bool bound = true);
    void signOutLocally();
    std::optional<QString> item(const QString& name) const;
    void setItem(const QString& name, const std::optional<QString>& text);

    // Makes the binding (after whatever the test set up) and lets it open the account present now.
    AccountPersonalization& start();
    // Runs the binding's queue and the event loop until `condition` holds.
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30'000);
    // Until nothing moves any more: queues drained, events run, no opening in flight.
    void settle();

    // Serves the personalization and the sync account endpoints for `token` as `account` on this device.
    void serveAccount(const QString& token = QStringLiteral("v2.tok"),
                      const QString& account = QStringLiteral("acct-1"));

    TempHome home;
    InMemoryKeychain keychain;
    StandInPersonalization personalization;
    StandInSyncAccounts accounts{personalization};
    // After what its routes use: it stops serving before they go.
    StandInBackend backend;
    TestClock clock;
    std::unique_ptr<AppState> settings;
    std::unique_ptr<DictionaryStore> dictionary;
    std::unique_ptr<AccountPersonalization> binding;
};
