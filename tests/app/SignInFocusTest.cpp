#include "core/AuthKeychain.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Accessibility.h"
#include "platform/Defaults.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/StandInBackend.h"
#include "support/StandInPersonalization.h"
#include "support/TempHome.h"
#include "sync/PersonalSyncOperations.h"
#include "ui/kit/Palette.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <csignal>
#include <sys/prctl.h>

#include "support/X11TestDesktop.h"

#include <X11/Xutil.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// The accessible name of the element the desktop's accessibility bus reports focused in process `pid`.
std::optional<QString> focusedName(qint64 pid) {
    const std::shared_ptr<AccessibleElement> application = Accessibility::current().application(pid);
    if (!application) {
        return std::nullopt;
    }
    const std::shared_ptr<AccessibleElement> focused = application->focusedElement();
    if (!focused) {
        return std::nullopt;
    }
    return focused->title().value_or(u"(unnamed)"_s);
}

// How many pixels of the focused element's on-screen rectangle in process `pid` have the focus ring's colour
// (in either appearance), as the X server shows them.
int ringPixels(Display* display, qint64 pid) {
    const std::shared_ptr<AccessibleElement> application = Accessibility::current().application(pid);
    const std::shared_ptr<AccessibleElement> focused = application ? application->focusedElement() : nullptr;
    const std::optional<QRectF> frame = focused ? focused->frame() : std::nullopt;
    if (!frame || frame->isEmpty()) {
        return -1;
    }
    const QRect area = frame->toAlignedRect();
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.x(), area.y(), unsigned(area.width()),
                              unsigned(area.height()), AllPlanes, ZPixmap);
    if (!image) {
        return -1;
    }
    int count = 0;
    for (int y = 0; y < area.height(); ++y) {
        for (int x = 0; x < area.width(); ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const int r = int((pixel >> 16) & 0xff), g = int((pixel >> 8) & 0xff), b = int(pixel & 0xff);
            const auto near = [&](const QColor& ring) {
                return std::abs(r - ring.red()) < 40 && std::abs(g - ring.green()) < 40 &&
                       std::abs(b - ring.blue()) < 40;
            };
            count += near(Palette::accentText.dark()) || near(Palette::accentText.light());
        }
    }
    XDestroyImage(image);
    return count;
}

// The elements from `from` down to `target` (both included), depth first through at most `budget` elements;
// empty when `target` is not below `from`.
std::vector<std::shared_ptr<AccessibleElement>> pathTo(const std::shared_ptr<AccessibleElement>& from,
                                                       const AccessibleElement& target, int& budget) {
    if (--budget < 0) {
        return {};
    }
    if (from->sameAs(target)) {
        return {from};
    }
    for (const std::shared_ptr<AccessibleElement>& child :
         from->children().value_or(std::vector<std::shared_ptr<AccessibleElement>>{})) {
        std::vector<std::shared_ptr<AccessibleElement>> path = pathTo(child, target, budget);
        if (!path.empty()) {
            path.insert(path.begin(), from);
            return path;
        }
    }
    return {};
}

// The names a screen reader has to say where the focus now is in process `pid`: those of the focused
// element's window and of every element between it and the focused one, outermost first.
QStringList focusedContext(qint64 pid) {
    const std::shared_ptr<AccessibleElement> application = Accessibility::current().application(pid);
    const std::shared_ptr<AccessibleElement> focused = application ? application->focusedElement() : nullptr;
    const std::shared_ptr<AccessibleElement> window = focused ? focused->window() : nullptr;
    if (!window) {
        return {};
    }
    int budget = 2000;
    QStringList names;
    for (const std::shared_ptr<AccessibleElement>& element : pathTo(window, *focused, budget)) {
        if (const std::optional<QString> title = element->title(); title && !title->isEmpty()) {
            names.append(*title);
        }
    }
    return names;
}

// Whether the focused element's window in process `pid` holds an element named `name`.
bool windowShows(qint64 pid, const QString& name) {
    const std::shared_ptr<AccessibleElement> application = Accessibility::current().application(pid);
    const std::shared_ptr<AccessibleElement> focused = application ? application->focusedElement() : nullptr;
    std::vector<std::shared_ptr<AccessibleElement>> open;
    if (std::shared_ptr<AccessibleElement> window = focused ? focused->window() : nullptr) {
        open.push_back(window);
    }
    for (int budget = 2000; !open.empty() && budget > 0; --budget) {
        const std::shared_ptr<AccessibleElement> element = open.back();
        open.pop_back();
        if (element->title() == name) {
            return true;
        }
        for (const std::shared_ptr<AccessibleElement>& child :
             element->children().value_or(std::vector<std::shared_ptr<AccessibleElement>>{})) {
            open.push_back(child);
        }
    }
    return false;
}

// Types `text` (lower-case letters, digits, '@' and '.') key by key, as a user does.
void typeText(X11TestDesktop& desktop, const QString& text) {
    for (const QChar c : text) {
        if (c == u'@') {
            desktop.press(XK_Shift_L);
            desktop.tap(XK_2);
            desktop.release(XK_Shift_L);
        } else if (c == u'.') {
            desktop.tap(XK_period);
        } else {
            desktop.tap(KeySym(c.unicode()));
        }
    }
}

// The onboarding step the program in this home last recorded.
QString recordedStep() {
    QFile file(Defaults::standard().filePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object().value(u"onboardStep"_s).toString();
}

// Starts the program in the test desktop against `backend` and waits for its sign-in page, the address field
// focused; false (with the program's output in `failure`) when it never comes.
bool startAtSignIn(QProcess& program, const StandInBackend& backend, std::string& failure) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"VELMORA_BACKEND_URL"_s, backend.baseUrl().toString());
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    program.start(QStringLiteral(VELMORA_EXECUTABLE), {});
    if (!program.waitForStarted()) {
        failure = "the program did not start";
        return false;
    }
    const qint64 pid = program.processId();
    if (!processEventsUntil([&] { return focusedName(pid) == u"Your email"_s; }, 30'000)) {
        failure = "the sign-in page did not open with its e-mail field focused: " +
                  focusedName(pid).value_or(u"nothing"_s).toStdString() + "\n" +
                  program.readAll().toStdString();
        return false;
    }
    return true;
}

// Signs in with the keyboard alone from the focused address field: the address, the consent, Continue, the
// code. False (with what was focused in `failure`) when a page does not come.
bool signInWithKeys(X11TestDesktop& desktop, qint64 pid, std::string& failure) {
    const auto reach = [&](const QString& name) {
        if (processEventsUntil([&] { return focusedName(pid) == name; }, 30'000)) {
            return true;
        }
        failure = "waited for " + name.toStdString() +
                  ", focused: " + focusedName(pid).value_or(u"nothing"_s).toStdString();
        return false;
    };
    typeText(desktop, u"ada@example.com"_s);
    desktop.tap(XK_Tab);
    if (!reach(u"I agree to the Terms and Privacy Policy"_s)) {
        return false;
    }
    desktop.tap(XK_space);
    desktop.press(XK_Shift_L);
    desktop.tap(XK_Tab);
    desktop.release(XK_Shift_L);
    if (!reach(u"Continue"_s)) {
        return false;
    }
    desktop.tap(XK_space);
    if (!reach(u"Enter the code"_s)) {
        return false;
    }
    typeText(desktop, u"123456"_s);
    return true;
}

void quit(QProcess& program) {
    program.terminate();
    if (!program.waitForFinished(30'000)) {
        program.kill();
        program.waitForFinished();
    }
}

// The whole program, signed out in a home of its own, against a stand-in backend that sends every code; the
// suite's keyring holds no session or binding of an earlier test, and none of this one's after it.
class SignInFocus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!X11TestDesktop::available()) {
            GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
        }
        if (!SecretServiceKeychain::sessionBusKnown()) {
            GTEST_SKIP() << "needs a Secret Service (scripts/with-keyring.sh)";
        }
        forgetSignIn();
        Defaults::standard().set(u"language"_s, u"en"_s);
        backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
        backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
        backend.on("POST", "v1/soniox-key", StandInBackend::Reply::hang());
        backend.on("POST", "v1/auth/start", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
    }
    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            quit(program);
        }
        if (SecretServiceKeychain::sessionBusKnown()) {
            forgetSignIn();
        }
    }
    static void forgetSignIn() {
        AuthKeychain::replace(u"session"_s, std::nullopt);
        PersonalKeychain::set(u"personal-binding-token"_s, std::nullopt);
    }

    TempHome home;
    StandInPersonalization personalization; // what the backend's personalization routes answer from
    StandInBackend backend;
    QProcess program;
};

} // namespace

// The whole program on the test desktop, signed out, for a user who went through the first-run steps before:
// signing in with the keyboard alone opens the main window, and its first control has the keyboard focus.
TEST_F(SignInFocus, TheMainWindowOpensWithItsFirstControlFocusedAfterSignIn) {
    Defaults::standard().set(u"onboardedOnce"_s, true);
    backend.on("POST", "v1/auth/verify",
               StandInBackend::Reply::json(QJsonObject{{u"token"_s, u"sign-in-focus-token"_s},
                                                       {u"email"_s, u"ada@example.com"_s},
                                                       {u"account"_s, u"acct-1"_s}}));
    X11TestDesktop desktop;

    std::string failure;
    ASSERT_TRUE(startAtSignIn(program, backend, failure)) << failure;
    const qint64 pid = program.processId();
    ASSERT_TRUE(signInWithKeys(desktop, pid, failure)) << failure;

    // The main window opens in place of the sign-in page, its first control focused and showing it: the user
    // came with the keyboard.
    EXPECT_TRUE(processEventsUntil([&] { return focusedName(pid) == u"Home"_s; }, 30'000))
        << "focused: " << focusedName(pid).value_or(u"nothing"_s).toStdString();
    EXPECT_TRUE(processEventsUntil([&] { return ringPixels(desktop.display, pid) > 0; }, 30'000))
        << "the focused control shows no focus ring";
    EXPECT_EQ(AuthKeychain::string(u"session"_s), u"sign-in-focus-token"_s);
}

// A new user signs in with the keyboard alone: the first-run steps go on to the talk-key page (the test
// desktop grants the microphone and accessibility at once), whose first control has the keyboard focus and
// shows its ring, before and after the user tries the talk key (Right Ctrl), and a screen reader hears the
// focus arrive there with the page's name.
TEST_F(SignInFocus, TheTalkKeyPageOpensWithItsFirstControlFocusedAndNamedAfterTheCode) {
    backend.on("POST", "v1/auth/verify",
               StandInBackend::Reply::json(QJsonObject{{u"token"_s, u"talk-key-focus-token"_s},
                                                       {u"email"_s, u"ada@example.com"_s},
                                                       {u"account"_s, u"acct-1"_s}}));
    X11TestDesktop desktop;

    std::string failure;
    ASSERT_TRUE(startAtSignIn(program, backend, failure)) << failure;
    const qint64 pid = program.processId();
    // What the desktop's accessibility bus tells a screen reader each time the focus moves.
    QStringList heard;
    const std::unique_ptr<AccessibilityObservation> observation = Accessibility::current().observeFocus(
        pid, [&] { heard.append(focusedName(pid).value_or(u"nothing"_s)); });
    ASSERT_TRUE(observation);
    ASSERT_TRUE(signInWithKeys(desktop, pid, failure)) << failure;
    ASSERT_TRUE(processEventsUntil([&] { return recordedStep() == u"shortcut"_s; }, 30'000))
        << "the first-run steps stopped at " << recordedStep().toStdString();

    const auto focusedWithRing = [&](const char* when) {
        EXPECT_TRUE(processEventsUntil([&] { return focusedName(pid) == u"Change key"_s; }, 30'000))
            << when << ": focused " << focusedName(pid).value_or(u"nothing"_s).toStdString();
        EXPECT_TRUE(processEventsUntil([&] { return ringPixels(desktop.display, pid) > 0; }, 30'000))
            << when << ": the focused control shows no focus ring";
    };
    focusedWithRing("on arrival");
    EXPECT_TRUE(heard.contains(u"Change key"_s))
        << "focus events heard: " << heard.join(u", "_s).toStdString();
    const QStringList context = focusedContext(pid);
    EXPECT_TRUE(context.contains(u"Your talk key"_s))
        << "around the focus: " << context.join(u" > "_s).toStdString();

    desktop.tap(XK_Control_R);
    ASSERT_TRUE(processEventsUntil([&] { return windowShows(pid, u"Got it"_s); }, 30'000))
        << "the page did not take the talk key";
    focusedWithRing("after the talk key");
}

// A new user signs in to an account with cloud sync on: the first-run steps go on past the sign-in while the
// account's first sync exchange is still unanswered (here: held until the end), never after it.
TEST_F(SignInFocus, TheFirstRunGoesOnWhileTheFirstSyncIsUnanswered) {
    const QString token = u"first-sync-token"_s;
    const QString account = u"ada@example.com"_s;
    const QString personalizationKey = QString(64, u'5');
    QJsonObject policy;
    for (const QString& category : {u"words"_s, u"frequency"_s, u"associations"_s, u"corrections"_s,
                                    u"expression"_s, u"settings"_s, u"learningHistory"_s}) {
        policy.insert(category, true);
    }
    personalization.addAccount(
        account, {PersonalSync::keyId(QByteArray::fromHex(personalizationKey.toLatin1())), 1, policy});
    personalization.addToken(token, account, PersonalStorage::deviceID());
    personalization.install(backend);
    backend.on("POST", "v1/personalization/sync", [&](const StandInBackend::Request& request) {
        return personalization.handle(request).heldUntil(u"sync"_s);
    });
    backend.on("POST", "v1/sync/keys",
               StandInBackend::Reply::json(QJsonObject{{u"personalizationKey"_s, personalizationKey},
                                                       {u"historyKey"_s, QString(64, u'a')},
                                                       {u"epoch"_s, 1},
                                                       {u"enabled"_s, true}}));
    backend.on("POST", "v1/auth/verify",
               StandInBackend::Reply::json(
                   QJsonObject{{u"token"_s, token}, {u"email"_s, account}, {u"account"_s, account}}));
    X11TestDesktop desktop;

    std::string failure;
    ASSERT_TRUE(startAtSignIn(program, backend, failure)) << failure;
    ASSERT_EQ(recordedStep(), u"login"_s);
    ASSERT_TRUE(signInWithKeys(desktop, program.processId(), failure)) << failure;

    EXPECT_TRUE(
        processEventsUntil([&] { return !recordedStep().isEmpty() && recordedStep() != u"login"_s; }, 30'000))
        << "still at " << recordedStep().toStdString() << " with the first sync exchange unanswered ("
        << backend.requests(u"v1/personalization/sync"_s).size() << " asked)\n"
        << program.readAll().toStdString();
    EXPECT_EQ(AuthKeychain::string(u"session"_s), token);

    // The exchange is asked for behind the next page.
    EXPECT_TRUE(processEventsUntil([&] { return !backend.requests(u"v1/personalization/sync"_s).isEmpty(); },
                                   30'000));
    backend.release(u"sync"_s);
}
