#include "personal/PersonalSync.h"

#include "PersonalTestSupport.h"

#include "personal/PersonalInbox.h"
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

const QString syncOwner = QStringLiteral("local");

// A word whose entity key is its text.
PersonalLocalOperation syncOperation(const QString& id, qint64 clock, const QString& text) {
    return PersonalTest::operation(id, clock, text, {{QStringLiteral("text"), PersonalValue::string(text)}});
}

class PersonalSyncTest : public ::testing::Test {
public:
    QStringList inboxFiles() const {
        return QDir(PersonalStorage::folder(syncOwner) + QStringLiteral("/inbox")).entryList(QDir::Files);
    }
    PersonalSyncState mutate(const PersonalSync::Change& change = {}) {
        return PersonalStorage::withLearningLock(
            syncOwner, [&] { return PersonalSync::mutateRepository(syncOwner, change); });
    }

    TempHome home;
    InMemoryKeychain keychain;
};

TEST_F(PersonalSyncTest, FoldsTheInboxIntoBothFilesAndRemovesIt) {
    const auto first = syncOperation(QStringLiteral("a"), 1, QStringLiteral("one"));
    PersonalInbox::append(first, syncOwner);
    mutate();
    // The same operation queued again is folded but not sent twice.
    PersonalInbox::append(first, syncOwner);
    PersonalInbox::append(syncOperation(QStringLiteral("b"), 2, QStringLiteral("two")), syncOwner);
    const PersonalSyncState state = mutate();

    EXPECT_TRUE(inboxFiles().isEmpty());
    ASSERT_EQ(state.dirty.size(), 2);
    EXPECT_EQ(state.dirty.at(1).id, QStringLiteral("b"));
    EXPECT_EQ(state.records.size(), 2);
    EXPECT_EQ(PersonalSealedFile::load<PersonalSyncState>(QStringLiteral("repository"), syncOwner), state);
    auto rows = PersonalSealedFile::load<QList<PersonalLearningRow>>(QStringLiteral("learning-projection"),
                                                                     syncOwner);
    ASSERT_TRUE(rows);
    auto expected = PersonalProjection::rows(state.records);
    auto byEntity = [](const PersonalLearningRow& a, const PersonalLearningRow& b) {
        return a.entity < b.entity;
    };
    std::sort(rows->begin(), rows->end(), byEntity);
    std::sort(expected.begin(), expected.end(), byEntity);
    EXPECT_EQ(*rows, expected);
}

TEST_F(PersonalSyncTest, AStrayFolderInTheInboxNeitherFailsNorIsRemoved) {
    PersonalInbox::append(syncOperation(QStringLiteral("a"), 1, QStringLiteral("one")), syncOwner);
    const QString stray = PersonalStorage::folder(syncOwner) + QStringLiteral("/inbox/stray.sealed");
    ASSERT_TRUE(QDir().mkpath(stray));
    const PersonalSyncState state = mutate(); // failed on every change before
    EXPECT_EQ(state.records.size(), 1);
    EXPECT_TRUE(inboxFiles().isEmpty());
    EXPECT_TRUE(QFileInfo(stray).isDir());
    mutate();
}

TEST_F(PersonalSyncTest, AnEmptyChangeStillWritesBothFiles) {
    mutate();
    EXPECT_EQ(PersonalSealedFile::load<PersonalSyncState>(QStringLiteral("repository"), syncOwner),
              PersonalSyncState());
    EXPECT_EQ(PersonalSealedFile::load<QList<PersonalLearningRow>>(QStringLiteral("learning-projection"),
                                                                   syncOwner),
              QList<PersonalLearningRow>());
}

TEST_F(PersonalSyncTest, AFailingChangeSavesNothingAndKeepsTheInbox) {
    PersonalInbox::append(syncOperation(QStringLiteral("a"), 1, QStringLiteral("one")), syncOwner);
    EXPECT_THROW(mutate([](PersonalSyncState&) { throw std::runtime_error("change failed"); }),
                 std::runtime_error);
    EXPECT_FALSE(PersonalSealedFile::load<PersonalSyncState>(QStringLiteral("repository"), syncOwner));
    EXPECT_EQ(inboxFiles(), QStringList({QStringLiteral("a.sealed")}));

    const PersonalSyncState state = mutate([](PersonalSyncState& s) { s.revision = 7; });
    EXPECT_EQ(state.revision, 7);
    EXPECT_EQ(PersonalSealedFile::load<PersonalSyncState>(QStringLiteral("repository"), syncOwner)->revision,
              7);
}

} // namespace
