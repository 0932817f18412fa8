#include "backend/AccountBinding.h"
#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "diagnostics/Observability.h"
#include "diagnostics/VoiceTextSharing.h"
#include "learning/DomainProfileModel.h"
#include "learning/DomainProfileStore.h"
#include "net/HttpSession.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"
#include "support/ChildProcess.h"
#include "support/InMemoryKeychain.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "sync/AccountPersonalization.h"
#include "ui/account/CloudControls.h"
#include "ui/account/DataPrivacyPage.h"
#include "ui/kit/FormControls.h"
#include "ui/settings/AboutSection.h"
#include "ui/settings/DomainProfileContent.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QCoroSignal>
#include <QCoroTask>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <limits>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

// The account's cloud sync whose operations finish when the test says.
class StandInCloud : public CloudSyncControls {
    Q_OBJECT

public:
    // The answer the page's dictionary switch shows. It changes only when an operation ends, which
    // lets a test tell a shown answer from a shown click.
    bool sync = false;
    QString text;
    // The requested values in order, so one call with false can be told from no call and from a
    // repeated one.
    QList<bool> historyCalls;
    int clears = 0;

    bool dictionarySync() const override { return sync; }
    QString message() const override { return text; }
    // Suspends first and changes nothing until finish(). The new value and text are stored before
    // changed() goes out, so a slot that reads them at that moment gets the new ones.
    QCoro::Task<void> setCloudSync(bool enabled) override {
        // A signal is not remembered: a finish() that comes before this wait has begun wakes
        // nothing, and the operation would wait for the next one. Tests therefore click first and
        // finish afterwards.
        co_await qCoro(this, &StandInCloud::released);
        sync = enabled;
        text = enabled ? u"Cloud sync is on"_s : u"Cloud sync is off"_s;
        Q_EMIT changed();
    }
    // Records the request and nothing else: neither the sync state nor the message moves, and
    // changed() is not emitted.
    void setHistorySync(bool enabled) override { historyCalls.append(enabled); }
    // Counts after the wait, so a clear still pending is not in the count. It turns sync off as
    // well, as the confirmation text of the page promises.
    QCoro::Task<void> clearCloudData() override {
        co_await qCoro(this, &StandInCloud::released);
        ++clears;
        sync = false;
        text = u"Cloud data cleared. Data on this device was kept."_s;
        Q_EMIT changed();
    }
    // Wakes the operations waiting at that moment. The page may learn of their end only once the
    // event loop has run, so callers wait before they look.
    void finish() { Q_EMIT released(); }

Q_SIGNALS:
    void released();
};

// Clicks the middle of the widget and handles the pending events, so slots queued by the click
// have run on return. A null widget is a fatal failure of this helper alone: the calling test goes
// on with its next line.
void click(QWidget* widget) {
    ASSERT_TRUE(widget);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    QCoreApplication::processEvents();
}

// Finds the button by its object name, which does not change with the language as a label would.
// An unknown name gives null, and click() reports that as a failure.
void clickNamed(QWidget* dialog, const QString& name) {
    ASSERT_TRUE(dialog);
    click(dialog->findChild<QPushButton*>(name));
}

// The order of the members matters. They are built from the top down and destroyed from the bottom
// up: the page holds raw pointers to the state, cloud, observability and sharing objects, so it is
// declared last and goes first. The observability object reads the temporary home and the
// backend's address while it is being built, so both stand above it.
class DataPrivacyTest : public ::testing::Test {
protected:
    // The replies and the language are set before the page is made, because the tests compare its
    // texts in English.
    DataPrivacyTest() {
        backend.serveAsBackend();
        backend.on("POST", "v1/corpus/consent", Reply::json(QJsonObject{{u"ok"_s, true}}));
        // The reply is held under the name "delete" until a test releases that name, which keeps a
        // requested deletion pending for as long as the test needs.
        backend.on("POST", "v1/corpus/delete",
                   Reply::json(QJsonObject{{u"ok"_s, true}}).heldUntil(u"delete"_s));
        state.setLanguage(AppLanguage::en);
        // The stores are given by position here, so a change in the order of the fields of Stores
        // has to be followed in this list.
        page = std::make_unique<DataPrivacyPage>(
            DataPrivacyPage::Stores{&state, nullptr, false, &cloud, &observability, &sharing, [this] {
                                        // Read anew at each call, so a test signs out by changing
                                        // the fixture's flag and refreshing the page.
                                        return signedIn;
                                    }});
        page->show();
    }

    TempHome home;
    InMemoryKeychain keychain;
    StandInBackend backend;
    AppState state{Defaults::standard()};
    StandInCloud cloud;
    Observability observability{Defaults::standard(), home.file(u"observability-v1.json"_s),
                                HttpSession::shared(), backend.baseUrl(), false};
    std::optional<VoiceTextSharing::Session> account = VoiceTextSharing::Session{QString(64, u'a'), u"tok"_s};
    // The lambda returns the current value of account whenever it is asked. Resetting account
    // therefore signs the sharing object out without building it again.
    VoiceTextSharing sharing{Defaults::standard(), [this] {
                                 return account;
                             }};
    // What the page is told about the session. It is separate from account, which the sharing
    // object asks for: changing one leaves the other as it was.
    bool signedIn = true;
    std::unique_ptr<DataPrivacyPage> page;
};

} // namespace

// The stored history choice is turned on first. A switch that then shows off proves that it
// follows dictionary sync and not the stored value, and the same stored value shows through once
// dictionary sync is on.
TEST_F(DataPrivacyTest, VoiceHistoryWaitsForTheDictionaryAndBusyHoldsEveryCloudControl) {
    state.setSyncHistory(true);
    page->refresh();
    // Dictionary sync off: history shows off and is disabled, whatever is stored.
    EXPECT_FALSE(page->historySyncSwitch()->isChecked());
    EXPECT_FALSE(page->historySyncSwitch()->isEnabled());
    EXPECT_EQ(page->historySyncNote(), u"Turn on Dictionary & settings first"_s);
    EXPECT_TRUE(page->dictionaryNote().isEmpty());

    click(page->dictionarySwitch());
    EXPECT_TRUE(page->cloudBusy());
    EXPECT_FALSE(page->dictionarySwitch()->isChecked()); // shows the binding, not the click
    EXPECT_FALSE(page->dictionarySwitch()->isEnabled());
    EXPECT_FALSE(page->clearButton()->isEnabled());
    // The spy is in place before finish(), since the signal may come while finish() still runs.
    // wait() sees only later emissions, so the count is looked at first; without that the test
    // could wait out its 30 seconds for a signal already gone.
    QSignalSpy finished(page.get(), &DataPrivacyPage::cloudOperationFinished);
    cloud.finish();
    ASSERT_TRUE(finished.count() == 1 || finished.wait(30'000));
    EXPECT_FALSE(page->cloudBusy());
    EXPECT_TRUE(page->dictionarySwitch()->isChecked());
    EXPECT_TRUE(page->dictionarySwitch()->isEnabled());
    EXPECT_TRUE(page->historySyncSwitch()->isChecked());
    EXPECT_TRUE(page->historySyncSwitch()->isEnabled());
    EXPECT_TRUE(page->historySyncNote().isEmpty());
    EXPECT_EQ(page->dictionaryNote(), u"Cloud sync is on"_s);

    // The history switch calls the binding at once, without a busy state.
    click(page->historySyncSwitch());
    // The switch showed on, so a single click asks for off: exactly one call, with false.
    EXPECT_EQ(cloud.historyCalls, QList<bool>{false});
    EXPECT_FALSE(page->cloudBusy());
}

// Turning saving off hides the row for the number of days but leaves the stored 30 alone, so
// turning it on again brings the earlier choice back.
TEST_F(DataPrivacyTest, LocalHistoryRowsFollowTheSettings) {
    state.setSaveHistory(true);
    state.setHistoryDays(30);
    page->refresh();
    // isVisibleTo() asks whether the row would show whenever the page does, so the answer does not
    // depend on the page itself being on screen.
    EXPECT_TRUE(page->keepHistoryRow()->isVisibleTo(page.get()));
    EXPECT_EQ(page->keepHistory()->currentData().toInt(), 30);
    click(page->saveHistorySwitch());
    EXPECT_FALSE(state.saveHistory());
    EXPECT_FALSE(page->keepHistoryRow()->isVisibleTo(page.get()));
    EXPECT_EQ(state.historyDays(), 30);
    click(page->saveHistorySwitch());
    EXPECT_EQ(page->keepHistory()->currentData().toInt(), 30);
    // Sends the signal of a user's choice; setCurrentIndex() would not emit it. The next check
    // ties index 2 of the list to 7 days, so an entry put in before it breaks this test.
    page->keepHistory()->activated(2);
    EXPECT_EQ(state.historyDays(), 7);
}

// Goes through the question twice, first cancelling and then confirming, so that the count of
// clears at the end covers both answers.
TEST_F(DataPrivacyTest, ClearingCloudDataAsksFirstAndNeedsASession) {
    click(page->clearButton());
    ASSERT_TRUE(page->clearConfirmation());
    EXPECT_EQ(
        page->clearConfirmation()->informativeText(),
        u"This clears this account’s synced history and personal data and turns cloud sync off. Data on "
        u"this device is kept."_s);
    clickNamed(page->clearConfirmation(), u"clear-cloud-data-cancel"_s);
    EXPECT_FALSE(page->cloudBusy());

    click(page->clearButton());
    clickNamed(page->clearConfirmation(), u"clear-cloud-data-confirm"_s);
    EXPECT_TRUE(page->cloudBusy());
    EXPECT_FALSE(page->clearButton()->isEnabled());
    EXPECT_FALSE(page->dictionarySwitch()->isEnabled());
    cloud.finish();
    // Runs the event loop for a moment, so that the end of the resumed operation reaches the page
    // before the checks.
    QTest::qWait(10);
    // One also shows that the cancelled round started nothing: finish() would have woken both
    // operations, and the count would be 2.
    EXPECT_EQ(cloud.clears, 1);
    EXPECT_FALSE(page->cloudBusy());
    EXPECT_TRUE(page->clearButton()->isEnabled());
    EXPECT_EQ(page->dictionaryNote(), u"Cloud data cleared. Data on this device was kept."_s);

    // Changing the flag sends no signal, so the page has to be told to read it again.
    signedIn = false;
    page->refresh();
    EXPECT_FALSE(page->clearButton()->isEnabled());
}

// Goes both ways: a click reaches the observability object and the stored setting, and a change
// made on the object from outside reaches the switch.
TEST_F(DataPrivacyTest, TheDiagnosticsSwitchIsTheConsent) {
    EXPECT_FALSE(page->diagnosticsSwitch()->isChecked());
    click(page->diagnosticsSwitch());
    EXPECT_TRUE(observability.enabled());
    EXPECT_TRUE(Defaults::standard().boolValue(Observability::enabledKey).value());
    // No refresh() follows, so the page has to hear of this change by itself.
    observability.setEnabled(false);
    EXPECT_FALSE(page->diagnosticsSwitch()->isChecked());
}

// What a screen reader does with a switch: its toggle action must run what a click runs, not just flip the
// shown state.
void toggleAccessibly(QWidget* control) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    ASSERT_TRUE(accessible && accessible->actionInterface());
    // The action has to be listed as well as work, since a screen reader offers what it finds in
    // this list.
    EXPECT_TRUE(
        accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    QCoreApplication::processEvents();
}

// Both history settings are switched on first, so that a toggle has a known direction: saving goes
// from on to off, and voice history, once shown, does the same.
TEST_F(DataPrivacyTest, EachSwitchIsNamedByItsRowAndItsAccessibleActionActsAsAClick) {
    state.setSaveHistory(true);
    state.setSyncHistory(true);
    page->refresh();
    const std::vector<std::pair<QWidget*, QString>> names{
        {page->dictionarySwitch(), u"Dictionary & settings"_s},
        {page->historySyncSwitch(), u"Voice history"_s},
        {page->saveHistorySwitch(), u"Save local history"_s},
        {page->diagnosticsSwitch(), u"Send anonymous diagnostics"_s},
        {page->sharingSwitch(), u"Share transcripts to improve cleanup"_s},
    };
    for (const auto& [control, name] : names) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        ASSERT_TRUE(accessible);
        EXPECT_EQ(accessible->text(QAccessible::Name), name);
        EXPECT_EQ(accessible->role(), QAccessible::CheckBox);
    }

    toggleAccessibly(page->saveHistorySwitch());
    EXPECT_FALSE(state.saveHistory());
    EXPECT_FALSE(page->keepHistoryRow()->isVisibleTo(page.get()));
    // The accessible state has to follow too, or a screen reader would announce the old value
    // after its own action.
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(page->saveHistorySwitch())->state().checked);

    toggleAccessibly(page->diagnosticsSwitch());
    EXPECT_TRUE(observability.enabled());

    // The cloud switch starts the operation and shows the binding's answer, as a click does.
    toggleAccessibly(page->dictionarySwitch());
    EXPECT_TRUE(page->cloudBusy());
    EXPECT_FALSE(page->dictionarySwitch()->isChecked());
    // Making the spy after the toggle is early enough here: the operation cannot end before
    // finish() is called.
    QSignalSpy finished(page.get(), &DataPrivacyPage::cloudOperationFinished);
    cloud.finish();
    ASSERT_TRUE(finished.count() == 1 || finished.wait(30'000));
    EXPECT_TRUE(cloud.sync);
    EXPECT_TRUE(page->dictionarySwitch()->isChecked());

    // Dictionary sync is on by now and the stored history choice is on, so the switch is enabled
    // and shows on. Its toggle therefore asks for off.
    toggleAccessibly(page->historySyncSwitch());
    EXPECT_EQ(cloud.historyCalls, QList<bool>{false});

    // A disabled switch does nothing.
    page->saveHistorySwitch()->setEnabled(false);
    // Saving is already off from the step above, so a toggle that got through would turn it on
    // again and fail both checks. The helper also expects a disabled switch to go on listing its
    // toggle action.
    toggleAccessibly(page->saveHistorySwitch());
    EXPECT_FALSE(state.saveHistory());
    EXPECT_FALSE(page->saveHistorySwitch()->isChecked());
}

// Sharing ends as soon as the switch is turned off; the question that follows decides only about
// the text collected before. The three parts are keeping it, deleting it with the reply held back,
// and trying to turn sharing on while signed out.
TEST_F(DataPrivacyTest, TurningSharingOffAsksWhetherToDeleteWhatWasCollected) {
    click(page->sharingSwitch());
    EXPECT_TRUE(sharing.enabled());
    EXPECT_FALSE(page->sharingQuestion()); // turning on asks nothing

    // Keep: no deletion.
    click(page->sharingSwitch());
    ASSERT_TRUE(page->sharingQuestion());
    // Already off while the question is still open, so the answer cannot undo the opt-out.
    EXPECT_FALSE(sharing.enabled());
    clickNamed(page->sharingQuestion(), u"share-voice-text-keep"_s);
    // What the answer set going (the opt-out's end, and whatever would follow it) has come back once two
    // requests of the test's own, one after the other, went over the same session after it.
    for (int round = 0; round < 2; ++round) {
        HttpRequest settle;
        settle.url = backend.url("settle");
        ASSERT_TRUE(HttpSession::shared().start(std::move(settle))->waitForFinished(30'000));
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(backend.requests(u"v1/corpus/delete").isEmpty());

    // Delete: pending until the backend confirms, and the switch cannot come back on meanwhile.
    click(page->sharingSwitch());
    // The click above turned sharing on again. This one turns it off and so brings up a second
    // question.
    click(page->sharingSwitch());
    ASSERT_TRUE(page->sharingQuestion());
    clickNamed(page->sharingQuestion(), u"share-voice-text-delete"_s);
    // The request has to have arrived before the next click, so that this click falls into the
    // time when the deletion is pending.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !backend.requests(u"v1/corpus/delete").isEmpty(); }, 30'000));
    click(page->sharingSwitch());
    EXPECT_FALSE(page->sharingSwitch()->isChecked());
    backend.release(u"delete"_s);

    // Signed out: the switch springs back.
    account.reset();
    // Gives the released reply time to come in, so that the next click is about the missing
    // account and no longer about the pending deletion.
    QTest::qWait(50);
    click(page->sharingSwitch());
    EXPECT_FALSE(page->sharingSwitch()->isChecked());
}

// The page over the real account binding, nobody signed in: the operation runs, says so in the note, and
// the page is usable again.
TEST(DataPrivacyOverTheBinding, SignedOutTheCloudSwitchSaysToSignInFirst) {
    TempHome home;
    InMemoryKeychain keychain;
    StandInBackend backend;
    backend.serveAsBackend();
    AppState state{Defaults::standard()};
    state.setLanguage(AppLanguage::en);
    AccountPersonalization binding(state, AccountPersonalization::Stores{});
    AccountCloudControls cloud(binding);
    Observability observability{Defaults::standard(), home.file(u"observability-v1.json"_s),
                                HttpSession::shared(), backend.baseUrl(), false};
    VoiceTextSharing sharing{Defaults::standard(), [] {
                                 return std::optional<VoiceTextSharing::Session>();
                             }};
    // signedIn is an empty function here, and the clear button is expected to be disabled with it.
    DataPrivacyPage page(DataPrivacyPage::Stores{.state = &state,
                                                 .withHistory = false,
                                                 .cloud = &cloud,
                                                 .observability = &observability,
                                                 .sharing = &sharing,
                                                 .signedIn = {}});
    page.show();
    // The spy is made before the click: without an account there is nothing to wait for, and the
    // operation may already be over when click() returns. The list is therefore looked at before
    // waiting.
    QSignalSpy finished(&page, &DataPrivacyPage::cloudOperationFinished);
    click(page.dictionarySwitch());
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(30'000));
    EXPECT_FALSE(page.cloudBusy());
    EXPECT_FALSE(page.dictionarySwitch()->isChecked());
    EXPECT_EQ(page.dictionaryNote(), u"Sign in first."_s);
    EXPECT_FALSE(page.clearButton()->isEnabled());
    // Being signed out is found on the device, before a request is sent.
    EXPECT_EQ(backend.requestCount(), 0);
}

// Signed in and bound, with a backend that takes the keys but refuses the policy: the switch's request
// reaches the backend, the failure text reaches the note and the switch stays off. The click comes after the
// account opened, before the binding has run its first account change, and while its opening is in flight: a
// click that comes early waits for the account, and is not lost.
TEST(DataPrivacyOverTheBinding, ARefusedPolicyLeavesTheSwitchOffWithTheFailureNote) {
    // When the click comes, counted from the opening of the account.
    enum class Click { afterTheOpening, atOnce, whileOpening };
    // The name serves as the label in failures and as the key by which a child finds its case, so
    // the names have to differ from one another.
    const struct {
        const char* name;
        Click click;
    } cases[] = {
        {"after the account opened", Click::afterTheOpening},
        {"before the binding's first account change", Click::atOnce},
        {"while the account's data opens", Click::whileOpening},
    };
    // Each case in a process of its own, with one binding for the process's life as the application has.
    const QString only = qEnvironmentVariable("VELMORA_PRIVACY_CLICK_CASE");
    // The parent starts one child for each case and passes the name in the environment. The child
    // runs this same test again, takes the other branch and skips the cases whose name differs.
    if (!isChildRun()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const ChildRun run = runTestInChild(
                u"DataPrivacyOverTheBinding.ARefusedPolicyLeavesTheSwitchOffWithTheFailureNote"_s,
                {{u"VELMORA_PRIVACY_CLICK_CASE"_s, QString::fromLatin1(c.name)}});
            // The parent learns of a failure only from the exit code, so the child's output is
            // added to the message.
            EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        }
        // The parent stops here; the bindings below are made in the children.
        return;
    }
    for (const auto& c : cases) {
        if (only != QString::fromLatin1(c.name)) {
            continue;
        }
        SCOPED_TRACE(c.name);
        TempHome home;
        InMemoryKeychain keychain;
        StandInBackend backend;
        backend.serveAsBackend();
        // Answers requests that have no reply of their own. None is set below for the policy
        // request, which is how it comes to be refused.
        backend.setFallback(StandInBackend::Reply::status(503));
        // The keys come back with sync off, so the account starts from off and a switch that stays
        // off shows the account's real state.
        backend.on("POST", u"v1/sync/keys"_s,
                   Reply::json(QJsonObject{{u"personalizationKey"_s, QString(64, u'a')},
                                           {u"historyKey"_s, QString(64, u'b')},
                                           {u"enabled"_s, false}}));
        // The session, the account id and the binding token are stored before the state and the
        // binding are made, so that these find an account signed in and bound to this device. The
        // id is the same in both settings.
        AuthKeychain::set(u"session"_s, u"v2.tok"_s);
        Defaults::standard().set(u"email"_s, u"acct-1"_s);
        Defaults::standard().set(u"personalAccountID"_s, u"acct-1"_s);
        // The token is computed from the session text stored above and the id of this device; a
        // different session text here would not match the stored one.
        PersonalKeychain::set(u"personal-binding-token"_s,
                              Backend::bindingTokenValue(u"v2.tok"_s, PersonalStorage::deviceID()));
        AppState state{Defaults::standard()};
        state.setLanguage(AppLanguage::en);
        AccountPersonalization binding(state, AccountPersonalization::Stores{});
        // Connected before the event loop runs again, so the end of the opening cannot be missed.
        QSignalSpy opened(&binding, &AccountPersonalization::openingFinished);
        // The case atOnce has no branch: it goes straight on to the click, without waiting for the
        // opening or starting it.
        if (c.click == Click::afterTheOpening) {
            ASSERT_TRUE(opened.wait(30'000));
            ASSERT_TRUE(binding.loaded());
        } else if (c.click == Click::whileOpening) {
            binding.accountChanged(); // the opening is on the binding's queue now
            ASSERT_TRUE(binding.openingAccount());
        }
        AccountCloudControls cloud(binding);
        Observability observability{Defaults::standard(), home.file(u"observability-v1.json"_s),
                                    HttpSession::shared(), backend.baseUrl(), false};
        VoiceTextSharing sharing{Defaults::standard(), [] {
                                     return std::optional<VoiceTextSharing::Session>();
                                 }};
        DataPrivacyPage page(
            DataPrivacyPage::Stores{&state, nullptr, false, &cloud, &observability, &sharing, [] {
                                        return true;
                                    }});
        page.show();
        QSignalSpy finished(&page, &DataPrivacyPage::cloudOperationFinished);
        click(page.dictionarySwitch());
        ASSERT_TRUE(!finished.isEmpty() || finished.wait(30'000));
        // Whichever moment was chosen, the account has to be open by the time the operation
        // reports its end.
        EXPECT_TRUE(binding.loaded());
        EXPECT_FALSE(page.cloudBusy());
        EXPECT_FALSE(page.dictionarySwitch()->isChecked());
        // "...could not be updated..." or "...waiting for a connection...": either way, nothing was lost.
        EXPECT_TRUE(page.dictionaryNote().contains(u"preserved"_s)) << page.dictionaryNote().toStdString();
        const QList<StandInBackend::Request> policy = backend.requests(u"v1/sync/policy"_s);
        // Exactly one: a click that waited for the account is neither dropped nor sent twice.
        ASSERT_EQ(policy.size(), 1) << "the click was lost";
        // The request carries what the click asked for, although the keys reply said that sync was
        // off.
        EXPECT_EQ(policy.first().json().value(u"enabled"_s), QJsonValue(true));
    }
}

// ---- about and notices

TEST(AboutSection, BuildStampAndLegalPages) {
    // Blank text gives no stamp, and neither does the bare name VL_BUILD_STAMP. Other text is
    // shown without the white space around it.
    const struct {
        QString value;
        std::optional<QString> shown;
    } stamps[] = {
        {u""_s, std::nullopt},
        {u" \n\t "_s, std::nullopt},
        {u"VL_BUILD_STAMP"_s, std::nullopt},
        {u"  2026-12-16 abc123 \n"_s, u"2026-12-16 abc123"_s},
    };
    for (const auto& c : stamps) {
        EXPECT_EQ(MacAboutContent::buildStamp(c.value), c.shown) << c.value.toStdString();
    }
    // The flag chooses the Chinese page by adding ".zh" to the path: "/terms" becomes "/terms.zh".
    EXPECT_EQ(MacAboutContent::legalUrl(u"/terms"_s, false).path(), u"/terms"_s);
    EXPECT_EQ(MacAboutContent::legalUrl(u"/terms"_s, true).path(), u"/terms.zh"_s);
    EXPECT_EQ(MacAboutContent::legalUrl(u"/privacy"_s, true).path(), u"/privacy.zh"_s);
    EXPECT_EQ(MacAboutContent::legalUrl(u"/privacy"_s, false).scheme(), u"https"_s);
    // versionText() takes no language argument, so both languages are accepted here.
    EXPECT_TRUE(MacAboutContent::versionText().startsWith(u"Version "_s) ||
                MacAboutContent::versionText().startsWith(u"版本 "_s));
}

TEST(OpenSourceNotices, EntriesAreFilteredForThisEditionAndOneBadObjectEmptiesTheList) {
    // Builds an object with the required keys filled in. The extra text goes in right after the
    // last value, so it has to begin with its own comma.
    auto entry = [](const QString& id, const QString& extra) {
        return u"{\"id\":\"%1\",\"name\":\"N\",\"version\":\"1.2\",\"license\":\"MIT\",\"homepage\":\"\",\"text\":\"T\"%2}"_s
            .arg(id, extra);
    };
    auto ids = [](const QList<MacOpenSourceEntry>& entries) {
        QStringList list;
        for (const MacOpenSourceEntry& e : entries) {
            list.append(e.id);
        }
        return list;
    };
    // In the first case an entry stays if "platforms" is missing (a), null (f) or lists "mac" and
    // "ios" (c). It goes if the list names "windows" alone (b), is empty (d) or writes "Mac" with
    // a capital (e). That leaves a, c, f in file order. In the last two cases a required key is
    // missing or null, and the whole list comes out empty, even with a good entry before the bad
    // one.
    const struct {
        const char* label;
        QString json;
        QStringList ids;
    } cases[] = {
        {"filtered, in file order",
         u"["_s + entry(u"b"_s, u",\"platforms\":[\"windows\"]"_s) + u","_s + entry(u"a"_s, {}) + u","_s +
             entry(u"c"_s, u",\"platforms\":[\"mac\",\"ios\"]"_s) + u","_s +
             entry(u"d"_s, u",\"platforms\":[]"_s) + u","_s + entry(u"e"_s, u",\"platforms\":[\"Mac\"]"_s) +
             u","_s + entry(u"f"_s, u",\"platforms\":null"_s) + u"]"_s,
         {u"a"_s, u"c"_s, u"f"_s}},
        {"a null note", u"["_s + entry(u"a"_s, u",\"note\":null"_s) + u"]"_s, {u"a"_s}},
        {"not an array", entry(u"a"_s, {}), {}},
        {"empty", u""_s, {}},
        {"one object without text",
         u"["_s + entry(u"a"_s, {}) +
             u",{\"id\":\"b\",\"name\":\"N\",\"version\":\"\",\"license\":\"\",\"homepage\":\"\"}]"_s,
         {}},
        {"a null required key",
         u"[{\"id\":\"a\",\"name\":null,\"version\":\"\",\"license\":\"\",\"homepage\":\"\",\"text\":\"t\"}]"_s,
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(MacOpenSourceSheet::decodeEntries(c.json.toUtf8())), c.ids) << c.label;
    }
    // The version and the licence are joined by " · ", and an empty version takes the separator
    // with it: "1.2" and "MIT" give "1.2 · MIT", while "" and "MIT" give "MIT".
    const struct {
        QString version;
        QString license;
        QString detail;
    } details[] = {{u""_s, u"MIT"_s, u"MIT"_s}, {u""_s, u""_s, u""_s}, {u"1.2"_s, u"MIT"_s, u"1.2 · MIT"_s}};
    for (const auto& d : details) {
        MacOpenSourceEntry e;
        e.version = d.version;
        e.license = d.license;
        EXPECT_EQ(e.detail(), d.detail);
    }
    // A file that cannot be read gives an empty list, the same result as unusable content.
    EXPECT_TRUE(MacOpenSourceSheet::loadEntries(u"/nonexistent/oss.json"_s).isEmpty());
}

TEST(OpenSourceNotices, TheShippedResourceListsTheLinuxLibraries) {
    const QList<MacOpenSourceEntry> entries = MacOpenSourceSheet::loadEntries();
    // A lower bound, so that libraries can be added without touching the test.
    ASSERT_GE(entries.size(), 5);
    MacOpenSourceSheet sheet(entries);
    // The width is fixed and the height depends on whether there are entries: 440 with them, 200
    // without.
    EXPECT_EQ(sheet.size(), QSize(520, 440));
    MacOpenSourceSheet empty({});
    EXPECT_EQ(empty.size(), QSize(520, 200));
    EXPECT_TRUE(empty.findChild<QLabel*>(u"open-source-empty"_s));
    // An entry without a valid homepage shows no link line.
    MacOpenSourceEntry plain;
    plain.id = u"x"_s;
    plain.homepage = u"not a url"_s;
    // A note that is there but empty makes no label.
    plain.note = u""_s;
    MacOpenSourceSheet one({plain});
    EXPECT_FALSE(one.findChild<QAbstractButton*>(u"open-source-homepage"_s));
    EXPECT_FALSE(one.findChild<QLabel*>(u"open-source-note"_s));
}

// ---- the learned profile

TEST(DomainProfileSection, TheSummaryFollowsTheBufferAndTheProfile) {
    // Makes a view with the given number of identical pairs in the buffer; the cases below depend
    // on how many there are and not on what they say.
    auto state = [](int pairs, std::optional<ProfileResult> profile) {
        ProfileState view;
        for (int i = 0; i < pairs; ++i) {
            view.buffer.append({u"r"_s, u"c"_s});
        }
        view.profile = std::move(profile);
        return view;
    };
    ProfileResult big;
    big.learned = 1200;
    // Not a date, so the detail has to leave the "Updated" part out.
    big.updated = u"garbage"_s;
    // Counts from outside, far beyond what the percentage can multiply.
    ProfileResult huge;
    // The smallest count whose hundredfold no longer fits a qint64: times 100 it is
    // 9,223,372,036,854,775,900, and the limit is 9,223,372,036,854,775,807. One less would still
    // fit.
    huge.learned = 92'233'720'368'547'759;
    ProfileResult largest;
    largest.learned = std::numeric_limits<qint64>::max();
    ProfileResult dated;
    dated.learned = 60;
    dated.updated = u"2026-03-05T10:00:00Z"_s;
    // Below 50 sentences the headline counts down and the progress is the share of 50: 49 pairs
    // give "1 more" and 49/50 = 0.98. From 50 on the progress is 0 and the percentage is the count
    // out of 500, capped at 100: 50 gives 10%, 60 gives 12%, 1200 gives 100%. The dated case has 3
    // pairs and 60 learned and shows 60, so the two are not added up.
    const struct {
        const char* label;
        ProfileState view;
        QString headline;
        double progress;
        QString detailStart;
    } cases[] = {
        {"nothing yet", state(0, std::nullopt), u"Say 50 more to start learning"_s, 0.0, {}},
        {"49 pairs", state(49, std::nullopt), u"Say 1 more to start learning"_s, 0.98, {}},
        {"50 pairs", state(50, std::nullopt), u"Overall personalization 10%"_s, 0, u"Last 50 sentences"_s},
        {"a large profile", state(500, big), u"Overall personalization 100%"_s, 0, u"Last 1200 sentences"_s},
        {"a count above 9.2e16", state(0, huge), u"Overall personalization 100%"_s, 0,
         u"Last 92233720368547759 sentences"_s},
        {"the largest count", state(0, largest), u"Overall personalization 100%"_s, 0,
         u"Last 9223372036854775807 sentences"_s},
        {"a dated profile", state(3, dated), u"Overall personalization 12%"_s, 0,
         u"Last 60 sentences · Updated "_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const DomainProfileContent::Summary summary = DomainProfileContent::summarize(c.view, false);
        EXPECT_EQ(summary.headline, c.headline);
        EXPECT_NEAR(summary.progress, c.progress, 1e-9);
        // Only the start is compared, since the written date after "Updated" is not fixed by the
        // table.
        EXPECT_TRUE(summary.detail.startsWith(c.detailStart)) << summary.detail.toStdString();
        // With one side a std::string the characters are compared; two plain pointers would
        // compare addresses.
        if (c.label == std::string("a large profile") || c.label == std::string("50 pairs")) {
            EXPECT_EQ(summary.detail, c.detailStart); // no date part
        }
    }
    ProfileResult domains;
    domains.learned = 100;
    // Of 100 sentences, 120 gives the share "120%" while the bar stops at 1.0, 40 stays in the
    // list and 4 drops out, which leaves two entries. A domain with a known translation shows in
    // English; "Obscure" has none and shows as stored.
    domains.domains = {{u"医疗健康"_s, 120}, {u"Obscure"_s, 40}, {u"法律"_s, 4}};
    const DomainProfileContent::Summary english = DomainProfileContent::summarize(state(0, domains), false);
    ASSERT_EQ(english.domains.size(), 2);
    EXPECT_EQ(english.domains[0].label, u"Healthcare"_s);
    EXPECT_EQ(english.domains[0].bar, 1.0);
    EXPECT_EQ(english.domains[0].share, u"120%"_s);
    EXPECT_EQ(english.domains[1].label, u"Obscure"_s);
    const DomainProfileContent::Summary chinese = DomainProfileContent::summarize(state(0, domains), true);
    EXPECT_EQ(chinese.domains[0].label, u"医疗健康"_s);
    domains.domains = {{u"a"_s, 3}, {u"b"_s, 4}};
    // With 3 and 4 of 100 no domain is large enough, and the list is empty.
    EXPECT_TRUE(DomainProfileContent::summarize(state(0, domains), false).domains.isEmpty());
}

#include "PrivacyPagesTest.moc"

// The profile comes in as a synced record, the way another device's would, and is then cleared
// through the section's own button and question.
TEST(DomainProfileSection, ClearingAsksFirstAndCancelChangesNothing) {
    TempHome home;
    InMemoryKeychain keychain;
    DomainProfileStore store;
    ProfileResult profile;
    profile.learned = 120;
    profile.updated = u"2026-03-05T10:00:00Z"_s;
    profile.domains = {{u"医疗健康"_s, 60}};
    PersonalRecord record;
    record.category = PersonalCategory::Settings;
    // The entity id is derived from the store's key within the Settings category, which is how the
    // store recognises the record as its own.
    record.entity = PersonalStorage::entityID(PersonalCategory::Settings, DomainProfileStore::recordKey);
    record.fields.insert(u"value"_s,
                         PersonalField{PersonalValue::string(SyncedProfile{profile, {}}.json()), 5, u"d"_s});
    // Made before the record is applied, so that showing it proves the section follows later
    // changes of the store. The change arrives through the event loop, hence the wait below.
    DomainProfileContent section(store);
    store.applySynced({record}, PersonalStorage::activeOwner());
    ASSERT_TRUE(QTest::qWaitFor([&] { return section.shown().started; }, 30'000));
    // 120 of 500 sentences make 24%.
    EXPECT_EQ(section.shown().headline, u"Overall personalization 24%"_s);

    click(section.clearButton());
    ASSERT_TRUE(section.clearConfirmation());
    EXPECT_EQ(section.clearConfirmation()->text(), u"Clear what's learned?"_s);
    clickNamed(section.clearConfirmation(), u"domain-profile-clear-cancel"_s);
    // Lets the event loop run, so that a clear started in spite of Cancel would have time to show.
    QTest::qWait(50);
    EXPECT_TRUE(store.view().profile.has_value());

    click(section.clearButton());
    clickNamed(section.clearConfirmation(), u"domain-profile-clear-confirm"_s);
    // Waits for the section rather than the store, because the section is the last to hear of the
    // change.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !section.shown().started; }, 30'000));
    EXPECT_EQ(section.shown().headline, u"Say 50 more to start learning"_s);
    EXPECT_FALSE(store.view().profile.has_value());
}
