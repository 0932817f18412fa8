/*
 * Exercises the two ways of changing an owner's repository of learning operations. mutate folds
 * the waiting inbox files into the repository, applies a change and saves both the repository and
 * the projection; record leaves a small change as inbox files for a later mutate and hands back
 * the state as if it were already folded. Both run under the learning lock, which the fixture
 * takes for them. The remaining tests check that a failure leaves files as they were, and that a
 * repository file altered by another writer is read again.
 */
#include "personal/PersonalSync.h"

#include "PersonalTestSupport.h"

#include "base/AtomicFile.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalKeychain.h"
#include "personal/PersonalModel.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSyncState.h"
#include "support/InMemoryKeychain.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString owner = QStringLiteral("local");

// A word whose entity key is its text.
PersonalLocalOperation operation(const QString& id, qint64 clock, const QString& text) {
    return PersonalTest::operation(id, clock, text, {{QStringLiteral("text"), PersonalValue::string(text)}});
}

class PersonalSyncTest : public ::testing::Test {
public:
    QStringList inboxFiles() const {
        return QDir(PersonalStorage::folder(owner) + QStringLiteral("/inbox")).entryList(QDir::Files);
    }
    // mutateRepository is called with the learning lock already held. An empty change still folds
    // in whatever waits in the inbox.
    PersonalSyncState mutate(const PersonalSync::Change& change = {}) {
        return PersonalStorage::withLearningLock(
            owner, [&] { return PersonalSync::mutateRepository(owner, change); });
    }
    PersonalSyncState record(const PersonalSync::Change& change) {
        return PersonalStorage::withLearningLock(
            owner, [&] { return PersonalSync::recordOperations(owner, change); });
    }
    QString repositoryPath() const {
        return PersonalStorage::folder(owner) + u'/' +
               PersonalSealedFile::fileName(QStringLiteral("repository"));
    }
    // Sealed bytes serve to detect writes: each sealing uses a new nonce, so the same bytes before
    // and after mean that the file was not written. A missing file reads as an empty array.
    QByteArray repositoryBytes() const { return AtomicFile::read(repositoryPath()).value_or(QByteArray()); }

    TempHome home;
    InMemoryKeychain keychain;
};

TEST_F(PersonalSyncTest, FoldsTheInboxIntoBothFilesAndRemovesIt) {
    const auto first = operation(QStringLiteral("a"), 1, QStringLiteral("one"));
    PersonalInbox::append(first, owner);
    mutate();
    // The same operation queued again is folded but not sent twice.
    PersonalInbox::append(first, owner);
    // By now "a" is already in the repository and "b" is new, so this round meets one known and
    // one unknown id.
    PersonalInbox::append(operation(QStringLiteral("b"), 2, QStringLiteral("two")), owner);
    const PersonalSyncState state = mutate();

    EXPECT_TRUE(inboxFiles().isEmpty());
    // Three files were queued in all, but "a" came twice, so only "a" and "b" wait to be sent.
    ASSERT_EQ(state.dirty.size(), 2);
    EXPECT_EQ(state.dirty.at(1).id, QStringLiteral("b"));
    EXPECT_EQ(state.records.size(), 2);
    EXPECT_EQ(PersonalSealedFile::load<PersonalSyncState>(QStringLiteral("repository"), owner), state);
    auto rows =
        PersonalSealedFile::load<QList<PersonalLearningRow>>(QStringLiteral("learning-projection"), owner);
    ASSERT_TRUE(rows);
    auto expected = PersonalProjection::rows(state.records);
    // The order of the stored rows is not part of what is checked, so both lists are sorted by
    // entity before they are compared.
    auto byEntity = [](const PersonalLearningRow& a, const PersonalLearningRow& b) {
        return a.entity < b.entity;
    };
    std::sort(rows->begin(), rows->end(), byEntity);
    std::sort(expected.begin(), expected.end(), byEntity);
    EXPECT_EQ(*rows, expected);
}

TEST_F(PersonalSyncTest, AStrayFolderInTheInboxNeitherFailsNorIsRemoved) {
    PersonalInbox::append(operation(QStringLiteral("a"), 1, QStringLiteral("one")), owner);
    // The folder carries the same suffix as a queued operation, so its name alone does not give it
    // away.
    const QString stray = PersonalStorage::folder(owner) + QStringLiteral("/inbox/stray.sealed");
    ASSERT_TRUE(QDir().mkpath(stray));
    const PersonalSyncState state = mutate(); // failed on every change before
    EXPECT_EQ(state.records.size(), 1);
    // Only files are listed here; the folder is still there and is checked on its own.
    EXPECT_TRUE(inboxFiles().isEmpty());
    EXPECT_TRUE(QFileInfo(stray).isDir());
    // The folder must not get in the way of a later change either.
    mutate();
}

TEST_F(PersonalSyncTest, AnEmptyChangeStillWritesBothFiles) {
    mutate();
    // Comparing with the optional requires the file to exist: a missing file would not equal an
    // empty state.
    EXPECT_EQ(PersonalSealedFile::load<PersonalSyncState>(QStringLiteral("repository"), owner),
              PersonalSyncState());
    EXPECT_EQ(
        PersonalSealedFile::load<QList<PersonalLearningRow>>(QStringLiteral("learning-projection"), owner),
        QList<PersonalLearningRow>());
}

TEST_F(PersonalSyncTest, AFailingChangeSavesNothingAndKeepsTheInbox) {
    PersonalInbox::append(operation(QStringLiteral("a"), 1, QStringLiteral("one")), owner);
    // The queued operation may already be folded into the state in memory when the change throws,
    // so nothing of that state may be saved.
    EXPECT_THROW(mutate([](PersonalSyncState&) { throw std::runtime_error("change failed"); }),
                 std::runtime_error);
    EXPECT_FALSE(PersonalSealedFile::load<PersonalSyncState>(QStringLiteral("repository"), owner));
    // The queued file is named after its operation's id. It may go only after the repository that
    // contains it has been saved, or the operation would be lost.
    EXPECT_EQ(inboxFiles(), QStringList({QStringLiteral("a.sealed")}));

    // The failed attempt must not block the next change, which starts from a clean state and
    // succeeds.
    const PersonalSyncState state = mutate([](PersonalSyncState& s) { s.revision = 7; });
    EXPECT_EQ(state.revision, 7);
    EXPECT_EQ(PersonalSealedFile::load<PersonalSyncState>(QStringLiteral("repository"), owner)->revision, 7);
}

// Folds local operations as their writers do: applied first, then queued to send.
void foldLocal(PersonalSyncState& state, const QList<PersonalLocalOperation>& operations) {
    for (const PersonalLocalOperation& local : operations) {
        PersonalProjection::fold(local, state);
        state.dirty.append(local);
    }
}

// The revision also serves as the operation's clock and in its id, "r1" or "r2". With texts of
// equal length, "one" and "two", revisions 1 and 2 take up the same number of bytes, which the
// equal-size case below depends on.
PersonalSyncState withRevision(qint64 revision, const QString& text) {
    PersonalSyncState state;
    state.revision = revision;
    PersonalProjection::fold(operation(QStringLiteral("r%1").arg(revision), revision, text), state);
    return state;
}

struct OtherWriterCase {
    const char* name;
    // What the other writer does to the file after this process wrote revision 2 (revision 1 before it).
    std::function<void(const QString& path, const QByteArray& revisionOne)> write;
    // A removed file means starting from an empty state, so its expected revision is 0.
    std::optional<qint64> revision; // what the next change starts from; none: it fails as a first read would
};

// googletest finds this by its name and prints the case name in failure messages; without it the
// struct would be shown as raw bytes.
void PrintTo(const OtherWriterCase& c, std::ostream* out) {
    *out << c.name;
}

class RepositoryWrittenElsewhere : public PersonalSyncTest,
                                   public ::testing::WithParamInterface<OtherWriterCase> {};

// The repository kept from this process's last change stands in for the file only while the file holds
// exactly what it wrote: any other writer's bytes are read, whatever their size and time stamps.
TEST_P(RepositoryWrittenElsewhere, IsReadAgainBeforeTheNextChange) {
    const OtherWriterCase& c = GetParam();
    // Revision 1 is written only to obtain its bytes. After the second change this process
    // remembers revision 2, and a case passes only if that memory is not trusted blindly.
    mutate([](PersonalSyncState& state) { state = withRevision(1, QStringLiteral("one")); });
    const QByteArray revisionOne = repositoryBytes();
    mutate([](PersonalSyncState& state) { state = withRevision(2, QStringLiteral("two")); });
    c.write(repositoryPath(), revisionOne);

    // Both ways in must notice the other writer. mutate runs first and keeps the revision it
    // finds, so record expects the same one.
    for (const auto& change : {std::function<PersonalSyncState()>([&] { return mutate(); }),
                               std::function<PersonalSyncState()>([&] { return record([](auto&) {}); })}) {
        if (!c.revision) {
            // Both calls must fail: the first failure may not leave a remembered state that the
            // second would then accept.
            EXPECT_THROW(change(), std::exception);
            continue;
        }
        const PersonalSyncState state = change();
        EXPECT_EQ(state.revision, *c.revision);
        // The result must match what is on disk, so an answer from memory that differs from the
        // file fails here even if its revision is right.
        EXPECT_EQ(state, PersonalSealedFile::load<PersonalSyncState>(QStringLiteral("repository"), owner)
                             .value_or(PersonalSyncState()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepositoryWrittenElsewhere,
    ::testing::Values(OtherWriterCase{"AnotherState",
                                      [](const QString&, const QByteArray&) {
                                          // Saves directly, without mutateRepository, so the state
                                          // remembered there knows nothing of revision 3.
                                          PersonalSealedFile::save(withRevision(3, QStringLiteral("three")),
                                                                   QStringLiteral("repository"), owner);
                                      },
                                      3},
                      // Same size, and the same time stamps once they are set back.
                      OtherWriterCase{"AnEarlierCopyOfTheSameSize",
                                      [](const QString& path, const QByteArray& revisionOne) {
                                          QFile file(path);
                                          // The time has to be read before the file is opened for
                                          // writing, because truncating it sets a new one.
                                          const QDateTime modified = QFileInfo(path).lastModified();
                                          // If the sizes differed, a simple size check would
                                          // notice the change and the case would prove nothing.
                                          ASSERT_EQ(file.size(), revisionOne.size());
                                          ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                                          file.write(revisionOne);
                                          file.setFileTime(modified, QFileDevice::FileModificationTime);
                                      },
                                      1},
                      OtherWriterCase{"Removed",
                                      [](const QString& path, const QByteArray&) { QFile::remove(path); }, 0},
                      OtherWriterCase{"OneByteChanged",
                                      [](const QString& path, const QByteArray&) {
                                          QByteArray bytes = *AtomicFile::read(path);
                                          // Flips the lowest bit of the middle byte. The length
                                          // stays the same, but the content no longer
                                          // authenticates, so the next change has to fail.
                                          bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
                                          AtomicFile::writeOrThrow(path, bytes);
                                      },
                                      std::nullopt},
                      // The bytes this process wrote, but no longer under the owner's key.
                      OtherWriterCase{"KeyReplaced",
                                      [](const QString&, const QByteArray&) {
                                          // The file is untouched here, so comparing its bytes is
                                          // not enough: the key has to be looked at again too, and
                                          // a first read under the new key would fail.
                                          PersonalKeychain::set(QStringLiteral("archive.") +
                                                                    PersonalStorage::ownerHash(owner),
                                                                QString(64, u'7'));
                                      },
                                      std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PersonalSyncTest, RecordedOperationsWaitInTheInboxAndFoldAsIfChangedInPlace) {
    // Starts with "x" present and "y" added and then deleted. All three operations stay queued for
    // sending.
    mutate([](PersonalSyncState& state) {
        foldLocal(state, {operation(QStringLiteral("x0"), 1, QStringLiteral("x")),
                          operation(QStringLiteral("y0"), 2, QStringLiteral("y")),
                          PersonalTest::operation(QStringLiteral("y1"), 3, QStringLiteral("y"), {},
                                                  QStringLiteral("delete"))});
    });
    const QByteArray stored = repositoryBytes();
    // One operation of each kind: deleting the existing "x", adding a new word, and resetting "y",
    // which was deleted before.
    const QList<PersonalLocalOperation> recorded{
        PersonalTest::operation(QStringLiteral("d"), 10, QStringLiteral("x"), {}, QStringLiteral("delete")),
        operation(QStringLiteral("n"), 11, QStringLiteral("new")),
        PersonalTest::operation(QStringLiteral("r"), 12, QStringLiteral("y"),
                                {{QStringLiteral("text"), PersonalValue::string(QStringLiteral("y again"))}},
                                QStringLiteral("reset"), 1)};

    const PersonalSyncState recordedState =
        record([&](PersonalSyncState& state) { foldLocal(state, recorded); });
    EXPECT_EQ(repositoryBytes(), stored); // the repository is left alone
    QStringList files = inboxFiles();
    files.sort();
    EXPECT_EQ(files, (QStringList{QStringLiteral("d.sealed"), QStringLiteral("n.sealed"),
                                  QStringLiteral("r.sealed")}));

    // What a change then folds in is what was handed back: the same records, ids and queue order.
    const PersonalSyncState folded = mutate();
    EXPECT_TRUE(inboxFiles().isEmpty());
    // A caller may go on working with the state that record returned, because folding the inbox
    // files later leads to exactly the same one.
    EXPECT_EQ(folded, recordedState);
    // The throwaway operation is made only to obtain the entity that belongs to "x", from which
    // the record's key is built.
    EXPECT_TRUE(folded
                    .findRecord(PersonalRecord::key(
                        PersonalCategory::Words,
                        PersonalTest::operation(QStringLiteral("-"), 0, QStringLiteral("x")).entity))
                    ->deleted);
    // Three operations from the first change plus the three recorded ones, with none queued twice.
    EXPECT_EQ(folded.dirty.size(), 6);

    // Nothing recorded writes nothing.
    record([](PersonalSyncState&) {});
    EXPECT_TRUE(inboxFiles().isEmpty());
}

TEST_F(PersonalSyncTest, MoreOperationsThanTheInboxTakesGoIntoTheRepositoryAtOnce) {
    QList<PersonalLocalOperation> many;
    // The loop includes the limit itself and so makes one operation more than the inbox takes, the
    // smallest number that must go the other way.
    for (int i = 0; i <= PersonalSync::inboxOperationLimit; ++i) {
        many.append(operation(QStringLiteral("m%1").arg(i), i + 1, QStringLiteral("w%1").arg(i)));
    }
    const PersonalSyncState state = record([&](PersonalSyncState& s) { foldLocal(s, many); });
    // All of them go to the repository, not just the one over the limit; nothing is split between
    // the two places.
    EXPECT_TRUE(inboxFiles().isEmpty());
    EXPECT_EQ(PersonalSealedFile::load<PersonalSyncState>(QStringLiteral("repository"), owner), state);
    EXPECT_EQ(state.dirty.size(), many.size());
}

TEST_F(PersonalSyncTest, AnInboxFileThatCannotBeWrittenTakesBackTheOnesWrittenBefore) {
    mutate();
    const QByteArray stored = repositoryBytes();
    // A folder where the second file goes: it cannot be replaced.
    ASSERT_TRUE(QDir().mkpath(PersonalStorage::folder(owner) + QStringLiteral("/inbox/b.sealed/in-the-way")));
    // "a" can be written before "b" meets the folder in its way. It has to be taken back, or a
    // call that reported failure would still take partial effect at the next change.
    EXPECT_THROW(record([](PersonalSyncState& state) {
                     foldLocal(state, {operation(QStringLiteral("a"), 1, QStringLiteral("one")),
                                       operation(QStringLiteral("b"), 2, QStringLiteral("two"))});
                 }),
                 std::exception);
    // Only files are listed, so the blocking folder "b.sealed" does not count; what matters is
    // that "a.sealed" is gone.
    EXPECT_EQ(inboxFiles(), QStringList());
    EXPECT_EQ(repositoryBytes(), stored);
    // The next change must find neither operation, which also shows that the state folded in
    // memory by the failed call was not kept.
    EXPECT_TRUE(mutate().records.isEmpty());
}

} // namespace
