/*
 * Checks where PersonalStorage::learningRows gets its rows. In the host it goes through an on-disk
 * index built from the owner's projection and inbox and kept as the current one; in an app
 * extension it returns the keyboard merge and builds no index. A failed read discards the index.
 */
#include "LearningStoreFixture.h"
#include "PersonalTestSupport.h"

#include "personal/PersonalDiskLearningIndex.h"
#include "personal/PersonalKeyboardLearning.h"
#include "personal/PersonalStorage.h"

namespace {

class PersonalLearningRowsTest : public LearningStoreFixture {};

TEST_F(PersonalLearningRowsTest, ReadsTheIndexOfTheActiveOwnerByDefault) {
    writeProjection({row(QStringLiteral("s"), {}, PersonalCategory::Settings), row(QStringLiteral("w")),
                     row(QStringLiteral("gone"), {}, PersonalCategory::Words, 0, true)});
    writeInboxFile(operation(QStringLiteral("1"), 1, QStringLiteral("w2")));

    const auto rows = PersonalStorage::learningRows(
        std::nullopt, {PersonalCategory::Words, PersonalCategory::Settings}, false);
    // Rows follow the order of the requested categories, so Words come first although the Settings
    // row was written first.
    EXPECT_EQ(entities(rows), QStringList({entity(QStringLiteral("w")), entity(QStringLiteral("w2")),
                                           entity(QStringLiteral("s"), PersonalCategory::Settings)}));
    // The three are w, w2 from the inbox, and the deleted row.
    EXPECT_EQ(PersonalStorage::learningRows(owner, {PersonalCategory::Words}, true).size(), 3);
    EXPECT_TRUE(PersonalStorage::learningRows(owner, {}, true).isEmpty());
    EXPECT_TRUE(PersonalDiskLearningIndex::current());
}

TEST_F(PersonalLearningRowsTest, AFailedReadDropsTheIndexAndPassesTheFailureOn) {
    writeProjection({row(QStringLiteral("w"))});
    // This first read builds the index, so the check at the end shows it being dropped rather than
    // never made.
    PersonalStorage::learningRows(owner, {PersonalCategory::Words}, false);
    QFile projection(projectionPath());
    ASSERT_TRUE(projection.open(QIODevice::WriteOnly | QIODevice::Truncate));
    projection.write("damaged");
    projection.close();

    EXPECT_THROW(PersonalStorage::learningRows(owner, {PersonalCategory::Words}, false), std::exception);
    EXPECT_FALSE(PersonalDiskLearningIndex::current());
}

TEST_F(PersonalLearningRowsTest, AnAppExtensionReadsTheKeyboardMerge) {
    writeProjection({row(QStringLiteral("projected"))});
    PersonalKeyboardLearning::writeJournal(
        {{operation(QStringLiteral("1"), 1, QStringLiteral("typed")), {}, {}}}, owner);
    runAsExtension();
    // The projected row does not appear, since the extension reads only the journal here.
    EXPECT_EQ(entities(PersonalStorage::learningRows(owner, {PersonalCategory::Words}, false)),
              QStringList({entity(QStringLiteral("typed"))}));
    EXPECT_FALSE(PersonalDiskLearningIndex::current());
}

} // namespace
