#include "RoundControllerFixture.h"

#include "history/HistoryEntry.h"
#include "history/HistoryLocalCipher.h"
#include "round/RoundSpool.h"
#include "speech/SonioxSession.h"

#include "base/AtomicFile.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"

#include "support/TestClock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <future>
#include <sys/mount.h>

using namespace Qt::StringLiterals;

// What the round leaves on disk when it ends other than by delivering: a quit, an Esc at the start, a draft
// that cannot be read or written.

namespace {

std::optional<DictationDraftStore::Draft> storedDraft(DictationDraftStore& store) {
    return store.readStored(DictationDraftStore::ownerID());
}

} // namespace

TEST_F(ControllerTest, QuitDuringARoundWritesTheNewestTextAtOnceAndKeepsTheSpool) {
    // The draft's one-second throttle runs on a clock that stands still, so "hello world" is always held
    // back, however slowly the machine delivers it.
    TestClock clock{QDateTime::currentMSecsSinceEpoch()};
    manual = std::make_shared<ManualCapture>();
    controller();
    history->ensureOwner();
    settleHistory(); // open, so the round gets its spool
    pressShortcut();
    ASSERT_TRUE(controller().isRecording());
    // The draft begins once the leftover check has answered; words heard before that would go in whole.
    ASSERT_TRUE(waitUntil([&] { return draftFileExists(); }, 30'000));
    // "hello" first, on its own, writes the draft; "hello world" falls inside the throttle.
    manual->feed(tonePCM(400));
    ASSERT_TRUE(waitUntil(
        [&] { return storedDraft(*draftStore).value_or(DictationDraftStore::Draft{}).raw == u"hello"_s; },
        30'000));
    manual->feed(tonePCM(400));
    ASSERT_TRUE(waitForText(u"hello world"_s, 30'000));
    ASSERT_EQ(storedDraft(*draftStore).value_or(DictationDraftStore::Draft{}).raw, u"hello"_s);
    const QUuid id = controller().utteranceID();
    const std::optional<HistoryStore::SpoolTarget> spool = history->spoolTarget();
    ASSERT_TRUE(spool);
    ASSERT_EQ(loggedRecords(u"spool_open"_s).value(0).value(u"ok"_s), true);

    controller().shutdown();

    const std::optional<DictationDraftStore::Draft> draft = storedDraft(*draftStore);
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->id, id);
    EXPECT_EQ(draft->raw, u"hello world"_s);
    EXPECT_FALSE(surface->muted);
    EXPECT_FALSE(controller().isRecording());
    // The close runs on the session's own queue.
    EXPECT_TRUE(waitUntil([&] { return !controller().stream()->isOpen(); }, 30'000))
        << "the recognizer session is closed";
    // The spool stays, closed, with the audio heard so far, for the recovery at the next start.
    const QString file = spool->folder + u"/"_s + HistoryIds::lower(id) + u".spool"_s;
    const RoundSpool::Decoded audio = RoundSpool::readRecords(file, id, spool->cipher);
    EXPECT_GT(audio.pcm.size(), 0);
}

// A round that starts while its account's history is still opening (a keyring slow at login) has no spool
// at first; once history opens, the spool takes what was heard so far and everything after it.
TEST_F(ControllerTest, ARoundStartedBeforeHistoryOpensIsSpooledOnceItOpens) {
    manual = std::make_shared<ManualCapture>();
    // A store of its own whose key read waits (a keyring slow to answer): it opens only once released.
    settleHistory();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Released by the end at the latest, so that a failed check leaves no open waiting for good.
    bool opened = false;
    const auto releaseAtEnd = qScopeGuard([&] {
        if (!opened) {
            release.set_value();
        }
    });
    history = std::make_unique<HistoryStore>(
        Paths::appSupport(),
        [released](const QString& owner, bool create) {
            released.wait();
            return HistoryLocalCipher(owner, create);
        },
        false, AppState::shared());
    controller();
    pressShortcut();
    ASSERT_TRUE(controller().isRecording());
    ASSERT_FALSE(history->spoolTarget().has_value()) << "history is still opening";
    const QByteArray before = tonePCM(400);
    manual->feed(before);

    release.set_value();
    opened = true;
    ASSERT_TRUE(waitUntil([&] { return history->spoolTarget().has_value(); }, 30'000));
    const QByteArray after = tonePCM(400);
    manual->feed(after);
    ASSERT_TRUE(waitForText(u"hello world"_s, 30'000));
    const QUuid id = controller().utteranceID();
    const std::optional<HistoryStore::SpoolTarget> spool = history->spoolTarget();
    controller().shutdown();

    const QString file = spool->folder + u"/"_s + HistoryIds::lower(id) + u".spool"_s;
    const RoundSpool::Decoded audio = RoundSpool::readRecords(file, id, spool->cipher);
    EXPECT_EQ(audio.pcm, before + after) << "the spool holds the whole round, from before history opened";
}

TEST_F(ControllerTest, QuitWhileIdleWritesNothing) {
    controller();
    pressShortcut();
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    ASSERT_TRUE(waitUntil([&] { return !draftFileExists(); }));
    controller().shutdown();
    EXPECT_FALSE(draftFileExists());
}

// An earlier round's draft with text is on its way to history when the next round starts: the microphone
// opens at once, and an Esc before the leftover is stored must not take the leftover's file with it.
TEST_F(ControllerTest, EscWhileTheLeftoverIsBeingSavedKeepsItsDraft) {
    controller();
    history->ensureOwner();
    settleHistory();
    {
        DictationDraftStore earlier(AppState::shared());
        ASSERT_TRUE(earlier.begin(u"Notes"_s));
        ASSERT_TRUE(earlier.update(u"words of the round before"_s, false));
    }
    // History's queue is held, so the leftover's entry stays unwritten.
    auto gate = std::make_shared<QSemaphore>();
    history->io().async([gate] { gate->acquire(); });

    pressShortcut();
    EXPECT_TRUE(controller().isRecording()) << "the microphone waits for history";
    controller().cancel(false);
    ASSERT_FALSE(controller().busy());
    const std::optional<DictationDraftStore::Draft> kept = storedDraft(*draftStore);
    ASSERT_TRUE(kept) << "the leftover's file went before its entry was stored";
    EXPECT_EQ(kept->raw, u"words of the round before"_s);

    gate->release();
    // The cancelled round keeps what its microphone heard as an entry of its own, beside the leftover.
    const QList<HistoryEntry> stored = storedEntries();
    EXPECT_EQ(
        std::count_if(stored.cbegin(), stored.cend(),
                      [](const HistoryEntry& entry) { return entry.raw == u"words of the round before"_s; }),
        1);
    EXPECT_TRUE(waitUntil([&] { return !draftFileExists(); })) << "stored, the leftover's file goes";
}

// A draft that cannot be read is set aside, never deleted, and the user is told; the next round runs.
TEST_F(ControllerTest, DamagedDraftIsSetAsideWithAMessage) {
    controller();
    const QString file = draftStore->fileURL(DictationDraftStore::ownerID());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
    ASSERT_TRUE(AtomicFile::write(file, QByteArray(R"({"raw": 12)")));

    pressShortcut();
    EXPECT_FALSE(controller().busy());
    ASSERT_TRUE(surface->capsule);
    EXPECT_EQ(surface->capsule->message, u"The last draft was damaged and has been set aside"_s);
    EXPECT_FALSE(QFile::exists(file));
    const QStringList aside =
        QDir(QFileInfo(file).path()).entryList({QFileInfo(file).fileName() + u".damaged-*"_s}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QFileInfo(file).path() + u"/"_s + aside[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray(R"({"raw": 12)"));

    pressShortcut();
    ASSERT_TRUE(controller().isRecording()) << "the next round starts";
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(field->text, u"Hello world."_s);
}

// A full disk, for real: the child runs in a user and mount namespace of its own (unshare -Urm) with a
// small tmpfs over the drafts folder.
TEST_F(ControllerTest, ChildOnAFullDisk) {
    if (!isChildRun() || !qEnvironmentVariableIsSet("VELMORA_FULL_DISK_CHILD")) {
        GTEST_SKIP() << "runs as the child of AFullDiskSaysSoAndRoundsWorkOnceSpaceIsBack";
    }
    const QString folder = DictationDraftStore::defaultFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=64k,mode=0700"), 0)
        << std::strerror(errno);
    // Fill it.
    const QString filler = folder + u"/filler"_s;
    {
        QFile fill(filler);
        ASSERT_TRUE(fill.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (fill.write(block) == block.size() && fill.flush()) {
        }
    }
    controller();
    pressShortcut();
    EXPECT_FALSE(controller().busy());
    ASSERT_TRUE(surface->capsule);
    EXPECT_EQ(surface->capsule->message, u"Disk full. Nothing could be recorded"_s);
    EXPECT_FALSE(draftFileExists());

    // Space is back: rounds work again.
    ASSERT_TRUE(QFile::remove(filler));
    pressShortcut();
    ASSERT_TRUE(controller().isRecording());
    ASSERT_TRUE(waitForText(u"hello world"_s));
    pressShortcut();
    ASSERT_TRUE(waitForIdle());
    EXPECT_EQ(field->text, u"Hello world."_s);
}

TEST(ControllerFullDisk, AFullDiskSaysSoAndRoundsWorkOnceSpaceIsBack) {
    if (isChildRun()) {
        GTEST_SKIP();
    }
    const QString unshare = QStandardPaths::findExecutable(u"unshare"_s);
    if (unshare.isEmpty() || QProcess::execute(unshare, {u"-Urm"_s, u"true"_s}) != 0) {
        GTEST_SKIP() << "no user namespaces here for a tmpfs of the test's own";
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"VELMORA_TEST_CHILD"_s, u"1"_s);
    env.insert(u"VELMORA_FULL_DISK_CHILD"_s, u"1"_s);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(unshare, {u"-Urm"_s, QCoreApplication::applicationFilePath(),
                          u"--gtest_filter=ControllerTest.ChildOnAFullDisk"_s});
    ASSERT_TRUE(child.waitForStarted());
    const bool ended = child.waitForFinished(60'000);
    if (!ended) {
        child.kill();
        child.waitForFinished();
    }
    const QString output = QString::fromUtf8(child.readAll());
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(u"[       OK ] ControllerTest.ChildOnAFullDisk"_s)) << output.toStdString();
}
