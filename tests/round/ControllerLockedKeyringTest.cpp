#include "RoundControllerFixture.h"

#include "core/CurrentOwnerKey.h"
#include "history/HistoryEntry.h"
#include "support/OffMainThread.h"
#include "support/PrivateKeyring.h"

#include "base/Paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

// The keyring locks while a round waits for its clean-up, against a real gnome-keyring: a keychain that
// cannot answer is no change of account. The round delivers, says what happened, and keeps its draft and
// spool for the owner's history.

namespace {

const QString email = u"someone@example.com"_s;

// Locks the login keyring through the Secret Service, as the desktop's lock screen does.
bool lockKeyring() {
    return QProcess::execute(u"gdbus"_s,
                             {u"call"_s, u"--session"_s, u"--dest"_s, u"org.freedesktop.secrets"_s,
                              u"--object-path"_s, u"/org/freedesktop/secrets"_s, u"--method"_s,
                              u"org.freedesktop.Secret.Service.Lock"_s,
                              u"['/org/freedesktop/secrets/collection/login']"_s}) == 0;
}

} // namespace

TEST_F(ControllerTest, ChildDeliversThroughALockedKeyring) {
    if (!isChildRun() || !realKeychain()) {
        GTEST_SKIP() << "runs as the child of ARoundDeliversWhatItHasAndKeepsItsSpool";
    }
    Defaults::standard().set(u"email"_s, email);
    backend.on(
        "POST", "v1/cleanup",
        StandInBackend::Reply::json(QJsonObject{{u"text"_s, u"Hello world."_s}}).heldUntil(u"clean"_s));
    controller();
    history->ensureOwner();
    settleHistory(); // open while the keyring is open, so the round has its spool
    // Asked off the main thread, which gives up on a keyring that a loaded machine keeps waiting.
    ASSERT_EQ(offMainThread([] { return knownOwnerKey(); }), email);
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    const QUuid id = controller().utteranceID();
    pressShortcut();
    ASSERT_TRUE(waitUntil(
        [&] { return !backend.requests(u"v1/cleanup"_s).isEmpty() || !controller().busy(); }, 30'000));
    if (backend.requests(u"v1/cleanup"_s).isEmpty()) {
        // On a loaded machine the round's last words can come after the clean-up's budget is spent: the round
        // then ends without asking for one, and the parent tries another.
        GTEST_SKIP() << "no clean-up was asked for";
    }

    ASSERT_TRUE(lockKeyring());
    ASSERT_EQ(knownOwnerKey(), std::nullopt) << "the keyring answers for nobody now";
    backend.release(u"clean"_s);
    ASSERT_TRUE(waitForIdle(30'000));

    EXPECT_EQ(field->text, u"Hello world."_s) << "the round delivers what it has";
    ASSERT_TRUE(surface->capsule);
    EXPECT_EQ(surface->capsule->message, u"Keyring locked. History will be saved once it opens"_s);
    EXPECT_EQ(loggedRecords(u"round_kept_for_recovery"_s).size(), 1);
    // The owner's draft holds the text and the spool the audio, for the next opening of their history.
    const std::optional<DictationDraftStore::Draft> kept = draftStore->readStored(email);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->id, id);
    EXPECT_EQ(kept->raw, u"hello world"_s);
    EXPECT_EQ(kept->clean, u"Hello world."_s);
    const QString spoolName = HistoryIds::lower(id) + u".spool"_s;
    EXPECT_TRUE(waitUntil([&] {
        for (QDirIterator it(Paths::appSupport(), {spoolName}, QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();) {
            it.next();
            return true;
        }
        return false;
    })) << "the spool is kept";
}

TEST(ControllerLockedKeyring, ARoundDeliversWhatItHasAndKeepsItsSpool) {
    if (isChildRun()) {
        GTEST_SKIP();
    }
    if (!PrivateKeyring::available() || QStandardPaths::findExecutable(u"gdbus"_s).isEmpty()) {
        if (qEnvironmentVariableIsSet("CI")) {
            FAIL() << "CI must run the locked keyring test";
        }
        GTEST_SKIP() << "needs dbus-daemon, gnome-keyring-daemon and gdbus";
    }
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.startKeyring(true));
    ChildRun run;
    for (int attempt = 0; attempt < 10; ++attempt) {
        run = runTestInChild(u"ControllerTest.ChildDeliversThroughALockedKeyring"_s,
                             {{u"DBUS_SESSION_BUS_ADDRESS"_s, keyring.busAddress()},
                              {u"VELMORA_ROUND_REAL_KEYCHAIN"_s, u"1"_s}});
        if (!run.output.contains(u"[  SKIPPED ] ControllerTest.ChildDeliversThroughALockedKeyring"_s)) {
            break; // the round asked for its clean-up, which this test is about
        }
    }
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(u"[       OK ] ControllerTest.ChildDeliversThroughALockedKeyring"_s))
        << run.output.toStdString();
}
