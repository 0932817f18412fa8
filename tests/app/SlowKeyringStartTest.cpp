// A keyring that does not answer for the first seconds of a start, as one still starting or unlocking at
// log-in does when Velmora starts with the desktop: the whole program against a real gnome-keyring of the
// test's own, stopped before the start and continued later.
#include "base/Crypto.h"
#include "base/Paths.h"
#include "core/AuthKeychain.h"
#include "history/HistoryDatabase.h"
#include "platform/Defaults.h"
#include "support/ChildProcess.h"
#include "support/OffMainThread.h"
#include "support/PrivateKeyring.h"
#include "support/SignedInProgram.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include "support/X11TestDesktop.h"

using namespace Qt::Literals::StringLiterals;

namespace {

const QString slowEmail = u"slow@example.com"_s;
const QString slowToken = u"slow-token"_s;

// The onboarding step the program in this home last recorded.
QString recordedStep() {
    QFile file(Defaults::standard().filePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object().value(u"onboardStep"_s).toString();
}

QString historyOf(const QString& owner) {
    return Paths::appSupport() + u"/accounts/"_s + Crypto::sha256Hex(owner.toUtf8()) + u'/' +
           HistoryDatabase::fileName;
}

class SlowKeyringAtStart : public ::testing::Test, protected SignedInProgram {};

} // namespace

// Stopped for 8 s from before the start: nobody is taken for signed out meanwhile. The account opens once the
// keyring answers, the step stays "done", no signed-out history is opened beside the account's, and the next
// start, with the keyring answering at once, is signed in.
TEST_F(SlowKeyringAtStart, TheAccountOpensOnceTheKeyringAnswersAndStaysSignedIn) {
    if (!X11TestDesktop::available() || !PrivateKeyring::available()) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the slow keyring start on the test desktop";
        }
        GTEST_SKIP() << "needs the test desktop, dbus-daemon and gnome-keyring-daemon";
    }
    PrivateKeyring keyring;
    ASSERT_FALSE(keyring.busAddress().isEmpty()) << "dbus-daemon did not start";
    ASSERT_TRUE(keyring.startKeyring(true));
    const QMap<QString, QString> onKeyring{{u"DBUS_SESSION_BUS_ADDRESS"_s, keyring.busAddress()}};
    const ChildRun signIn = runTestInChild(u"SlowKeyringAtStartStep.SignIn"_s, onKeyring);
    ASSERT_EQ(signIn.exitCode, 0) << signIn.output.toStdString();
    Defaults::standard().set(u"email"_s, slowEmail);
    Defaults::standard().set(u"onboardStep"_s, u"done"_s);
    Defaults::standard().set(u"language"_s, u"en"_s);
    backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));

    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    ASSERT_TRUE(keyring.pauseKeyring());
    QDeadlineTimer paused(8'000);
    const int launched = loggedEvents().count(u"launch"_s);
    ASSERT_NO_FATAL_FAILURE(startProgram(onKeyring));
    // The program is up and has given up waiting for the session: it shows a window while the keyring is
    // silent.
    EXPECT_TRUE(processEventsUntil(
        [&] {
            return viewableWindowOf(display, program.processId()) != 0 ||
                   program.state() != QProcess::Running;
        },
        waitCapMs))
        << "no window";
    QThread::msleep(quint64(paused.remainingTime()));
    ASSERT_TRUE(keyring.resumeKeyring());

    // The start goes on as a signed-in one: its launch line comes, and the account's history opens.
    EXPECT_TRUE(waitForEvent(u"launch"_s, launched)) << program.readAll().toStdString();
    EXPECT_TRUE(processEventsUntil([] { return QFileInfo::exists(historyOf(slowEmail)); }, waitCapMs));
    EXPECT_EQ(recordedStep(), u"done"_s);
    EXPECT_FALSE(QFileInfo::exists(historyOf(u"local"_s))) << "the signed-out history was opened";
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(waitCapMs));

    // The next start, with the keyring answering.
    const int relaunched = loggedEvents().count(u"launch"_s);
    ASSERT_NO_FATAL_FAILURE(startProgram(onKeyring));
    EXPECT_TRUE(waitForEvent(u"launch"_s, relaunched)) << program.readAll().toStdString();
    EXPECT_EQ(recordedStep(), u"done"_s);
    EXPECT_FALSE(QFileInfo::exists(historyOf(u"local"_s)));
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(waitCapMs));
    XCloseDisplay(display);
}

// Run in a child on the test's keyring: the session a sign-in stores.
TEST(SlowKeyringAtStartStep, SignIn) {
    if (!isChildRun()) {
        GTEST_SKIP() << "a step of SlowKeyringAtStart";
    }
    offMainThread([] { AuthKeychain::set(u"session"_s, slowToken); });
    EXPECT_EQ(offMainThread([] { return AuthKeychain::string(u"session"_s); }), slowToken);
}
