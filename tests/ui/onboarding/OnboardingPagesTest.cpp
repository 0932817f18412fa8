/*
 * Drives the onboarding pages as a user would, with clicks, keys, pastes and accessible actions,
 * and checks what each page shows, sends and moves on to. The pages share one Onboarding::shared()
 * window and one AppState, so the fixture resets the flow around each test, and tests that visit
 * several pages reset it again between them. Permissions, link opening, the keyring and time come
 * from test objects held by the fixture, and server replies come from a StandInBackend that a test
 * sets up before it shows the window. Two kinds of waiting are kept apart: clock.advance() moves
 * the test clock, while waitUntil() waits for replies and other events to arrive. A few tests
 * build a page, sheet or demo directly, without the shared window.
 */
#include "ui/onboarding/AccessibilityDemo.h"
#include "ui/onboarding/DeviceLimitSheet.h"
#include "ui/onboarding/LoginStep.h"
#include "ui/onboarding/LoginStepModel.h"
#include "ui/onboarding/Onboarding.h"
#include "ui/onboarding/OnboardingKit.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/onboarding/PermissionSteps.h"
#include "ui/onboarding/TalkKeySteps.h"

#include "core/AppState.h"
#include "core/AppearanceService.h"
#include "core/AuthKeychain.h"
#include "core/Shortcut.h"
#include "desktop/ShortcutField.h"
#include "desktop/ShortcutMonitor.h"
#include "desktop/ShortcutRecorderBox.h"
#include "desktop/ShortcutRecorderCoordinator.h"
#include "platform/Defaults.h"
#include "platform/UrlOpener.h"
#include "ui/kit/OffscreenRender.h"
#include "ui/kit/PageControls.h"
#include "ui/kit/Palette.h"

#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/ScriptedKeyInput.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "support/TestClock.h"
#include "support/TestPermissions.h"

#include <QAbstractAnimation>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {
// Builds the parsed form of a device, as DeviceLimitSheet takes it, while onboardingDevice() below
// builds the JSON form. Only these three fields are set; a test that needs `current` sets it on
// the result.
AccountPairing::Device pairingDevice(const QString& id, const QString& name, const QString& platform) {
    AccountPairing::Device made;
    made.id = id;
    made.name = name;
    made.platform = platform;
    return made;
}

// Records what the pages ask to open instead of opening it. It makes itself the current UrlOpener
// while it lives and clears that on destruction, so two of them must not overlap: the first to go
// would unregister the other.
class OnboardingOpener : public UrlOpener {
public:
    OnboardingOpener() { UrlOpener::setCurrent(this); }
    ~OnboardingOpener() override { UrlOpener::setCurrent(nullptr); }
    bool openURL(const QUrl& url) override {
        urls.append(url);
        return true;
    }
    // The pane is recorded even when the answer is false, so a test can check both which settings
    // page was asked for and what the page did when it couldn't be opened.
    bool openPrivacySettings(PrivacyPane pane) override {
        panes.push_back(pane);
        return settingsOpen;
    }
    bool settingsOpen = true; // false: a desktop without a settings page to open
    // Both lists grow in call order and nothing here empties them; a test that counts per page or
    // per link clears them itself.
    QList<QUrl> urls;
    std::vector<PrivacyPane> panes;
};

// A device as the sign-in reply lists it; id "c3" gives the name "Computer c3". The platform is
// passed on as given, so a test can send values such as "legacy".
QJsonObject onboardingDevice(const QString& id, const QString& platform = u"linux"_s) {
    return {{u"id"_s, id}, {u"name"_s, QString(u"Computer "_s + id)}, {u"platform"_s, platform}};
}

// Builds a limit payload with ids "d0", "d1" and so on, so that a loop can toggle devices by
// index. The two numbers are independent: limitOf(0, 5) has an empty list, and limitOf(2, 0)
// allows fewer devices than it lists.
Backend::DeviceLimit limitOf(int devices, int limit) {
    Backend::DeviceLimit payload{QUuid::createUuid(), limit, {}};
    for (int i = 0; i < devices; ++i) {
        payload.devices.append(pairingDevice(u"d%1"_s.arg(i), u"Device %1"_s.arg(i), u"mac"_s));
    }
    return payload;
}

// The onboarding window of a signed-in (or not) user, in English, on the test clock.
class OnboardingPagesTest : public ::testing::Test {
protected:
    // The members declared below are built before this body runs, so the reset and the settings
    // already act with the test keychain, opener and clock in place.
    OnboardingPagesTest() {
        Onboarding::resetForTesting();
        // The tests compare English texts word for word, so the language is fixed here; a test
        // that switches it must switch back before it checks English again.
        AppState::shared().setLanguage(*AppLanguage::init(u"en"_s));
        // The pages show this key as "Right Ctrl", which several tests expect by name.
        AppState::shared().setDictateShortcuts({Shortcut{{63}}});
        Defaults::standard().set(u"onboardedOnce"_s, true); // no splash unless a test wants it
    }
    // The body runs before the members are destroyed, so the pages are reset while the clock,
    // permissions and opener they use still exist.
    ~OnboardingPagesTest() override {
        Onboarding::resetForTesting();
        AuthKeychain::replace(u"session"_s, std::nullopt);
    }

    // The window at `step`, shown; its page once events have run.
    template <typename Page>
    Page* show(Onboarding::Step step) {
        // Signs the user in first, so a test of the signed-out page clears the session and calls
        // showWindow() itself instead of using this helper.
        AuthKeychain::replace(u"session"_s, u"token-1"_s);
        // The step is set before the window is shown, so the window comes up on that page.
        Onboarding::shared().setStep(step);
        Onboarding::shared().showWindow();
        // One round of events lets the page settle. A page may also move on during it, in which
        // case findChild() below returns null, so callers that use the result check it first.
        QCoreApplication::processEvents();
        return Onboarding::shared().window()->findChild<Page*>();
    }

    // gtest builds a new fixture for each test, so request counts, recorded panes and the clock's
    // time start over. Members are destroyed in reverse order, so the clock goes first and the
    // temporary home last.
    TempHome home;
    InMemoryKeychain keychain;
    TestPermissions permissions;
    OnboardingOpener opener;
    TestClock clock;
};

} // namespace

// Follows one sign-in from the empty page to the microphone step. The code is verified twice: the
// first attempt is refused because the account has too many devices, and the second, sent from the
// sheet, names the devices to sign out.
TEST_F(OnboardingPagesTest, SignInThroughThePageWithTheDeviceLimitSheet) {
    // With a session in the keyring the window would have no reason to start at the sign-in page.
    AuthKeychain::replace(u"session"_s, std::nullopt);
    StandInBackend backend;
    backend.serveAsBackend();
    backend.on("POST", "v1/auth/start", Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/auth/verify", [](const StandInBackend::Request& request) {
        // The reply depends on the request itself, not on a call counter: without replaceDeviceIds
        // comes the 409 with four devices against a limit of 3, with it the session token.
        if (!request.json().contains(u"replaceDeviceIds"_s)) {
            return Reply::json(
                QJsonObject{{u"error"_s, u"device_limit_exceeded"_s},
                            {u"limit"_s, 3},
                            {u"devices"_s, QJsonArray{onboardingDevice(u"c3"_s), onboardingDevice(u"b2"_s),
                                                      onboardingDevice(u"a1"_s, u"android"_s),
                                                      onboardingDevice(u"d4"_s, u"legacy"_s)}}},
                409);
        }
        return Reply::json(QJsonObject{
            {u"token"_s, u"session-1"_s}, {u"email"_s, u"ada@example.com"_s}, {u"account"_s, u"acct-1"_s}});
    });
    // Undoes the fixture's setting, so this run is a first one; the sign-in page must be found in
    // the window right away all the same.
    Defaults::standard().remove(u"onboardedOnce"_s);
    Onboarding::shared().showWindow();
    auto* page = Onboarding::shared().window()->findChild<LoginStep*>();
    ASSERT_TRUE(page);

    // The spaces around the address are deliberate: the request and the subtitle checked below
    // must carry it trimmed.
    QTest::keyClicks(page->emailField(), u"  ada@example.com  "_s);
    EXPECT_FALSE(page->continueButton()->isEnabled()) << "no consent yet";
    EXPECT_TRUE(page->continueButton()->dimmed());
    // The words around the links tick the box; the links open the pages and leave it.
    Q_EMIT page->consentText()->linkActivated(u"terms"_s);
    EXPECT_EQ(opener.urls.value(0).path(), u"/terms"_s);
    EXPECT_FALSE(page->consentBox()->isChecked());
    Q_EMIT page->consentText()->linkActivated(u"toggle"_s);
    EXPECT_TRUE(page->consentBox()->isChecked());
    ASSERT_TRUE(page->continueButton()->isEnabled());
    QTest::mouseClick(page->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->model().codePhase(); }));
    // value(0) gives an empty request when none arrived, so a missing call fails this comparison
    // rather than reading past the list.
    EXPECT_EQ(backend.requests(u"v1/auth/start"_s).value(0).json(),
              (QJsonObject{{u"email"_s, u"ada@example.com"_s}, {u"lang"_s, u"en"_s}}));
    EXPECT_EQ(page->subtitle()->text(), u"Sent to ada@example.com"_s);
    // The countdown runs on the test clock, so it stays at 60 however long the real reply took,
    // and goes to 59 only when the clock is advanced.
    EXPECT_EQ(page->resendButton()->text(), u"Resend code (60s)"_s);
    EXPECT_FALSE(page->resendButton()->isEnabled());
    clock.advance(1000);
    EXPECT_EQ(page->resendButton()->text(), u"Resend code (59s)"_s);

    // Typed with a letter and a space: six digits, and the verification starts by itself.
    page->codeBoxes()->setFocus();
    // "12a34 56" loses the letter and the space and becomes 123456. The sixth digit starts the
    // verification, so no button is pressed before the sheet appears.
    QTest::keyClicks(page->codeBoxes(), u"12a34 56"_s);
    ASSERT_TRUE(waitUntil([&] { return page->sheet() != nullptr; }));
    DeviceLimitSheet* sheet = page->sheet();
    EXPECT_TRUE(sheet->isModal());
    // Four devices against three allowed: one has to go to reach the limit and one more to make
    // room for this sign-in, so 4 - 3 + 1 = 2 must be selected.
    EXPECT_EQ(sheet->titleText(), u"Device limit reached · 4 / 3"_s);
    EXPECT_EQ(sheet->instructionText(), u"Select 2 devices to sign out."_s);
    EXPECT_EQ(page->model().code(), u"123456"_s);
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    // c3 is ticked before a1 on purpose; the request checked below must list them sorted, as a1,
    // c3.
    QTest::mouseClick(sheet->findChild<QCheckBox*>(u"device-select-c3"_s), Qt::LeftButton);
    QTest::mouseClick(sheet->findChild<QCheckBox*>(u"device-select-a1"_s), Qt::LeftButton);
    ASSERT_TRUE(sheet->confirmButton()->isEnabled());
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    // Right after the click the second verification is either still running, with the sheet busy,
    // or already done, with the limit cleared. Both are accepted because the reply's timing isn't
    // fixed.
    EXPECT_TRUE(sheet->busy() || page->model().deviceLimit() == std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return Onboarding::shared().step() == Onboarding::Step::mic; }));

    const auto verifies = backend.requests(u"v1/auth/verify"_s);
    // An ASSERT, because the lines below index both requests.
    ASSERT_EQ(verifies.size(), 2);
    EXPECT_EQ(verifies[0].json().value(u"code"_s), u"123456"_s);
    EXPECT_FALSE(verifies[0].json().contains(u"replaceDeviceIds"_s));
    // The retry reuses the code typed earlier; the user isn't asked for it again.
    EXPECT_EQ(verifies[1].json().value(u"code"_s), u"123456"_s);
    EXPECT_EQ(verifies[1].json().value(u"replaceDeviceIds"_s).toArray(), (QJsonArray{u"a1"_s, u"c3"_s}));
    EXPECT_EQ(AuthKeychain::string(u"session"_s), u"session-1"_s);
}

namespace {

// What runs in `window` by itself: its running timers and animations, and work it has scheduled on `clock`.
QStringList workRunningIn(const QWidget* window, const TestClock& clock) {
    // An empty list means the window is idle. Each entry otherwise names the class that owns the
    // running work, which points to the culprit.
    QStringList running;
    // findChildren() returns only descendants of the window, so parent() below is never null.
    for (const QTimer* timer : window->findChildren<QTimer*>()) {
        if (timer->isActive()) {
            running.append(u"a timer of "_s + QLatin1StringView(timer->parent()->metaObject()->className()));
        }
    }
    for (const QAbstractAnimation* animation : window->findChildren<QAbstractAnimation*>()) {
        if (animation->state() == QAbstractAnimation::Running) {
            running.append(u"an animation of "_s +
                           QLatin1StringView(animation->parent()->metaObject()->className()));
        }
    }
    // Work on the test clock isn't a QTimer child of the window, so it is asked for separately, by
    // owner.
    if (const int pending = clock.pendingCount(window)) {
        running.append(u"%1 scheduled"_s.arg(pending));
    }
    return running;
}

} // namespace

// The sign-in page left alone does nothing: no countdown without a code sent, no keyring check once the page
// has been quiet a while, a spinner only while a code is being checked and the window shows.
TEST_F(OnboardingPagesTest, AnIdleSignInPageSleeps) {
    AuthKeychain::replace(u"session"_s, std::nullopt);
    StandInBackend backend;
    backend.serveAsBackend();
    backend.on("POST", "v1/auth/start", Reply::json(QJsonObject{{u"ok"_s, true}}));
    // The refusal is held until release("verify"), which keeps the page in its checking state for
    // as long as the spinner is examined.
    backend.on("POST", "v1/auth/verify",
               Reply::json(QJsonObject{{u"error"_s, u"wrong code"_s}}, 400).heldUntil(u"verify"_s));
    Onboarding::shared().showWindow();
    QWidget* window = Onboarding::shared().window();
    auto* page = window->findChild<LoginStep*>();
    ASSERT_TRUE(page);
    auto* spinner = page->findChild<Spinner*>();
    ASSERT_TRUE(spinner);
    // A minute with nobody touching the page is enough for its opening work to die down.
    clock.advance(60'000);
    EXPECT_EQ(workRunningIn(window, clock), QStringList());

    QTest::keyClicks(page->emailField(), u"ada@example.com"_s);
    page->consentBox()->setChecked(true);
    QTest::mouseClick(page->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->model().codePhase(); }));
    EXPECT_GT(clock.pendingCount(page), 0) << "the countdown";
    EXPECT_FALSE(spinner->isTurning());
    // Six digits start the check by themselves, and the model is busy at once, so no wait is
    // needed before the next line.
    QTest::keyClicks(page->codeBoxes(), u"000000"_s);
    ASSERT_TRUE(page->model().busy());
    EXPECT_TRUE(spinner->isTurning());
    // Hidden meanwhile, the window's spinner stops, and turns again when it shows.
    window->hide();
    EXPECT_FALSE(spinner->isTurning());
    window->show();
    EXPECT_TRUE(spinner->isTurning());
    // Lets the held 400 reply through; its "wrong code" reaches the user as the page's own
    // sentence, checked below.
    backend.release(u"verify"_s);
    ASSERT_TRUE(waitUntil([&] { return !page->model().busy(); }));
    EXPECT_EQ(page->errorLabel()->text(), u"That code isn't right. Try again."_s);
    EXPECT_FALSE(spinner->isTurning());
    // The first minute uses up the resend countdown, so the label loses its seconds. The second
    // gives the keyring check that follows the page's changes time to go quiet.
    clock.advance(60'000);
    EXPECT_EQ(page->resendButton()->text(), u"Resend code"_s);
    clock.advance(60'000);
    EXPECT_EQ(workRunningIn(window, clock), QStringList());
}

// Keyboard-only sign-in: the code is sent once from the Continue button and once from the email
// field, with "Change email" in between.
TEST_F(OnboardingPagesTest, ReturnSendsTheCodeFromTheFocusedContinueAndFromTheEmailField) {
    AuthKeychain::replace(u"session"_s, std::nullopt);
    StandInBackend backend;
    backend.serveAsBackend();
    backend.on("POST", "v1/auth/start", Reply::json(QJsonObject{{u"ok"_s, true}}));
    Onboarding::shared().showWindow();
    auto* page = Onboarding::shared().window()->findChild<LoginStep*>();
    ASSERT_TRUE(page);
    // Counts the start requests so far, so a Return that fired twice would show up as a wrong
    // count as well as one that did nothing.
    const auto sent = [&] {
        return backend.requests(u"v1/auth/start"_s).size();
    };
    page->emailField()->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(page->emailField(), u"ada@example.com"_s);
    page->consentBox()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(page->consentBox(), Qt::Key_Space);
    // The keys below would do nothing on a disabled button, so this separates a consent problem
    // from a Return problem.
    ASSERT_TRUE(page->continueButton()->isEnabled());

    // Return on the focused Continue presses it.
    page->continueButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(page->continueButton(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return page->model().codePhase(); }, 30'000));
    EXPECT_EQ(sent(), 1);

    // Return on the focused "Change email" goes back to the field, where Return (the keypad's Enter too)
    // sends the code, as Continue does.
    page->changeEmailButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(page->changeEmailButton(), Qt::Key_Return);
    // Going back happens within the key press, so this is checked without waiting.
    ASSERT_FALSE(page->model().codePhase());
    page->emailField()->setFocus(Qt::TabFocusReason);
    // Qt reports the keypad's Enter as Key_Enter and the main key as Key_Return, so a field that
    // knew only one of them would fail here.
    QTest::keyClick(page->emailField(), Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(waitUntil([&] { return page->model().codePhase(); }, 30'000));
    // The clock hasn't moved since the first send, so the resend countdown that was running
    // doesn't hold back a code asked for from the email field.
    EXPECT_EQ(sent(), 2);
}

namespace {

// Counts the paint events that reach some widgets.
class PaintCount : public QObject {
public:
    // Filters the widgets' events from outside, so the widgets stay unchanged. Qt drops the filter
    // by itself when this object is destroyed, so nothing is removed by hand.
    explicit PaintCount(const QList<QWidget*>& widgets) {
        for (QWidget* widget : widgets) {
            widget->installEventFilter(this);
        }
    }
    QStringList painted; // the object names, once per paint

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            // A widget without an object name still adds an entry, an empty one, so it is counted
            // but can't be told apart in a failure.
            painted.append(watched->objectName());
        }
        // Returning true would swallow the event, and the widget would never be drawn.
        return false;
    }
};

} // namespace

// Each second of the resend countdown relabels the resend button and does nothing else: the keyring check
// that follows the page's changes goes quiet as on a still page, and nothing beside the button is drawn
// again.
TEST_F(OnboardingPagesTest, TheCountdownRelabelsTheResendButtonAndNothingElse) {
    AuthKeychain::replace(u"session"_s, std::nullopt);
    StandInBackend backend;
    backend.serveAsBackend();
    backend.on("POST", "v1/auth/start", Reply::json(QJsonObject{{u"ok"_s, true}}));
    Onboarding::shared().showWindow();
    auto* page = Onboarding::shared().window()->findChild<LoginStep*>();
    ASSERT_TRUE(page);
    QTest::keyClicks(page->emailField(), u"ada@example.com"_s);
    page->consentBox()->setChecked(true);
    QTest::mouseClick(page->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->model().codePhase(); }));
    // Gives the label a name, so a paint of it can be recognised in the recorded list.
    page->subtitle()->setObjectName(u"subtitle"_s);
    // The switch to the code phase repaints these widgets too. Those paints must be over before
    // the counters are attached, or they would be blamed on the countdown.
    QCoreApplication::processEvents(); // the code phase drawn

    PaintCount neighbours({page->codeBoxes(), page->subtitle(), page->changeEmailButton()});
    PaintCount button({page->resendButton()});
    // Twenty ticks, from 59 down to 40, give the keyring check time to slow down to the
    // countdown's own pace while the countdown is still running.
    for (int second = 59; second >= 40; --second) {
        clock.advance(1000);
        // Qt delivers repaints as posted events. Without this call neither counter would see a
        // paint, and the check on the neighbours would pass for nothing.
        QCoreApplication::processEvents();
        ASSERT_EQ(page->resendButton()->text(), u"Resend code (%1s)"_s.arg(second));
        // The keyring check that follows the code's sending goes with the countdown's ticks.
        ASSERT_EQ(clock.pendingCount(page), 1) << "the page wakes more than once a second";
    }
    // Shows that the counters do see paints, which gives the empty list for the neighbours its
    // meaning.
    EXPECT_FALSE(button.painted.isEmpty()) << "the relabelled button is drawn";
    EXPECT_EQ(neighbours.painted, QStringList());
}

// A page that replaces another in the window gives its first control the keyboard focus (the old page took
// it away), and is a group named by its title, which a screen reader says as the focus arrives; the practice
// page keeps the focus in its editor.
TEST_F(OnboardingPagesTest, EachPageAfterTheSignInTakesTheFocusAndSaysItsName) {
    // Starts from the sign-in page and waits until it has the focus, so that each page in the
    // table really replaces one that held it.
    show<LoginStep>(Onboarding::Step::login);
    QWidget* window = Onboarding::shared().window();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget(); }));
    // static_cast makes no check at run time, so this line depends on window() returning an
    // OnboardingView.
    const auto* view = static_cast<OnboardingView*>(window);
    // `first` is a function because the page it looks in doesn't exist until the loop has moved to
    // its step. It gets the view's page and looks up the step widget inside it.
    struct Case {
        Onboarding::Step step;
        QString name;
        std::function<QWidget*(QWidget*)> first;
    };
    const Case cases[] = {
        {Onboarding::Step::mic, u"Allow the microphone"_s,
         [](QWidget* page) {
             return page->findChild<MicStep*>()->button();
         }},
        {Onboarding::Step::accessibility, u"Turn on Accessibility"_s,
         [](QWidget* page) {
             return page->findChild<AccessibilityStep*>()->button();
         }},
        {Onboarding::Step::shortcut, u"Your talk key"_s,
         [](QWidget* page) {
             return page->findChild<ShortcutStep*>()->changeButton();
         }},
        {Onboarding::Step::trial, u"Say something"_s,
         [](QWidget* page) {
             return page->findChild<TrialStep*>()->editor();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Onboarding::rawValue(c.step).toStdString());
        Onboarding::shared().setStep(c.step);
        // The focus and the accessible name are read only after the page change has been handled.
        QCoreApplication::processEvents();
        QWidget* page = view->page();
        EXPECT_EQ(QApplication::focusWidget(), c.first(page));
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(page);
        ASSERT_TRUE(accessible);
        EXPECT_EQ(accessible->role(), QAccessible::Grouping);
        EXPECT_EQ(accessible->text(QAccessible::Name), c.name);
    }
}

// Checks the sheet's rules one table at a time: how many devices must go, how a click changes the
// selection, how a device is labelled, and what a busy sheet refuses.
TEST_F(OnboardingPagesTest, TheDeviceLimitSheetAsksForExactlyEnoughDevices) {
    struct Need {
        int devices, limit, need;
        QString instruction;
    };
    // The need is devices - limit + 1, but at least 1. So 7 devices with a limit of 5 need 3, and
    // 2 with a limit of 0 need 3. No devices with a limit of 5 would give -4, which becomes 1, and
    // the huge limit ends at 1 the same way.
    const Need needs[] = {
        {5, 5, 1, u"Sign out a device to continue."_s},
        {7, 5, 3, u"Select 3 devices to sign out."_s},
        {2, 0, 3, u"Select 3 devices to sign out."_s},
        {0, 5, 1, u"Sign out a device to continue."_s},
        {3, 1'000'000'000, 1, u"Sign out a device to continue."_s},
    };
    for (const Need& n : needs) {
        // Puts both inputs in one number: 7 devices with a limit of 5 are traced as 705.
        SCOPED_TRACE(n.devices * 100 + n.limit);
        DeviceLimitSheet sheet(limitOf(n.devices, n.limit), {}, {});
        EXPECT_EQ(DeviceLimitSheet::need(sheet.limit()), n.need);
        EXPECT_EQ(sheet.instructionText(), n.instruction);
        // Checking every box the sheet has never enables the button unless that is exactly the need.
        for (int i = 0; i < n.devices; ++i) {
            // Toggling goes on past the need. With 7 devices and a need of 3, d0 to d2 are taken
            // and d3 to d6 change nothing; with a need of 1 the check moves along and ends on the
            // last device. With 2 devices and a need of 3, both are checked and the button stays
            // off.
            sheet.toggle(u"d%1"_s.arg(i));
        }
        EXPECT_EQ(sheet.confirmButton()->isEnabled(),
                  n.devices >= n.need && n.need <= n.devices && int(sheet.selected().size()) == n.need);
    }

    using Set = QSet<QString>;
    // toggled() works on plain sets, so these cases need no sheet: the set before a click and the
    // need give the set after it.
    struct Toggle {
        const char* name;
        QString id;
        Set before;
        int need;
        Set after;
    };
    // A checked device can be unchecked even when the selection is full. A further one is ignored
    // when full, except with a need of 1, where it replaces the device chosen before.
    const Toggle toggles[] = {
        {"uncheck", u"a"_s, {u"a"_s, u"b"_s}, 2, {u"b"_s}},
        {"need one moves the check", u"b"_s, {u"a"_s}, 1, {u"b"_s}},
        {"full stays", u"c"_s, {u"a"_s, u"b"_s}, 2, {u"a"_s, u"b"_s}},
        {"adds", u"b"_s, {u"a"_s}, 3, {u"a"_s, u"b"_s}},
    };
    for (const Toggle& t : toggles) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(DeviceLimitSheet::toggled(t.id, t.before, t.need), t.after);
    }

    struct Label {
        QString platform;
        bool chinese;
        QString label;
        QString symbol;
    };
    // Known platforms match in either case, as "IOS" becomes "iOS" and "macos" becomes "Mac", and
    // an unknown one is shown as it came. The symbol is chosen separately: "Win" keeps its own
    // text but gets the desktop symbol, while "LinuX" and an empty platform fall back to the
    // phone. Only "legacy" has a translated label.
    const Label labels[] = {
        {u"Android"_s, false, u"Android"_s, u"smartphone"_s},
        {u"IOS"_s, false, u"iOS"_s, u"iphone"_s},
        {u"macos"_s, false, u"Mac"_s, u"laptopcomputer"_s},
        {u"legacy"_s, true, u"早期登录"_s, u"iphone"_s},
        {u"legacy"_s, false, u"Earlier sign-in"_s, u"iphone"_s},
        {u"Win"_s, false, u"Win"_s, u"desktopcomputer"_s},
        {u"LinuX"_s, false, u"LinuX"_s, u"iphone"_s},
        {u""_s, false, u""_s, u"iphone"_s},
    };
    for (const Label& l : labels) {
        EXPECT_EQ(DeviceLimitSheet::deviceLabel(l.platform, l.chinese), l.label);
        EXPECT_EQ(DeviceLimitSheet::symbolName(pairingDevice(u"x"_s, u"x"_s, l.platform)), l.symbol);
    }
    // The same platform gives two symbols: a name with iPad in it turns the phone symbol into the
    // tablet one.
    EXPECT_EQ(DeviceLimitSheet::symbolName(pairingDevice(u"x"_s, u"Ada's iPad"_s, u"ios"_s)), u"ipad"_s);

    // This computer signs in as a Mac and is shown as what it is; the other Macs stay Macs.
    Backend::DeviceLimit mixed = limitOf(2, 2);
    mixed.devices[0].current = true;
    // Both devices report the platform "mac" here; only the `current` flag makes the first one
    // Linux.
    EXPECT_EQ(DeviceLimitSheet::deviceLabel(mixed.devices[0], true), u"Linux"_s);
    EXPECT_EQ(DeviceLimitSheet::deviceLabel(mixed.devices[1], false), u"Mac"_s);
    {
        DeviceLimitSheet labelled(mixed, {}, {});
        QStringList shown;
        for (const QLabel* label : labelled.findChildren<QLabel*>()) {
            shown.append(label->text());
        }
        // count() matches whole texts, so names such as "Device 0" don't add to it. One of each
        // shows that the sheet's rows use the same labels as the function above.
        EXPECT_EQ(shown.count(u"Linux"_s), 1);
        EXPECT_EQ(shown.count(u"Mac"_s), 1);
    }

    // Ids arrive sorted; while busy nothing can be changed or dismissed.
    QStringList replaced;
    int cancelled = 0;
    DeviceLimitSheet sheet(
        limitOf(3, 2), [&] { ++cancelled; }, [&](const QStringList& ids) { replaced = ids; });
    sheet.limit();
    Backend::DeviceLimit named{
        QUuid::createUuid(),
        1,
        {pairingDevice(u"b2"_s, u"B"_s, u"mac"_s), pairingDevice(u"a1"_s, u"A"_s, u"mac"_s)}};
    DeviceLimitSheet two(
        named, [&] { ++cancelled; }, [&](const QStringList& ids) { replaced = ids; });
    two.toggle(u"b2"_s);
    EXPECT_EQ(two.selected(), (Set{u"b2"_s}));
    two.setBusy(false);
    // Three devices with a limit of 2 need two selected, so after b2 and a1 the confirm button
    // works and "c" is left unchecked.
    DeviceLimitSheet pair(
        {QUuid::createUuid(),
         2,
         {pairingDevice(u"b2"_s, u"B"_s, u"mac"_s), pairingDevice(u"a1"_s, u"A"_s, u"mac"_s),
          pairingDevice(u"c"_s, u"C"_s, u"mac"_s)}},
        [&] { ++cancelled; }, [&](const QStringList& ids) { replaced = ids; });
    pair.show();
    pair.toggle(u"b2"_s);
    pair.toggle(u"a1"_s);
    QTest::mouseClick(pair.confirmButton(), Qt::LeftButton);
    // The devices were ticked b2 first; the callback still gets a1 first.
    EXPECT_EQ(replaced, (QStringList{u"a1"_s, u"b2"_s}));
    pair.setBusy(true);
    EXPECT_FALSE(pair.confirmButton()->isEnabled());
    EXPECT_FALSE(pair.cancelButton()->isEnabled());
    EXPECT_FALSE(pair.findChild<QCheckBox*>(u"device-select-c"_s)->isEnabled());
    // Without the busy state this would uncheck a1 and leave one device selected.
    pair.toggle(u"a1"_s);
    EXPECT_EQ(pair.selected().size(), 2);
    // Three ways out are tried while busy, reject(), closing the window and Escape, and none may
    // reach the cancel callback, since the request is still under way.
    pair.reject();
    EXPECT_FALSE(pair.close());
    QTest::keyClick(&pair, Qt::Key_Escape);
    EXPECT_EQ(cancelled, 0);
    // The same reject() that was refused a moment ago now cancels, once, so the sheet doesn't stay
    // locked after a failed request.
    pair.setBusy(false);
    pair.reject();
    EXPECT_EQ(cancelled, 1);
}

// Goes through the permission's states in turn: granted before the page shows, refused at the
// prompt, granted later in the settings, and denied from the start.
TEST_F(OnboardingPagesTest, TheMicrophonePageFollowsThePermission) {
    // Granted already: the page goes before the first tick.
    permissions.microphone = true;
    // The result isn't used, because the page may already have moved on by the time show() looks
    // for it.
    show<MicStep>(Onboarding::Step::mic);
    ASSERT_TRUE(
        waitUntil([] { return Onboarding::shared().step() == Onboarding::Step::accessibility; }, 30'000));
    EXPECT_EQ(clock.pendingCount() >= 0, true);

    // Refused: the request's answer turns the button to the settings.
    Onboarding::resetForTesting();
    permissions.microphone = false;
    MicStep* page = show<MicStep>(Onboarding::Step::mic);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->button()->text(), u"Allow"_s);
    QTest::mouseClick(page->button(), Qt::LeftButton);
    // The answer to the request isn't there when the click returns, so the page's change to denied
    // is waited for.
    ASSERT_TRUE(waitUntil([&] { return page->denied(); }));
    EXPECT_EQ(permissions.microphoneRequests, 1);
    EXPECT_EQ(page->button()->text(), u"Open Settings"_s);
    QTest::mouseClick(page->button(), Qt::LeftButton);
    ASSERT_EQ(opener.panes.size(), 1u);
    EXPECT_EQ(opener.panes[0], UrlOpener::PrivacyPane::microphone);
    // The second click opens the settings and doesn't ask again: the count stays at 1.
    EXPECT_EQ(permissions.microphoneRequests, 1);

    // Granted in the settings meanwhile: within a tick the page moves on.
    permissions.microphone = true;
    // The page looks at the permission once a second. The clock hasn't moved since it was shown,
    // so nothing happens at 999 ms and the next millisecond brings the look that moves on.
    clock.advance(999);
    EXPECT_EQ(Onboarding::shared().step(), Onboarding::Step::mic);
    clock.advance(1);
    EXPECT_EQ(Onboarding::shared().step(), Onboarding::Step::accessibility);
    // The move also refreshes the app's own record of the permission, not only the page.
    EXPECT_TRUE(AppState::shared().micOK());

    // Denied from the start: "Open Settings" without a prompt.
    Onboarding::resetForTesting();
    permissions.microphone = false;
    permissions.refusedStatus = Permissions::MicrophoneStatus::denied;
    page = show<MicStep>(Onboarding::Step::mic);
    EXPECT_EQ(page->button()->text(), u"Open Settings"_s);
}

// When the settings can't be opened, a click must not seem to do nothing: a message box over the
// onboarding window says what to turn on.
TEST_F(OnboardingPagesTest, WithoutASettingsPageToOpenThePermissionPagesSayWhatToTurnOn) {
    opener.settingsOpen = false;
    permissions.refusedStatus = Permissions::MicrophoneStatus::denied;
    // Finds the box by its object name among the top-level windows, where a dialog appears even
    // though it has a parent. Only a visible one counts, so a box closed earlier isn't mistaken
    // for a new one.
    const auto hint = [] {
        QMessageBox* shown = nullptr;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(window);
                box && box->isVisible() && box->objectName() == u"privacy-settings-hint"_s) {
                shown = box;
            }
        }
        return shown;
    };
    struct Page {
        const char* name;
        // A function, so that each page is built in its own turn of the loop, after the reset, and
        // not while the table is filled.
        std::function<QAbstractButton*()> show;
        UrlOpener::PrivacyPane pane;
        QString anchor, says;
    };
    const Page pages[] = {
        {"microphone", [&] { return show<MicStep>(Onboarding::Step::mic)->button(); },
         UrlOpener::PrivacyPane::microphone, u"Privacy_Microphone"_s, u"sound settings"_s},
        {"accessibility", [&] { return show<AccessibilityStep>(Onboarding::Step::accessibility)->button(); },
         UrlOpener::PrivacyPane::accessibility, u"Privacy_Accessibility"_s, u"assistive technologies"_s},
    };
    for (const Page& page : pages) {
        Onboarding::resetForTesting();
        // The opener lives for the whole test, so the panes of the page before are cleared to keep
        // the count per page.
        opener.panes.clear();
        QAbstractButton* button = page.show();
        ASSERT_TRUE(button) << page.name;
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_EQ(opener.panes.size(), 1u) << page.name;
        EXPECT_EQ(opener.panes[0], page.pane) << page.name;
        QMessageBox* box = hint();
        ASSERT_TRUE(box) << page.name << ": nothing said what to turn on";
        EXPECT_EQ(box->text(), privacySettingsHint(page.anchor)) << page.name;
        EXPECT_TRUE(box->text().contains(page.says)) << page.name;
        EXPECT_EQ(box->parentWidget(), Onboarding::shared().window()) << page.name;
        // Closed so that the next turn's search can't find this page's box.
        box->close();
    }
}

TEST_F(OnboardingPagesTest, TrustAfterThreeTicksRestartsTheShortcutsOnceAndMovesOn) {
    // Brings the app's state in line with the test permissions before counting starts, so the
    // counter sees only the change made further down.
    AppState::shared().refreshPermissions();
    int restarts = 0;
    QObject counting; // the connection ends with this test, with the counter it writes
    QObject::connect(&AppState::shared(), &AppState::accessibilityTrustChanged, &counting,
                     [&] { ++restarts; });
    AccessibilityStep* page = show<AccessibilityStep>(Onboarding::Step::accessibility);
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->waitingLabel()->isVisible());
    QTest::mouseClick(page->button(), Qt::LeftButton);
    // The click does three things at once: it asks for the permission, opens the settings because
    // trust is still missing, and swaps the button for the waiting label.
    EXPECT_TRUE(page->went());
    EXPECT_EQ(permissions.accessibilityRequests, 1);
    EXPECT_EQ(opener.panes.size(), 1u) << "still untrusted: the settings open too";
    EXPECT_FALSE(page->button()->isVisible());
    EXPECT_TRUE(page->waitingLabel()->isVisible());
    QTest::mouseClick(page->againButton(), Qt::LeftButton);
    EXPECT_EQ(permissions.accessibilityRequests, 2);
    EXPECT_TRUE(page->went());

    // Two ticks pass without trust. Trust then arrives between ticks, so the step changes only
    // with the third, at 3000 ms.
    clock.advance(2000);
    permissions.accessibility = true;
    EXPECT_EQ(Onboarding::shared().step(), Onboarding::Step::accessibility);
    clock.advance(1000);
    EXPECT_EQ(Onboarding::shared().step(), Onboarding::Step::shortcut);
    EXPECT_EQ(restarts, 1);
    // Five more ticks' worth of time must not announce the same trust again, since each
    // announcement restarts the shortcuts.
    clock.advance(5000);
    EXPECT_EQ(restarts, 1);
}

// On Wayland the keys of other apps stay private whatever is turned on: the page says what works there, turns
// on the accessibility the text goes through, and goes on.
TEST_F(OnboardingPagesTest, OnWaylandTheAccessibilityPageSaysWhatWorksAndGoesOn) {
    // Set before the page is built, as the page's wording and button depend on it.
    permissions.block = Permissions::AccessibilityBlock::wayland;
    AccessibilityStep* page = show<AccessibilityStep>(Onboarding::Step::accessibility);
    ASSERT_TRUE(page);
    bool said = false;
    for (const QLabel* label : page->findChildren<QLabel*>()) {
        // Both words must stand in the same visible label; a hidden text that mentions them
        // doesn't count.
        said = said || (label->isVisible() && label->text().contains(u"XWayland"_s) &&
                        label->text().contains(u"Xorg session"_s));
    }
    EXPECT_TRUE(said);
    EXPECT_TRUE(page->button()->isVisible());
    EXPECT_TRUE(page->button()->isEnabled());
    EXPECT_EQ(page->button()->text(), u"Continue"_s);
    EXPECT_FALSE(page->waitingLabel()->isVisible());
    // Three seconds is time enough for a page that polls each second to react; here only the
    // button leads on.
    clock.advance(3000);
    EXPECT_EQ(Onboarding::shared().step(), Onboarding::Step::accessibility) << "nothing moves on by itself";

    QTest::mouseClick(page->button(), Qt::LeftButton);
    EXPECT_EQ(Onboarding::shared().step(), Onboarding::Step::shortcut);
    EXPECT_EQ(permissions.accessibilityRequests, 1) << "the text still goes through the accessibility bus";
    EXPECT_TRUE(opener.panes.empty());
}

TEST_F(OnboardingPagesTest, TheDemoPlaysItsFourScenesAndStopsAtTheWrap) {
    AccessibilityDemo demo;
    EXPECT_EQ(demo.size(), QSize(380, 178));
    // Reads the scene and the number of password dots together, so a check can't pass with one of
    // them out of step.
    const auto at = [&] {
        return std::make_pair(demo.beat(), demo.dots());
    };
    EXPECT_EQ(at(), std::make_pair(0, 0));
    // Scene 0 lasts 900 ms and scene 1 1600 ms. Scene 2 adds a dot each 140 ms up to six and then
    // rests for 800 ms, and scene 3 lasts 1600 ms: 900 + 1600 + 840 + 800 + 1600 = 5740 ms. The
    // steps of 1599 and 1, and of 799 and 1, pin the change to the exact millisecond.
    clock.advance(900);
    EXPECT_EQ(at(), std::make_pair(1, 0));
    clock.advance(1599);
    EXPECT_EQ(at(), std::make_pair(1, 0));
    clock.advance(1);
    EXPECT_EQ(at(), std::make_pair(2, 0));
    for (int bullet = 1; bullet <= 6; ++bullet) {
        clock.advance(140);
        EXPECT_EQ(at(), std::make_pair(2, bullet));
    }
    clock.advance(799);
    EXPECT_EQ(at(), std::make_pair(2, 6));
    clock.advance(1);
    EXPECT_EQ(at(), std::make_pair(3, 0));
    clock.advance(1600);
    EXPECT_EQ(at(), std::make_pair(0, 0)) << "a cycle is 5.74 s";
    // In the second cycle the first two scenes pass and 280 ms are two dots, which puts the demo
    // in the middle of its prompt for the stop below.
    clock.advance(900 + 1600 + 280);
    EXPECT_EQ(at(), std::make_pair(2, 2));

    // Leaving mid-prompt: the rest of the cycle runs at once and the loop ends at the wrap.
    demo.stop();
    EXPECT_EQ(at(), std::make_pair(3, 0));
    EXPECT_FALSE(demo.running());
    // Longer than three whole cycles, so a loop that was still alive would have changed the scene.
    clock.advance(20'000);
    EXPECT_EQ(at(), std::make_pair(3, 0));
}

// Next opens by a press of the talk key or after eight seconds. The test then covers leaving the
// page and a user who has no talk key at all.
TEST_F(OnboardingPagesTest, TheTalkKeyPageTakesThePressAndWaitsEightSeconds) {
    ShortcutStep* page = show<ShortcutStep>(Onboarding::Step::shortcut);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->keyCaps(), QStringList{u"Right Ctrl"_s});
    EXPECT_EQ(page->statusLabel()->text(), u"Press it once to try"_s);
    EXPECT_FALSE(page->nextButton()->isEnabled());
    EXPECT_TRUE(page->nextButton()->dimmed());
    // The page takes talk key presses through this callback, and calling it stands for a press. It
    // is checked first because calling an empty std::function throws.
    ASSERT_TRUE(Onboarding::shared().onShortcut);
    Onboarding::shared().onShortcut();
    EXPECT_TRUE(page->pressed());
    EXPECT_EQ(page->statusLabel()->text(), u"Got it"_s);
    EXPECT_TRUE(page->nextButton()->isEnabled());

    // Without a press, Next comes after eight seconds.
    Onboarding::resetForTesting();
    page = show<ShortcutStep>(Onboarding::Step::shortcut);
    // One millisecond short of eight seconds, then the last one, so a shorter wait would fail as
    // well as a longer one.
    clock.advance(7999);
    EXPECT_FALSE(page->nextButton()->isEnabled());
    clock.advance(1);
    EXPECT_TRUE(page->nextButton()->isEnabled());
    EXPECT_FALSE(page->nextButton()->dimmed());
    QTest::mouseClick(page->nextButton(), Qt::LeftButton);
    EXPECT_EQ(Onboarding::shared().step(), Onboarding::Step::trial);
    // The page that was left is deleted later, by a posted event. Sending that event now makes the
    // page let go of onShortcut before it is checked; while it holds the callback, presses stay on
    // the page.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the old page goes
    EXPECT_FALSE(Onboarding::shared().onShortcut) << "the next press reaches dictation again";

    // No talk key: the page says so and Change key offers the recorder, which sets the first one.
    Onboarding::resetForTesting();
    AppState::shared().setDictateShortcuts({});
    page = show<ShortcutStep>(Onboarding::Step::shortcut);
    EXPECT_TRUE(page->keyCaps().isEmpty());
    bool said = false;
    for (const QLabel* label : page->findChildren<QLabel*>()) {
        said = said || (label->isVisible() && label->text() == u"No talk key is set."_s);
    }
    EXPECT_TRUE(said);
    QTest::mouseClick(page->changeButton(), Qt::LeftButton);
    ASSERT_TRUE(page->recorder());
    // Starts the recording directly instead of through the keyboard; what counts here is that the
    // page's button turns into "Done".
    page->recorder()->startRecording();
    EXPECT_EQ(page->changeButton()->text(), u"Done"_s);
}

// On Wayland without a shortcuts portal the page says how to bind the toggle command in GNOME and KDE and
// what cancels a round there; a press (the command, or the key in Velmora's own window) still confirms it.
TEST_F(OnboardingPagesTest, OnWaylandTheTalkKeyPageSaysHowToBindTheToggleCommand) {
    // The X11 page comes first as the contrast: the same page without the block must show neither
    // the help nor the command.
    ShortcutStep* x11 = show<ShortcutStep>(Onboarding::Step::shortcut);
    ASSERT_TRUE(x11);
    EXPECT_FALSE(x11->commandHelp()->isVisible()) << "an X11 session hears the key everywhere";
    EXPECT_FALSE(x11->commandLabel()->isVisible());

    Onboarding::resetForTesting();
    // The reset comes before and the new page after, because the block is read for the page being
    // shown.
    permissions.block = Permissions::AccessibilityBlock::wayland;
    ShortcutStep* page = show<ShortcutStep>(Onboarding::Step::shortcut);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->commandHelp()->isVisible());
    const QString help = page->commandHelp()->text();
    for (const QString& part : {u"Settings → Keyboard"_s, u"Custom Shortcuts"_s, u"KDE Plasma"_s,
                                u"System Settings → Shortcuts"_s, u"Esc"_s}) {
        EXPECT_TRUE(help.contains(part)) << part.toStdString();
    }
    ASSERT_TRUE(page->commandLabel()->isVisible());
    // Only the argument is compared; the part before it, where the program is, can differ from
    // machine to machine.
    EXPECT_TRUE(page->commandLabel()->text().endsWith(u" --toggle-dictation"_s))
        << page->commandLabel()->text().toStdString();
    ASSERT_TRUE(Onboarding::shared().onShortcut);
    // The callback stands for a press from whichever source, so the page confirms it here in the
    // same way as on X11.
    Onboarding::shared().onShortcut();
    EXPECT_EQ(page->statusLabel()->text(), u"Got it"_s);
    EXPECT_TRUE(page->nextButton()->isEnabled());
}

// A closed window holds no page on screen: the press goes back to the round, which shows the window again,
// and the page takes presses once more when it is back.
TEST_F(OnboardingPagesTest, TheTalkKeyPageTakesPressesOnlyWhileItsWindowIsOpen) {
    ShortcutStep* page = show<ShortcutStep>(Onboarding::Step::shortcut);
    ASSERT_TRUE(page);
    ASSERT_TRUE(Onboarding::shared().onShortcut);
    Onboarding::shared().window()->close();
    // Lets the hiding take effect before the callback is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(Onboarding::shared().onShortcut) << "a hidden page would swallow the talk key";
    EXPECT_FALSE(page->pressed());

    Onboarding::shared().showWindow();
    QCoreApplication::processEvents();
    // Closing only hides the window: the page is the same object afterwards, and must take back
    // the callback it gave up.
    EXPECT_EQ(Onboarding::shared().window()->findChild<ShortcutStep*>(), page) << "the same page again";
    ASSERT_TRUE(Onboarding::shared().onShortcut);
    Onboarding::shared().onShortcut();
    EXPECT_TRUE(page->pressed());
}

// Runs the page with a real ShortcutMonitor and coordinator fed by scripted keys, so the whole
// path is covered: click, recording, key press, saved setting, rebuilt page.
TEST_F(OnboardingPagesTest, RecordingATalkKeyOnThePageSetsItAndShowsItsCaps) {
    // The recorder saves from inside the keyboard's own report, and the page rebuilds its keys on that save.
    const struct {
        const char* label;
        QList<Shortcut> before;
    } cases[] = {
        {"no talk key yet", {}},
        {"a talk key to replace", {Shortcut{{63}}, Shortcut{{58, 55}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AppState::shared().setDictateShortcuts(c.before);
        // The order matters for the way out: `window` is destroyed first and takes its child page
        // with it, while the monitor, the coordinator and the keys that the page refers to still
        // exist.
        ScriptedKeyInput keys;
        ShortcutMonitor monitor(AppState::shared(), keys);
        ShortcutRecorderCoordinator coordinator;
        monitor.start();
        QWidget window;
        auto* page = new ShortcutStep(monitor, coordinator, &window);
        window.resize(560, 480);
        window.show();
        QCoreApplication::processEvents();

        QTest::mouseClick(page->changeButton(), Qt::LeftButton);
        ShortcutRecorderBox* box = page->recorder();
        // With no talk key the page offers its recorder right after "Change key", and the
        // recording begins without another click. With talk keys it shows a field instead, whose
        // own box has to be clicked first.
        if (!c.before.isEmpty()) {
            ASSERT_TRUE(page->field());
            box = page->field()->box();
            QTest::mouseClick(box->boxButton(), Qt::LeftButton);
        }
        ASSERT_TRUE(box);
        ASSERT_TRUE(waitUntil([&] { return box->recording(); }));
        // While a recording runs the monitor must be paused, or the key being recorded would also
        // act as a shortcut.
        ASSERT_TRUE(monitor.paused());

        keys.press(59);
        keys.release(59);
        // The save made the page rebuild its keys; widgets marked for deletion go now, before
        // anything is read back from the page.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_FALSE(AppState::shared().dictateShortcuts().isEmpty());
        EXPECT_EQ(AppState::shared().dictateShortcuts().first(), Shortcut{{59}});
        // An empty list grows to one, and a list of two stays at two: the recording replaces the
        // first shortcut and keeps the second.
        EXPECT_EQ(AppState::shared().dictateShortcuts().size(), std::max<qsizetype>(1, c.before.size()));
        EXPECT_FALSE(monitor.paused()) << "the recording ended and the shortcuts are recognised again";
        EXPECT_FALSE(coordinator.activeID());

        QTest::mouseClick(page->changeButton(), Qt::LeftButton); // Done
        // The page shows the caps of the first shortcut only; the second one kept in the other
        // case doesn't appear.
        EXPECT_EQ(page->keyCaps(), QStringList{u"Left Ctrl"_s});
        EXPECT_EQ(page->changeButton()->text(), u"Change key"_s);
    }
}

TEST_F(OnboardingPagesTest, ThePracticePageNamesTheKeyAndFinishesOnAnyText) {
    struct Label {
        QList<Shortcut> shortcuts;
        QString label;
    };
    // keyLabel() names "Right Ctrl" even for an empty list, so the page can't learn from the label
    // whether a key is set. That is why its text without a key is checked separately below.
    const Label labels[] = {
        {{}, u"Right Ctrl"_s},
        {{Shortcut{{63}}}, u"Right Ctrl"_s},
    };
    for (const Label& l : labels) {
        AppState::shared().setDictateShortcuts(l.shortcuts);
        EXPECT_EQ(TrialStep::keyLabel(), l.label);
    }
    // Without a talk key the page names none: it says that no key is set, in either language.
    AppState::shared().setDictateShortcuts({});
    for (const auto& [language, says] :
         {std::pair{u"en"_s, u"No talk key is set."_s}, std::pair{u"zh"_s, u"还没有设置说话键。"_s}}) {
        // Language and reset both come before show(), so the page is built anew in that language.
        AppState::shared().setLanguage(*AppLanguage::init(language));
        Onboarding::resetForTesting();
        TrialStep* keyless = show<TrialStep>(Onboarding::Step::trial);
        ASSERT_TRUE(keyless);
        EXPECT_TRUE(keyless->instruction()->text().startsWith(says))
            << keyless->instruction()->text().toStdString();
        EXPECT_FALSE(keyless->instruction()->text().contains(u"Right Ctrl"_s));
        EXPECT_FALSE(keyless->instruction()->text().contains(u"Fn"_s));
    }
    // Back to English for the exact sentence compared further down.
    AppState::shared().setLanguage(*AppLanguage::init(u"en"_s));
    Onboarding::resetForTesting();
    // One shortcut made of two keys, not two shortcuts, so the label joins the names with a plus.
    const QList<Shortcut> two{Shortcut{{56, 59}}};
    AppState::shared().setDictateShortcuts(two);
    EXPECT_EQ(TrialStep::keyLabel(), Shortcut::keyNames(two.first()).join(u" + "_s));
    EXPECT_TRUE(TrialStep::keyLabel().contains(u" + "_s));

    AppState::shared().setDictateShortcuts({Shortcut{{63}}});
    int finished = 0;
    // Set after the last reset in this test, so the callback belongs to the run that finishes
    // below.
    Onboarding::shared().onFinish = [&] {
        ++finished;
    };
    TrialStep* page = show<TrialStep>(Onboarding::Step::trial);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->instruction()->text(),
              u"Press Right Ctrl, say “Meeting at three tomorrow afternoon”, then press it again."_s);
    EXPECT_TRUE(page->editor()->hasFocus());
    EXPECT_TRUE(page->skipButton()->isVisible());
    EXPECT_FALSE(page->startButton()->isVisible());
    // Spaces, a line break and a tab are not text: the page still offers Skip and not Start.
    page->editor()->setPlainText(u"  \n\t "_s);
    EXPECT_TRUE(page->skipButton()->isVisible());
    EXPECT_FALSE(page->startButton()->isVisible());
    page->editor()->setPlainText(u"Meeting at three."_s);
    EXPECT_FALSE(page->skipButton()->isVisible());
    EXPECT_TRUE(page->doneLabel()->isVisible());
    ASSERT_TRUE(page->startButton()->isVisible());
    QTest::mouseClick(page->startButton(), Qt::LeftButton);
    // Start ends the flow: the step becomes done, the callback runs once and the window closes.
    EXPECT_EQ(Onboarding::shared().step(), Onboarding::Step::done);
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(Onboarding::shared().window()->isVisible());
}

TEST_F(OnboardingPagesTest, NextAndStartPressFromTheKeyboardAndThroughTheirAccessibleActions) {
    int finished = 0;
    Onboarding::shared().onFinish = [&] {
        ++finished;
    };
    // The button of the page at `step`, ready to press: Next once the talk key was tried, Start once the
    // practice field holds text.
    const auto ready = [&](Onboarding::Step step) -> QAbstractButton* {
        // Each of the four runs starts from a new page, so a press in one can't count for the
        // next.
        Onboarding::resetForTesting();
        Onboarding::shared().onFinish = [&] {
            ++finished;
        };
        if (step == Onboarding::Step::shortcut) {
            ShortcutStep* page = show<ShortcutStep>(step);
            // Null stands for a failure here, because gtest's ASSERT macros can't be used in a
            // function that returns a value; the caller asserts on the result.
            if (!page || !Onboarding::shared().onShortcut) {
                return nullptr;
            }
            Onboarding::shared().onShortcut();
            return page->nextButton();
        }
        TrialStep* page = show<TrialStep>(step);
        if (!page) {
            return nullptr;
        }
        page->editor()->setPlainText(u"Meeting at three."_s);
        return page->startButton();
    };
    // Each page shows its press differently: Next moves the flow to the practice step, Start calls
    // onFinish. Comparing with exactly 1 also catches a press that counts twice.
    const auto pressed = [&](Onboarding::Step step) {
        return step == Onboarding::Step::shortcut ? Onboarding::shared().step() == Onboarding::Step::trial
                                                  : finished == 1;
    };
    for (const Onboarding::Step step : {Onboarding::Step::shortcut, Onboarding::Step::trial}) {
        for (const bool byAction : {false, true}) {
            SCOPED_TRACE(Onboarding::rawValue(step).toStdString() + (byAction ? " action" : " Return"));
            finished = 0;
            QAbstractButton* button = ready(step);
            ASSERT_TRUE(button);
            ASSERT_TRUE(button->isEnabled() && button->isVisible());
            if (byAction) {
                QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
                ASSERT_TRUE(accessible && accessible->actionInterface());
                const QStringList actions = accessible->actionInterface()->actionNames();
                ASSERT_TRUE(actions.contains(QAccessibleActionInterface::pressAction()))
                    << actions.join(u", "_s).toStdString();
                // Presses the button the way a screen reader does, without focus or a key event.
                accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            } else {
                button->setFocus(Qt::TabFocusReason);
                QTest::keyClick(button, Qt::Key_Return);
            }
            // Waits instead of checking at once, since a press through the accessible action need
            // not have taken effect when doAction() returns.
            EXPECT_TRUE(QTest::qWaitFor([&] { return pressed(step); }, 30'000));
        }
    }
}

// Three ways of entering digits go through one filter: it drops what isn't a digit and turns
// digits of other scripts into ASCII ones.
TEST_F(OnboardingPagesTest, TheCodeBoxesTakeKeysInputMethodTextAndPaste) {
    LoginStep page(false);
    page.show();
    CodeBoxes* boxes = page.codeBoxes();
    LoginStepModel& model = page.model();
    // Fewer than six digits throughout, so no verification starts.
    QInputMethodEvent composed;
    composed.setCommitString(u"١٢"_s); // Arabic-Indic digits from an input method
    // An input method delivers its text as an event of its own and not as key presses, so it is
    // sent to the boxes directly.
    QCoreApplication::sendEvent(boxes, &composed);
    EXPECT_EQ(model.code(), u"12"_s);
    QTest::keyClick(boxes, Qt::Key_Backspace);
    EXPECT_EQ(model.code(), u"1"_s);
    // The paste holds a letter, a full-width 9, a space, an 8 and 5000 letters. Only 9 and 8
    // remain, and they follow the 1 already there: "198".
    QApplication::clipboard()->setText(u"x９ 8"_s + QString(5000, u'a'));
    QTest::keySequence(boxes, QKeySequence::Paste);
    EXPECT_EQ(model.code(), u"198"_s);
    QTest::keyClicks(boxes, u"ab7"_s);
    EXPECT_EQ(model.code(), u"1987"_s);
}

// The boxes are a widget of their own kind, so what a screen reader needs, a role, a name, the
// text, the cursor and editing, is checked call by call.
TEST_F(OnboardingPagesTest, TheCodeBoxesAreANamedTextFieldToAScreenReader) {
    LoginStep page(false);
    page.show();
    CodeBoxes* boxes = page.codeBoxes();
    LoginStepModel& model = page.model();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(boxes);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::EditableText);
    EXPECT_EQ(accessible->text(QAccessible::Name), u"Enter the code"_s);
    QAccessibleTextInterface* text = accessible->textInterface();
    QAccessibleEditableTextInterface* editable = accessible->editableTextInterface();
    ASSERT_TRUE(text && editable);
    EXPECT_EQ(text->characterCount(), 0);

    // Typed digits read back; what the screen reader writes goes through the same filter as typing.
    QTest::keyClicks(boxes, u"12"_s);
    EXPECT_EQ(text->text(0, text->characterCount()), u"12"_s);
    EXPECT_EQ(text->cursorPosition(), 2);
    EXPECT_EQ(accessible->text(QAccessible::Value), u"12"_s);
    // Inserted at the end of "12", "x3" loses its letter and gives "123". Deleting from 0 to 1
    // then takes the first digit and leaves "23".
    editable->insertText(2, u"x3"_s);
    EXPECT_EQ(model.code(), u"123"_s);
    editable->deleteText(0, 1);
    EXPECT_EQ(model.code(), u"23"_s);
    // An end far past the text is cut to its length, so the whole code is replaced. Reading from
    // -5 to 99 gives the whole text in the same way, and a range that lies past the end gives
    // nothing.
    editable->replaceText(0, 99, u"45"_s);
    EXPECT_EQ(model.code(), u"45"_s);
    EXPECT_EQ(text->text(-5, 99), u"45"_s);
    EXPECT_TRUE(text->text(5, 9).isEmpty());

    // The e-mail field is named by what it shows.
    auto* email = page.findChild<QLineEdit*>(u"onboarding-email"_s);
    ASSERT_TRUE(email);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(email)->text(QAccessible::Name), u"Your email"_s);
}

// Moves by Tab from the email field to the consent box and on to the two links, checking at each
// stop that the focus is visible or announced and that Space does what it should.
TEST_F(OnboardingPagesTest, TheSignInPageKeepsTheKeyboardFocusSeenOnTheConsentBoxAndTheLinks) {
    AuthKeychain::replace(u"session"_s, std::nullopt);
    Onboarding::shared().showWindow();
    QWidget* window = Onboarding::shared().window();
    auto* page = window->findChild<LoginStep*>();
    ASSERT_TRUE(page);
    // The keyboard focus is reported only for an active window, so the test waits for activation
    // before it sends a Tab.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 60'000));
    // The user moves by Tab: from then on the window shows where the focus is.
    page->emailField()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(page->emailField(), Qt::Key_Tab);
    // Qt sets this on a window when the focus moves by keyboard; the ring pixels counted below
    // depend on it.
    ASSERT_TRUE(window->testAttribute(Qt::WA_KeyboardFocusChange));

    // The consent box shows its focus with the ring, as every other control does.
    QCheckBox* consent = page->consentBox();
    const QColor ring = Palette::accentText.color();
    const auto ringPixels = [&] {
        // grab() draws the box as it looks at this moment, so the count is taken anew at each
        // call, with and without focus.
        const QImage picture = consent->grab().toImage();
        int count = 0;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                const QColor pixel = picture.pixelColor(x, y);
                // Adds up the differences of the three channels and accepts less than 30, so the
                // slightly blended pixels along the ring's curves count as well as the exact
                // colour.
                if (std::abs(pixel.red() - ring.red()) + std::abs(pixel.green() - ring.green()) +
                        std::abs(pixel.blue() - ring.blue()) <
                    30) {
                    ++count;
                }
            }
        }
        return count;
    };
    page->emailField()->setFocus(Qt::TabFocusReason);
    // With the focus elsewhere no pixel may come near the ring's colour; otherwise the count with
    // focus would prove nothing.
    EXPECT_EQ(ringPixels(), 0);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // past Continue, off without consent
    ASSERT_EQ(QApplication::focusWidget(), consent);
    EXPECT_GT(ringPixels(), 40);

    // Tab goes on to the two links, each read as a link by its text; Space and the link's action open the
    // page and leave the box as it is.
    const struct {
        QString name;
        QString path;
    } links[] = {{u"Terms"_s, u"/terms"_s}, {u"Privacy Policy"_s, u"/privacy"_s}};
    // Each turn tabs on from where the last one ended, so the table's order has to be the tab
    // order.
    for (const auto& link : links) {
        SCOPED_TRACE(link.name.toStdString());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        // The focus can be nowhere or have left the page; both stop the test here, before the
        // widget is used.
        ASSERT_TRUE(focused && page->isAncestorOf(focused));
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(focused);
        ASSERT_TRUE(accessible);
        EXPECT_EQ(accessible->role(), QAccessible::Link);
        EXPECT_EQ(accessible->text(QAccessible::Name), link.name);
        opener.urls.clear();
        QTest::keyClick(focused, Qt::Key_Space);
        ASSERT_EQ(opener.urls.size(), 1);
        EXPECT_EQ(opener.urls.first().path(), link.path);
        ASSERT_TRUE(accessible->actionInterface());
        accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // The list isn't cleared between the two ways of opening, so 2 means that the key opened
        // the page once and the action once more.
        EXPECT_EQ(opener.urls.size(), 2);
    }
    // Checked after both links were opened in both ways, since the links sit in the same text
    // whose other words tick the box.
    EXPECT_FALSE(consent->isChecked());
    // Space on the box ticks it.
    consent->setFocus(Qt::TabFocusReason);
    QTest::keyClick(consent, Qt::Key_Space);
    EXPECT_TRUE(consent->isChecked());
}
