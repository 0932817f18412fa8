#include "app/SettingsRecovery.h"

#include "backend/AccountBinding.h"
#include "base/Crypto.h"
#include "base/Paths.h"
#include "core/AuthKeychain.h"
#include "core/CurrentOwnerKey.h"
#include "history/HistoryDatabase.h"
#include "history/HistoryLocalCipher.h"
#include "history/HistoryLocalQuery.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"
#include "ui/onboarding/Onboarding.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <utime.h>

using namespace Qt::Literals::StringLiterals;

namespace {

class SettingsRecoveryTest : public ::testing::Test {
protected:
    SettingsRecoveryTest() { Onboarding::resetForTesting(); }
    ~SettingsRecoveryTest() override { Onboarding::resetForTesting(); }

    // An account's history database.
    static void accountHistory(const QString& owner) {
        HistoryDatabase::open(Paths::appSupport(), owner, [](const QString& label, bool create) {
            return HistoryLocalCipher(label, create);
        }).reset();
    }

    // Dates the account's history files `ageSeconds` back. Called once every database is made and closed:
    // opening and closing write to them.
    static void writtenAgo(const QString& owner, time_t ageSeconds) {
        const QString folder =
            Paths::appSupport() + u"/accounts/"_s + Crypto::sha256Hex(owner.toUtf8()) + u'/';
        const time_t when = ::time(nullptr) - ageSeconds;
        const utimbuf times{when, when};
        for (const QString& name : QDir(folder).entryList(QDir::Files)) {
            ASSERT_EQ(::utime(QFile::encodeName(folder + name).constData(), &times), 0);
        }
    }

    static void signedInWith(const QString& token, const QString& accountId, bool boundHere) {
        AuthKeychain::replace(u"session"_s, token);
        PersonalKeychain::set(u"active-owner"_s, accountId);
        const QString deviceId = PersonalStorage::deviceID();
        PersonalKeychain::set(u"personal-binding-token"_s,
                              Backend::bindingTokenValue(boundHere ? token : u"v2.other"_s, deviceId));
    }

    // The settings of a signed-in, onboarded user, then the file damaged and read again as at a start.
    static void damageSettings() {
        Defaults& defaults = Defaults::standard();
        defaults.set(u"email"_s, u"Ada@Example.com"_s);
        defaults.set(u"onboardStep"_s, u"done"_s);
        QFile file(defaults.filePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{\"email\":\"ada@exa");
        file.close();
        Defaults::reloadAll();
        ASSERT_TRUE(SettingsRecovery::settingsWereReset());
    }

    static std::optional<QString> text(const QString& key) { return Defaults::standard().textValue(key); }
};

} // namespace

TEST_F(SettingsRecoveryTest, ADamagedFileWhileSignedInGetsTheAccountBackAndSaysSoOnce) {
    TempHome home;
    InMemoryKeychain keychain;
    accountHistory(u"old@example.com"_s);
    accountHistory(u"local"_s);
    accountHistory(u"ada@example.com"_s);
    writtenAgo(u"old@example.com"_s, 86'400);
    writtenAgo(u"ada@example.com"_s, 60);
    signedInWith(u"v2.session"_s, u"acct-7"_s, true);
    damageSettings();

    // A read of every history (an export, an earlier look) writes none of them.
    HistoryLocalQuery::accountOwners();
    const SettingsRecovery::Rebuilt rebuilt = SettingsRecovery::rebuildSignedInAccount();
    EXPECT_TRUE(rebuilt.email);
    EXPECT_TRUE(rebuilt.personalAccount);
    EXPECT_TRUE(rebuilt.onboarding);
    EXPECT_EQ(text(u"email"_s), u"ada@example.com"_s);
    EXPECT_EQ(currentOwnerKey(), u"ada@example.com"_s);
    EXPECT_EQ(text(u"personalAccountID"_s), u"acct-7"_s);
    EXPECT_FALSE(Onboarding::isNeeded());
    EXPECT_EQ(Defaults::standard().boolValue(u"onboardedOnce"_s), true);
    EXPECT_EQ(SettingsRecovery::resetMessage(),
              u"Settings could not be read and were reset to their defaults."_s);

    // The next start reads the rebuilt file: nothing to say, nothing to rebuild.
    Defaults::reloadAll();
    EXPECT_FALSE(SettingsRecovery::settingsWereReset());
    EXPECT_EQ(text(u"email"_s), u"ada@example.com"_s);
    EXPECT_FALSE(SettingsRecovery::rebuildSignedInAccount().email);
}

TEST_F(SettingsRecoveryTest, OnlyWhatTheKeyringAndTheAccountDataVouchForIsRebuilt) {
    const struct {
        const char* name;
        bool session;
        QString activeOwner;
        bool boundHere;
        QStringList newestFirst; // account histories on this computer
        std::optional<QString> email;
        std::optional<QString> account;
    } cases[] = {
        // A personal account named by its address picks that account's history even when another was written
        // later.
        {"active personal account",
         true,
         u"ada@example.com"_s,
         true,
         {u"bo@example.com"_s, u"ada@example.com"_s},
         u"ada@example.com"_s,
         u"ada@example.com"_s},
        // The binding names another session: the account id is left to the binding, the address still comes
        // from the history.
        {"bound to another session",
         true,
         u"acct-7"_s,
         false,
         {u"ada@example.com"_s},
         u"ada@example.com"_s,
         std::nullopt},
        {"no account history", true, u"acct-7"_s, true, {}, std::nullopt, u"acct-7"_s},
        {"signed out", false, u"acct-7"_s, true, {u"ada@example.com"_s}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        InMemoryKeychain keychain;
        Onboarding::resetForTesting();
        for (const QString& owner : c.newestFirst) {
            accountHistory(owner);
        }
        time_t age = 0;
        for (const QString& owner : c.newestFirst) {
            writtenAgo(owner, age += 60);
        }
        signedInWith(u"v2.session"_s, c.activeOwner, c.boundHere);
        if (!c.session) {
            AuthKeychain::replace(u"session"_s, std::nullopt);
        }
        damageSettings();
        SettingsRecovery::rebuildSignedInAccount();
        EXPECT_EQ(text(u"email"_s), c.email);
        EXPECT_EQ(text(u"personalAccountID"_s), c.account);
        // Onboarding is done only for a session whose account is known again.
        EXPECT_EQ(Onboarding::isNeeded(), !c.email.has_value());
    }
}
