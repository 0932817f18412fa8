/*
 * Tests the disk learning index against real files: how it builds its rows from a projection and
 * an inbox of sealed operations, and how later opens bring it up to date. An open with unchanged
 * sources returns the same object, operations that sort after the last applied one are added to
 * it, and other changes make it rebuild in place. Tests therefore keep the first pointer, change
 * files, call Index::open again and read the activity counters and rows. The rest covers damaged
 * and stray files, database files on disk, and which index is current.
 */
#include "LearningStoreFixture.h"
#include "PersonalTestSupport.h"

#include "personal/PersonalDiskLearningIndex.h"
#include "personal/PersonalStorage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

using Index = PersonalDiskLearningIndex;
using PersonalTest::failureOf;

const QList<PersonalCategory> words = {PersonalCategory::Words};

// Deleted rows are left out by default; tests that check deletion have to ask for them.
QList<PersonalLearningRow> readRows(const std::shared_ptr<Index>& index,
                                    const QList<PersonalCategory>& categories = words,
                                    bool includeDeleted = false) {
    QList<PersonalLearningRow> rows;
    index->rows(categories, includeDeleted, [&](const PersonalLearningRow& row) { rows.append(row); });
    return rows;
}

PersonalValues textValues(const QString& value) {
    return {{QStringLiteral("text"), PersonalValue::string(value)}};
}

// A count is stored as a field and also feeds the row's per-device components, so operations
// carrying it follow the counter rule as well as the field rule.
PersonalValues count(qint64 value) {
    return {{QStringLiteral("count"), PersonalValue::number(value)}};
}

class PersonalDiskLearningIndexTest : public LearningStoreFixture {
protected:
    // The rows a fresh index builds from the same files: what every incremental path must agree with.
    QList<PersonalLearningRow> freshRows() {
        // The discard forces a real build, since an open would otherwise return the index under
        // test. It also means that the index under test is no longer current afterwards.
        Index::discardCurrent();
        return readRows(Index::open(owner), words, true);
    }

    // One projection row and two inbox operations, opened once.
    std::shared_ptr<Index> openBuilt() {
        // Later tests rely on this order: a comes from the projection, then b at (5, "20") and c
        // at (7, "30"). New operations are judged against that last pair.
        writeProjection({row(QStringLiteral("a"), textValues(QStringLiteral("A")))});
        writeInboxFile(
            operation(QStringLiteral("20"), 5, QStringLiteral("b"), textValues(QStringLiteral("B"))));
        writeInboxFile(
            operation(QStringLiteral("30"), 7, QStringLiteral("c"), textValues(QStringLiteral("C"))));
        return Index::open(owner);
    }
};

TEST_F(PersonalDiskLearningIndexTest, ReopeningUnchangedSourcesRunsNoSql) {
    const auto first = openBuilt();
    EXPECT_EQ(readRows(first).size(), 3);
    // The count is taken after the rows are read, so the statements of that read do not count
    // against the second open.
    const quint64 statements = first->activity().statements;

    const auto second = Index::open(owner);
    // Pointer equality, not equal content: the open has to return the very same object.
    EXPECT_EQ(second, first);
    EXPECT_EQ(Index::current(), first);
    EXPECT_EQ(second->activity().statements, statements);
    EXPECT_EQ(second->activity().rebuilds, 1u);
}

TEST_F(PersonalDiskLearningIndexTest, OperationsSortingAfterTheLastOneApplyIncrementally) {
    const auto index = openBuilt();
    // Files are written in the order 40, 31, 41 but applied by clock and then id: (7, "31"), (9,
    // "40"), (9, "41"). All three sort after (7, "30"), so no rebuild is needed.
    writeInboxFile(operation(QStringLiteral("40"), 9, QStringLiteral("d")));
    writeInboxFile(operation(QStringLiteral("31"), 7, QStringLiteral("e"))); // same clock, greater id
    // Row b exists already, so this operation changes its text and leaves it at its position
    // instead of adding a row.
    writeInboxFile(operation(QStringLiteral("41"), 9, QStringLiteral("b"), textValues(QStringLiteral("B2"))));
    // The result can be ignored because the open updates the object that index already points to.
    Index::open(owner);

    EXPECT_EQ(index->activity().rebuilds, 1u);
    // Three files picked up by one open count as one update.
    EXPECT_EQ(index->activity().incrementalUpdates, 1u);
    EXPECT_EQ(index->lastOrder(), std::pair(qint64(9), QStringLiteral("41")));
    const auto rows = readRows(index);
    // e comes before d although its file was written later, because clock 7 sorts before clock 9.
    EXPECT_EQ(entities(rows), QStringList({entity(QStringLiteral("a")), entity(QStringLiteral("b")),
                                           entity(QStringLiteral("c")), entity(QStringLiteral("e")),
                                           entity(QStringLiteral("d"))}));
    EXPECT_EQ(rows.at(1).fields, textValues(QStringLiteral("B2")));
    // The left side leaves deleted rows out and freshRows includes them; they can be equal because
    // nothing here is deleted.
    EXPECT_EQ(rows, freshRows());
}

// The change is applied between two opens. It takes the base fixture, so a lambda can use nothing
// that the derived test classes add.
struct SourceChange {
    const char* name;
    std::function<void(LearningStoreFixture&)> apply;
};

class PersonalDiskLearningIndexRebuildTest : public PersonalDiskLearningIndexTest,
                                             public ::testing::WithParamInterface<SourceChange> {};

// Two rebuilds are the first build plus one for the change. No incremental update may be counted,
// so a change that cannot be appended goes straight to the rebuild.
TEST_P(PersonalDiskLearningIndexRebuildTest, RebuildsToTheRowsOfAFreshIndex) {
    const auto index = openBuilt();
    GetParam().apply(*this);
    Index::open(owner);
    EXPECT_EQ(index->activity().rebuilds, 2u);
    EXPECT_EQ(index->activity().incrementalUpdates, 0u);
    EXPECT_EQ(readRows(index, words, true), freshRows());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PersonalDiskLearningIndexRebuildTest,
    ::testing::Values(SourceChange{"OperationBeforeTheLastApplied",
                                   [](LearningStoreFixture& f) {
                                       // Clock 6 falls between the applied 5 and 7, so x belongs
                                       // between b and c and cannot be appended.
                                       f.writeInboxFile(PersonalTest::operation(QStringLiteral("10"), 6,
                                                                                QStringLiteral("x")));
                                   }},
                      SourceChange{"EqualClockSmallerId",
                                   [](LearningStoreFixture& f) {
                                       // The clock ties at 7, so the id decides: "29" sorts before
                                       // the applied "30".
                                       f.writeInboxFile(PersonalTest::operation(QStringLiteral("29"), 7,
                                                                                QStringLiteral("x")));
                                   }},
                      SourceChange{"InboxFileRemoved",
                                   [](LearningStoreFixture& f) {
                                       // An operation already applied cannot be taken back out of
                                       // the rows, so row b disappears only through a rebuild.
                                       QFile::remove(f.inboxFolder() + QStringLiteral("/20.sealed"));
                                   }},
                      SourceChange{"InboxFileRewritten",
                                   [](LearningStoreFixture& f) {
                                       // This is the same operation as before, written to the same
                                       // file name. The change is noticed from the file and not
                                       // from a difference in the operation, and the rows come out
                                       // equal.
                                       f.writeInboxFile(PersonalTest::operation(
                                           QStringLiteral("20"), 5, QStringLiteral("b"),
                                           textValues(QStringLiteral("B"))));
                                   }},
                      SourceChange{"ProjectionReplaced",
                                   [](LearningStoreFixture& f) {
                                       // Projection rows keep the order of the file, so z comes
                                       // first and a moves behind it; positions handed out earlier
                                       // no longer hold.
                                       f.writeProjection({LearningStoreFixture::row(QStringLiteral("z")),
                                                          LearningStoreFixture::row(QStringLiteral("a"))});
                                   }},
                      SourceChange{"ProjectionRemoved",
                                   [](LearningStoreFixture& f) {
                                       // A missing projection is a valid state: b and c remain,
                                       // built from the inbox alone.
                                       QFile::remove(f.projectionPath());
                                   }}),
    [](const ::testing::TestParamInfo<SourceChange>& info) { return std::string(info.param.name); });

// Both operations have clock 3, so id "1" puts early at position 0 and id "2" puts late at 1,
// against the order of writing. The next free position is then 2.
TEST_F(PersonalDiskLearningIndexTest, WithoutProjectionRowsComeFromTheInboxFromPositionZero) {
    writeInboxFile(operation(QStringLiteral("2"), 3, QStringLiteral("late")));
    writeInboxFile(operation(QStringLiteral("1"), 3, QStringLiteral("early")));
    const auto index = Index::open(owner);
    EXPECT_EQ(entities(readRows(index)),
              QStringList({entity(QStringLiteral("early")), entity(QStringLiteral("late"))}));
    EXPECT_EQ(index->nextPosition(), 2);
}

TEST_F(PersonalDiskLearningIndexTest, AppliesOperationsByItsOwnRule) {
    const QString other = QStringLiteral("device-b");
    // The arguments after the fields are category, generation, deleted flag and per-device
    // components. Each row sets up one rule, and the expected rows keep this order since no
    // operation below adds a new one.
    writeProjection({
        row(QStringLiteral("gen1"), textValues(QStringLiteral("kept")), PersonalCategory::Words, 1),
        row(QStringLiteral("gone"), textValues(QStringLiteral("old")), PersonalCategory::Words, 0, true),
        row(QStringLiteral("counted"), {}, PersonalCategory::Words, 0, false,
            {{QStringLiteral("device-a"), 5}}),
        row(QStringLiteral("removed"), textValues(QStringLiteral("stays")), PersonalCategory::Words, 0, false,
            {{QStringLiteral("device-a"), 2}}),
    });
    // Another generation, and a deleted row, take no operation; a reset is only a field update here.
    writeInboxFile(operation(QStringLiteral("01"), 1, QStringLiteral("gen1"), textValues(QStringLiteral("x")),
                             QStringLiteral("set"), 0));
    writeInboxFile(operation(QStringLiteral("02"), 2, QStringLiteral("gen1"), textValues(QStringLiteral("y")),
                             QStringLiteral("reset"), 2));
    writeInboxFile(
        operation(QStringLiteral("03"), 3, QStringLiteral("gone"), textValues(QStringLiteral("new"))));
    // Counters keep the larger value per device; another device adds a component.
    writeInboxFile(operation(QStringLiteral("04"), 4, QStringLiteral("counted"), count(3)));
    // counterDeviceId sends this count to the component of device-b, which had none, so it starts
    // at 4. Without that field the value would be held against device-a's 5 and be lost from the
    // components.
    writeInboxFile(operation(QStringLiteral("05"), 5, QStringLiteral("counted"),
                             {{QStringLiteral("count"), PersonalValue::number(4)},
                              {QStringLiteral("counterDeviceId"), PersonalValue::string(other)}}));
    // A delete keeps fields and components.
    writeInboxFile(operation(QStringLiteral("06"), 6, QStringLiteral("removed"),
                             textValues(QStringLiteral("ignored")), QStringLiteral("delete")));

    const auto rows = readRows(Index::open(owner), words, true);
    ASSERT_EQ(rows.size(), 4);
    // The whole row is compared, so this also shows that the refused operations left the
    // generation at 1.
    EXPECT_EQ(rows.at(0),
              row(QStringLiteral("gen1"), textValues(QStringLiteral("kept")), PersonalCategory::Words, 1));
    EXPECT_EQ(rows.at(1), row(QStringLiteral("gone"), textValues(QStringLiteral("old")),
                              PersonalCategory::Words, 0, true));
    // Neither device overwrites the other. The count field below follows the last operation
    // instead, which is why it is 4 while device-a still holds 5.
    EXPECT_EQ(rows.at(2).components, (QMap<QString, qint64>{{QStringLiteral("device-a"), 5}, {other, 4}}));
    EXPECT_EQ(rows.at(2).fields, count(4)); // the last count is a field too, counterDeviceId never is
    // The delete sets the flag and nothing else: the text it carried is dropped, and the component
    // of 2 survives.
    EXPECT_EQ(rows.at(3), row(QStringLiteral("removed"), textValues(QStringLiteral("stays")),
                              PersonalCategory::Words, 0, true, {{QStringLiteral("device-a"), 2}}));
    // gen1 and counted are left; gone was deleted from the start and removed by operation 06.
    EXPECT_EQ(readRows(Index::current()).size(), 2); // deleted rows only when asked for
}

// Positions run across categories: s1, w1 and s2 from the projection, then w2 from the inbox.
// Reading goes category by category in the order asked and by position within each, so w1 and w2
// come first.
TEST_F(PersonalDiskLearningIndexTest, ReadsCategoriesInTheOrderAsked) {
    writeProjection({row(QStringLiteral("s1"), {}, PersonalCategory::Settings), row(QStringLiteral("w1")),
                     row(QStringLiteral("s2"), {}, PersonalCategory::Settings)});
    writeInboxFile(operation(QStringLiteral("1"), 1, QStringLiteral("w2")));
    const auto index = Index::open(owner);
    EXPECT_EQ(entities(readRows(index, {PersonalCategory::Words, PersonalCategory::Settings})),
              QStringList({entity(QStringLiteral("w1")), entity(QStringLiteral("w2")),
                           entity(QStringLiteral("s1"), PersonalCategory::Settings),
                           entity(QStringLiteral("s2"), PersonalCategory::Settings)}));
    // An empty list means no categories, not all of them.
    EXPECT_TRUE(readRows(index, {}).isEmpty());
}

TEST_F(PersonalDiskLearningIndexTest, DamagedInboxFilesAreMovedAsideAndSkipped) {
    writeInboxFile(operation(QStringLiteral("1"), 1, QStringLiteral("good")));
    writeInboxFile(operation(QStringLiteral("2"), 2, QStringLiteral("moved")));
    // A file under another id's name no longer opens; a file of garbage neither.
    QFile::rename(inboxFolder() + QStringLiteral("/2.sealed"), inboxFolder() + QStringLiteral("/3.sealed"));
    QFile garbage(inboxFolder() + QStringLiteral("/4.sealed"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write("not sealed");
    garbage.close();

    const auto index = Index::open(owner);
    EXPECT_EQ(entities(readRows(index)), QStringList({entity(QStringLiteral("good"))}));
    // Damaged files leave the inbox, so later opens do not meet them again; they are kept in
    // another folder instead of being deleted.
    EXPECT_EQ(QDir(inboxFolder()).entryList(QDir::Files), QStringList({QStringLiteral("1.sealed")}));
    EXPECT_EQ(QDir(folder() + QStringLiteral("/inbox-damaged")).entryList(QDir::Files).size(), 2);

    // Moving files away changes the inbox during the open itself. The next open must still see it
    // as unchanged and run no SQL.
    const quint64 statements = index->activity().statements;
    Index::open(owner);
    EXPECT_EQ(index->activity().statements, statements);

    // Moved aside by an update that then has to rebuild: the rebuild goes on without it.
    writeInboxFile(operation(QStringLiteral("0"), 0, QStringLiteral("early")));
    QFile::copy(inboxFolder() + QStringLiteral("/1.sealed"), inboxFolder() + QStringLiteral("/5.sealed"));
    EXPECT_EQ(entities(readRows(Index::open(owner))),
              QStringList({entity(QStringLiteral("early")), entity(QStringLiteral("good"))}));
    EXPECT_EQ(index->activity().rebuilds, 2u);
    EXPECT_EQ(QDir(folder() + QStringLiteral("/inbox-damaged")).entryList(QDir::Files).size(), 3);
}

TEST_F(PersonalDiskLearningIndexTest, StrayInboxEntriesAreLeftOut) {
    writeInboxFile(operation(QStringLiteral("1"), 1, QStringLiteral("good")));
    // A directory with the right suffix is a stray too, so the name alone does not make an entry
    // an inbox file.
    ASSERT_TRUE(QDir().mkpath(inboxFolder() + QStringLiteral("/folder.sealed")));
    // The byte 0xff is not valid UTF-8, so this name would not survive a round trip through
    // QString. It is therefore created with the system call on raw bytes.
    const int fd = ::open(QByteArray(QFile::encodeName(inboxFolder()) + "/bad\xff.sealed").constData(),
                          O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);

    const auto index = Index::open(owner); // failed on every read before
    EXPECT_EQ(entities(readRows(index)), QStringList({entity(QStringLiteral("good"))}));
    EXPECT_EQ(index->sourceFiles().keys(), QStringList({QStringLiteral("1.sealed")}));
    // Strays are ignored where they lie. They are not treated as damaged, and the folder for
    // damaged files is not even created.
    EXPECT_FALSE(QFileInfo::exists(folder() + QStringLiteral("/inbox-damaged")));
    const quint64 statements = index->activity().statements;
    Index::open(owner);
    // Strays must not make the sources look changed, or each open would do the work again.
    EXPECT_EQ(index->activity().statements, statements);
}

TEST_F(PersonalDiskLearningIndexTest, RefusesToOpenInAnAppExtension) {
    runAsExtension();
    // The refusal is a storage failure thrown by the open, and no index becomes current.
    EXPECT_EQ(failureOf([&] { Index::open(owner); }), PersonalCrypto::Failure::Kind::Storage);
    EXPECT_FALSE(Index::current());
}

TEST_F(PersonalDiskLearningIndexTest, ForeignDatabaseFileOfOurNameIsReplaced) {
    // The database name carries the process id, so a file of that name can already exist when an
    // id is used again.
    const QString path =
        folder() + QStringLiteral("/read-index-") + QString::number(::getpid()) + QStringLiteral(".sqlite");
    QFile foreign(path);
    ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
    foreign.write(QByteArray(4096, 'x'));
    foreign.close();
    // SQLite takes a file with this suffix for the rollback journal of the database beside it, so
    // the index has to get rid of both before it can start clean.
    QFile journal(path + QStringLiteral("-journal"));
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    journal.write(QByteArray(4096, 'y'));
    journal.close();

    writeProjection({row(QStringLiteral("a"))});
    const auto index = Index::open(owner);
    EXPECT_EQ(index->databasePath(), path);
    EXPECT_EQ(readRows(index).size(), 1);
}

TEST_F(PersonalDiskLearningIndexTest, SweepsOnlyDatabasesOfEndedProcesses) {
    const QDir dir(folder());
    auto touch = [&](const QString& name) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    const QString ended = QStringLiteral("read-index-2147483000.sqlite"); // beyond any pid_max
    // The parent process is alive while the test runs, so its database must be left alone.
    const QString running =
        QStringLiteral("read-index-") + QString::number(::getppid()) + QStringLiteral(".sqlite");
    // None of the other names carries a plain positive process id. "+12" matters because a number
    // parser can accept the sign, and 0 because it is a number but names no process whose end
    // could be checked.
    const QStringList kept = {running, QStringLiteral("read-index-snapshot.sqlite"),
                              QStringLiteral("read-index-0.sqlite"), QStringLiteral("read-index-+12.sqlite"),
                              QStringLiteral("read-index-.sqlite")};
    touch(ended);
    touch(ended + QStringLiteral("-journal"));
    for (const QString& name : kept) {
        touch(name);
    }

    const auto index = Index::open(owner);
    EXPECT_FALSE(dir.exists(ended));
    EXPECT_FALSE(dir.exists(ended + QStringLiteral("-journal")));
    for (const QString& name : kept) {
        EXPECT_TRUE(dir.exists(name)) << name.toStdString();
    }
    // The index's own database follows the same naming pattern and must survive the sweep.
    EXPECT_TRUE(QFileInfo::exists(index->databasePath()));
}

TEST_F(PersonalDiskLearningIndexTest, TearingDownDeletesTheDatabase) {
    // Only the path is kept. The temporary pointer is gone by the end of this statement, so the
    // test holds no reference that could outlive the discard.
    const QString path = openBuilt()->databasePath();
    EXPECT_TRUE(QFileInfo::exists(path));
    Index::discardCurrent();
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(PersonalDiskLearningIndexTest, AnotherOwnerGetsAnIndexOfItsOwn) {
    const QString other = QStringLiteral("someone@example.com");
    // Keeping this pointer holds the first index alive, so the comparison below is between two
    // live objects and not with an address used again.
    const auto local = openBuilt();
    writeInboxFile(operation(QStringLiteral("1"), 1, QStringLiteral("theirs")), other);
    const auto theirs = Index::open(other);
    EXPECT_NE(theirs, local);
    // One index is current at a time: opening for another owner takes the place of the first.
    EXPECT_EQ(Index::current(), theirs);
    EXPECT_EQ(entities(readRows(theirs)), QStringList({entity(QStringLiteral("theirs"))}));
}

TEST_F(PersonalDiskLearningIndexTest, FailedBuildLeavesNoCurrentIndex) {
    writeProjection({row(QStringLiteral("a"))});
    QFile projection(projectionPath());
    ASSERT_TRUE(projection.open(QIODevice::ReadWrite));
    // One byte is overwritten in place and the length stays the same. Unlike a damaged inbox file,
    // which is set aside and skipped, a damaged projection makes the open throw.
    projection.seek(20);
    projection.write("!");
    projection.close();

    EXPECT_THROW(Index::open(owner), std::exception);
    // A half-built index must not stay current, or a later open could return it with rows missing.
    EXPECT_FALSE(Index::current());

    // The failure does not stick: once the projection is readable, the next open builds normally.
    writeProjection({row(QStringLiteral("a"))});
    EXPECT_EQ(readRows(Index::open(owner)).size(), 1);
}

} // namespace
