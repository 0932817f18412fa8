// Two devices of one account over loopback: settings and day statistics changed on one reach the other,
// while a privacy setting waits there for the user.
#include "PersonalizationFixture.h"

#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "history/HistoryEntry.h"
#include "learning/DictionaryStore.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"
#include "support/WaitForTask.h"
#include "sync/AccountDataSync.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>

using namespace Qt::Literals::StringLiterals;

namespace {

// One device: its settings profile registered with its binding, as the application wires them.
struct Device {
    Device(AppState& settings, DictionaryStore& dictionary)
        : profile(settings, Defaults::shared())
        , binding(settings, AccountPersonalization::Stores{nullptr, &dictionary, nullptr, nullptr}) {
        binding.setSettingsProfileApply([this](const QList<PersonalRecord>& records, const QString& who) {
            profile.applyProfile(records, who);
        });
        profile.verifyBinding = [this] {
            binding.verifyBinding();
        };
    }
    ~Device() {
        // A sync run the last capture asked for may only now be starting: a binding destroyed under it
        // leaves the run's request to answer a thread that is gone.
        waitUntil([this] { return !binding.busy(); });
        binding.io().drain();
        profile.io().drain();
    }

    bool waitUntil(const std::function<bool()>& condition) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30'000) {
            profile.io().drain();
            binding.io().drain();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (condition()) {
                return true;
            }
        }
        return condition();
    }
    bool synced() { return binding.message() == u"Synced"_s && !binding.busy(); }

    AccountDataSync profile;
    AccountPersonalization binding;
};

bool logHolds(const StandInPersonalization& server, PersonalCategory category, const QString& key) {
    const QString entity = PersonalStorage::entityID(category, key);
    const QJsonArray log = server.log(owner);
    return std::any_of(log.begin(), log.end(), [&](const QJsonValue& operation) {
        return operation.toObject().value(u"entity"_s).toString() == entity;
    });
}

class SettingsProfileEndToEnd : public PersonalizationTest {};

TEST_F(SettingsProfileEndToEnd, SettingsAndDayStatisticsReachTheOtherDevicePrivacyWaits) {
    const Shortcut translate{{58, 17}};
    {
        signIn(u"v2.a"_s);
        serveAccount(u"v2.a"_s);
        Device a(*settings, *dictionary);
        ASSERT_TRUE(a.waitUntil([&] { return a.profile.owner() == owner && !a.profile.applying(); }));
        waitForTask(a.binding.setCloudSync(true));
        ASSERT_TRUE(a.waitUntil([&] { return a.synced(); }));

        settings->setAppearance(AppState::Appearance::dark);
        settings->setTranslateShortcuts({translate});
        a.binding.setHistorySync(true);
        ASSERT_TRUE(settings->syncHistory());
        a.binding.recordLearningHistory(u"linux-a"_s, {{u"2026-12-16"_s, HistoryDay{42, 9000, 3}}}, owner);
        ASSERT_TRUE(a.waitUntil([&] {
            return logHolds(personalization, PersonalCategory::Settings, u"appearance"_s) &&
                   logHolds(personalization, PersonalCategory::Settings, u"mac.translateShortcuts"_s) &&
                   logHolds(personalization, PersonalCategory::Settings, u"syncHistory"_s) &&
                   logHolds(personalization, PersonalCategory::LearningHistory,
                            u"historyStats\tlinux-a\t2026-12-16\twords"_s) &&
                   a.synced();
        }));
    }
    binding.reset();
    dictionary.reset();

    // Device B: a home and keychain of its own, the same account; its user keeps history sync off.
    TempHome secondHome;
    InMemoryKeychain secondKeychain;
    AppState secondSettings(Defaults::standard());
    DictionaryStore secondDictionary;
    signIn(u"v2.b"_s);
    accounts.addToken(u"v2.b"_s, owner, PersonalStorage::deviceID());
    setItem(u"history-sync."_s + owner, u"0"_s);
    Device b(secondSettings, secondDictionary);
    ASSERT_TRUE(b.waitUntil([&] { return b.profile.owner() == owner && !b.profile.applying(); }));
    ASSERT_EQ(secondSettings.appearance(), AppState::Appearance::system);
    waitForTask(b.binding.setCloudSync(true));
    ASSERT_TRUE(b.waitUntil([&] {
        return b.synced() && secondSettings.appearance() == AppState::Appearance::dark &&
               !b.profile.pendingPrivacy().isEmpty();
    }));
    EXPECT_EQ(secondSettings.translateShortcuts(), QList<Shortcut>{translate});
    EXPECT_FALSE(secondSettings.syncHistory());
    EXPECT_EQ(b.profile.pendingPrivacy(), (QMap<QString, QString>{{u"syncHistory"_s, u"true"_s}}));
    const QList<PersonalRecord> records = b.binding.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const PersonalRecord& record) {
        const PersonalValues values = record.values();
        return values.value(u"type"_s).stringValue() == u"historyStats"_s &&
               values.value(u"component"_s).stringValue() == u"linux-a"_s &&
               values.value(u"metric"_s).stringValue() == u"words"_s &&
               values.value(u"value"_s).numberValue() == 42;
    }));

    // B's user turns history sync on: confirmed here, the hold ends.
    b.binding.setHistorySync(true);
    ASSERT_TRUE(
        b.waitUntil([&] { return b.profile.pendingPrivacy().isEmpty() && !b.profile.capturePending(); }));
    EXPECT_TRUE(secondSettings.syncHistory());
    EXPECT_EQ(b.profile.profile().confirmed.value(u"syncHistory"_s), u"true"_s);
}

// A signed-in device with sync on, started again and again with nothing changed: what its launch writes into
// the settings (history sync follows the account's flags as it opens) is no change of the user's, and no
// setting is recorded again.
TEST_F(SettingsProfileEndToEnd, RestartsWithNothingChangedRecordNoSettingsOperation) {
    signIn(u"v2.a"_s);
    serveAccount(u"v2.a"_s);
    const auto settingsOperations = [&] {
        int count = 0;
        for (const QJsonValue& operation : personalization.log(owner)) {
            count += operation.toObject().value(u"category"_s) == u"settings"_s;
        }
        return count;
    };
    const auto quiet = [](Device& device) {
        return device.synced() && device.profile.owner() == owner && !device.profile.applying() &&
               !device.profile.capturePending() && device.binding.saved().dirty.isEmpty() &&
               device.binding.saved().pending.isEmpty();
    };
    {
        Device a(*settings, *dictionary);
        ASSERT_TRUE(a.waitUntil([&] { return a.profile.owner() == owner && !a.profile.applying(); }));
        waitForTask(a.binding.setCloudSync(true));
        ASSERT_TRUE(a.waitUntil([&] { return a.synced(); }));
        a.binding.setHistorySync(true);
        ASSERT_TRUE(a.waitUntil([&] {
            return logHolds(personalization, PersonalCategory::Settings, u"syncHistory"_s) && quiet(a);
        }));
    }
    binding.reset();
    const int before = settingsOperations();
    for (int restart = 0; restart < 3; ++restart) {
        SCOPED_TRACE(restart);
        dictionary.reset();
        settings.reset();
        settings = std::make_unique<AppState>(Defaults::standard());
        dictionary = std::make_unique<DictionaryStore>();
        ASSERT_TRUE(settings->syncHistory());
        Device device(*settings, *dictionary);
        ASSERT_TRUE(device.waitUntil([&] { return quiet(device); }));
        // A few capture ticks later, still nothing to record.
        for (int tick = 0; tick < 3; ++tick) {
            clock.advance(AccountDataSync::captureIntervalMs);
            ASSERT_TRUE(device.waitUntil([&] { return quiet(device); }));
        }
        EXPECT_TRUE(settings->syncHistory());
        EXPECT_EQ(settingsOperations(), before);
    }
}

} // namespace
