/*
 * Checks when inbox files are folded into the repository and who may do it. The tests fill the
 * inbox up to or just below a threshold, then call compactIfNeeded() directly or queue the work
 * through scheduleCompaction(), and judge the outcome by the number of files left. Queued work
 * runs a guard first and completes on the main thread, so those tests have to process events or
 * drain the learning queue before they look.
 */
#include "LearningStoreFixture.h"

#include "base/SupportDiagnostics.h"
#include "base/SerialQueue.h"
#include "personal/PersonalDiskLearningIndex.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalInboxCompaction.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSealedFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <atomic>

namespace {

class PersonalInboxCompactionTest : public LearningStoreFixture {
public:
    QString repositoryPath() const {
        return folder() + u'/' + PersonalSealedFile::fileName(QStringLiteral("repository"));
    }
    qint64 inboxCount() const { return PersonalInbox::count(owner); }

    // Files that count as inbox files, without content: enough for the count, and a compaction fails on them
    // only where the test breaks the repository.
    void addCountedFiles(int count) const {
        QDir().mkpath(inboxFolder());
        for (int i = 0; i < count; ++i) {
            // inboxCount() is read again for each file and grows along the way, which keeps names
            // apart across calls: a first call starts at pad-0-0, and one after 1100 files at
            // pad-1100-0.
            QFile file(inboxFolder() + QStringLiteral("/pad-%1-%2.sealed").arg(inboxCount()).arg(i));
            file.open(QIODevice::WriteOnly);
        }
    }
    void breakRepository() const {
        QFile file(repositoryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a sealed repository");
    }

    // Processes events while waiting, because a completion posted to the main thread could not run
    // if this loop merely slept. Gives up after 30 seconds and returns the last answer.
    static bool waitFor(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 30'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return done();
    }
};

TEST_F(PersonalInboxCompactionTest, CompactsFromTheMinimumOn) {
    writeInboxFiles(int(PersonalInbox::compactionMinimum) - 1);
    EXPECT_FALSE(PersonalInbox::compactIfNeeded(owner));
    EXPECT_EQ(inboxCount(), PersonalInbox::compactionMinimum - 1);

    writeInboxFiles(1);
    EXPECT_TRUE(PersonalInbox::compactIfNeeded(owner));
    EXPECT_EQ(inboxCount(), 0);
    EXPECT_EQ(PersonalStorage::learningRows(owner, {PersonalCategory::Words}, false).size(),
              PersonalInbox::compactionMinimum);
}

TEST_F(PersonalInboxCompactionTest, AFailureRaisesTheThresholdByTheMinimum) {
    breakRepository();
    addCountedFiles(1100);
    EXPECT_FALSE(PersonalInbox::compactIfNeeded(owner));
    // The new threshold counts from the files present at the failure: 1100 + 1024 = 2124, so 2123
    // files do not bring another attempt.
    EXPECT_EQ(PersonalInbox::compactionThreshold(), 2124);
    // Not passed on, but logged with the error, which was dropped without a word before.
    SupportDiagnostics::flush();
    QFile log(SupportDiagnostics::logFileURL());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.contains(R"("event":"personal_inbox_compaction_failed")")) << text.constData();
    EXPECT_TRUE(text.contains(R"("count":1100)")) << text.constData();
    EXPECT_TRUE(text.contains(R"("error_domain":"CryptoKit.CryptoKitError")")) << text.constData();

    addCountedFiles(1023); // 2123
    EXPECT_FALSE(PersonalInbox::compactIfNeeded(owner));
    EXPECT_EQ(PersonalInbox::compactionThreshold(), 2124);

    // Mended meanwhile, the next attempt comes at 2124 and puts the threshold back to 0.
    QFile::remove(repositoryPath());
    addCountedFiles(1);
    EXPECT_TRUE(PersonalInbox::compactIfNeeded(owner));
    EXPECT_EQ(PersonalInbox::compactionThreshold(), 0);
}

TEST_F(PersonalInboxCompactionTest, OnlyTheActiveOwnerInTheHostIsCompacted) {
    const QString other = QStringLiteral("someone@example.com");
    writeInboxFiles(int(PersonalInbox::compactionMinimum), other);
    // The inbox is full enough, so the owner is the reason for the refusal. Calling foldInbox()
    // directly must not get past it either.
    EXPECT_FALSE(PersonalInbox::compactIfNeeded(other));
    PersonalInbox::foldInbox(other);
    EXPECT_EQ(PersonalInbox::count(other), PersonalInbox::compactionMinimum);

    writeInboxFiles(int(PersonalInbox::compactionMinimum));
    runAsExtension();
    EXPECT_FALSE(PersonalInbox::compactIfNeeded(owner));
    EXPECT_EQ(inboxCount(), PersonalInbox::compactionMinimum);
}

TEST_F(PersonalInboxCompactionTest, TheTaskCompletesOnTheMainThreadWhateverTheGuardSays) {
    writeInboxFiles(int(PersonalInbox::compactionMinimum));
    QObject owner;
    // The refusing pass comes first because it leaves the files in place; after the accepting pass
    // the inbox is empty and a refusal could not be told apart.
    for (const bool guard : {false, true}) {
        SCOPED_TRACE(guard);
        QThread* completedOn = nullptr;
        bool asked = false;
        PersonalInbox::scheduleCompaction(
            [&] {
                asked = true;
                return guard;
            },
            &owner, [&] { completedOn = QThread::currentThread(); });
        ASSERT_TRUE(waitFor([&] { return completedOn != nullptr; }));
        EXPECT_TRUE(asked);
        EXPECT_EQ(completedOn, QCoreApplication::instance()->thread());
        EXPECT_EQ(inboxCount(), guard ? 0 : PersonalInbox::compactionMinimum);
    }
}

TEST_F(PersonalInboxCompactionTest, ACompletionWhoseOwnerIsGoneIsDropped) {
    auto* owner = new QObject;
    // Holds the guard back until the owner is deleted, so the completion cannot come before the
    // deletion. It is atomic because the guard waits on another thread; run on this one, the guard
    // would block for good.
    std::atomic<bool> ownerGone = false;
    bool completed = false;
    PersonalInbox::scheduleCompaction(
        [&] {
            while (!ownerGone) {
                QThread::msleep(1);
            }
            return false;
        },
        owner, [&] { completed = true; });
    delete owner;
    ownerGone = true;
    // Draining ends the task itself; the event loop then gets its chance to deliver a completion
    // that was posted to this thread.
    PersonalInbox::learningQueue().drain();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(completed);
}

TEST_F(PersonalInboxCompactionTest, AnAppExtensionOnlyCompletes) {
    writeInboxFiles(int(PersonalInbox::compactionMinimum));
    runAsExtension();
    bool completed = false;
    QObject owner;
    PersonalInbox::scheduleCompaction([] { return true; }, &owner, [&] { completed = true; });
    // Checked without processing events: in an extension the completion runs before
    // scheduleCompaction() returns. Draining afterwards shows that no compaction was queued
    // besides.
    EXPECT_TRUE(completed);
    PersonalInbox::learningQueue().drain();
    EXPECT_EQ(inboxCount(), PersonalInbox::compactionMinimum);
}

TEST_F(PersonalInboxCompactionTest, FoldingBringsTheIndexUpToDate) {
    writeInboxFiles(3);
    EXPECT_EQ(PersonalStorage::learningRows(owner, {PersonalCategory::Words}, false).size(), 3);
    PersonalStorage::withLearningLock(owner, [&] { PersonalInbox::foldInbox(owner); });
    const auto index = PersonalDiskLearningIndex::current();
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->sourceFiles().isEmpty());
    // Taken after the fold, so the difference covers the next read alone. A single statement means
    // the fold had already updated the index and the read had nothing to catch up on.
    const quint64 statements = index->activity().statements;
    EXPECT_EQ(PersonalStorage::learningRows(owner, {PersonalCategory::Words}, false).size(), 3);
    EXPECT_EQ(index->activity().statements - statements, 1u); // the select of the rows only
}

} // namespace
