#include "app/AppWiring.h"
#include "WiredOnce.h"
#include "backend/Backend.h"
#include "backend/MaintenanceLoop.h"
#include "base/Error.h"
#include "base/SerialQueue.h"
#include "core/AppLanguage.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "core/SoftwareUpdater.h"
#include "diagnostics/VoiceTextSharing.h"
#include "history/HistoryStore.h"
#include "learning/ContextualCorrectionStore.h"
#include "learning/DomainProfileStore.h"
#include "learning/StyleLearner.h"
#include "personal/PersonalSealedFile.h"
#include "platform/Defaults.h"
#include "speech/SpeechAccessPreparation.h"
#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/StandInHistory.h"
#include "support/TempHome.h"
#include "support/TestClock.h"
#include "support/WaitForTask.h"
#include "ui/onboarding/LoginStep.h"
#include "ui/onboarding/Onboarding.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QWidget>

using namespace Qt::Literals::StringLiterals;

namespace {

// The hooks registered at start-up carry the backend's session changes to the later subsystems.
class AppWiringTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the wiring already finds the temporary home
    // and the in-memory keychain in place.
    AppWiringTest() { wireSubsystemsOnce(); }
    // This body runs before the members are destroyed, so account work is settled while the
    // keychain and the home still exist.
    ~AppWiringTest() override { settleAccountWork(); }

    // Signs in without asking a backend: the session token goes to the keychain, the email and
    // account ID to the settings. Later checks for "Bearer token-1" rely on this token.
    void signIn() {
        AuthKeychain::replace(u"session"_s, u"token-1"_s);
        Defaults::standard().set(u"email"_s, u"user@example.com"_s);
        Defaults::standard().set(u"personalAccountID"_s, u"acct-1"_s);
    }

    // The order matters: members are destroyed in reverse, so the keychain goes first and the home
    // last.
    TempHome home;
    InMemoryKeychain keychain;
};

} // namespace

TEST_F(AppWiringTest, SigningOutResetsSpeechAccessAndCorrections) {
    signIn();
    AuthKeychain::replace(u"speech_access"_s, u"access"_s);
    SpeechAccessPreparation& speech = SpeechAccessPreparation::shared();
    // Copies of a stop_source share one stop state, so a stop requested through the copy stored in
    // the flight below shows up on this one.
    std::stop_source flight;
    quint64 generation;
    {
        // Plants a preparation in progress for the signed-in user. The block releases the lock
        // before the sign-out, which has to change these same fields.
        std::lock_guard lock(speech.lock);
        speech.owner = u"user@example.com"_s;
        speech.flight = SpeechAccessPreparation::Flight{flight};
        generation = speech.generation;
    }
    // The store is shared with other tests, so its epoch may start anywhere; the check is that it
    // grows, not that it reaches a given number.
    const qint64 corrections = ContextualCorrectionStore::shared().epoch();

    Backend::signOutLocally();

    EXPECT_FALSE(AuthKeychain::string(u"speech_access"_s));
    EXPECT_GT(ContextualCorrectionStore::shared().epoch(), corrections);
    EXPECT_TRUE(flight.stop_requested());
    // The fields are read under the lock, as they were written; the generation must have moved on
    // from the value saved above.
    std::lock_guard lock(speech.lock);
    EXPECT_GT(speech.generation, generation);
    // One field left set is enough to fail: the owner, the cached access and the flight must all
    // be gone.
    EXPECT_FALSE(speech.owner || speech.cached || speech.flight);
}

TEST_F(AppWiringTest, CleanUpBodiesCarryTheSharingFlagAndProfile) {
    // The caller's body already has a "profile" key, a plain string. That tells the two cases
    // below apart: replaced by the learned profile, or left as it was.
    const QJsonObject body{{u"text"_s, u"hi"_s}, {u"profile"_s, u"mine"_s}};
    signIn();
    const auto account = VoiceTextSharing::accountKey(Defaults::standard());
    ASSERT_TRUE(account);
    // The sharing flag is stored under a key made from the account, so the account key has to be
    // worked out after signIn().
    Defaults::standard().set(VoiceTextSharing::enabledKey(account->account), true);
    ProfileState learned;
    learned.profile = ProfileResult{1, {{u"法律合规"_s, 60}}, {u"tort"_s}, 50, u"2026-01-01T00:00:00.000Z"_s};
    // The profile is written to its file behind the shared store's back, so the store must be told
    // to reload it.
    PersonalSealedFile::save(learned, DomainProfileStore::fileName, u"local"_s);
    DomainProfileStore::shared().reload();
    DomainProfileStore::shared().io().drain(); // the reload runs on the store's queue
    const QJsonObject cleanup =
        QJsonDocument::fromJson(*Backend::authorizedRequest(u"v1/cleanup"_s, "POST", body).body).object();
    EXPECT_EQ(cleanup.value(u"shareVoiceText"_s), true);
    // Had the caller's string survived, toObject() would give an empty object and the checks on
    // terms and share below would fail.
    const QJsonObject profile = cleanup.value(u"profile"_s).toObject();
    EXPECT_EQ(profile.value(u"terms"_s).toArray(), QJsonArray{u"tort"_s});
    EXPECT_EQ(profile.value(u"domains"_s).toArray().at(0).toObject().value(u"share"_s), 60);
    EXPECT_FALSE(profile.contains(u"updated"_s));
    EXPECT_EQ(cleanup.value(u"text"_s), u"hi"_s);

    DomainProfileStore::shared().setEnabled(false);
    const QJsonObject withoutProfile =
        QJsonDocument::fromJson(*Backend::authorizedRequest(u"v1/cleanup"_s, "POST", body).body).object();
    EXPECT_FALSE(withoutProfile.contains(u"profile"_s) && withoutProfile.value(u"profile"_s).isObject());
    EXPECT_EQ(withoutProfile.value(u"profile"_s), u"mine"_s); // the caller's own key is left alone
    // The store is shared, so the profile is switched on again for the tests that follow.
    DomainProfileStore::shared().setEnabled(true);
}

TEST_F(AppWiringTest, SwitchingTheAIHistoryDropsStyleLearningInFlight) {
    StyleLearner& learner = StyleLearner::shared();
    // Two rounds test the switch in both directions and leave the setting as it was found.
    for (int i = 0; i < 2; ++i) {
        const QUuid before = learner.revision();
        AppState::shared().setAiHistory(!AppState::shared().aiHistory());
        EXPECT_NE(learner.revision(), before);
        EXPECT_FALSE(learner.learning());
    }
    // The switch queued a load on the learner's queue that reads this test's keychain: it ends before the
    // keychain goes.
    learner.io().drain();
}

TEST_F(AppWiringTest, AMaintenancePassAfterSignInPreparesRecognizerAccess) {
    StandInBackend backend;
    backend.serveAsBackend();
    const QString expiry = QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate);
    backend.on(
        "POST", "v1/soniox-key",
        StandInBackend::Reply::json(QJsonObject{{u"api_key"_s, u"key-1"_s}, {u"expires_at"_s, expiry}}));
    backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    signIn();
    Backend::MaintenanceLoop loop;
    int passes = 0;
    // A bool adds 0 or 1, so a pass that reports failure is not counted.
    QObject::connect(&loop, &Backend::MaintenanceLoop::passFinished, [&](bool worked) { passes += worked; });
    loop.start();
    ASSERT_TRUE(waitUntil([&] { return passes == 1; }));
    // The end of the pass does not say that the access has been stored, so that gets a wait of its
    // own.
    ASSERT_TRUE(waitUntil([&] { return AuthKeychain::string(u"speech_access"_s).has_value(); }));
    const auto asked = backend.requests(u"v1/soniox-key"_s);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer token-1");
    // The pass started a history sync: its store opens on its own queue with this test's keychain, which goes
    // with the test.
    HistoryStore::shared().io().drain();
}

// A 401 for the stored session signs the device out; the user lands on the sign-in step (not on the page
// onboarding had reached) and reads why, once.
TEST_F(AppWiringTest, ASessionTheBackendRefusedOpensSignInWithTheReasonOnce) {
    StandInBackend backend;
    backend.serveAsBackend();
    backend.on("POST", "v1/usage",
               StandInBackend::Reply::json(QJsonObject{{u"error"_s, u"unauthorized"_s}}, 401));
    AppState::shared().setLanguage(*AppLanguage::init(u"en"_s));
    Defaults::standard().set(u"onboardedOnce"_s, true);
    signIn();
    // The onboarding object is shared, so it is reset here and again at the end to keep this
    // test's step and window apart from the others'.
    Onboarding::resetForTesting();
    Onboarding& onboarding = Onboarding::shared();
    onboarding.setStep(Onboarding::Step::done);
    // A bare widget plays the main window; its object name is all that marks it as such.
    QWidget mainWindow;
    mainWindow.setObjectName(u"main"_s);
    mainWindow.show();

    EXPECT_THROW(waitForTask(Backend::send(Backend::authorizedRequest(u"v1/usage"_s, "POST", QJsonObject{}))),
                 Error);
    // Lets queued work run first, since the change of windows need not happen within the failed
    // call itself.
    QCoreApplication::processEvents();
    EXPECT_FALSE(AuthKeychain::string(u"session"_s));
    EXPECT_FALSE(mainWindow.isVisible());
    EXPECT_EQ(onboarding.step(), Onboarding::Step::login);
    ASSERT_TRUE(onboarding.window() && onboarding.window()->isVisible());
    auto* page = onboarding.window()->findChild<LoginStep*>();
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->errorLabel()->isVisible());
    EXPECT_EQ(page->errorLabel()->text(),
              u"You were signed out: your session is no longer valid. Sign in again."_s);

    // The next sign-in page starts clean.
    onboarding.window()->close();
    // The step is set to another page, yet the sign-in page is expected below, as the session is
    // gone.
    onboarding.setStep(Onboarding::Step::mic);
    onboarding.showWindow();
    // Deferred deletions are flushed by name, so that findChild() cannot return the old sign-in
    // page still waiting to be deleted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    page = onboarding.window()->findChild<LoginStep*>();
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->errorLabel()->isVisible());
    Onboarding::resetForTesting();
}

// The maintenance loop's pass starts a history sync through the service the wiring registers. In a process of
// its own: the shared history store lives for good, in that process's home.
TEST(AppWiringHistory, AMaintenancePassStartsAHistorySync) {
    // The parent process ends inside this branch; the rest of the body runs in the child alone.
    if (!isChildRun()) {
        const ChildRun run = runTestInChild(u"AppWiringHistory.AMaintenancePassStartsAHistorySync"_s);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        // A test filter that matches nothing can also exit with 0, so the output must show that
        // the test really ran and passed.
        EXPECT_TRUE(run.output.contains(u"[       OK ] AppWiringHistory"_s)) << run.output.toStdString();
        return;
    }
    TempHome home;
    InMemoryKeychain keychain;
    TestClock clock; // scheduled syncs wait for it, so only the pass starts one
    StandInBackend backend;
    backend.serveAsBackend();
    StandInHistory history(backend);
    const QString expiry = QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate);
    backend.on(
        "POST", "v1/soniox-key",
        StandInBackend::Reply::json(QJsonObject{{u"api_key"_s, u"key-1"_s}, {u"expires_at"_s, expiry}}));
    backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    AuthKeychain::replace(u"session"_s, u"token-1"_s);
    Defaults::standard().set(u"email"_s, u"user@example.com"_s);
    AuthKeychain::replace(HistoryStore::historyKeyAccount(), QString(64, u'a'));
    AppState& settings = AppState::shared();
    settings.setSaveHistory(true);
    settings.setSyncHistory(false); // the open step would start a sync of its own
    wireSubsystemsOnce();

    HistoryStore& store = HistoryStore::shared();
    ASSERT_TRUE(waitUntil([&] { return store.database() && !store.isBusy(); }));
    settings.setSyncHistory(true); // schedules one a second later, on the test clock
    // The condition is never true, so this runs the events for the whole timeout. No history
    // request afterwards shows that the scheduled sync is held back, and that the request seen
    // later comes from the pass.
    waitUntil([] { return false; }, 200);
    ASSERT_TRUE(backend.requests(u"v1/history"_s).isEmpty());

    Backend::MaintenanceLoop loop;
    loop.start();
    ASSERT_TRUE(waitUntil([&] { return !backend.requests(u"v1/history"_s).isEmpty(); }, 30'000));
    // A request seen does not mean the sync has ended; the message is read once the store is no
    // longer syncing.
    ASSERT_TRUE(waitUntil([&] { return !store.syncing(); }, 30'000));
    EXPECT_EQ(store.syncMessage(), u"Synced"_s);
    EXPECT_EQ(backend.requests(u"v1/history"_s).first().header("Authorization"), "Bearer token-1");
}

TEST_F(AppWiringTest, TheToolkitsStockButtonsSpeakTheInterfaceLanguage) {
    // Opens the update message box, returns the text of its single button and closes it. With no
    // box, or with more than one button, the text stays empty and the comparison fails.
    const auto answerButton = [] {
        SoftwareUpdater::shared().checkForUpdates();
        QCoreApplication::processEvents();
        QMessageBox* box = nullptr;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->objectName() == u"update-check"_s && window->isVisible()) {
                box = qobject_cast<QMessageBox*>(window);
            }
        }
        QString text;
        if (box && box->buttons().size() == 1) {
            // Drops the mnemonic marker, so "&OK" compares as "OK".
            text = box->buttons().first()->text().remove(u'&');
        }
        if (box) {
            box->close();
        }
        // Removes a box that is deleted on closing before the next round looks for one by the same
        // name.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return text;
    };
    const struct {
        AppLanguage language;
        QString ok;
    } cases[] = {
        {AppLanguage::zh, u"确定"_s},
        {AppLanguage::en, u"OK"_s},
        {AppLanguage::zhHant, u"確定"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language.rawValue().toStdString());
        // Through another language first: the state may already hold this one from an earlier test on
        // another home, where setting it again would store and announce nothing.
        AppState::shared().setLanguage(c.language == AppLanguage::en ? AppLanguage::zh : AppLanguage::en);
        AppState::shared().setLanguage(c.language);
        EXPECT_EQ(answerButton(), c.ok);
    }
    // The language lives in shared state, so the last case's Traditional Chinese must not carry
    // over to later tests.
    AppState::shared().setLanguage(AppLanguage::en);
}
