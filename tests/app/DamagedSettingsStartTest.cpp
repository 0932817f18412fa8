// The program started as a user starts it on a home whose settings file was damaged while signed in: the
// keyring's session and the account's data still say who is signed in.
#include "backend/AccountBinding.h"
#include "base/Crypto.h"
#include "base/Paths.h"
#include "core/AuthKeychain.h"
#include "history/HistoryDatabase.h"
#include "history/HistoryLocalCipher.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "platform/Defaults.h"
#include "platform/linux/SecretServiceKeychain.h"
#include "support/StandInBackend.h"
#include "support/TempHome.h"
#include "ui/onboarding/OnboardingView.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <csignal>
#include <sys/prctl.h>

// The X headers last: their macros must not reach the headers above.
#include "TestTray.h"
#include "support/X11TestDesktop.h"

using namespace Qt::Literals::StringLiterals;

namespace {

const QString token = u"damaged-home-token"_s;
const QString owner = u"ada@example.com"_s;

class DamagedSettingsStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!X11TestDesktop::available()) {
            GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
        }
        if (!SecretServiceKeychain::sessionBusKnown()) {
            GTEST_SKIP() << "needs a Secret Service that takes items (scripts/with-keyring.sh)";
        }
        // The program reads the keys from the keyring: none may be left from another case's keychain.
        HistoryLocalCipher::forgetCachedKeys();
        backend.on("GET", "health", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
        backend.on("POST", "v1/usage", StandInBackend::Reply::json(QJsonObject{{u"ok"_s, true}}));
        backend.on("POST", "v1/soniox-key", StandInBackend::Reply::hang());
    }

    void TearDown() override {
        stop();
        for (const QString& item : {u"active-owner"_s, u"personal-binding-token"_s}) {
            PersonalKeychain::set(item, std::nullopt);
        }
        AuthKeychain::replace(u"session"_s, std::nullopt);
        HistoryLocalCipher::forgetCachedKeys();
    }

    // Signed in, onboarded, with the account's history and its personal data bound to this session.
    void signedInHome() {
        AuthKeychain::set(u"session"_s, token);
        PersonalKeychain::set(u"active-owner"_s, u"acct-7"_s);
        PersonalKeychain::set(u"personal-binding-token"_s,
                              Backend::bindingTokenValue(token, PersonalStorage::deviceID()));
        HistoryDatabase::open(Paths::appSupport(), owner, [](const QString& label, bool create) {
            return HistoryLocalCipher(label, create);
        })->setMeta(u"historyDays"_s, u"0"_s);
        Defaults& defaults = Defaults::standard();
        defaults.set(u"email"_s, owner);
        defaults.set(u"personalAccountID"_s, u"acct-7"_s);
        defaults.set(u"onboardStep"_s, u"done"_s);
        defaults.set(u"onboardedOnce"_s, true);
    }

    // The program gets a configuration folder of its own, a copy of this process's with the settings file
    // damaged: this process's stores may still write their settings at any moment (whatever earlier cases left
    // running reacts to the keyring changes above), and a write here must not mend the file it is to read.
    void damageSettings() const {
        const QString ours = Paths::config();
        const QString theirs = programConfig();
        ASSERT_TRUE(QDir().mkpath(theirs));
        for (const QFileInfo& entry : QDir(ours).entryInfoList(QDir::Files | QDir::Hidden)) {
            ASSERT_TRUE(QFile::copy(entry.absoluteFilePath(), theirs + u'/' + entry.fileName()));
        }
        QFile file(settingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{\"email\":\"ada@exa");
    }

    QString programConfigHome() const { return home.file(u"program-config"_s); }
    QString programConfig() const { return programConfigHome() + u"/Velmora"_s; }
    QString settingsPath() const {
        return programConfig() + u'/' + QFileInfo(Defaults::standard().filePath()).fileName();
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"VELMORA_BACKEND_URL"_s, backend.baseUrl().toString());
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        env.insert(u"XDG_CONFIG_HOME"_s, programConfigHome());
        return env;
    }

    // Starts the program and waits for its tray icon, then for its stores to have read the account.
    void start(TestTray& tray) {
        velmora.setProcessEnvironment(environment());
        velmora.setProcessChannelMode(QProcess::ForwardedChannels);
        velmora.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        velmora.start(QStringLiteral(VELMORA_EXECUTABLE), {});
        ASSERT_TRUE(velmora.waitForStarted());
        ASSERT_TRUE(processEventsUntil(
            [&] { return tray.pump() > 0 || velmora.state() == QProcess::NotRunning; }, 30'000));
        ASSERT_EQ(velmora.state(), QProcess::Running);
        ASSERT_TRUE(processEventsUntil(
            [&] {
                tray.pump();
                return historyOpened() || velmora.state() == QProcess::NotRunning;
            },
            30'000))
            << "the account's history was never opened";
    }

    void stop() {
        if (velmora.state() == QProcess::NotRunning) {
            return;
        }
        velmora.terminate();
        if (!velmora.waitForFinished(30'000)) {
            velmora.kill();
            velmora.waitForFinished();
        }
    }

    // Whether the account's history is open: every open writes to it, into its write-ahead log while it is
    // open.
    static bool historyOpened() {
        return QFileInfo(Paths::appSupport() + u"/accounts/"_s + Crypto::sha256Hex(owner.toUtf8()) +
                         u"/history-v2.sqlite-wal"_s)
                   .size() > 0;
    }

    QJsonObject settings() const {
        QFile file(settingsPath());
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                              : QJsonObject();
    }

    QStringList setAside() const {
        const QFileInfo info(settingsPath());
        return QDir(info.absolutePath()).entryList({info.fileName() + u".damaged-*"_s}, QDir::Files);
    }

    static qsizetype logged(const QByteArray& event) {
        QFile log(Paths::logs() + u"/diagnostics/mac.jsonl"_s);
        return log.open(QIODevice::ReadOnly) ? log.readAll().count(QByteArray("\"" + event + "\"")) : 0;
    }

    TempHome home;
    StandInBackend backend;
    X11TestDesktop desktop;
    QProcess velmora;
};

// The sizes of the viewable top-level windows of process `pid`.
QList<QSize> shownWindows(Display* display, qint64 pid) {
    QList<QSize> sizes;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (pidAtom == 0 || !XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        return sizes;
    }
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) {
            continue;
        }
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &after, &data) == Success &&
            data) {
            if (items == 1 && format == 32 && qint64(*reinterpret_cast<unsigned long*>(data)) == pid) {
                sizes.append(QSize(attributes.width, attributes.height));
            }
            XFree(data);
        }
    }
    if (children) {
        XFree(children);
    }
    return sizes;
}

} // namespace

TEST_F(DamagedSettingsStartTest, StartsSignedInWithTheAccountsDataAndSaysSoOnce) {
    signedInHome();
    damageSettings();
    TestTray tray;

    start(tray);
    // A signed-in start shows its tray icon and, this once, the message; never the sign-in page.
    const QSize onboarding(OnboardingView::width, OnboardingView::height);
    QList<QSize> shown;
    EXPECT_TRUE(processEventsUntil(
        [&] {
            tray.pump();
            shown = shownWindows(desktop.display, velmora.processId());
            return !shown.isEmpty();
        },
        30'000))
        << "the reset was not told";
    processEventsFor(500);
    EXPECT_FALSE(shownWindows(desktop.display, velmora.processId()).contains(onboarding))
        << "onboarding came back";
    // The dictionary shows the account's words, not an empty list of nobody's: its view is written once the
    // account's data has opened, which a loaded machine may take a while to reach.
    const QString dictionaryView =
        Paths::appSupport() + u"/dict-view/"_s + Crypto::sha256Hex(QByteArrayLiteral("acct-7")) + u".json"_s;
    EXPECT_TRUE(processEventsUntil([&] { return QFileInfo::exists(dictionaryView); }, 30'000));
    stop();
    EXPECT_EQ(setAside().size(), 1);
    const QJsonObject rebuilt = settings();
    EXPECT_EQ(rebuilt.value(u"email"_s).toString(), owner);
    EXPECT_EQ(rebuilt.value(u"personalAccountID"_s).toString(), u"acct-7"_s);
    EXPECT_EQ(rebuilt.value(u"onboardStep"_s).toString(), u"done"_s);
    // The account's history was opened, and no history of nobody's made beside it.
    QStringList histories;
    for (const QString& folder :
         QDir(Paths::appSupport() + u"/accounts"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFileInfo::exists(Paths::appSupport() + u"/accounts/"_s + folder + u"/history-v2.sqlite"_s)) {
            histories.append(folder);
        }
    }
    EXPECT_EQ(histories, QStringList{Crypto::sha256Hex(owner.toUtf8())});
    QProcess exporter;
    exporter.setProcessEnvironment(environment());
    exporter.start(QStringLiteral(VELMORA_EXECUTABLE), {u"--history-export"_s, home.file(u"out.jsonl"_s)});
    ASSERT_TRUE(exporter.waitForFinished(30'000));
    EXPECT_EQ(exporter.exitCode(), 0) << exporter.readAllStandardError().toStdString();
    EXPECT_TRUE(QFileInfo::exists(home.file(u"out.jsonl"_s)));
    EXPECT_EQ(logged("settings_rebuilt"), 1);

    // The next start reads the rebuilt file: nothing set aside, nothing to say.
    start(tray);
    processEventsFor(1'500);
    EXPECT_EQ(shownWindows(desktop.display, velmora.processId()), QList<QSize>());
    stop();
    EXPECT_EQ(setAside().size(), 1);
    EXPECT_EQ(logged("settings_rebuilt"), 1);
}
