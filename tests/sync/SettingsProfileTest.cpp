// The settings profile against the real settings store, the personal data store and the account binding:
// capture, apply, value writing, the first sign-in and settings that arrive broken.
#include "PersonalizationFixture.h"

#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "core/AppState.h"
#include "history/HistoryLocalCipher.h"
#include "history/HistoryStore.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSync.h"
#include "platform/Defaults.h"
#include "support/TestSystemLocale.h"
#include "sync/AccountDataSync.h"
#include "sync/AccountDataSyncValues.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>

#include <condition_variable>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;
using Texts = AccountDataSync::Texts;

namespace {

// A settings record as another device's operations leave it.
PersonalRecord settingRecord(const QString& key, const QString& text, bool deleted = false) {
    // The state starts empty, so whatever the fold leaves is the one record this function returns.
    // The text is the already encoded JSON of the value: a string setting is passed with its
    // quotes, as in uR"("light")", a number or boolean without them.
    PersonalSyncState state;
    PersonalLocalOperation operation;
    operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    operation.category = PersonalCategory::Settings;
    operation.entity = PersonalStorage::entityID(PersonalCategory::Settings, key);
    operation.kind = u"set"_s;
    operation.clock = 1'767'225'600'000;
    operation.deviceId = u"other-device"_s;
    operation.fields = {{u"type"_s, PersonalValue::string(u"setting"_s)},
                        {u"key"_s, PersonalValue::string(key)},
                        {u"value"_s, PersonalValue::string(text)},
                        {u"platform"_s, PersonalValue::string(u"all"_s)}};
    PersonalProjection::fold(operation, state);
    // A deleted record is made by folding a second operation over the first, so it carries the
    // trace of a real value. The delete needs its own id to count as a separate operation. It
    // keeps the entity, device and clock of the set and has no fields.
    if (deleted) {
        operation.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        operation.kind = u"delete"_s;
        operation.fields.clear();
        PersonalProjection::fold(operation, state);
    }
    // Dereferencing the first record relies on the fold keeping an entry for a deleted entity too.
    // An empty map here would be undefined behaviour.
    return *state.records.cbegin();
}

// "kind key=value" of the settings operations waiting to be sent.
QStringList settingOperations(const PersonalSyncState& state) {
    // An operation without a key field is shown by the first eight characters of its entity, and
    // one without a value by nothing after the equals sign. A delete may therefore read "delete
    // 1a2b3c4d=", which is why tests compare only its prefix. The order is that of the dirty list.
    QStringList out;
    for (const PersonalLocalOperation& operation : state.dirty) {
        if (operation.category == PersonalCategory::Settings) {
            out << operation.kind + u' ' +
                       operation.fields.value(u"key"_s).stringValue().value_or(operation.entity.left(8)) +
                       u'=' + operation.fields.value(u"value"_s).stringValue().value_or(QString());
        }
    }
    return out;
}

// Joins the real settings store and the shared defaults with a profile that has no owner yet.
// Tests either call open(), which lets the account binding hand over the first records, or call
// the profile directly. They then use idle() to let the queues and the event loop settle before
// looking at the repository.
class SettingsProfile : public PersonalizationTest {
protected:
    SettingsProfile() {
        // The key reply is registered before any test can sign in, so opening an account finds an
        // answer.
        backend.on("POST", u"v1/sync/keys"_s,
                   Reply::json(QJsonObject{{u"personalizationKey"_s, QString(64, u'a')},
                                           {u"historyKey"_s, QString(64, u'b')},
                                           {u"enabled"_s, false}}));
        profile = std::make_unique<AccountDataSync>(*settings, Defaults::shared());
    }
    ~SettingsProfile() override {
        // The binding holds a callback that calls into the profile, so it has to go first. It is
        // inherited from the base fixture while the profile is a member here. Left to the implicit
        // order, the profile would be destroyed before it.
        binding.reset();
        profile.reset();
    }

    // The binding with the profile registered as the application wires it; waits for the first apply.
    void open(bool signedIn = true) {
        if (signedIn) {
            signIn();
        }
        binding = std::make_unique<AccountPersonalization>(
            *settings, AccountPersonalization::Stores{nullptr, dictionary.get(), nullptr, nullptr});
        // This callback is the path from the projection to the profile. It captures the fixture
        // and reads the profile pointer at each call, so the profile must exist for as long as the
        // binding does.
        binding->setSettingsProfileApply([this](const QList<PersonalRecord>& records, const QString& who) {
            profile->applyProfile(records, who);
        });
        const QString expected = signedIn ? owner : u"local"_s;
        // A failed assertion here returns from open() and not from the test that called it, so the
        // test body still runs on and may report further failures.
        ASSERT_TRUE(idle([&] { return profile->owner() == expected; }));
    }

    // Runs both queues and the event loop until nothing is pending and `condition` holds.
    bool idle(const std::function<bool()>& condition = {}) {
        QElapsedTimer timer;
        timer.start();
        // Counts rounds in a row without pending work. One quiet round proves little, because
        // draining a queue can post a result to the main thread, and handling that can queue more
        // work.
        int quiet = 0;
        while (timer.elapsed() < 30'000) {
            profile->io().drain();
            if (binding) {
                binding->io().drain();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            // An account still being opened counts as movement, although the profile has nothing
            // to apply yet. Without it the wait could end before the binding has delivered any
            // records.
            const bool moving = profile->applying() || profile->capturePending() ||
                                (binding && binding->openingAccount().has_value());
            quiet = moving ? 0 : quiet + 1;
            // Nine quiet rounds in a row are needed, as the count has to pass 8, and any movement
            // sets it back to 0. The condition is evaluated only after that, so it never sees a
            // half finished step. If it is false, the loop goes on until it holds or 30 seconds
            // have passed.
            if (quiet > 8 && (!condition || condition())) {
                return true;
            }
        }
        return false;
    }

    // Hands records straight to the profile, without the binding. The default owner suits tests
    // that opened signed in. A timeout is reported, but the test continues.
    void apply(const QList<PersonalRecord>& records, const QString& who = owner) {
        profile->applyProfile(records, who);
        EXPECT_TRUE(idle());
    }

    // Calls the mutation without passing any change, inside the repository scope of the same
    // owner, and returns the resulting state by value. Later captures therefore don't alter a
    // state a test already holds.
    static PersonalSyncState repository(const QString& who = owner) {
        return PersonalSync::withRepository(who, [&] { return PersonalSync::mutateRepository(who); });
    }

    std::unique_ptr<AccountDataSync> profile;
};

TEST_F(SettingsProfile, NothingIsCapturedBeforeTheFirstApply) {
    // Makes the account the active one in storage although the profile has not been given an
    // owner. An empty result then comes from the profile holding back, not from there being no
    // owner to record for.
    PersonalStorage::setActiveOwner(owner);
    settings->setAppearance(AppState::Appearance::dark);
    settings->setHistoryDays(30);
    profile->captureTrigger();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(settingOperations(repository()).isEmpty());
    // Not even the profile file may exist, because a stored profile would later be taken as the
    // base to compare settings with.
    EXPECT_FALSE(PersonalSealedFile::load<AccountDataSync::Profile>(AccountDataSync::profileFile, owner));
}

TEST_F(SettingsProfile, ASettingChangedHereBecomesAnOperationAndPrivacyIsConfirmed) {
    open();
    // Opening may itself record operations for the settings found on the device. Tests note the
    // count afterwards and look only at what follows, with mid(before).
    const qsizetype before = settingOperations(repository()).size();
    // Another device chose a week; it waits for this device's confirmation.
    apply({settingRecord(u"historyDays"_s, u"7"_s)});
    // The value from elsewhere is kept as raw text in the pending map while the setting stays at
    // 0. Only a choice made on this device moves a privacy setting.
    EXPECT_EQ(profile->pendingPrivacy(), (QMap<QString, QString>{{u"historyDays"_s, u"7"_s}}));
    EXPECT_EQ(settings->historyDays(), 0);

    QSignalSpy synced(profile.get(), &AccountDataSync::captureFinished);
    // The user's choice need not match the waiting one. Setting 30 while 7 is pending ends the
    // hold, records 30 and marks 30 as confirmed.
    settings->setHistoryDays(30);
    ASSERT_TRUE(idle([&] { return !profile->pendingPrivacy().contains(u"historyDays"_s); }));
    EXPECT_EQ(settingOperations(repository()).mid(before), QStringList{u"set historyDays=30"_s});
    EXPECT_EQ(profile->profile().confirmed.value(u"historyDays"_s), u"30"_s);
    EXPECT_EQ(profile->profile().values.value(u"historyDays"_s), u"30"_s);
    // The profile read back from the sealed file has to equal the one in memory, since the next
    // launch starts from the file.
    const auto stored =
        PersonalSealedFile::load<AccountDataSync::Profile>(AccountDataSync::profileFile, owner);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, profile->profile());
    EXPECT_FALSE(profile->storageFailed());

    // A selected microphone removed is an empty text, not a deletion.
    settings->setMicUID(u"usb-mic"_s);
    ASSERT_TRUE(idle());
    settings->setMicUID(std::nullopt);
    ASSERT_TRUE(idle());
    // Starts one further on to skip the historyDays operation recorded above. The values are JSON
    // texts, so a removed microphone appears as two quotes and not as nothing.
    EXPECT_EQ(settingOperations(repository()).mid(before + 1),
              (QStringList{uR"(set mac.micUID="usb-mic")"_s, uR"(set mac.micUID="")"_s}));
}

// Separates two counters: each trigger raises the runtime revision, but triggers that arrive
// before the capture has run share it. Two calls give revision + 2 and one finished signal.
TEST_F(SettingsProfile, TwoTriggersInOneCaptureStartOneCapture) {
    open();
    QSignalSpy captures(profile.get(), &AccountDataSync::captureFinished);
    const qint64 revision = profile->runtimeRevision();
    profile->captureTrigger();
    profile->captureTrigger();
    EXPECT_EQ(profile->runtimeRevision(), revision + 2);
    ASSERT_TRUE(idle());
    EXPECT_EQ(captures.count(), 1);
}

// The timer's captures, with nothing new since the last one, end on the main thread: they wait for no queue.
// A change is still captured after them.
TEST_F(SettingsProfile, ACaptureThatFindsWhatTheLastFoundStaysOnTheMainThread) {
    open();
    // Lets one capture complete first, so that the one measured below has an identical result to
    // compare itself with.
    profile->captureTrigger();
    ASSERT_TRUE(idle());
    const qsizetype before = settingOperations(repository()).size();

    // The queue busy: a capture that went there would still be pending.
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    // The job refers to local variables of this test and blocks the queue until they say so. It
    // has to be released before the test returns, so the checks made while it waits are EXPECT,
    // which go on to the release, and not ASSERT, which would leave.
    profile->io().async([&] {
        std::unique_lock held(lock);
        released.wait(held, [&] { return release; });
    });
    QSignalSpy captures(profile.get(), &AccountDataSync::captureFinished);
    profile->captureTrigger();
    // idle() can't be used here: it drains the profile's queue and would wait for the very job
    // that blocks it. A few passes of the event loop are enough for a capture that stays on the
    // main thread.
    for (int i = 0; i < 5 && profile->capturePending(); ++i) {
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(profile->capturePending());
    EXPECT_EQ(captures.count(), 1);
    {
        // The flag is set under the lock the waiting job uses, so the job can't check it, miss the
        // notification and then sleep for good.
        std::lock_guard held(lock);
        release = true;
    }
    released.notify_all();

    settings->setHistoryDays(30);
    ASSERT_TRUE(idle([&] { return settingOperations(repository()).size() > before; }));
    EXPECT_EQ(settingOperations(repository()).mid(before), QStringList{u"set historyDays=30"_s});
    // The profile that capture stored is what the next one compares with: nothing more is recorded.
    profile->captureTrigger();
    ASSERT_TRUE(idle());
    EXPECT_EQ(settingOperations(repository()).mid(before), QStringList{u"set historyDays=30"_s});
}

// The 5 s captures go on only while something may be left to capture: settings left as captured wake
// nothing, and a change sets the timer going until the captures have taken it in.
TEST_F(SettingsProfile, TheCaptureTimerSleepsWhileTheSettingsStayAsCaptured) {
    open();
    // Moves the test clock by one capture interval at a time and lets each capture finish before
    // the next. It returns a bool because a gtest ASSERT can only be used in a function returning
    // void.
    const auto ticks = [&](int count) {
        for (int tick = 0; tick < count; ++tick) {
            clock.advance(AccountDataSync::captureIntervalMs);
            if (!idle()) {
                return false;
            }
        }
        return true;
    };
    // Opening leaves the timer going, and the following ticks find nothing new. After two of them
    // no timer of the profile may be left on the clock.
    ASSERT_TRUE(ticks(2));
    EXPECT_EQ(clock.pendingCount(profile.get()), 0) << "the timer still ticks over settings left alone";

    const qsizetype before = settingOperations(repository()).size();
    settings->setAppearance(AppState::Appearance::dark);
    // Checked before the event loop has run again, so the setter itself must have led to the timer
    // being started, not a later capture.
    EXPECT_GT(clock.pendingCount(profile.get()), 0) << "a change sets the timer going";
    ASSERT_TRUE(idle([&] { return settingOperations(repository()).size() > before; }));
    EXPECT_EQ(settingOperations(repository()).mid(before), QStringList{uR"(set appearance="dark")"_s});
    // After the change is recorded the timer gets three more ticks to find nothing new and stop.
    // The list compared below also shows that those ticks did not record the change twice.
    ASSERT_TRUE(ticks(3));
    EXPECT_EQ(clock.pendingCount(profile.get()), 0);
    EXPECT_EQ(settingOperations(repository()).mid(before), QStringList{uR"(set appearance="dark")"_s});
}

// One stored item is sent under two keys. The mac.group key carries the object with its own names,
// while terminal.toolbar carries it with "side" renamed to "sideKey".
TEST_F(SettingsProfile, TheSuitesToolbarTravelsInBothForms) {
    open();
    const qsizetype before = settingOperations(repository()).size();
    Defaults::shared().set(AccountDataSync::toolbarItem, QByteArray(R"({"side":"left","items":["a/b"]})"));
    ASSERT_TRUE(idle());
    // The texts are re-encoded and not copied: {"side":"left","items":["a/b"]} comes out with its
    // keys sorted and the slash escaped. Comparing raw stored bytes with a profile value would
    // therefore see a difference where there is none.
    EXPECT_EQ(settingOperations(repository()).mid(before),
              (QStringList{uR"(set mac.group.terminal.toolbar={"items":["a\/b"],"side":"left"})"_s,
                           uR"(set terminal.toolbar={"items":["a\/b"],"sideKey":"left"})"_s}));
    Defaults::shared().remove(AccountDataSync::toolbarItem);
    ASSERT_TRUE(idle());
    // Skips the two set operations above. Removing the item has to delete both keys, or another
    // device would still see one of the two forms.
    const QStringList removed = settingOperations(repository()).mid(before + 2);
    // Fatal on purpose, because the lines below index the list.
    ASSERT_EQ(removed.size(), 2);
    EXPECT_TRUE(removed[0].startsWith(u"delete "_s));
    EXPECT_TRUE(removed[1].startsWith(u"delete "_s));
    EXPECT_FALSE(profile->profile().values.contains(AccountDataSync::toolbarKey));
}

TEST_F(SettingsProfile, BritishEnglishFollowsTheLocalesRegion) {
    const struct {
        const char* locale;
        bool british;
    } cases[] = {{"en_GB", true}, {"en_IN.UTF-8", true}, {"en_US", false}, {"de_DE", false}, {"C", false}};
    for (const auto& c : cases) {
        // The language list stays en-US in every case, so only the locale name can make the
        // difference. An English locale outside the US counts as British, also with an encoding
        // suffix as in en_IN.UTF-8, while en_US, de_DE and C do not.
        TestSystemLocale locale({u"en-US"_s}, QString::fromUtf8(c.locale));
        // The local settings are captured and encoded directly, without an owner or a queue, so
        // this test needs no open().
        const Texts texts = AccountDataSync::encodeProfileValues(*profile->captureLocalSettings());
        EXPECT_EQ(texts.value(u"britishEnglish"_s), c.british ? u"true"_s : u"false"_s) << c.locale;
    }
}

TEST_F(SettingsProfile, SyncHistoryFromAnotherDeviceIsHeldUntilConfirmedHere) {
    open();
    ASSERT_FALSE(settings->syncHistory());
    // Turning history sync on from elsewhere would change what leaves this device, so the value
    // waits in the pending map and the setting stays off.
    apply({settingRecord(u"syncHistory"_s, u"true"_s)});
    EXPECT_FALSE(settings->syncHistory());
    EXPECT_EQ(profile->pendingPrivacy(), (QMap<QString, QString>{{u"syncHistory"_s, u"true"_s}}));
    // The confirmed value coming back ends the hold.
    apply({settingRecord(u"syncHistory"_s, u"false"_s)});
    EXPECT_TRUE(profile->pendingPrivacy().isEmpty());
    // Puts the hold back, so that the deletion that follows has something to end.
    apply({settingRecord(u"syncHistory"_s, u"true"_s)});
    // A deleted privacy record only ends the hold.
    apply({settingRecord(u"syncHistory"_s, u"true"_s, true)});
    EXPECT_TRUE(profile->pendingPrivacy().isEmpty());
    // The deletion brings in neither the value its record once had nor the pending one.
    EXPECT_FALSE(settings->syncHistory());
}

TEST_F(SettingsProfile, DeletedRecordsWriteDefaultsOrRemoveSuiteItems) {
    open();
    // Both values differ from the defaults, so a deletion that did nothing would show below.
    settings->setAppearance(AppState::Appearance::dark);
    Defaults::shared().set(AccountDataSync::toolbarItem, QByteArray(R"({"side":"left"})"));
    ASSERT_TRUE(idle());
    // Creates a pending value of 7 for the deletion of the same key to clear.
    apply({settingRecord(u"historyDays"_s, u"7"_s)});
    // One apply covers three kinds of deletion. The appearance goes from dark to the default,
    // system, and not to the deleted text "light". The suite item is removed altogether. The
    // privacy key only loses its pending value, so the history days stay at 0.
    apply({settingRecord(u"appearance"_s, uR"("light")"_s, true),
           settingRecord(u"terminal.toolbar"_s, uR"({"sideKey":"left"})"_s, true),
           settingRecord(u"historyDays"_s, u"7"_s, true)});
    EXPECT_EQ(settings->appearance(), AppState::Appearance::system);
    EXPECT_FALSE(Defaults::shared().value(AccountDataSync::toolbarItem).isValid());
    EXPECT_TRUE(profile->pendingPrivacy().isEmpty());
    EXPECT_EQ(settings->historyDays(), 0);
}

// Covers two moments at which a user's change can cross an apply. In both, the local dark must
// beat the incoming light, in the setting itself as well as in the profile.
TEST_F(SettingsProfile, ASettingChangedDuringTheApplyWins) {
    open();
    const qsizetype before = settingOperations(repository()).size();
    for (const bool afterMerge : {false, true}) {
        // Each pass starts from a captured system value, so the later change to dark is a real
        // change in the second pass too.
        settings->setAppearance(AppState::Appearance::system);
        ASSERT_TRUE(idle());
        // Hold the queue so the user's change falls into the apply: before its merge, or between the merge
        // and the check of the local settings.
        std::mutex lock;
        std::condition_variable released;
        bool open = false;
        const auto hold = [&] {
            std::unique_lock guard(lock);
            released.wait(guard, [&] { return open; });
        };
        // Queued ahead of the apply, the blocking job keeps the merge from starting until the
        // user's change has been made.
        if (!afterMerge) {
            profile->io().async(hold);
        }
        profile->applyProfile({settingRecord(u"appearance"_s, uR"("light")"_s)}, owner);
        // Queued behind the apply's first job, the blocking job lets the merge run and stops what
        // is queued after it. The event loop is turned by hand so that the merge's result can
        // reach the main thread, since idle() would wait for the blocked queue.
        if (afterMerge) {
            profile->io().async(hold);
            for (int i = 0; i < 20; ++i) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            }
        }
        settings->setAppearance(AppState::Appearance::dark);
        {
            std::lock_guard guard(lock);
            open = true;
        }
        released.notify_all();
        ASSERT_TRUE(idle());
        EXPECT_EQ(settings->appearance(), AppState::Appearance::dark) << afterMerge;
    }
    // Only the presence of the dark operation is checked, because going back to system between the
    // passes is a change of its own and may be recorded as well.
    const QStringList recorded = settingOperations(repository()).mid(before);
    EXPECT_TRUE(recorded.contains(uR"(set appearance="dark")"_s)) << recorded.join(u", "_s).toStdString();
    EXPECT_EQ(profile->profile().values.value(u"appearance"_s), uR"("dark")"_s);
}

TEST_F(SettingsProfile, AChangeNotYetCapturedWhenAnApplyStartsIsRecorded) {
    open();
    const qsizetype before = settingOperations(repository()).size();
    // The change's capture is still queued when the projection hands the records over.
    settings->setAppearance(AppState::Appearance::dark);
    settings->setHistoryDays(7);
    // There is deliberately no idle() between the setters and this call. The apply has to notice
    // the uncaptured changes itself, or it would overwrite dark with light and take the result for
    // the user's choice.
    profile->applyProfile({settingRecord(u"appearance"_s, uR"("light")"_s)}, owner);
    ASSERT_TRUE(idle());
    EXPECT_EQ(settings->appearance(), AppState::Appearance::dark);
    // Exactly two operations, one for each change. The privacy value set here counts as confirmed
    // in the same step, although no capture had run before the apply.
    EXPECT_EQ(settingOperations(repository()).mid(before),
              (QStringList{uR"(set appearance="dark")"_s, u"set historyDays=7"_s}));
    EXPECT_EQ(profile->profile().confirmed.value(u"historyDays"_s), u"7"_s);
}

// A switch stores what the leaving owner had and restores what the arriving owner had last.
// Starting signed out gives "local" a profile of its own to return to.
TEST_F(SettingsProfile, EachOwnerGetsItsOwnSettingsBackAfterASwitch) {
    open(false);
    signIn();
    binding->accountChanged();
    ASSERT_TRUE(idle([&] { return profile->owner() == owner; }));
    settings->setAppearance(AppState::Appearance::dark);
    settings->setTranslateShortcuts({Shortcut{{58, 17}}});
    ASSERT_TRUE(idle());

    signOutLocally();
    binding->accountChanged();
    ASSERT_TRUE(idle([&] { return profile->owner() == u"local"_s; }));
    // The signed-out owner gets back what it had when it was first opened, system and the shortcut
    // {63, 56}, and not the account's dark and {58, 17}.
    EXPECT_EQ(settings->appearance(), AppState::Appearance::system);
    EXPECT_EQ(settings->translateShortcuts(), (QList<Shortcut>{Shortcut{{63, 56}}}));

    signIn();
    binding->accountChanged();
    ASSERT_TRUE(idle([&] { return profile->owner() == owner; }));
    EXPECT_EQ(settings->appearance(), AppState::Appearance::dark);
    EXPECT_EQ(settings->translateShortcuts(), (QList<Shortcut>{Shortcut{{58, 17}}}));
}

TEST_F(SettingsProfile, ASettingTheStoredProfileMissedIsKeptAtTheNextLaunch) {
    open();
    const qsizetype before = settingOperations(repository()).size();
    // The captures cannot be stored (as with the personal key out of reach), then the application quits.
    PersonalStorage::injectProcessKind(PersonalStorage::ProcessKind::AppExtension);
    settings->setAppearance(AppState::Appearance::dark);
    settings->setHistoryDays(7);
    // The result is kept in a variable so that the process kind is put back before an assertion
    // can leave the test. Otherwise storage would stay blocked for whatever runs next.
    const bool failed = idle([&] { return profile->storageFailed(); });
    PersonalStorage::injectProcessKind(std::nullopt);
    ASSERT_TRUE(failed);
    // Both objects are destroyed while the settings store lives on with the new values. That is
    // the situation after a quit: the settings are ahead of the stored profile.
    binding.reset();
    profile.reset();

    // The next launch: the stored profile still says "system" and forever.
    profile = std::make_unique<AccountDataSync>(*settings, Defaults::shared());
    open();
    // At the first apply a setting that differs from the stored profile counts as changed here and
    // not as out of date. Restoring the stored values would bring back system and 0 and lose the
    // user's last changes without a trace.
    EXPECT_EQ(settings->appearance(), AppState::Appearance::dark);
    EXPECT_EQ(settings->historyDays(), 7);
    const QStringList recorded = settingOperations(repository()).mid(before);
    EXPECT_TRUE(recorded.contains(uR"(set appearance="dark")"_s)) << recorded.join(u", "_s).toStdString();
    EXPECT_TRUE(recorded.contains(u"set historyDays=7"_s));
    // The privacy choice is also confirmed at this launch, so it doesn't turn into a pending
    // value.
    EXPECT_EQ(profile->profile().confirmed.value(u"historyDays"_s), u"7"_s);
    EXPECT_FALSE(profile->storageFailed());
}

// Gives the two owners opposite settings, then starts again while opening the account is blocked.
// Had the signed-out profile been applied in the meantime, its 7 days would have pruned history
// the account keeps, and that can't be undone by applying the right value later.
TEST_F(SettingsProfile, ALaunchWhileTheAccountOpensSlowlyNeverAppliesTheSignedOutSettings) {
    // Signed out: a week of history, light. Signed in: history kept for ever, dark.
    settings->setSaveHistory(true);
    open(false);
    settings->setHistoryDays(7);
    settings->setAppearance(AppState::Appearance::light);
    ASSERT_TRUE(idle());
    signIn();
    binding->accountChanged();
    ASSERT_TRUE(idle([&] { return profile->owner() == owner; }));
    settings->setHistoryDays(0);
    settings->setAppearance(AppState::Appearance::dark);
    ASSERT_TRUE(idle());
    binding.reset();
    profile.reset();

    HistoryStore history(
        Paths::appSupport(), [](const QString& who, bool create) { return HistoryLocalCipher(who, create); },
        false, *settings);
    ASSERT_TRUE(waitUntil([&] { return history.database() != nullptr && !history.isBusy(); }));
    // As the application's store does: a change of the history days prunes at once.
    QObject::connect(settings.get(), &AppState::historyRetentionChanged, &history,
                     [&] { history.applyRetention(); });
    HistoryStore::NewEntry round;
    round.id = QUuid::createUuid();
    // Ten days, 10 × 86,400,000 ms, is past the signed-out limit of 7 days, so even a brief change
    // to that limit would remove the entry.
    round.date = clock.nowMs() - 10 * 86'400'000LL;
    round.raw = u"ten days ago"_s;
    round.clean = u"Ten days ago."_s;
    history.addEntry(round);
    ASSERT_TRUE(waitUntil([&] { return history.entries().size() == 1 && !history.isBusy(); }));

    // The next launch, while another process of the product holds the account's learning lock for a while.
    QProcess holder;
    // The lock path is passed as $0. The shell opens it as descriptor 9, takes an exclusive lock
    // and reports "held". The final exec makes sleep replace the shell, so killing the process
    // closes the descriptor and frees the lock. A child sleep would outlive the shell and keep it.
    holder.start(u"sh"_s, {u"-c"_s, u"exec 9>>\"$0\" && flock -x 9 && echo held && exec sleep 30"_s,
                           PersonalStorage::folder(owner) + u"/learning.lock"_s});
    ASSERT_TRUE(holder.waitForStarted());
    // The process having started doesn't mean it has the lock yet. Its output does, since it is
    // printed after flock succeeds.
    ASSERT_TRUE(holder.waitForReadyRead(30'000));
    ASSERT_TRUE(holder.peek(16).startsWith("held"));
    // The spies are created after the setup, so they count only changes caused by the launch.
    QSignalSpy historyDays(settings.get(), &AppState::historyDaysChanged);
    QSignalSpy appearance(settings.get(), &AppState::appearanceChanged);
    profile = std::make_unique<AccountDataSync>(*settings, Defaults::shared());
    // Built by hand instead of with open(), which would wait for the owner while the lock keeps
    // the account from opening.
    binding = std::make_unique<AccountPersonalization>(
        *settings, AccountPersonalization::Stores{nullptr, dictionary.get(), nullptr, nullptr});
    binding->setSettingsProfileApply([this](const QList<PersonalRecord>& records, const QString& who) {
        profile->applyProfile(records, who);
    });
    // The account's opening waits on the binding's queue; everything else runs meanwhile.
    QElapsedTimer held;
    held.start();
    // The binding's queue is left out on purpose: draining it would block the main thread until
    // the lock is free. For 300 ms the profile, the history store and the event loop get every
    // chance to apply something too early.
    while (held.elapsed() < 300) {
        profile->io().drain();
        history.io().drain();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    holder.kill();
    holder.waitForFinished();
    ASSERT_TRUE(idle([&] { return profile->owner() == owner && binding->loaded(); }));
    ASSERT_TRUE(waitUntil([&] { return !history.isBusy(); }));

    // The signals matter more than the final values. A change to 7 and back to 0 would leave the
    // right setting and still have pruned the entry.
    EXPECT_EQ(historyDays.count(), 0);
    EXPECT_EQ(appearance.count(), 0);
    EXPECT_EQ(settings->historyDays(), 0);
    EXPECT_EQ(settings->appearance(), AppState::Appearance::dark);
    EXPECT_EQ(history.entries().size(), 1);
    // Ends the binding and empties the history queue before the local history store goes out of
    // scope.
    binding.reset();
    history.io().drain();
}

TEST_F(SettingsProfile, TheFirstSignInKeepsThisDevicesSettingsAndPrivacyChoices) {
    settings->setAppearance(AppState::Appearance::dark);
    settings->setHistoryDays(7);
    settings->setSaveHistory(false);
    settings->setTranslateShortcuts({Shortcut{{58, 49}}});
    // An empty list is a choice as well. It must not be taken for a missing value and filled with
    // the default commands.
    settings->setVoiceCommands({});
    Defaults::shared().set(AccountDataSync::toolbarItem, QByteArray(R"({"side":"left"})"));
    QSignalSpy saveHistory(settings.get(), &AppState::saveHistoryChanged);
    QSignalSpy historyDays(settings.get(), &AppState::historyDaysChanged);
    QSignalSpy voiceCommands(settings.get(), &AppState::voiceCommandsChanged);

    // Signed out first, as after installing; then signing in to an account new to this device.
    open(false);
    signIn();
    binding->accountChanged();
    ASSERT_TRUE(idle([&] { return profile->owner() == owner; }));

    EXPECT_EQ(settings->appearance(), AppState::Appearance::dark);
    EXPECT_EQ(settings->historyDays(), 7);
    EXPECT_FALSE(settings->saveHistory());
    EXPECT_EQ(settings->translateShortcuts(), (QList<Shortcut>{Shortcut{{58, 49}}}));
    EXPECT_TRUE(settings->voiceCommands().isEmpty());
    EXPECT_EQ(Defaults::shared().dataValue(AccountDataSync::toolbarItem), QByteArray(R"({"side":"left"})"));
    // No signal at all is expected, which also rules out a setting that is briefly reset to its
    // default and then restored.
    EXPECT_EQ(saveHistory.count(), 0);
    EXPECT_EQ(historyDays.count(), 0);
    EXPECT_EQ(voiceCommands.count(), 0);
    const Texts confirmed = profile->profile().confirmed;
    // The privacy values in force on this device become the confirmed ones of the new owner,
    // including aiHistory, which this test never sets. Nothing is left waiting for an answer.
    EXPECT_EQ(confirmed.value(u"saveHistory"_s), u"false"_s);
    EXPECT_EQ(confirmed.value(u"historyDays"_s), u"7"_s);
    EXPECT_EQ(confirmed.value(u"aiHistory"_s), u"false"_s);
    EXPECT_TRUE(profile->pendingPrivacy().isEmpty());
    // Both owners keep their own stored profile.
    EXPECT_TRUE(PersonalSealedFile::load<AccountDataSync::Profile>(AccountDataSync::profileFile, u"local"_s));
    const auto stored =
        PersonalSealedFile::load<AccountDataSync::Profile>(AccountDataSync::profileFile, owner);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->confirmed, confirmed);

    // The account's own settings from another device still apply, except privacy, which waits.
    apply({settingRecord(u"appearance"_s, uR"("light")"_s), settingRecord(u"saveHistory"_s, u"true"_s)});
    EXPECT_EQ(settings->appearance(), AppState::Appearance::light);
    EXPECT_FALSE(settings->saveHistory());
    EXPECT_EQ(profile->pendingPrivacy(), (QMap<QString, QString>{{u"saveHistory"_s, u"true"_s}}));
}

TEST_F(SettingsProfile, SettingsFromAnotherDeviceThatArriveBrokenChangeNothingElse) {
    open();
    // Values other than the defaults, so that a broken record that resets a setting is told apart
    // from one that is skipped.
    settings->setLanguage(AppLanguage::en);
    settings->setSpeakLanguages({u"de"_s});
    settings->setDictateShortcuts({Shortcut{{63}}});
    ASSERT_TRUE(idle());
    // 200,000 entries of "en", quoted and joined by commas, make a text of 1,000,001 characters
    // that is well-formed JSON all the same.
    QStringList megabyte;
    for (int i = 0; i < 200'000; ++i) {
        megabyte << u"en"_s;
    }
    QList<Shortcut> twenty;
    QStringList twentyJson;
    // Codes 1000 to 1019, each paired with 63, are built both as shortcuts and as JSON, so the
    // result can be compared entry by entry.
    for (quint16 code = 0; code < 20; ++code) {
        twenty.append(Shortcut{{quint16(1000 + code), 63}});
        twentyJson << u"{\"keys\":[%1,63]}"_s.arg(1000 + code);
    }
    // All the records go into one apply, so a bad one must not keep its neighbours from being
    // handled. Two of them do take effect: the twenty shortcuts and the toolbar without a side.
    apply({settingRecord(u"appearance"_s, u"not json"_s), settingRecord(u"mac.commands"_s, uR"("yes")"_s),
           settingRecord(u"speakLanguages"_s, u"[\""_s + megabyte.join(u"\",\""_s) + u"\"]"_s),
           settingRecord(u"language"_s, uR"("xx")"_s), settingRecord(u"mac.dictateShortcuts"_s, u"[]"_s),
           settingRecord(u"mac.translateShortcuts"_s, u"["_s + twentyJson.join(u',') + u"]"_s),
           settingRecord(u"mac.voiceCommands"_s, uR"([{"id":1}])"_s),
           settingRecord(u"historyDays"_s, u"-1"_s),
           settingRecord(u"terminal.toolbar"_s, uR"({"items":[]})"_s),
           settingRecord(u"ios.dictateShortcuts"_s, u"[]"_s)});
    EXPECT_EQ(settings->appearance(), AppState::Appearance::system);
    EXPECT_TRUE(settings->commands());
    EXPECT_EQ(settings->speakLanguages(), QStringList{u"de"_s});
    EXPECT_EQ(settings->language(), AppLanguage::en);
    // An empty list is refused for the dictation shortcuts, which keeps at least one. For the
    // translation shortcuts an empty list is valid, as the test of value writing shows.
    EXPECT_EQ(settings->dictateShortcuts(), QList<Shortcut>{Shortcut{{63}}});
    EXPECT_EQ(settings->translateShortcuts(), twenty); // codes the keyboard layer may not know are kept
    EXPECT_FALSE(settings->voiceCommands().isEmpty());
    EXPECT_EQ(settings->historyDays(), 0);
    // The hold keeps the text as it came, without checking that it is a usable number of days.
    // Code that later reads a pending value has to expect something like -1.
    EXPECT_EQ(profile->pendingPrivacy().value(u"historyDays"_s), u"-1"_s);
    EXPECT_EQ(Defaults::shared().dataValue(AccountDataSync::toolbarItem), QByteArray(R"({"items":[]})"));
    EXPECT_FALSE(profile->storageFailed());
}

// Records of every synchronised key with hostile value texts, in random mixes: nothing crashes, and whatever
// is taken leaves the settings store in a state it can hold.
TEST_F(SettingsProfile, RandomHostileRecordsLeaveTheSettingsValid) {
    open();
    // Takes the keys from the default profile, so a key added there is covered here without a
    // change. The suite keys are added by hand.
    const QStringList keys =
        AccountDataSync::defaultProfile().keys() + QStringList{u"terminal.toolbar"_s, u"shortcuts.catalog"_s,
                                                               u"mac.group.terminal.toolbar"_s,
                                                               u"mac.group.shortcuts.catalog.v2"_s};
    const QStringList texts{u"null"_s,
                            u"true"_s,
                            u"-1"_s,
                            u"1e300"_s,
                            u"-0.0"_s,
                            u"9223372036854775808"_s,
                            u"\"\\ud800\""_s,
                            uR"("dark")"_s,
                            uR"("ja")"_s,
                            uR"([])"_s,
                            uR"([null])"_s,
                            uR"([{"keys":[]}])"_s,
                            uR"([{"keys":[65535,0]}])"_s,
                            uR"([{"keys":[-1]}])"_s,
                            uR"({"side":{"side":1}})"_s,
                            uR"({"shortcuts":[1],"legacyGroupHidden":{"a":["b"]}})"_s,
                            QString(600, u'[') + QString(600, u']'),
                            u"[1,"_s,
                            uR"([{"id":"not-a-uuid","phrases":[],"text":"","enter":false}])"_s,
                            u"\"\""_s,
                            u"{}"_s};
    // A fixed seed gives the same sequence of draws on each run, so a failing mix can be
    // reproduced.
    QRandomGenerator random(20261216);
    for (int round = 0; round < 20; ++round) {
        QList<PersonalRecord> records;
        for (int i = 0; i < 30; ++i) {
            // Keys may repeat within a round, and about one record in six is a deletion, so values
            // and deletions of the same key can meet in one apply.
            records.append(settingRecord(keys[random.bounded(keys.size())],
                                         texts[random.bounded(texts.size())], random.bounded(6) == 0));
        }
        apply(records);
        ASSERT_FALSE(profile->applying());
        EXPECT_TRUE(settings->historyDays() >= 0);
        // The text [] is among the values drawn, so this holds only if an empty dictation list is
        // turned down.
        EXPECT_FALSE(settings->dictateShortcuts().isEmpty());
        // The language must still be one its own raw value can be turned back into.
        EXPECT_TRUE(AppLanguage::init(settings->language().rawValue()).has_value());
        EXPECT_FALSE(profile->storageFailed());
    }
}

// Value writing straight on the settings store, one setter a change.
TEST_F(SettingsProfile, ValuesAreWrittenThroughTheSettersOrSkipped) {
    open(false); // held owner "local"
    settings->setLanguage(AppLanguage::en);
    settings->setTranslateShortcuts({Shortcut{{58}}});
    QSignalSpy language(settings.get(), &AppState::languageChanged);
    QSignalSpy target(settings.get(), &AppState::translateTargetChanged);
    // Writes one value without records, a merge or the privacy hold. That is why historyDays and
    // syncHistory change directly here, while the same texts would wait if they came through an
    // apply.
    const auto write = [&](const QString& key, const QString& text) {
        profile->writeToDefaults(AccountDataSync::prepareValues({{key, text}}));
    };
    write(u"language"_s, uR"("ja")"_s);
    EXPECT_EQ(settings->language(), AppLanguage::ja);
    write(u"language"_s, uR"("system")"_s); // "system" never overrides a chosen language
    write(u"language"_s, uR"("ja")"_s);
    // Three writes give one signal: en to ja changes the language, "system" is ignored, and a
    // second ja finds the value already set.
    EXPECT_EQ(language.count(), 1);
    // The first target the application knows is taken, so Klingon is passed over and French wins
    // over German. A list with no known target leaves the setting as it was.
    write(u"translateTargets"_s, uR"(["Klingon","French","German"])"_s);
    EXPECT_EQ(settings->translateTarget(), u"French"_s);
    write(u"translateTargets"_s, uR"(["Klingon"])"_s);
    EXPECT_EQ(settings->translateTarget(), u"French"_s);
    EXPECT_EQ(target.count(), 1);
    write(u"speakLanguages"_s, uR"(["ja","en"])"_s);
    EXPECT_EQ(settings->speakLanguages(), QStringList{u"ja"_s});
    // Unlike the translation targets, a list without a known language empties the setting instead
    // of keeping the old one.
    write(u"speakLanguages"_s, uR"(["xx"])"_s);
    EXPECT_TRUE(settings->speakLanguages().isEmpty());
    // A negative number, one far out of range, a fraction and a boolean are each skipped, not
    // rounded or clamped. Below, 30.0 is accepted because its value is whole.
    for (const QString& days : {u"-1"_s, u"1e300"_s, u"2.5"_s, u"true"_s}) {
        write(u"historyDays"_s, days);
    }
    EXPECT_EQ(settings->historyDays(), 0);
    write(u"historyDays"_s, u"30.0"_s);
    EXPECT_EQ(settings->historyDays(), 30);
    write(u"appearance"_s, uR"("auto")"_s);
    EXPECT_EQ(settings->appearance(), AppState::Appearance::system);
    write(u"mac.translateShortcuts"_s, u"[]"_s);
    EXPECT_TRUE(settings->translateShortcuts().isEmpty());
    write(u"mac.voiceCommands"_s, u"[]"_s);
    EXPECT_TRUE(settings->voiceCommands().isEmpty());
    write(u"mac.micUID"_s, uR"("usb")"_s);
    EXPECT_EQ(settings->micUID(), u"usb"_s);
    // The counterpart of the capture: an empty text means no selected microphone, so the setting
    // becomes empty and not a device named "".
    write(u"mac.micUID"_s, uR"("")"_s);
    EXPECT_EQ(settings->micUID(), std::nullopt);
    write(u"mac.showInDock"_s, u"false"_s);
    EXPECT_FALSE(settings->showInDock());

    // The suite: a platform copy null removes the item; a shared catalog in the same list wins.
    Defaults::shared().set(AccountDataSync::toolbarItem, QByteArray("{}"));
    write(u"mac.group.terminal.toolbar"_s, u"null"_s);
    EXPECT_FALSE(Defaults::shared().value(AccountDataSync::toolbarItem).isValid());
    // Both forms arrive together with different sides. The shared one wins over the platform copy,
    // and its "sideKey" is turned back into "side" for the stored item.
    profile->writeToDefaults(
        AccountDataSync::prepareValues({{u"mac.group.terminal.toolbar"_s, uR"({"side":"right"})"_s},
                                        {u"terminal.toolbar"_s, uR"({"sideKey":"left"})"_s}}));
    EXPECT_EQ(Defaults::shared().dataValue(AccountDataSync::toolbarItem), QByteArray(R"({"side":"left"})"));
    // A JSON string is stored as its bare text, without the quotes.
    write(u"mac.group.shortcuts.catalog.v2"_s, uR"("plain")"_s);
    EXPECT_EQ(Defaults::shared().textValue(AccountDataSync::catalogItem), u"plain"_s);

    // History sync of the "local" owner changes the setting but writes no per-account flag.
    write(u"syncHistory"_s, u"true"_s);
    EXPECT_TRUE(settings->syncHistory());
    EXPECT_FALSE(item(u"history-sync.local"_s));
}

TEST_F(SettingsProfile, HistorySyncAppliedForAnAccountSetsItsFlag) {
    open();
    profile->writeToDefaults(AccountDataSync::prepareValues({{u"syncHistory"_s, u"true"_s}}));
    EXPECT_EQ(item(u"history-sync."_s + owner), u"1"_s);
    profile->writeToDefaults(AccountDataSync::prepareValues({{u"syncHistory"_s, u"false"_s}}));
    // Turning the sync off writes "0" and keeps the item, so a refusal can be told apart from an
    // account that was never asked.
    EXPECT_EQ(item(u"history-sync."_s + owner), u"0"_s);
}

TEST_F(SettingsProfile, AStoredProfileWithoutItsMapsIsAStorageFailure) {
    settings->setAppearance(AppState::Appearance::dark);
    PersonalStorage::setActiveOwner(owner);
    // The file is sealed properly and its content is valid JSON, but it has values and no other
    // map. The failure therefore comes from decoding and not from opening the seal.
    PersonalSealedFile::saveEncoded(AccountDataSync::profileFile, owner,
                                    [] { return QByteArray(R"({"values":{}})"); });
    signIn();
    // Wired without open(), which would wait for an owner that is not set while the stored profile
    // can't be decoded.
    binding = std::make_unique<AccountPersonalization>(
        *settings, AccountPersonalization::Stores{nullptr, dictionary.get(), nullptr, nullptr});
    binding->setSettingsProfileApply([this](const QList<PersonalRecord>& records, const QString& who) {
        profile->applyProfile(records, who);
    });
    ASSERT_TRUE(idle([&] { return profile->storageFailed(); }));
    EXPECT_TRUE(profile->owner().isEmpty()); // nothing switched, captures stay off
    EXPECT_EQ(settings->appearance(), AppState::Appearance::dark);
    // A change after the failure must not be recorded: without a readable profile there is no base
    // to compare it with.
    settings->setHistoryDays(30);
    ASSERT_TRUE(idle());
    EXPECT_TRUE(settingOperations(repository()).isEmpty());
    // The damaged file is still there for whoever can read it, not replaced by an empty profile.
    EXPECT_THROW(PersonalSealedFile::load<AccountDataSync::Profile>(AccountDataSync::profileFile, owner),
                 Json::DecodeError);
}

TEST_F(SettingsProfile, ASuiteThatCannotBeReadLosesNoCatalog) {
    // Set before opening, so the toolbar is in the profile before the suite becomes unreadable.
    Defaults::shared().set(AccountDataSync::toolbarItem, QByteArray(R"({"side":"left"})"));
    open();
    ASSERT_TRUE(profile->profile().values.contains(AccountDataSync::toolbarKey));
    const qsizetype before = settingOperations(repository()).size();
    // The suite's file turns unreadable (a folder in its place reads as an I/O error, even for root).
    const QString path = Defaults::shared().filePath();
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QDir().mkpath(path));
    Defaults::shared().reload();
    ASSERT_TRUE(Defaults::shared().loadFailed());
    // An unrelated change starts a capture while the suite can't be read. A missing item and an
    // unreadable file look alike to a plain read. Mistaking one for the other would record
    // deletions of the toolbar and spread them to other devices.
    settings->setAppearance(AppState::Appearance::dark);
    ASSERT_TRUE(idle());
    EXPECT_EQ(settingOperations(repository()).mid(before), QStringList{uR"(set appearance="dark")"_s});
    EXPECT_TRUE(profile->profile().values.contains(AccountDataSync::toolbarKey));
    // The defaults object is shared, so the folder is removed and the suite loaded again before
    // the test ends.
    QDir(path).removeRecursively();
    Defaults::shared().reload();
}

TEST_F(SettingsProfile, ACaptureThatCannotBeStoredIsRepeated) {
    open();
    const qsizetype before = settingOperations(repository()).size();
    PersonalStorage::injectProcessKind(PersonalStorage::ProcessKind::AppExtension);
    settings->setAppearance(AppState::Appearance::dark);
    const bool failed = idle([&] { return profile->storageFailed(); });
    PersonalStorage::injectProcessKind(std::nullopt);
    ASSERT_TRUE(failed);
    // The profile in memory doesn't move ahead of the stored one. It still says system, so the
    // next capture finds the difference again.
    EXPECT_EQ(profile->profile().values.value(u"appearance"_s), uR"("system")"_s);
    profile->captureTrigger();
    ASSERT_TRUE(idle([&] { return !profile->storageFailed(); }));
    // The repeated capture records the change once: the failed attempt left no operation behind
    // that would now appear twice.
    EXPECT_EQ(settingOperations(repository()).mid(before), QStringList{uR"(set appearance="dark")"_s});
}

} // namespace
