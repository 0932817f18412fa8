/*
 * Exercises the learning lock and the per-owner clocks of PersonalStorage against real files in a
 * temporary home. The lock tests hold a lock in a callback and probe its file through a second
 * open, while the clock tests hold the wall clock still and compare the returned values and the
 * stored text. Two tests also start this program again: startChild hands over a task in an
 * environment variable, PersonalChildProcess.Run carries it out, and the parent judges the file it
 * leaves and its exit code. Both sides must see the same home, so TempHome comes before any child.
 */
#include "PersonalTestSupport.h"
#include "base/FileLock.h"
#include "base/PosixError.h"
#include "personal/PersonalKeyboardLearning.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalStorageLease.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QThread>

#include <limits>

using namespace Qt::Literals::StringLiterals;
using PersonalCrypto::Failure;
using PersonalTest::failureOf;

namespace {
// Parent and child both use this owner in the cross-process tests, so they compete for the same
// files.
const QString lockOwner = u"alice@example.com"_s;
// Holds "kind:path" for the child. In an ordinary run it is unset, and the child test skips.
const char* childVariable = "VELMORA_PERSONAL_CHILD";

// The default name is the lock of the ordinary process; the extension test passes the journal's
// lock name instead.
QString lockFile(const QString& who, const QString& name = u"learning.lock"_s) {
    return PersonalStorage::folder(who) + u'/' + name;
}

// True when another open of the lock file could not take it now.
bool isLocked(const QString& path) {
    // A lock taken through one open also conflicts with a second open in the same process, so a
    // test can probe a lock it holds itself. TryOnce matters: a waiting probe would block forever
    // on its own thread. A lock won here is a temporary and is given up at once.
    return !FileLock::acquire(path, FileLock::Mode::Exclusive, FileLock::Wait::TryOnce).has_value();
}

// Counts discards of the read index while alive.
struct DiscardCounter {
    int count = 0;
    DiscardCounter() {
        // The callback keeps a pointer to this object, so the counter must stay in scope for as
        // long as a lock call may report a discard.
        PersonalStorage::setReadIndexDiscarder([this] { ++count; });
    }
    // Takes the callback out before count is gone; otherwise a later test's discard would write to
    // a dead object.
    ~DiscardCounter() { PersonalStorage::setReadIndexDiscarder({}); }
};

// Starts this test program again to run PersonalChildProcess.Run with the given task.
std::unique_ptr<QProcess> startChild(const QString& task) {
    auto child = std::make_unique<QProcess>();
    // Starting from this process's environment, and not an empty one, lets the child inherit the
    // settings the parent runs under.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(childVariable), task);
    child->setProcessEnvironment(env);
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The filter keeps the child to the one test that reads the task, so it never runs the tests
    // that start children.
    child->start(QCoreApplication::applicationFilePath(), {u"--gtest_filter=PersonalChildProcess.Run"_s});
    // This is an EXPECT because an ASSERT returns without a value, which a function returning a
    // pointer does not allow.
    EXPECT_TRUE(child->waitForStarted(30'000));
    return child;
}

// Waits until the kernel lists `pid` as waiting for an flock (a "->" line of /proc/locks).
bool waitsForAnFlock(qint64 pid) {
    // The spaces on both sides match the whole number only: 123 is not found inside 1234 or 5123.
    const QByteArray needle = " " + QByteArray::number(pid) + " ";
    // 2,000 rounds with a pause of 5 ms give the child about ten seconds to reach the lock before
    // the answer is false.
    for (int attempt = 0; attempt < 2'000; ++attempt) {
        // Opened anew in each round, so that each read gets the current list of locks.
        QFile locks(u"/proc/locks"_s);
        if (locks.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : locks.readAll().split('\n')) {
                if (line.contains("-> FLOCK") && line.contains(needle)) {
                    return true;
                }
            }
        }
        QThread::msleep(5);
    }
    return false;
}
} // namespace

// The other side of the cross-process tests; skipped unless a test started this program for it.
TEST(PersonalChildProcess, Run) {
    const QString task = qEnvironmentVariable(childVariable);
    if (task.isEmpty()) {
        GTEST_SKIP() << "runs only as the child of a cross-process test";
    }
    const QString kind = task.section(u':', 0, 0);
    // Takes everything after the first colon, so a path that contains colons itself stays whole:
    // "lock:/a:b" gives "/a:b".
    const QString path = task.section(u':', 1);
    if (kind == u"lock") {
        // Blocks here while the parent holds the lock. The marker is made inside the body, so its
        // existence proves that the child got in.
        PersonalStorage::withLearningLock(lockOwner, [&] {
            QFile marker(path);
            ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        });
    } else if (kind == u"clock") {
        // The child's wall clock stands still too, so its values can only move on through the
        // stored clock it shares with the parent.
        TestClock clock;
        QByteArray out;
        // The parent expects exactly this number of lines, so the two counts must change together.
        for (int i = 0; i < 50; ++i) {
            out += QByteArray::number(PersonalStorage::nextClock(0, lockOwner)) + '\n';
        }
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(out);
    }
}

// If the inner call opened and locked the file again, it would wait for the outer call on the same
// thread and never return. Getting 42 back shows that it ran and that the result passes through
// both levels.
TEST(PersonalLearningLock, ReentryRunsAtOnceWithoutASecondFileLock) {
    TempHome home;
    const QString path = lockFile(lockOwner);
    const int result = PersonalStorage::withLearningLock(lockOwner, [&] {
        EXPECT_TRUE(isLocked(path));
        return PersonalStorage::withLearningLock(lockOwner, [&] {
            EXPECT_TRUE(isLocked(path));
            return 42;
        });
    });
    EXPECT_EQ(result, 42);
    // The file is free only once the outermost call has ended.
    EXPECT_FALSE(isLocked(path));
}

// Re-entry counts per owner: holding one owner's lock gives no claim to another's, so the nested
// call takes a second file and gives back only that one.
TEST(PersonalLearningLock, AnotherOwnerTakesItsOwnFileToo) {
    TempHome home;
    const QString mine = lockFile(lockOwner);
    const QString theirs = lockFile(u"local"_s);
    PersonalStorage::withLearningLock(lockOwner, [&] {
        EXPECT_FALSE(isLocked(theirs));
        PersonalStorage::withLearningLock(u"local"_s, [&] {
            EXPECT_TRUE(isLocked(mine));
            EXPECT_TRUE(isLocked(theirs));
        });
        EXPECT_FALSE(isLocked(theirs));
        EXPECT_TRUE(isLocked(mine));
    });
    EXPECT_FALSE(isLocked(mine));
}

// Follows the discard count through three calls: one failing body makes 1, a body that succeeds
// adds nothing, and a failure inside a re-entry adds one for each level, making 3.
TEST(PersonalLearningLock, BodyFailureReachesTheCallerAndReleasesEverything) {
    TempHome home;
    DiscardCounter discards;
    EXPECT_THROW(
        PersonalStorage::withLearningLock(lockOwner, [] { throw std::runtime_error("body failed"); }),
        std::runtime_error);
    // A body that throws may have left its work half done, and the read index is discarded once
    // for it.
    EXPECT_EQ(discards.count, 1);
    EXPECT_FALSE(isLocked(lockFile(lockOwner)));
    // The owner is no longer a holder: a new entry takes the file lock afresh.
    PersonalStorage::withLearningLock(lockOwner, [&] { EXPECT_TRUE(isLocked(lockFile(lockOwner))); });
    EXPECT_EQ(discards.count, 1);

    // A failure inside a re-entry discards at both levels, and the outer work still releases.
    EXPECT_THROW(
        PersonalStorage::withLearningLock(
            lockOwner,
            [] { PersonalStorage::withLearningLock(lockOwner, [] { throw std::logic_error("inner"); }); }),
        std::logic_error);
    EXPECT_EQ(discards.count, 3);
    EXPECT_FALSE(isLocked(lockFile(lockOwner)));
}

TEST(PersonalLearningLock, UnusableLockFileIsAStorageFailureAndRunsNothing) {
    TempHome home;
    DiscardCounter discards;
    ASSERT_TRUE(QDir().mkpath(lockFile(lockOwner))); // a folder where the lock file belongs
    bool ran = false;
    // The lock file cannot be opened while a folder has its name, and that error arrives as a
    // Failure of kind Storage, before the body starts.
    EXPECT_EQ(failureOf([&] { PersonalStorage::withLearningLock(lockOwner, [&] { ran = true; }); }),
              Failure::Kind::Storage);
    EXPECT_FALSE(ran);
    // The discard happens here as well, although the body never ran.
    EXPECT_EQ(discards.count, 1);
    EXPECT_TRUE(QFileInfo(lockFile(lockOwner)).isDir());

    // The owner's folder itself cannot be made: the file system's error, nothing run, nothing lost.
    const QString account = QFileInfo(PersonalStorage::folder(u"local"_s)).path();
    // The parent of the owner's folder is replaced by a plain file, so no folder can be made below
    // it. This error comes before the lock is tried and stays a PosixError, not a Failure.
    QDir(account).removeRecursively();
    QFile blocker(account);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write("data");
    blocker.close();
    EXPECT_THROW(PersonalStorage::withLearningLock(u"local"_s, [&] { ran = true; }), PosixError);
    EXPECT_FALSE(ran);
    // Still the four bytes of "data": the failed call neither replaced nor emptied the file in its
    // way.
    EXPECT_EQ(QFile(account).size(), 4);
}

TEST(PersonalLearningLock, ExtensionUsesTheJournalLockInstead) {
    TempHome home;
    DiscardCounter discards;
    // The process kind holds for the whole test program, so it is put back below; otherwise later
    // tests would run as an extension.
    PersonalStorage::injectProcessKind(PersonalStorage::ProcessKind::AppExtension);
    const QString journal = lockFile(lockOwner, u"keyboard-journal.lock"_s);
    PersonalStorage::withLearningLock(lockOwner, [&] {
        EXPECT_TRUE(isLocked(journal));
        // Both functions lock the same file here, so this nested call can only return if they also
        // share the record of who holds it.
        PersonalKeyboardLearning::withJournalLock(lockOwner, [&] { EXPECT_TRUE(isLocked(journal)); });
    });
    EXPECT_FALSE(isLocked(journal));
    // The ordinary lock file is not even created by an extension.
    EXPECT_FALSE(QFile::exists(lockFile(lockOwner)));
    EXPECT_THROW(PersonalStorage::withLearningLock(lockOwner, [] { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // Unlike in the ordinary process, a failing body causes no discard here.
    EXPECT_EQ(discards.count, 0);
    PersonalStorage::injectProcessKind(std::nullopt);

    ASSERT_TRUE(QDir().mkpath(lockFile(u"local"_s, u"keyboard-journal.lock"_s)));
    // A journal lock file that cannot be opened gives the same kind of failure as the learning
    // lock does.
    EXPECT_EQ(failureOf([] { PersonalKeyboardLearning::withJournalLock(u"local"_s, [] {}); }),
              Failure::Kind::Storage);
}

TEST(PersonalLearningLock, ASecondProcessWaitsUntilTheFirstReleases) {
    TempHome home;
    const QString marker = home.file(u"child-entered"_s);
    // Declared outside the body so that the process lives on after the lock is released and can be
    // waited for.
    std::unique_ptr<QProcess> child;
    PersonalStorage::withLearningLock(lockOwner, [&] {
        child = startChild(u"lock:"_s + marker);
        // Seeing the child queued in the kernel shows that it is held up by the lock. A missing
        // marker alone could also mean that it was still starting.
        ASSERT_TRUE(waitsForAnFlock(child->processId()));
        EXPECT_FALSE(QFile::exists(marker));
    });
    ASSERT_TRUE(child);
    // This wait must come after the lock is released: inside the body, parent and child would wait
    // for each other until the timeout.
    ASSERT_TRUE(child->waitForFinished(30'000));
    EXPECT_EQ(child->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child->exitCode(), 0);
    EXPECT_TRUE(QFile::exists(marker));
}

// Each clock is the larger of the wall clock and one more than the larger of the stored value and
// the given floor. From now this gives now, now + 1, now + 10 once the wall clock moves ahead, and
// now + 101 for a floor of now + 100.
TEST(PersonalClock, FollowsTheWallClockAndNeverGoesBack) {
    TempHome home;
    TestClock clock;
    const qint64 now = clock.nowMs();
    const QString file = PersonalStorage::folder(lockOwner) + u"/clock"_s;

    EXPECT_EQ(PersonalStorage::nextClock(0, lockOwner), now);
    QFile stored(file);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    // The file holds the last value given out as plain decimal digits, with no line break.
    EXPECT_EQ(stored.readAll(), QByteArray::number(now));
    stored.close();

    EXPECT_EQ(PersonalStorage::nextClock(0, lockOwner), now + 1); // the wall clock stands still in this test
    clock.advance(10);
    EXPECT_EQ(PersonalStorage::nextClock(0, lockOwner), now + 10);
    EXPECT_EQ(PersonalStorage::nextClock(now + 100, lockOwner), now + 101);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), QByteArray::number(now + 101));
}

// An edit's operations take their clocks at once: consecutive values, the last one stored, so the next clock
// comes after all of them; at the end of the range they stay there.
TEST(PersonalClock, ReservesConsecutiveValuesAtOnce) {
    TempHome home;
    TestClock clock;
    const qint64 now = clock.nowMs();
    const QString file = PersonalStorage::folder(lockOwner) + u"/clock"_s;

    // Three values from now are now, now + 1 and now + 2. Only the first is returned, and the next
    // clock is now + 3.
    EXPECT_EQ(PersonalStorage::reserveClocks(0, 3, lockOwner), now);
    EXPECT_EQ(PersonalStorage::nextClock(0, lockOwner), now + 3);
    // The floor wins here: the values are now + 11 and now + 12, so the next is now + 13.
    EXPECT_EQ(PersonalStorage::reserveClocks(now + 10, 2, lockOwner), now + 11);
    EXPECT_EQ(PersonalStorage::nextClock(0, lockOwner), now + 13);

    const qint64 largest = std::numeric_limits<qint64>::max();
    // Only two of the five values fit, largest - 1 and largest. The rest stay at largest and do
    // not overflow into negative numbers.
    EXPECT_EQ(PersonalStorage::reserveClocks(largest - 2, 5, lockOwner), largest - 1);
    QFile stored(file);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), QByteArray::number(largest));
    // The floor carries this result, since a stored value this large is not adopted.
    EXPECT_EQ(PersonalStorage::nextClock(largest, lockOwner), largest);
}

TEST(PersonalClock, StoredValueRules) {
    TempHome home;
    TestClock clock;
    const qint64 now = clock.nowMs();
    const QByteArray ahead = QByteArray::number(now + 5000);
    // With a floor of 0, first is the stored value plus one if that value is adopted and not
    // behind the wall clock, and the wall clock otherwise. A stored 12 would only lead to 13, so
    // now wins.
    const struct {
        const char* name;
        QByteArray stored;
        qint64 first;
    } cases[] = {
        {"a value ahead of the wall clock", ahead, now + 5001},
        {"a plus sign", "+" + ahead, now + 5001},
        {"plus twelve", "+12", now},
        {"a leading space", " " + ahead, now},
        {"space twelve", " 12", now},
        {"a line break", ahead + "\n", now},
        {"letters", "abc", now},
        {"empty", "", now},
        {"a sign alone", "-", now},
        {"beyond 64 bits", "99999999999999999999", now},
        {"negative", "-5", now},
        // Clocks travel as numbers of at most 2^53 - 1: a stored value that leaves no room under that is
        // damage, never adopted.
        {"just below the largest adopted value", QByteArray::number(PersonalStorage::largestAdoptedClock - 1),
         PersonalStorage::largestAdoptedClock},
        {"just beyond the largest adopted value",
         QByteArray::number(PersonalStorage::largestAdoptedClock + 1), now},
        {"the top of the wire range", "9007199254740991", now},
        {"the largest 64-bit value", "9223372036854775807", now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = PersonalStorage::folder(lockOwner) + u"/clock"_s;
        QFile stored(file);
        // Truncate matters because the cases share one file: the digits of a longer earlier value
        // must not remain behind a shorter one.
        ASSERT_TRUE(stored.open(QIODevice::WriteOnly | QIODevice::Truncate));
        stored.write(c.stored);
        stored.close();
        const qint64 first = PersonalStorage::nextClock(0, lockOwner);
        EXPECT_EQ(first, c.first);
        // The second call shows that the first one replaced even a damaged value with one that can
        // be read back.
        EXPECT_EQ(PersonalStorage::nextClock(0, lockOwner), first + 1);
    }
    // The limit on stored values does not apply to the floor, which is kept at the very top
    // without overflowing.
    EXPECT_EQ(PersonalStorage::nextClock(std::numeric_limits<qint64>::max(), u"other"_s),
              std::numeric_limits<qint64>::max());
}

TEST(PersonalClock, UnusableFilesFallBackToTheWallClockAndLoseNothing) {
    TempHome home;
    InMemoryKeychain keychain;
    TestClock clock;
    const qint64 now = clock.nowMs();

    // "clock" is a folder: it reads as 0 and cannot be written; the result still comes.
    ASSERT_TRUE(QDir().mkpath(PersonalStorage::folder(lockOwner) + u"/clock"_s));
    EXPECT_EQ(PersonalStorage::nextClock(0, lockOwner), now);
    // A floor of 7 asks for at least 8, which is far behind the wall clock.
    EXPECT_EQ(PersonalStorage::nextClock(7, lockOwner), now);
    EXPECT_TRUE(QFileInfo(PersonalStorage::folder(lockOwner) + u"/clock"_s).isDir());

    // "clock.lock" cannot be opened: the wall clock as it is, without the stored value or after.
    const QString folder = PersonalStorage::folder(u"local"_s);
    QFile stored(folder + u"/clock"_s);
    ASSERT_TRUE(stored.open(QIODevice::WriteOnly));
    stored.write(QByteArray::number(now + 5000));
    stored.close();
    ASSERT_TRUE(QDir().mkpath(folder + u"/clock.lock"_s));
    // Without the lock even the floor of now + 9000 is left out, and the stored value is neither
    // read nor replaced.
    EXPECT_EQ(PersonalStorage::nextClock(now + 9000, u"local"_s), now);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), QByteArray::number(now + 5000));
    stored.close();

    // Without an owner the active owner's clock is used.
    PersonalStorage::setActiveOwner(u"carol"_s);
    EXPECT_EQ(PersonalStorage::nextClock(now + 40), now + 41);
    EXPECT_TRUE(QFile::exists(PersonalStorage::folder(u"carol"_s) + u"/clock"_s));
}

TEST(PersonalClock, StrictlyIncreasingAcrossProcesses) {
    TempHome home;
    TestClock clock; // stands still, so only the shared file keeps the values apart
    const QString childOut = home.file(u"child-clocks"_s);
    PersonalStorage::nextClock(0, lockOwner); // create the folder and files before racing
    auto child = startChild(u"clock:"_s + childOut);
    // Draw clocks for as long as the child does, so the two really interleave.
    QList<qint64> mine;
    // The size limit ends the loop even if the child hangs; the checks after it then report the
    // child as still running.
    while (child->state() != QProcess::NotRunning && mine.size() < 100'000) {
        mine.append(PersonalStorage::nextClock(0, lockOwner));
        // Returns at once but lets QProcess notice that the child has ended. No event loop runs
        // here, so without this call state() would not change.
        child->waitForFinished(0);
    }
    child->waitForFinished(30'000);
    ASSERT_EQ(child->state(), QProcess::NotRunning);
    ASSERT_EQ(child->exitCode(), 0);
    QFile file(childOut);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QList<qint64> theirs;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // The text ends in a line break, so the split leaves an empty last piece that is not a
        // clock.
        if (!line.isEmpty()) {
            theirs.append(line.toLongLong());
        }
    }
    ASSERT_EQ(theirs.size(), 50);
    // is_sorted accepts equal neighbours, so this shows only the order; the set below shows that
    // no value came twice.
    EXPECT_TRUE(std::is_sorted(mine.cbegin(), mine.cend()) && std::is_sorted(theirs.cbegin(), theirs.cend()));
    QSet<qint64> all(mine.cbegin(), mine.cend());
    all.unite(QSet<qint64>(theirs.cbegin(), theirs.cend()));
    // A value drawn twice, in one process or by both, would make the set smaller than the two
    // lists together.
    EXPECT_EQ(all.size(), mine.size() + theirs.size());
    EXPECT_GT(theirs.last(), mine.first()); // they overlapped in time
}
