#include "ui/onboarding/LoginStepModel.h"

#include "core/AppState.h"
#include "core/AuthKeychain.h"
#include "platform/Defaults.h"
#include "platform/Keychain.h"
#include "ui/onboarding/LoginStep.h"
#include "ui/onboarding/Onboarding.h"

#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"
#include "support/InMemoryKeychain.h"
#include "support/PrivateKeyring.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "support/TestClock.h"
#include "support/TextPrinting.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QWidget>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

QJsonObject loginDevice(const QString& id) {
    return {{u"id"_s, id}, {u"name"_s, QString(u"Laptop "_s + id)}, {u"platform"_s, u"linux"_s}};
}

// The sign-in page's state over the stand-in backend, in English unless a case says otherwise.
class LoginStepModelTest : public ::testing::Test {
protected:
    LoginStepModelTest() {
        Onboarding::resetForTesting();
        AppState::shared().setLanguage(*AppLanguage::init(u"en"_s));
        backend.serveAsBackend();
        backend.on("POST", "v1/auth/start", Reply::json(QJsonObject{{u"ok"_s, true}}));
        Backend::setAuthRequestTimeoutForTesting(2);
    }
    ~LoginStepModelTest() override {
        Backend::setAuthRequestTimeoutForTesting(std::nullopt);
        Onboarding::resetForTesting();
    }

    // The e-mail phase filled in and a code requested.
    void requestCode(LoginStepModel& model) {
        model.setEmail(u"  ada@example.com "_s);
        model.setConsent(true);
        model.sendCode();
        ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
        ASSERT_TRUE(model.codePhase()) << model.error().value_or(QString()).toStdString();
    }
    static void settle(LoginStepModel& model) {
        ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 30'000));
    }

    TempHome home;
    InMemoryKeychain keychain;
    StandInBackend backend;
};

} // namespace

TEST_F(LoginStepModelTest, AddressesAreTrimmedAndCheckedBeforeAnythingIsSent) {
    struct Case {
        QString typed;
        bool valid;
    };
    const Case cases[] = {
        {u"  ada@example.com\t"_s, true},
        {u"\u3000ada@example.com\u00a0"_s, true},
        {u"ada@example"_s, false},
        {u"adaexample.com"_s, false},
        {u"ada lovelace@example.com"_s, false},
        {u"ada@example.com\n"_s, false},
        {u"ada@@example.com"_s, false},
        {u"ada\u0000@example.com"_s, false},
        {u"ada\u200f@example.com"_s, false},
        {QString(10'000, u'a') + u"@example.com"_s, false},
        {u"用户@例子.中国"_s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.left(40).toStdString());
        LoginStepModel model;
        model.setEmail(c.typed);
        model.setConsent(true);
        EXPECT_EQ(model.isValidEmail(), c.valid);
        model.sendCode();
        settle(model);
    }
    // Consent is needed as well.
    LoginStepModel model;
    model.setEmail(u"ada@example.com"_s);
    model.sendCode();
    EXPECT_FALSE(model.busy());
    const auto sent = backend.requests(u"v1/auth/start"_s);
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0].json().value(u"email"_s), u"ada@example.com"_s);
}

TEST_F(LoginStepModelTest, TheCodeKeepsTheFirstSixDecimalDigitsOfAnyScript) {
    struct Case {
        QString typed;
        QString kept;
    };
    const Case cases[] = {
        {u"12a34 56"_s, u"123456"_s},
        {u"abc"_s, u""_s},
        {u"１２３４"_s, u"1234"_s},
        {u"٠١٢٣٤٥٦"_s, u"012345"_s},
        {u"۹۸"_s, u"98"_s},
        {u"१२३"_s, u"123"_s},
        {u"½²³Ⅻ"_s, u""_s},
        {u"\U0001D7CE\U0001D7CF"_s, u"01"_s},
        {QString(5000, u'7'), u"777777"_s},
        {u"12 34 56 78"_s, u"123456"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.left(20).toStdString());
        EXPECT_EQ(LoginStepModel::filterCode(c.typed), c.kept);
    }
}

TEST_F(LoginStepModelTest, TheRequestCarriesTheInterfaceLanguageAndTheLinksFollowIt) {
    for (const QString& language : {u"en"_s, u"zh"_s, u"zh-Hant"_s, u"de"_s}) {
        SCOPED_TRACE(language.toStdString());
        AppState::shared().setLanguage(*AppLanguage::init(language));
        LoginStepModel model;
        requestCode(model);
        const bool chinese = language.startsWith(u"zh"_s);
        EXPECT_EQ(backend.requests(u"v1/auth/start"_s).last().json().value(u"lang"_s),
                  chinese ? u"zh"_s : u"en"_s);
        EXPECT_EQ(LoginStepModel::legalURL(u"terms"_s, LoginStepModel::chinese()).path(),
                  chinese ? u"/terms.zh"_s : u"/terms"_s);
    }
    EXPECT_EQ(LoginStepModel::legalURL(u"privacy"_s, false).scheme(), u"https"_s);
}

TEST_F(LoginStepModelTest, TheResendCountdownFollowsTheClock) {
    TestClock clock;
    LoginStepModel model;
    requestCode(model);
    EXPECT_TRUE(model.codePhase());
    EXPECT_FALSE(model.resent());
    EXPECT_EQ(model.wait(), 60);
    EXPECT_FALSE(model.canResend());
    EXPECT_EQ(model.resendLabel(), u"Resend code (60s)"_s);
    clock.advance(1000);
    EXPECT_EQ(model.wait(), 59);
    // A resend before the countdown ends is refused without asking.
    model.sendCode();
    EXPECT_FALSE(model.busy());
    // Time passed while the application was in the background: right again on activation.
    clock.setNowMs(clock.nowMs() + 30'500);
    model.refreshWait();
    EXPECT_EQ(model.wait(), 29);
    clock.advance(29'000);
    EXPECT_EQ(model.wait(), 0);
    EXPECT_FALSE(model.resendCooldown().availableAtMs);
    EXPECT_EQ(model.resendLabel(), u"Resend code"_s);
    ASSERT_TRUE(model.canResend());

    // The resend's answer waits for the test, so the label is read while the request is surely in flight.
    backend.on("POST", "v1/auth/start", Reply::json(QJsonObject{{u"ok"_s, true}}).heldUntil(u"resend"_s));
    model.sendCode();
    EXPECT_EQ(model.resendLabel(), u"Sending…"_s);
    backend.release(u"resend"_s);
    settle(model);
    EXPECT_TRUE(model.resent());
    EXPECT_EQ(model.wait(), 60);
    EXPECT_EQ(backend.requests(u"v1/auth/start"_s).size(), 2);

    model.changeEmail();
    EXPECT_FALSE(model.codePhase());
    EXPECT_EQ(model.wait(), 0);
    EXPECT_EQ(model.email(), u"  ada@example.com "_s);
    EXPECT_TRUE(model.consent());
}

TEST_F(LoginStepModelTest, ACodeRequestRefusedAsTooSoon) {
    // A first request opens the code phase with the server's countdown and no message; a resend says why.
    TestClock clock;
    backend.on("POST", "v1/auth/start", Reply::json(QJsonObject{{u"retry_in"_s, 42}}, 429));
    LoginStepModel model;
    requestCode(model);
    EXPECT_TRUE(model.codePhase());
    EXPECT_EQ(model.wait(), 42);
    EXPECT_EQ(model.resendLabel(), u"Resend code (42s)"_s);
    EXPECT_FALSE(model.error());

    clock.advance(42'000);
    ASSERT_TRUE(model.canResend());
    backend.on("POST", "v1/auth/start", Reply::status(429)); // no "retry_in": 60
    model.sendCode();
    settle(model);
    EXPECT_EQ(model.wait(), 60);
    EXPECT_EQ(model.error(), u"Wait 60s before resending."_s);
}

TEST_F(LoginStepModelTest, FailedCodeRequestsAndVerificationsShowTheirText) {
    const QString unavailable = u"Velmora is temporarily unavailable. Try again later."_s;
    struct Case {
        const char* name;
        Reply reply;
        QString text;
        bool expired = false;
    };
    const Case cases[] = {
        {"wrong code", Reply::json(QJsonObject{{u"error"_s, u"wrong code"_s}}, 400),
         u"That code isn't right. Try again."_s},
        {"expired", Reply::json(QJsonObject{{u"error"_s, u"expired"_s}}, 400),
         u"The code expired. Click Resend code."_s, true},
        {"bad email", Reply::json(QJsonObject{{u"error"_s, u"bad email"_s}}, 400),
         u"Check the email address."_s},
        {"deleting", Reply::json(QJsonObject{{u"error"_s, u"account_deleting"_s}}, 409),
         u"Your previous account is still being deleted. Try again in a minute."_s},
        {"limit missing",
         Reply::json(QJsonObject{{u"error"_s, u"device_limit_exceeded"_s},
                                 {u"devices"_s, QJsonArray{loginDevice(u"a"_s)}}},
                     409),
         unavailable},
        {"limit negative",
         Reply::json(QJsonObject{{u"error"_s, u"device_limit_exceeded"_s},
                                 {u"limit"_s, -1},
                                 {u"devices"_s, QJsonArray{loginDevice(u"a"_s)}}},
                     409),
         unavailable},
        {"limit 1e300",
         Reply::json(QJsonObject{{u"error"_s, u"device_limit_exceeded"_s},
                                 {u"limit"_s, 1e300},
                                 {u"devices"_s, QJsonArray{loginDevice(u"a"_s)}}},
                     409),
         unavailable},
        {"devices not a list",
         Reply::json(QJsonObject{{u"error"_s, u"device_limit_exceeded"_s},
                                 {u"limit"_s, 2},
                                 {u"devices"_s, u"many"_s}},
                     409),
         unavailable},
        {"server error", Reply::status(503), unavailable},
        {"cut mid-answer", Reply::cutOff(), unavailable},
        {"silent", Reply::hang(), unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Asking for a code fails the same way, and the page stays on the e-mail phase.
        backend.on("POST", "v1/auth/start", c.reply);
        LoginStepModel model;
        model.setEmail(u"ada@example.com"_s);
        model.setConsent(true);
        model.sendCode();
        settle(model);
        EXPECT_FALSE(model.codePhase());
        EXPECT_EQ(model.error(), c.text);

        backend.on("POST", "v1/auth/start", Reply::json(QJsonObject{{u"ok"_s, true}}));
        backend.on("POST", "v1/auth/verify", c.reply);
        model.sendCode();
        settle(model);
        ASSERT_TRUE(model.codePhase());
        int focused = 0;
        QObject::connect(&model, &LoginStepModel::focusCode, [&] { ++focused; });
        model.setCode(u"123456"_s);
        settle(model);
        EXPECT_EQ(model.error(), c.text);
        EXPECT_EQ(model.code(), u""_s);
        EXPECT_EQ(focused, 1);
        EXPECT_FALSE(model.deviceLimit());
        EXPECT_EQ(model.expired(), c.expired);
        EXPECT_EQ(model.canResend(), c.expired) << "only an expired code may be sent again at once";
        EXPECT_FALSE(AuthKeychain::string(u"session"_s));
    }
}

TEST_F(LoginStepModelTest, TheDeviceLimitRoundTripRetriesTheSameCodeWithTheChosenDevices) {
    backend.on("POST", "v1/auth/verify", [](const StandInBackend::Request& request) {
        if (!request.json().contains(u"replaceDeviceIds"_s)) {
            return Reply::json(
                QJsonObject{{u"error"_s, u"device_limit_exceeded"_s},
                            {u"limit"_s, 2},
                            {u"devices"_s,
                             QJsonArray{loginDevice(u"b2"_s), loginDevice(u"a1"_s), loginDevice(u"c3"_s)}}},
                409);
        }
        return Reply::json(QJsonObject{
            {u"token"_s, u"session-1"_s}, {u"email"_s, u"ada@example.com"_s}, {u"account"_s, u"acct-1"_s}});
    });
    LoginStepModel model;
    requestCode(model);
    int signedIn = 0;
    QObject::connect(&model, &LoginStepModel::signedIn, [&] { ++signedIn; });
    model.setCode(u"654321"_s);
    settle(model);
    ASSERT_TRUE(model.deviceLimit());
    EXPECT_EQ(model.deviceLimit()->limit, 2);
    EXPECT_EQ(model.deviceLimit()->devices.size(), 3);
    EXPECT_EQ(model.code(), u"654321"_s);
    EXPECT_FALSE(model.error());

    // Cancel empties the code; typing it again brings the choice back.
    model.cancelDeviceLimit();
    EXPECT_FALSE(model.deviceLimit());
    EXPECT_EQ(model.code(), u""_s);
    model.setCode(u"654321"_s);
    settle(model);
    ASSERT_TRUE(model.deviceLimit());

    model.verifyCode({u"a1"_s, u"b2"_s});
    settle(model);
    EXPECT_FALSE(model.deviceLimit());
    EXPECT_EQ(signedIn, 1);
    const auto verifies = backend.requests(u"v1/auth/verify"_s);
    ASSERT_EQ(verifies.size(), 3);
    EXPECT_EQ(verifies[2].json().value(u"code"_s), u"654321"_s);
    EXPECT_EQ(verifies[2].json().value(u"replaceDeviceIds"_s).toArray(), (QJsonArray{u"a1"_s, u"b2"_s}));
    EXPECT_EQ(AuthKeychain::string(u"session"_s), u"session-1"_s);
    EXPECT_EQ(AppState::shared().email(), u"ada@example.com"_s);
    EXPECT_EQ(Onboarding::shared().step(), Onboarding::Step::mic);
}

// Without a Secret Service the session cannot be kept: the page says so and nothing is stored elsewhere.
TEST(LoginStepModelWithoutKeyring, TheSignInFailsClosed) {
    if (!isChildRun()) {
        const ChildRun run = runTestInChild(u"LoginStepModelWithoutKeyring.TheSignInFailsClosed"_s,
                                            {{u"DBUS_SESSION_BUS_ADDRESS"_s, QString()}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    TempHome home; // an empty runtime folder: no bus, so no Secret Service
    Onboarding::resetForTesting();
    AppState::shared().setLanguage(*AppLanguage::init(u"en"_s));
    StandInBackend backend;
    backend.serveAsBackend();
    backend.on("POST", "v1/auth/start", Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/auth/verify",
               Reply::json(QJsonObject{{u"token"_s, u"session-1"_s},
                                       {u"email"_s, u"ada@example.com"_s},
                                       {u"account"_s, u"a"_s}}));
    LoginStepModel model;
    model.setEmail(u"ada@example.com"_s);
    model.setConsent(true);
    model.sendCode();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    model.setCode(u"123456"_s);
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    EXPECT_EQ(model.error(), LoginStepModel::noKeyringText());
    EXPECT_TRUE(model.error()->contains(u"GNOME Keyring"_s));
    EXPECT_FALSE(AuthKeychain::string(u"session"_s));
    EXPECT_EQ(Onboarding::shared().step(), Onboarding::Step::login);
    // No file anywhere in the home holds the token.
    QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains("session-1")) << file.fileName().toStdString();
    }
}

// A session bus on which no keyring runs or can be started: the first window comes at once and its sign-in
// page says that no keyring service is there and which ones work, before the user types anything.
TEST(LoginStepModelWithoutKeyring, TheFirstPageSaysSoAtOnce) {
    if (!isChildRun()) {
        if (!PrivateKeyring::available()) {
            GTEST_SKIP() << "needs dbus-daemon";
        }
        PrivateKeyring bus; // its bus only: no keyring is started, and nothing starts on demand
        ASSERT_FALSE(bus.busAddress().isEmpty());
        const ChildRun run = runTestInChild(u"LoginStepModelWithoutKeyring.TheFirstPageSaysSoAtOnce"_s,
                                            {{u"DBUS_SESSION_BUS_ADDRESS"_s, bus.busAddress()}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        return;
    }
    TempHome home;
    Onboarding::resetForTesting();
    AppState::shared().setLanguage(*AppLanguage::init(u"en"_s));
    Defaults::standard().set(u"onboardedOnce"_s, true); // no splash over the page
    QElapsedTimer shown;
    shown.start();
    // Absent; or, when the bus was too loaded to say in its moment, not known yet, but never there.
    EXPECT_NE(Keychain::current().servicePresence(), Keychain::Presence::present);
    EXPECT_FALSE(AuthKeychain::string(u"session"_s));
    Onboarding::shared().showWindow();
    auto* page = Onboarding::shared().window()->findChild<LoginStep*>();
    ASSERT_TRUE(page);
    // The window does not wait for the keychain: above its own limits, with room for a loaded machine (what
    // this guards against took 14 s and more).
    EXPECT_LT(shown.elapsed(), 10'000);
    // The page says so as soon as the bus has answered: at once on a quiet machine, at a later check of the
    // page on a loaded one.
    EXPECT_TRUE(waitUntil(
        [&] {
            return page->errorLabel()->isVisible() &&
                   page->errorLabel()->text() == LoginStepModel::noKeyringText();
        },
        60'000))
        << page->errorLabel()->text().toStdString();
    for (const char* works : {"GNOME Keyring", "KWallet", "KeePassXC"}) {
        EXPECT_TRUE(page->errorLabel()->text().contains(QLatin1StringView(works))) << works;
    }
    Onboarding::resetForTesting();
}

// A keyring that owns its name and never answers: the sign-in fails within moments, not after a wait on each
// keyring call, and says that the keyring does not answer; the page then says so too.
TEST(LoginStepModelWithoutKeyring, AKeyringThatHangsFailsTheSignInAtOnce) {
    if (!isChildRun()) {
        if (!PrivateKeyring::available()) {
            GTEST_SKIP() << "needs dbus-daemon";
        }
        PrivateKeyring bus;
        ASSERT_FALSE(bus.busAddress().isEmpty());
        SilentSecretService silent(bus.busAddress());
        ASSERT_TRUE(silent.ready());
        const ChildRun run =
            runTestInChild(u"LoginStepModelWithoutKeyring.AKeyringThatHangsFailsTheSignInAtOnce"_s,
                           {{u"DBUS_SESSION_BUS_ADDRESS"_s, bus.busAddress()}});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        EXPECT_GT(silent.calls(), 0);
        return;
    }
    TempHome home;
    Onboarding::resetForTesting();
    AppState::shared().setLanguage(*AppLanguage::init(u"en"_s));
    Defaults::standard().set(u"onboardedOnce"_s, true); // no splash over the page
    StandInBackend backend;
    backend.serveAsBackend();
    backend.on("POST", "v1/auth/start", Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/auth/verify",
               Reply::json(QJsonObject{{u"token"_s, u"session-1"_s},
                                       {u"email"_s, u"ada@example.com"_s},
                                       {u"account"_s, u"a"_s}}));
    LoginStepModel model;
    model.setEmail(u"ada@example.com"_s);
    model.setConsent(true);
    model.sendCode();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    QElapsedTimer clock;
    clock.start();
    model.setCode(u"123456"_s);
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 30'000));
    // Above the keychain's own limits, with room for a loaded machine: each keyring call of a sign-in waited
    // 20 s.
    EXPECT_LT(clock.elapsed(), 15'000);
    EXPECT_EQ(model.error(), LoginStepModel::keyringNotAnsweringText());
    EXPECT_FALSE(AuthKeychain::string(u"session"_s));
    EXPECT_EQ(Onboarding::shared().step(), Onboarding::Step::login);

    Onboarding::shared().showWindow();
    auto* page = Onboarding::shared().window()->findChild<LoginStep*>();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->errorLabel()->text(), LoginStepModel::keyringNotAnsweringText());
    Onboarding::resetForTesting();
}
