/*
 * Checks the onboarding model: which step it restores, how it advances and finishes, what its
 * gates answer, and how its window, page and splash behave. The model is a process-wide object
 * reached through shared(), so the fixture drops it before and after each test, and restart()
 * drops it within one to imitate a new launch. State comes from two stores, the session in the
 * keychain and the step and completion flag in Defaults; tests write to these directly and then
 * look at the model, the stored text or the widgets. Callbacks and one counted notification show
 * how often a completion is reported.
 */
#include "ui/onboarding/Onboarding.h"
#include "ui/onboarding/LoginStep.h"
#include "ui/onboarding/OnboardingView.h"

#include "base/NotificationCenter.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"

#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"
#include "support/TestClock.h"
#include "support/TestPermissions.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// A fresh process's model over a temporary home and keychain; `signedIn` stores a session token.
class OnboardingTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the reset and whatever follows it already
    // meet the temporary home and keychain. The handler captures this and counts only events whose
    // name is onboarding_done; other observability events pass by uncounted.
    OnboardingTest() {
        Onboarding::resetForTesting();
        NotificationCenter::instance().observe(Notifications::observability, &observer,
                                               [this](const QVariantMap& info) {
                                                   if (info.value(u"name"_s) == u"onboarding_done"_s) {
                                                       ++doneEvents;
                                                   }
                                               });
    }
    // A destructor's body runs before its members go, so the model is dropped while the home,
    // keychain and permissions it was used with still exist.
    ~OnboardingTest() override { Onboarding::resetForTesting(); }

    static void signIn() { AuthKeychain::replace(u"session"_s, u"token-1"_s); }
    // The model as a new process makes it from what is stored.
    static Onboarding& restart() {
        Onboarding::resetForTesting();
        return Onboarding::shared();
    }
    // The dash stands for an absent key, which keeps it apart from a stored empty string; the
    // restore cases below expect both outcomes.
    static QString storedStep() { return Defaults::standard().textValue(u"onboardStep"_s).value_or(u"-"_s); }

    TempHome home;
    InMemoryKeychain keychain;
    TestPermissions permissions; // nothing granted: the permission pages stay
    QObject observer;
    int doneEvents = 0;
};

} // namespace

// Signed in, a recognised text selects its step and storage is left as it was, even where the
// names differ: "voice" gives accessibility and stays "voice". Unrecognised text, including "Done"
// with a capital, gives login and also stays. Signed out, the step is login and storage is
// overwritten with "login".
TEST_F(OnboardingTest, TheStoredStepIsRestoredOnlyForASignedInUser) {
    struct Case {
        std::optional<QString> stored;
        bool signedIn;
        Onboarding::Step step;
        QString storedAfter;
    };
    const Case cases[] = {
        {u"intro"_s, true, Onboarding::Step::mic, u"intro"_s},
        {u"voice"_s, true, Onboarding::Step::accessibility, u"voice"_s},
        {u"trial"_s, true, Onboarding::Step::trial, u"trial"_s},
        {u"done"_s, true, Onboarding::Step::done, u"done"_s},
        {u"Done"_s, true, Onboarding::Step::login, u"Done"_s},
        {u"finished"_s, true, Onboarding::Step::login, u"finished"_s},
        {u""_s, true, Onboarding::Step::login, u""_s},
        {std::nullopt, true, Onboarding::Step::login, u"-"_s},
        {u"done"_s, false, Onboarding::Step::login, u"login"_s},
        {u"intro"_s, false, Onboarding::Step::login, u"login"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            QString(c.stored.value_or(u"(absent)"_s) + (c.signedIn ? u" in"_s : u" out"_s)).toStdString());
        // All cases share one keychain and one Defaults, so each must first undo the session and
        // the stored step left by the one before.
        AuthKeychain::replace(u"session"_s, std::nullopt);
        if (c.signedIn) {
            signIn();
        }
        if (c.stored) {
            Defaults::standard().set(u"onboardStep"_s, *c.stored);
        } else {
            Defaults::standard().remove(u"onboardStep"_s);
        }
        // The restart has to come before storage is read, because making the model is what may
        // rewrite the stored step, as in the signed-out cases.
        EXPECT_EQ(restart().step(), c.step);
        EXPECT_EQ(storedStep(), c.storedAfter);
    }
}

// The gates combine the step with the session. Trial is still part of onboarding, so it is needed,
// yet dictation is already allowed there; without a session even done counts as needed and
// dictation is refused.
TEST_F(OnboardingTest, GatesReadTheSessionAtEveryCall) {
    struct Case {
        bool signedIn;
        Onboarding::Step step;
        bool needed;
        bool allows;
    };
    const Case cases[] = {
        {true, Onboarding::Step::done, false, true},  {true, Onboarding::Step::trial, true, true},
        {true, Onboarding::Step::mic, true, false},   {true, Onboarding::Step::shortcut, true, false},
        {false, Onboarding::Step::done, true, false}, {false, Onboarding::Step::trial, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Onboarding::rawValue(c.step).toStdString() +
                     (c.signedIn ? " signed in" : " signed out"));
        signIn();
        Onboarding::shared().setStep(c.step);
        if (!c.signedIn) {
            // The session goes after the step is set and without telling the model, so a gate that
            // remembered an earlier answer would fail here.
            AuthKeychain::replace(u"session"_s, std::nullopt);
        }
        EXPECT_EQ(Onboarding::isNeeded(), c.needed);
        EXPECT_EQ(Onboarding::allowsDictation(), c.allows);
    }
}

TEST_F(OnboardingTest, AdvanceWalksTheStepsAndFinishesOnceWithOneEvent) {
    signIn();
    Onboarding& onboarding = Onboarding::shared();
    int finished = 0;
    onboarding.onFinish = [&] {
        ++finished;
    };
    // Does nothing when called; it is set only so that the check after the finish can see it was
    // dropped.
    onboarding.onShortcut = [] {
    };
    // Login is missing because it is where the walk starts: the user is signed in but no step is
    // stored. Four advances reach trial, and the fifth finishes.
    const Onboarding::Step walk[] = {Onboarding::Step::mic, Onboarding::Step::accessibility,
                                     Onboarding::Step::shortcut, Onboarding::Step::trial};
    for (Onboarding::Step expected : walk) {
        onboarding.advance();
        EXPECT_EQ(onboarding.step(), expected);
        EXPECT_EQ(storedStep(), Onboarding::rawValue(expected));
    }
    EXPECT_EQ(finished, 0);
    // Shown only now, so that finishing has a visible window to hide. The window object must
    // outlive the finish, as it is asked for its visibility afterwards.
    onboarding.showWindow();
    onboarding.advance();
    EXPECT_EQ(onboarding.step(), Onboarding::Step::done);
    EXPECT_EQ(storedStep(), u"done"_s);
    EXPECT_EQ(Defaults::standard().boolValue(u"onboardedOnce"_s), true);
    EXPECT_FALSE(onboarding.onShortcut);
    EXPECT_FALSE(onboarding.window()->isVisible());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(doneEvents, 1);

    // Finishing again, and advancing from done, repeat everything but the event.
    onboarding.advance();
    onboarding.finish();
    // One call from the first completion, one from advancing at done and one from finish() make 3,
    // so onFinish stays set after a completion, unlike onShortcut.
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(doneEvents, 1);
    EXPECT_EQ(onboarding.step(), Onboarding::Step::done);
}

TEST_F(OnboardingTest, ASignInSkipsTheRestOnlyWhereOnboardingWasFinishedBefore) {
    signIn();
    Onboarding& onboarding = Onboarding::shared();
    onboarding.didSignIn();
    EXPECT_EQ(onboarding.step(), Onboarding::Step::mic);
    EXPECT_EQ(doneEvents, 0);

    // Writing the flag by hand stands in for an earlier completion without posting its event, so
    // doneEvents must still be 0 at the end.
    Defaults::standard().set(u"onboardedOnce"_s, true);
    onboarding.setStep(Onboarding::Step::login);
    int finished = 0;
    onboarding.onFinish = [&] {
        ++finished;
    };
    onboarding.didSignIn();
    EXPECT_EQ(onboarding.step(), Onboarding::Step::done);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(doneEvents, 0) << "the event belongs to the first completion";
}

TEST_F(OnboardingTest, OneWindowKeptAcrossCloseShowingTheSamePage) {
    signIn();
    Onboarding& onboarding = Onboarding::shared();
    onboarding.setStep(Onboarding::Step::mic);
    onboarding.showWindow();
    QWidget* window = onboarding.window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->size(), QSize(560, 520));
    EXPECT_EQ(window->objectName(), u"onboarding"_s);
    onboarding.showWindow();
    EXPECT_EQ(onboarding.window(), window);
    int onboardingWindows = 0;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        // The comparison adds 1 for a match and 0 otherwise, so a second window left behind by
        // showWindow() would show up in the sum.
        onboardingWindows += top->objectName() == u"onboarding"_s;
    }
    EXPECT_EQ(onboardingWindows, 1);

    // The page pointer is kept to prove, after closing and showing again, that the same page
    // object is there and not an equal one built anew.
    QWidget* page = static_cast<OnboardingView*>(window)->page();
    EXPECT_TRUE(window->close());
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->isVisible());
    onboarding.showWindow();
    EXPECT_EQ(onboarding.window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(static_cast<OnboardingView*>(window)->page(), page);
    EXPECT_EQ(onboarding.step(), Onboarding::Step::mic);
    EXPECT_EQ(storedStep(), u"mic"_s);
}

// A session that went away without a sign-out (the backend refused it) leaves no page after sign-in.
TEST_F(OnboardingTest, AWindowOpenedWithoutASessionStartsAtSignIn) {
    signIn();
    Onboarding& onboarding = Onboarding::shared();
    onboarding.setStep(Onboarding::Step::trial);
    // Only the keychain changes here; the model still stands at trial until showWindow() looks at
    // the session and falls back to login, in storage too.
    AuthKeychain::replace(u"session"_s, std::nullopt);
    onboarding.showWindow();
    EXPECT_EQ(onboarding.step(), Onboarding::Step::login);
    EXPECT_EQ(storedStep(), u"login"_s);
    EXPECT_TRUE(static_cast<OnboardingView*>(onboarding.window())->page()->findChild<LoginStep*>());
}

TEST_F(OnboardingTest, TheSplashShowsOnceOnAFirstRunOnly) {
    TestClock clock;
    // A first run: the splash holds 1.2 s, then goes.
    {
        Onboarding& onboarding = restart();
        onboarding.showWindow();
        auto* view = static_cast<OnboardingView*>(onboarding.window());
        EXPECT_TRUE(view->splash());
        EXPECT_TRUE(onboarding.splashShown());
        // Under the cover the e-mail field takes no click.
        const QPoint field(280, 190);
        // childAt() gives the topmost visible child at a point, so finding the splash there means
        // a click would land on it and not on the field.
        EXPECT_EQ(view->childAt(field)->objectName(), u"onboarding-splash"_s);
        // Both sides of the limit are tried: at 1199 ms the splash is still up, and one more
        // millisecond makes 1200 and ends it.
        clock.advance(1199);
        EXPECT_TRUE(view->splash());
        clock.advance(1);
        EXPECT_FALSE(view->splash());
        // splash() is already null, but the covering widget may linger for some turns of the event
        // loop, hence a wait and not a direct check.
        ASSERT_TRUE(waitUntil([&] { return view->childAt(field)->objectName() != u"onboarding-splash"_s; }));
    }
    // The window made again in the same process (the model remembers the splash ran).
    {
        // Uses shared() and not restart(), since a restarted model would have forgotten that the
        // splash ran.
        Onboarding& onboarding = Onboarding::shared();
        delete onboarding.window();
        onboarding.showWindow();
        EXPECT_FALSE(static_cast<OnboardingView*>(onboarding.window())->splash());
    }
    // After a completion, or on any other page, never.
    Defaults::standard().set(u"onboardedOnce"_s, true);
    restart().showWindow();
    EXPECT_FALSE(static_cast<OnboardingView*>(Onboarding::shared().window())->splash());
    // With the flag removed again, the stored mic page is the only thing left that can hold the
    // splash back.
    Defaults::standard().remove(u"onboardedOnce"_s);
    signIn();
    Defaults::standard().set(u"onboardStep"_s, u"mic"_s);
    restart().showWindow();
    EXPECT_FALSE(static_cast<OnboardingView*>(Onboarding::shared().window())->splash());
    // A window gone before the splash ended leaves nothing to fire.
    AuthKeychain::replace(u"session"_s, std::nullopt);
    restart().showWindow();
    EXPECT_TRUE(static_cast<OnboardingView*>(Onboarding::shared().window())->splash());
    // Drops the model in the middle of a splash. Going 2000 ms on passes the 1200 ms limit, and no
    // timer may be left pending on the test clock.
    Onboarding::resetForTesting();
    clock.advance(2000);
    EXPECT_EQ(clock.pendingCount(), 0);
}

// Where no tray icon shows, the window is the only way in: Ctrl+Q there quits, as the application menu's
// Quit. Runs in a child, whose event loop the quit ends.
TEST_F(OnboardingTest, CtrlQInTheWindowQuitsTheApplication) {
    // The parent only starts this same test in a child and checks its exit code; everything below
    // runs in the child alone.
    if (!isChildRun()) {
        const ChildRun run = runTestInChild(u"OnboardingTest.CtrlQInTheWindowQuitsTheApplication"_s);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    Onboarding::shared().showWindow();
    QWidget* window = Onboarding::shared().window();
    QApplication::setActiveWindow(window);
    // The zero delay puts the key press after exec() has started, so there is a running loop for
    // the quit to end.
    QTimer::singleShot(0, window, [window] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); });
    // A quit that never comes ends the child with a failure instead of hanging it.
    QTimer::singleShot(10'000, qApp, [] { QCoreApplication::exit(3); });
    // A quit returns 0. The timeout returns 3, which fails this check and so reaches the parent as
    // a failed child.
    EXPECT_EQ(QApplication::exec(), 0);
}
