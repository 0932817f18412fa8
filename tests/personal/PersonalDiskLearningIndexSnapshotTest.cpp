/*
 * Tests how the disk learning index starts from a saved snapshot: whether it restores the copy,
 * catches up with newer inbox files, or builds from the projection and inbox instead. The fixture
 * builds a real index, copies its database, seals a record that describes the copy, and drops the
 * index, so that the next Index::open has to choose a path. The activity counters show which path
 * ran, and the rows are compared with those of a build made after the record is deleted.
 */
#include "LearningStoreFixture.h"

#include "base/Json.h"
#include "personal/PersonalCrypto.h"
#include "personal/PersonalDiskLearningIndex.h"

#include <nlohmann/json.hpp>

#include <QFile>
#include <functional>
#include <sqlite3.h>

namespace {

using Index = PersonalDiskLearningIndex;

// Deleted rows are included, so a comparison of two results also notices a row that differs only
// in being deleted.
QList<PersonalLearningRow> readSnapshotRows(const std::shared_ptr<Index>& index) {
    QList<PersonalLearningRow> rows;
    index->rows({PersonalCategory::Words}, true, [&](const PersonalLearningRow& row) { rows.append(row); });
    return rows;
}

// The members are public because the Mismatch lambdas below are not members and reach them through
// a reference to the fixture.
class PersonalDiskLearningIndexSnapshotTest : public LearningStoreFixture {
public:
    QString snapshotDatabase() const { return folder() + u'/' + Index::snapshotDatabaseName; }
    QString snapshotRecord() const { return folder() + u'/' + Index::snapshotRecordName; }

    // An index of one projection row and two inbox operations, copied into a snapshot pair by the rule a
    // snapshot writer follows, then dropped.
    void writeSnapshot(const std::function<void(Json::Value&)>& editRecord = {},
                       const std::function<void(sqlite3*)>& editDatabase = {},
                       const QByteArray& context = Index::snapshotContext(owner)) {
        // The order of these sources fixes the expected values: row a takes position 0, and the
        // operations with clocks 5 and 7 take 1 and 2. That leaves nextPosition at 3 and the last
        // order at (7, "30").
        writeProjection({row(QStringLiteral("a"))});
        writeInboxFile(operation(QStringLiteral("20"), 5, QStringLiteral("b")));
        writeInboxFile(operation(QStringLiteral("30"), 7, QStringLiteral("c")));
        const auto index = Index::open(owner);
        // QFile::copy refuses to overwrite, so this helper can run once per folder; a second call
        // would stop here.
        ASSERT_TRUE(QFile::copy(index->databasePath(), snapshotDatabase()));
        // Edits to the database come before the digest is taken below, so an edited copy still
        // matches its record. A test that wants a digest mismatch has to change the file after
        // this helper returns.
        if (editDatabase) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(snapshotDatabase().toUtf8().constData(), &db), SQLITE_OK);
            editDatabase(db);
            sqlite3_close(db);
        }
        // Stamps are keyed by file name, so a later open can tell which inbox files are new and
        // which have gone.
        Json::Value files = Json::Value::object();
        for (const auto& stamp : index->sourceFiles()) {
            files[stamp.name.toStdString()] = stamp.toJson();
        }
        Json::Value record = {{"fingerprint", index->fingerprint().toStdString()},
                              {"projection", index->builtProjectionIdentity().toStdString()},
                              {"files", files},
                              {"nextPosition", index->nextPosition()},
                              {"lastClock", index->lastOrder()->first},
                              {"lastID", index->lastOrder()->second.toStdString()},
                              {"digest", Index::fileDigest(snapshotDatabase()).toStdString()}};
        // The record is edited before sealing, so it still opens with the right key and context
        // and just its content differs.
        if (editRecord) {
            editRecord(record);
        }
        QFile file(snapshotRecord());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The key is the owner's in every case; a caller can change the context alone, which is
        // enough to make the record unusable for this owner.
        file.write(PersonalCrypto::seal(Json::encodeOrThrow(record), PersonalCrypto::key(owner), context));
        file.close();
        // Without this, the next open would find the current index up to date and hand it back,
        // and the snapshot would not be tried.
        Index::discardCurrent();
    }

    // The rows an index builds without any snapshot.
    QList<PersonalLearningRow> rowsWithoutSnapshot() {
        // Both steps are needed: a current index would simply be returned, and a record left in
        // place could be restored again. The copied database may stay, since it is not used
        // without its record.
        Index::discardCurrent();
        QFile::remove(snapshotRecord());
        const auto rows = readSnapshotRows(Index::open(owner));
        Index::discardCurrent();
        return rows;
    }
};

TEST_F(PersonalDiskLearningIndexSnapshotTest, RestoresAndNeedsNoBuildWhenNothingChanged) {
    writeSnapshot();
    const auto index = Index::open(owner);
    EXPECT_EQ(index->activity().restores, 1u);
    EXPECT_EQ(index->activity().rebuilds, 0u);
    EXPECT_EQ(index->activity().incrementalUpdates, 0u);
    EXPECT_EQ(index->nextPosition(), 3);
    EXPECT_EQ(index->lastOrder(), std::pair(qint64(7), QStringLiteral("30")));
    EXPECT_EQ(readSnapshotRows(index), rowsWithoutSnapshot());
}

// The new operation has clock 9 and sorts after the recorded (7, "30"), so it is applied on top of
// the three restored rows, giving four.
TEST_F(PersonalDiskLearningIndexSnapshotTest, CatchesUpWithInboxFilesNewSinceTheSnapshot) {
    writeSnapshot();
    writeInboxFile(operation(QStringLiteral("40"), 9, QStringLiteral("d")));
    const auto index = Index::open(owner);
    EXPECT_EQ(index->activity().restores, 1u);
    EXPECT_EQ(index->activity().incrementalUpdates, 1u);
    EXPECT_EQ(index->activity().rebuilds, 0u);
    const auto rows = readSnapshotRows(index);
    EXPECT_EQ(rows.size(), 4);
    EXPECT_EQ(rows, rowsWithoutSnapshot());
}

// Against the recorded order (7, "30"), an operation at (1, "01") would sort too early and force a
// rebuild. Erasing lastID alone, with lastClock still there, leaves no order to compare with, so
// the operation is applied and becomes the last order itself.
TEST_F(PersonalDiskLearningIndexSnapshotTest, WithoutLastOrderAnyNewOperationIsAccepted) {
    writeSnapshot([](Json::Value& record) { record.erase("lastID"); });
    writeInboxFile(operation(QStringLiteral("01"), 1, QStringLiteral("d")));
    const auto index = Index::open(owner);
    EXPECT_EQ(index->activity().restores, 1u);
    EXPECT_EQ(index->activity().incrementalUpdates, 1u);
    EXPECT_EQ(index->lastOrder(), std::pair(qint64(1), QStringLiteral("01")));
}

// The name becomes the suffix of the generated test name, so it must be unique and made of
// letters, digits or underscores.
struct Mismatch {
    const char* name;
    std::function<void(PersonalDiskLearningIndexSnapshotTest&)> apply;
    quint64 restores; // a restore that is then found stale still counts
};

class PersonalDiskLearningIndexSnapshotMismatchTest : public PersonalDiskLearningIndexSnapshotTest,
                                                      public ::testing::WithParamInterface<Mismatch> {};

// One rebuild is expected in each case. The restore count tells the two kinds apart: 0 when the
// pair is refused up front, 1 when it is restored and then found not to fit the inbox.
TEST_P(PersonalDiskLearningIndexSnapshotMismatchTest, BuildsFromTheSourcesInstead) {
    GetParam().apply(*this);
    const auto index = Index::open(owner);
    EXPECT_EQ(index->activity().restores, GetParam().restores);
    EXPECT_EQ(index->activity().rebuilds, 1u);
    const auto rows = readSnapshotRows(index);
    EXPECT_EQ(rows, rowsWithoutSnapshot());
}

INSTANTIATE_TEST_SUITE_P(
    Snapshots, PersonalDiskLearningIndexSnapshotMismatchTest,
    ::testing::Values(Mismatch{"DatabaseChangedAfterSealing",
                               [](PersonalDiskLearningIndexSnapshotTest& t) {
                                   t.writeSnapshot();
                                   QFile db(t.snapshotDatabase());
                                   ASSERT_TRUE(db.open(QIODevice::ReadWrite));
                                   // peek leaves the file position alone, so the write replaces
                                   // the last byte instead of adding one. Flipping its lowest bit
                                   // guarantees a different value at an unchanged size, which
                                   // leaves the digest to notice it.
                                   db.seek(db.size() - 1);
                                   const char last = db.peek(1).at(0);
                                   db.write(QByteArray(1, char(last ^ 1)));
                               },
                               0},
                      Mismatch{"OlderProjection",
                               [](PersonalDiskLearningIndexSnapshotTest& t) {
                                   t.writeSnapshot();
                                   // The row is the same as before, yet the rewritten projection
                                   // counts as another one: its identity does not rest on the rows
                                   // alone.
                                   t.writeProjection({t.row(QStringLiteral("a"))});
                               },
                               0},
                      Mismatch{"RecordOfAnotherOwner",
                               [](PersonalDiskLearningIndexSnapshotTest& t) {
                                   t.writeSnapshot(
                                       {}, {}, Index::snapshotContext(QStringLiteral("someone@example.com")));
                               },
                               0},
                      Mismatch{"MissingDatabase",
                               [](PersonalDiskLearningIndexSnapshotTest& t) {
                                   t.writeSnapshot();
                                   QFile::remove(t.snapshotDatabase());
                               },
                               0},
                      Mismatch{"InboxFileGoneSinceTheSnapshot",
                               [](PersonalDiskLearningIndexSnapshotTest& t) {
                                   t.writeSnapshot();
                                   // The pair itself is intact, so it is restored. The missing
                                   // file then means that an operation already applied, the one
                                   // for b, has to go, which takes a rebuild.
                                   QFile::remove(t.inboxFolder() + QStringLiteral("/20.sealed"));
                               },
                               1}),
    [](const ::testing::TestParamInfo<Mismatch>& info) { return std::string(info.param.name); });

TEST_F(PersonalDiskLearningIndexSnapshotTest, DamagedSnapshotContentIsNotTrustedTwice) {
    // The payloads are overwritten before the digest is taken, so the snapshot passes its check
    // and is restored. The damage shows only when the rows are read.
    writeSnapshot({}, [](sqlite3* db) {
        ASSERT_EQ(sqlite3_exec(
                      db, "UPDATE rows SET payload=x'00112233445566778899aabbccddeeff00112233445566778899'",
                      nullptr, nullptr, nullptr),
                  SQLITE_OK);
    });
    auto index = Index::open(owner);
    EXPECT_EQ(index->activity().restores, 1u);
    EXPECT_THROW(readSnapshotRows(index), std::exception);

    Index::discardCurrent(); // what the learning lock does when work under it fails
    index = Index::open(owner);
    // The failed snapshot is not picked up again after the discard, so this open builds from the
    // sources and returns a, b and c.
    EXPECT_EQ(index->activity().restores, 0u);
    EXPECT_EQ(readSnapshotRows(index).size(), 3);
}

} // namespace
