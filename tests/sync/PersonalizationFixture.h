#pragma once

#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "support/TestClock.h"
#include "sync/AccountPersonalization.h"

#include <gtest/gtest.h>

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>

class AppState;
class DictionaryStore;

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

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
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10'000);
    // Until nothing moves any more: queues drained, events run, no opening in flight.
    void settle();

    TempHome home;
    InMemoryKeychain keychain;
    StandInBackend backend;
    TestClock clock;
    std::unique_ptr<AppState> settings;
    std::unique_ptr<DictionaryStore> dictionary;
    std::unique_ptr<AccountPersonalization> binding;
};
