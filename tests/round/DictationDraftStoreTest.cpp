/*
 * Tests how a dictation in progress survives on disk until history has it. A write puts the draft
 * into a pending file and returns; a job on the disk queue later moves the state into the synced
 * file and removes the pending one. Reading prefers a whole pending file and otherwise falls back
 * to the synced file. The tests hold or drain that queue to look at each stage, plant damaged
 * files and folders, and kill a writing process. The recovery tests pass a leftover draft to a
 * HistoryStore and check that it is deleted only after it was stored there.
 */
#include "RoundTestSupport.h"

#include "base/NotificationCenter.h"
#include "round/DictationDraftStore.h"

#include "support/ChildProcess.h"
#include "support/EventLoopWait.h"
#include "support/TestClock.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QThread>

#include <sys/stat.h>

namespace {

class DictationDraftStoreTest : public RoundTest {
protected:
    QString root() const { return home.file(QStringLiteral("drafts")); }
    // The file name is a hash of the owner, so owners get separate files and characters in the
    // owner's name never reach the path.
    QString draftFile(const QString& owner = QStringLiteral("local")) const {
        return root() + QLatin1Char('/') + Crypto::sha256Hex(owner.toUtf8()) + QStringLiteral(".json");
    }
    QString pendingFile(const QString& owner = QStringLiteral("local")) const {
        return draftFile(owner) + QStringLiteral(".pending");
    }
    // What the next start would read.
    std::optional<DictationDraftStore::Draft> onDisk(const QString& owner = QStringLiteral("local")) {
        // A fresh store has no draft in memory, so the answer comes from the files and not from
        // the store under test.
        return DictationDraftStore(settings, root()).readStored(owner);
    }
    // Holds the queue that syncs drafts until the gate is released.
    std::shared_ptr<QSemaphore> holdSyncs() {
        // Starts with no permits, so the queued job blocks at once. The job shares ownership,
        // which keeps the semaphore alive for as long as the job waits.
        auto gate = std::make_shared<QSemaphore>();
        // The gate must be released before waitUntilSynced(), or that call would wait for a queue
        // that cannot move.
        DictationDraftStore::diskQueue().async([gate] { gate->acquire(); });
        return gate;
    }
    QStringList folderNames() const {
        // Hidden files are listed too, so a forgotten temporary with a leading dot shows up.
        // Folders are not, so the ones some tests plant do not count.
        return QDir(root()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    void leaveDraft(const QString& raw, std::optional<QString> clean, qint64 date) {
        DictationDraftStore::Draft draft;
        draft.id = QUuid::createUuid();
        draft.raw = raw;
        draft.clean = std::move(clean);
        draft.app = QStringLiteral("Editor");
        draft.date = date;
        // As an earlier process leaves it: synced, no pending file.
        DictationDraftStore::waitUntilSynced();
        // A pending file is preferred on reading and would hide the draft written below. Draining
        // the queue first keeps an older sync from replacing that draft afterwards.
        QFile::remove(pendingFile());
        QDir().mkpath(root());
        writeBytes(draftFile(), draft.encoded());
        left = draft;
    }
    // Runs the recovery and the store until the recovery answers.
    std::optional<bool> recover(DictationDraftStore& drafts, HistoryStore& history) {
        std::optional<bool> answer;
        recoverDictationDraft(drafts, history, [&](bool mayStart) { answer = mayStart; });
        settle(history);
        // If no answer comes within 30 seconds the result stays empty, which equals neither true
        // nor false, so the callers' comparisons fail.
        waitUntil([&] { return answer.has_value(); }, 30'000);
        return answer;
    }

    TestClock clock;
    DictationDraftStore::Draft left;
};

TEST_F(DictationDraftStoreTest, UpdatesWriteAtMostOncePerSecondUnlessUnthrottled) {
    DictationDraftStore drafts(settings, root());
    ASSERT_TRUE(drafts.begin(QStringLiteral("Editor")));
    EXPECT_EQ(onDisk()->raw, QString());
    // Throttled, yet written at once: the write made by begin() does not start the one-second
    // interval.
    EXPECT_TRUE(drafts.update(QStringLiteral("one"), true));
    EXPECT_EQ(onDisk()->raw, QStringLiteral("one"));
    clock.advance(400);
    // True here means accepted, not written: the new words are in memory while the disk still has
    // the old ones.
    EXPECT_TRUE(drafts.update(QStringLiteral("two"), true));
    EXPECT_EQ(onDisk()->raw, QStringLiteral("one"));
    EXPECT_EQ(drafts.current()->raw, QStringLiteral("two"));
    EXPECT_TRUE(drafts.update(QStringLiteral("three"), false));
    EXPECT_EQ(onDisk()->raw, QStringLiteral("three"));
    // The interval runs from the last write, "three" at 400 ms. At 1,399 ms a throttled update is
    // still held back, although more than a second has passed since "one"; at 1,400 ms it is
    // written.
    clock.advance(999);
    EXPECT_TRUE(drafts.update(QStringLiteral("four"), true));
    EXPECT_EQ(onDisk()->raw, QStringLiteral("three"));
    clock.advance(1);
    EXPECT_TRUE(drafts.update(QStringLiteral("five"), true));
    EXPECT_EQ(onDisk()->raw, QStringLiteral("five"));

    ASSERT_TRUE(drafts.finish(QStringLiteral("five"), QStringLiteral("Five.")));
    // The clean text is on disk although the clock has not moved since "five", so finish() is not
    // throttled.
    EXPECT_EQ(onDisk()->clean, QStringLiteral("Five."));
    EXPECT_EQ(onDisk()->app, QStringLiteral("Editor"));
    EXPECT_EQ(onDisk()->id, drafts.current()->id);

    // Synced, the file alone holds the draft.
    DictationDraftStore::waitUntilSynced();
    EXPECT_EQ(DictationDraftStore::Draft::decode(readAll(draftFile())), drafts.current());

    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(draftFile()).constData(), &info), 0);
    // The mask removes the file type bits. The file and its folder are open to their owner alone,
    // since they hold dictated words.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(root()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(folderNames(), QStringList{QFileInfo(draftFile()).fileName()});

    EXPECT_TRUE(drafts.discard());
    EXPECT_FALSE(QFile::exists(draftFile()));
    EXPECT_FALSE(drafts.current());
}

TEST_F(DictationDraftStoreTest, AnUnreadableDraftBlocksRoundsAndIsNeverTouched) {
    // Covers an empty file, text cut short, text that is not JSON, an array in place of an object,
    // missing fields, wrong types and a malformed id. All of them must give the same error and
    // leave the bytes as they are.
    const QList<QByteArray> unreadable = {
        "",
        "{}",
        R"({"raw":"half a sent)",
        "not json at all",
        R"({"raw":7,"date":10})",
        R"({"raw":"text"})",
        R"({"raw":"text","date":"yesterday"})",
        R"({"id":"not-a-uuid","raw":"text","date":10})",
        R"(["raw","date"])",
    };
    auto history = makeStore();
    for (const QByteArray& bytes : unreadable) {
        SCOPED_TRACE(bytes.toStdString());
        QDir().mkpath(root());
        writeBytes(draftFile(), bytes);
        DictationDraftStore drafts(settings, root());
        EXPECT_FALSE(drafts.restore());
        EXPECT_EQ(drafts.lastError(), QStringLiteral("draft_read_failed"));
        // Starting a round would overwrite the file, so begin() has to refuse while the file
        // cannot be read.
        EXPECT_FALSE(drafts.begin(std::nullopt));
        EXPECT_EQ(recover(drafts, *history), false);
        EXPECT_EQ(readAll(draftFile()), bytes);
        EXPECT_TRUE(history->entries().isEmpty());
    }
    // Turning history saving off is the one way out.
    DictationDraftStore drafts(settings, root());
    settings.setSaveHistory(false);
    // The change of the setting alone removes the file; no store method is called in between.
    EXPECT_FALSE(QFile::exists(draftFile()));
    EXPECT_TRUE(drafts.begin(std::nullopt));
    // With saving off an update still succeeds, but the words stay in memory.
    EXPECT_TRUE(drafts.update(QStringLiteral("memory only"), false));
    EXPECT_FALSE(QFile::exists(draftFile()));
}

TEST_F(DictationDraftStoreTest, RetentionDropsOldDraftsAndEmptyDraftsAreReplaced) {
    DictationDraftStore drafts(settings, root());
    leaveDraft(QStringLiteral("old words"), std::nullopt, clock.nowMs() - 8 * 86'400'000);
    EXPECT_TRUE(drafts.restore()); // no retention: kept
    // The draft is eight days old, so a limit of seven days drops it as soon as the setting
    // changes.
    settings.setHistoryDays(7);
    EXPECT_FALSE(QFile::exists(draftFile()));

    leaveDraft(QString(), std::nullopt, clock.nowMs());
    ASSERT_TRUE(drafts.begin(std::nullopt));
    // A new id proves that the empty draft was replaced, not continued.
    EXPECT_NE(onDisk()->id, left.id);

    leaveDraft(QStringLiteral("pending"), std::nullopt, clock.nowMs());
    // A second store is needed because the first one already has a round in progress.
    DictationDraftStore other(settings, root());
    EXPECT_FALSE(other.begin(std::nullopt));
    EXPECT_EQ(other.lastError(), QStringLiteral("previous_draft_pending"));
    // A readable draft with text blocks a new round under its own error code, and the refusal
    // leaves it in place.
    EXPECT_EQ(onDisk()->id, left.id);
}

TEST_F(DictationDraftStoreTest, AnAccountChangeMidRoundLeavesTheNewOwnersFileAlone) {
    DictationDraftStore drafts(settings, root());
    ASSERT_TRUE(drafts.begin(std::nullopt));
    // The token and the email are both in place before the notification goes out, so whoever
    // reacts to it sees the new account complete.
    keychain.add(QStringLiteral("app.velmora.auth"), QStringLiteral("session"), "token",
                 Keychain::Accessibility::AfterFirstUnlock);
    Defaults::standard().set(QStringLiteral("email"), QStringLiteral("b@example.com"));
    NotificationCenter::instance().post(Notifications::historyAccountChanged);
    // The round began under the old owner. Writing now would put one account's words into another
    // account's file, so update() and finish() both refuse.
    EXPECT_FALSE(drafts.update(QStringLiteral("words"), false));
    EXPECT_EQ(drafts.lastError(), QStringLiteral("draft_session_changed"));
    EXPECT_FALSE(drafts.finish(QStringLiteral("words"), QStringLiteral("Words.")));
    EXPECT_FALSE(onDisk(QStringLiteral("b@example.com")));
    EXPECT_TRUE(onDisk(QStringLiteral("local"))); // the old owner's draft waits for that owner
}

TEST_F(DictationDraftStoreTest, AFailedReplacementLeavesNoTemporary) {
    DictationDraftStore drafts(settings, root());
    ASSERT_TRUE(drafts.begin(std::nullopt));
    DictationDraftStore::waitUntilSynced();
    // Empties the folder, so the listing after the failed write shows whatever that write left
    // behind.
    ASSERT_TRUE(QFile::remove(draftFile()));
    // A folder in the pending file's place makes the write fail at once.
    ASSERT_TRUE(QDir().mkpath(pendingFile() + QStringLiteral("/inside")));
    EXPECT_FALSE(drafts.update(QStringLiteral("words"), false));
    EXPECT_EQ(drafts.lastError(), QStringLiteral("draft_write_failed"));
    EXPECT_EQ(folderNames(), QStringList());
    ASSERT_TRUE(QDir(pendingFile()).removeRecursively());

    // A folder in the file's place fails the sync: the pending file keeps the words, and no temporary stays.
    ASSERT_TRUE(QDir().mkpath(draftFile() + QStringLiteral("/inside")));
    // Succeeds because the pending file was written. The sync fails later on the queue, and its
    // failure does not reach this caller.
    EXPECT_TRUE(drafts.update(QStringLiteral("more words"), false));
    DictationDraftStore::waitUntilSynced();
    EXPECT_EQ(onDisk()->raw, QStringLiteral("more words"));
    EXPECT_EQ(folderNames(), QStringList{QFileInfo(pendingFile()).fileName()});
}

// The words are on disk (in the pending file) when a write returns, before the slower sync; a sync never
// brings back what was deleted after it was queued, and it removes the pending file only when it holds the
// newest words.
TEST_F(DictationDraftStoreTest, WritesReturnBeforeTheSyncAndSyncsKeepTheNewestState) {
    DictationDraftStore drafts(settings, root());
    // Taken before begin(), so even the first sync has to wait and the words exist in the pending
    // file alone.
    std::shared_ptr<QSemaphore> gate = holdSyncs();
    ASSERT_TRUE(drafts.begin(QStringLiteral("Editor")));
    ASSERT_TRUE(drafts.update(QStringLiteral("one"), false));
    EXPECT_FALSE(QFile::exists(draftFile()));
    EXPECT_EQ(onDisk()->raw, QStringLiteral("one"));
    gate->release();
    DictationDraftStore::waitUntilSynced();
    EXPECT_EQ(DictationDraftStore::Draft::decode(readAll(draftFile()))->raw, QStringLiteral("one"));
    EXPECT_FALSE(QFile::exists(pendingFile()));

    // Newer words than the queued sync's: the file takes the newest, at the latest by the last sync.
    gate = holdSyncs();
    ASSERT_TRUE(drafts.update(QStringLiteral("two"), false));
    ASSERT_TRUE(drafts.update(QStringLiteral("three"), false));
    EXPECT_EQ(onDisk()->raw, QStringLiteral("three"));
    // Two states exist at once here: the synced file still has "one" while a reader already gets
    // "three" from the pending file.
    EXPECT_EQ(DictationDraftStore::Draft::decode(readAll(draftFile()))->raw, QStringLiteral("one"));
    gate->release();
    DictationDraftStore::waitUntilSynced();
    EXPECT_EQ(DictationDraftStore::Draft::decode(readAll(draftFile()))->raw, QStringLiteral("three"));
    EXPECT_EQ(folderNames(), QStringList{QFileInfo(draftFile()).fileName()});

    // Discarded while its sync waits: nothing comes back.
    gate = holdSyncs();
    ASSERT_TRUE(drafts.update(QStringLiteral("four"), false));
    // Removes the pending "four" and the synced "three" while a sync is still queued. That sync
    // must find nothing to write when the gate opens.
    ASSERT_TRUE(drafts.discard());
    EXPECT_FALSE(onDisk());
    gate->release();
    DictationDraftStore::waitUntilSynced();
    EXPECT_EQ(folderNames(), QStringList());
}

// A pending file cut short (a power loss before it reached the disk) is passed over for the synced file.
TEST_F(DictationDraftStoreTest, AWholeSyncedDraftOutlivesATornPendingFile) {
    DictationDraftStore drafts(settings, root());
    ASSERT_TRUE(drafts.begin(QStringLiteral("Editor")));
    ASSERT_TRUE(drafts.update(QStringLiteral("synced words"), false));
    DictationDraftStore::waitUntilSynced();
    // Three kinds of damage: no bytes at all, JSON cut inside a string, and a block of zero bytes.
    // Each has to be recognised as torn, or it would hide the good file.
    for (const QByteArray& torn :
         {QByteArray(), QByteArray(R"({"raw":"synced words and mo)"), QByteArray(64, '\0')}) {
        writeBytes(pendingFile(), torn);
        const std::optional<DictationDraftStore::Draft> read = onDisk();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->raw, QStringLiteral("synced words"));
    }
    // The last torn pending file is still there, so the empty folder shows that deleteFile()
    // removes both files.
    EXPECT_TRUE(drafts.deleteFile(QStringLiteral("local")));
    EXPECT_EQ(folderNames(), QStringList());
}

// The child half of the killed-writer test: writes two alternating large drafts as fast as it can.
TEST_F(DictationDraftStoreTest, ChildWritesDraftsUntilKilled) {
    if (!isChildRun()) {
        GTEST_SKIP() << "runs as the child of KilledWriterLeavesTheOldOrTheNewDraft";
    }
    // The folder comes from the parent through the environment, so that the parent can read what
    // this process leaves.
    DictationDraftStore drafts(settings, qEnvironmentVariable("VELMORA_DRAFT_ROOT"));
    // The draft an earlier child left has text; this child starts over (killed later, never before its
    // first whole write).
    ASSERT_TRUE(drafts.deleteFile(DictationDraftStore::ownerID()));
    ASSERT_TRUE(drafts.begin(std::nullopt));
    // The two drafts differ in letter and in length, 500,000 of "a" against 700,000 of "b", so a
    // mixed or shortened text matches neither. Throttling is off, so each pass writes.
    for (int i = 0; i < 100'000; ++i) {
        ASSERT_TRUE(drafts.update(
            QString(i % 2 ? 700'000 : 500'000, i % 2 ? QLatin1Char('b') : QLatin1Char('a')), false));
        // Reported after the first whole write, so the parent never kills a child that has left no
        // draft. The flush is needed because output to a pipe is buffered.
        if (i == 0) {
            ::fputs("ready\n", stdout);
            ::fflush(stdout);
        }
    }
}

TEST_F(DictationDraftStoreTest, KilledWriterLeavesTheOldOrTheNewDraft) {
    if (isChildRun()) {
        GTEST_SKIP();
    }
    for (int attempt = 0; attempt < 6; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::unique_ptr<QProcess> child =
            startTestInChild(QStringLiteral("DictationDraftStoreTest.ChildWritesDraftsUntilKilled"),
                             {{QStringLiteral("VELMORA_DRAFT_ROOT"), root()}});
        ASSERT_TRUE(child->waitForStarted());
        QByteArray output;
        // Also ends when the child exits early; the check after the loop then fails and shows its
        // output.
        while (!output.contains("ready") && child->state() == QProcess::Running) {
            child->waitForReadyRead(5000);
            output += child->readAll();
        }
        ASSERT_TRUE(output.contains("ready")) << output.toStdString();
        // A random delay of 5 to 59 ms lets the kill land at a different point of the write in
        // each attempt.
        QThread::msleep(QRandomGenerator::global()->bounded(5, 60));
        child->kill(); // SIGKILL, wherever the writer is
        child->waitForFinished();

        const std::optional<DictationDraftStore::Draft> draft = onDisk();
        ASSERT_TRUE(draft) << "torn draft file";
        EXPECT_TRUE(draft->raw == QString(500'000, QLatin1Char('a')) ||
                    draft->raw == QString(700'000, QLatin1Char('b')));
    }
}

TEST_F(DictationDraftStoreTest, ALeftoverDraftGoesOnlyOnceHistoryStoredIt) {
    auto history = makeStore();
    DictationDraftStore drafts(settings, root());

    // Raw text alone: a cancelled entry with an empty clean text.
    leaveDraft(QStringLiteral("half a thought"), std::nullopt, clock.nowMs() - 60'000);
    std::optional<bool> answer;
    // Called directly and not through recover(), so that the moment between the request and the
    // stored entry can be checked.
    recoverDictationDraft(drafts, *history, [&](bool mayStart) { answer = mayStart; });
    // Tests that no answer has come yet, not that the answer is false.
    EXPECT_FALSE(answer);
    EXPECT_TRUE(QFile::exists(draftFile())); // not before the entry is stored
    settle(*history);
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    EXPECT_FALSE(QFile::exists(draftFile()));
    ASSERT_EQ(history->entries().size(), 1);
    const HistoryEntry first = history->entries().first();
    // The entry takes over the draft's id and date, so it is filed under the time of the
    // dictation, a minute ago, and not the time of the recovery.
    EXPECT_EQ(first.id, left.id);
    EXPECT_EQ(first.raw, QStringLiteral("half a thought"));
    EXPECT_EQ(first.clean, QString());
    EXPECT_EQ(first.cancelled, true);
    EXPECT_EQ(first.app, QStringLiteral("Editor"));
    EXPECT_EQ(first.date, left.date);

    // Both texts: a finished entry.
    leaveDraft(QStringLiteral("raw words"), QStringLiteral("Clean words."), clock.nowMs());
    EXPECT_EQ(recover(drafts, *history), true);
    EXPECT_FALSE(QFile::exists(draftFile()));
    ASSERT_EQ(history->entries().size(), 2);
    // The newer entry comes first; the one recovered before is dated a minute earlier.
    EXPECT_EQ(history->entries().first().clean, QStringLiteral("Clean words."));
    EXPECT_FALSE(history->entries().first().cancelled.has_value());

    // No text: deleted without an entry.
    leaveDraft(QString(), std::nullopt, clock.nowMs());
    EXPECT_EQ(recover(drafts, *history), true);
    EXPECT_FALSE(QFile::exists(draftFile()));
    EXPECT_EQ(history->entries().size(), 2);
}

TEST_F(DictationDraftStoreTest, ADraftStaysWhenHistoryCannotStoreIt) {
    // A statistics file that cannot be read fails the open: history storage has failed.
    QDir().mkpath(HistoryStore::statisticsFile(Paths::appSupport(), QStringLiteral("local")));
    auto history = makeStore();
    // Confirms that the planted folder did break the storage; without that the checks below would
    // prove nothing.
    ASSERT_TRUE(history->storageFailed());
    DictationDraftStore drafts(settings, root());
    leaveDraft(QStringLiteral("keep me"), QStringLiteral("Keep me."), clock.nowMs());
    const QByteArray before = readAll(draftFile());
    // The recovery still answers, but with false: no round may start while the only copy of these
    // words is the draft file.
    EXPECT_EQ(recover(drafts, *history), false);
    EXPECT_EQ(readAll(draftFile()), before);
    EXPECT_FALSE(drafts.begin(std::nullopt));
}

} // namespace
