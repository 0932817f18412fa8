/*
 * Checks how per-day totals of a statistics source become queued sync operations. Two tests go
 * through a signed-in binding: open() stores the category's policy and starts the binding,
 * recordLearningHistory() takes totals, and settle() lets the work finish before the saved state
 * is read. They count from the length of the dirty list right after opening, so whatever the
 * opening queued does not matter. The last test calls recordHistoryStatistics() directly on a
 * hand-built state.
 */
#include "PersonalizationFixture.h"

#include "history/HistoryEntry.h"
#include "personal/PersonalStorage.h"
#include "personal/PersonalSync.h"

#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;

namespace {

// What the operations a step left to send say: kind, generation, and the metric with its value.
QStringList sentTexts(const PersonalSyncState& state, qsizetype from) {
    // Both optionals are dereferenced unchecked, so each operation from the given index on must
    // carry a text metric and a numeric value. An index equal to the list's size gives an empty
    // result.
    QStringList result;
    for (qsizetype i = from; i < state.dirty.size(); ++i) {
        const PersonalLocalOperation& operation = state.dirty[i];
        result.append(u"%1 %2 %3=%4"_s.arg(operation.kind)
                          .arg(operation.generation)
                          .arg(*operation.fields.value(u"metric"_s).stringValue())
                          .arg(*operation.fields.value(u"value"_s).numberValue()));
    }
    return result;
}

class AccountLearningHistory : public PersonalizationTest {
protected:
    AccountLearningHistory() {
        // The reply has to be registered before open() starts a binding, since resuming after an
        // opening asks for the keys.
        backend.on("POST", u"v1/sync/keys"_s,
                   Reply::json(QJsonObject{{u"personalizationKey"_s, QString(64, u'a')},
                                           {u"historyKey"_s, QString(64, u'b')},
                                           {u"enabled"_s, false}}));
    }

    AccountPersonalization& open(bool learningHistory) {
        signIn();
        // The policy goes into the repository before start(), so the binding finds the category
        // already on or off when it loads the account.
        PersonalSync::withRepository(owner, [&] {
            return PersonalSync::mutateRepository(owner, [&](PersonalSyncState& state) {
                state.policy.insert(u"learningHistory"_s, learningHistory);
            });
        });
        AccountPersonalization& account = start();
        EXPECT_TRUE(waitUntil([&] { return account.isReadyForChanges(); }));
        // Callers take the dirty list's size as their baseline next, so work still running after
        // readiness has to finish first.
        settle();
        return account;
    }
};

TEST_F(AccountLearningHistory, OnlyChangedTotalsBecomeOperations) {
    AccountPersonalization& account = open(true);
    const qsizetype opened = account.saved().dirty.size();
    account.recordLearningHistory(u"mac-1"_s, {{u"2026-12-16"_s, HistoryDay{10, 5000, 2}}}, owner);
    settle();
    EXPECT_EQ(sentTexts(account.saved(), opened),
              (QStringList{u"set 0 words=10"_s, u"set 0 audioMs=5000"_s, u"set 0 count=2"_s}));
    const PersonalLocalOperation& first = account.saved().dirty.value(opened);
    // The entity is derived from type, source, date and metric joined by tabs, so each metric of a
    // day is a record of its own.
    EXPECT_EQ(first.entity, PersonalStorage::entityID(PersonalCategory::LearningHistory,
                                                      u"historyStats\tmac-1\t2026-12-16\twords"_s));
    EXPECT_EQ(first.fields.value(u"type"_s).stringValue(), u"historyStats"_s);
    EXPECT_EQ(first.fields.value(u"component"_s).stringValue(), u"mac-1"_s);
    EXPECT_EQ(first.fields.value(u"date"_s).stringValue(), u"2026-12-16"_s);

    // The same totals again: nothing; one total changed: one operation.
    account.recordLearningHistory(u"mac-1"_s, {{u"2026-12-16"_s, HistoryDay{10, 5000, 2}}}, owner);
    settle();
    EXPECT_EQ(account.saved().dirty.size(), opened + 3);
    account.recordLearningHistory(u"mac-1"_s, {{u"2026-12-16"_s, HistoryDay{12, 5000, 2}}}, owner);
    settle();
    // Only words went from 10 to 12; audioMs and count match the stored records and queue nothing.
    EXPECT_EQ(sentTexts(account.saved(), opened + 3), QStringList{u"set 0 words=12"_s});

    // Another statistics source keeps records of its own.
    account.recordLearningHistory(u"linux-2"_s, {{u"2026-12-16"_s, HistoryDay{12, 5000, 2}}}, owner);
    settle();
    // 3 operations from the first call, 1 from the changed total and 3 for the new source make 7.
    EXPECT_EQ(account.saved().dirty.size(), opened + 7);

    // Another owner's statistics: nothing.
    account.recordLearningHistory(u"mac-1"_s, {{u"2026-12-17"_s, HistoryDay{1, 1, 1}}}, u"acct-2"_s);
    settle();
    EXPECT_EQ(account.saved().dirty.size(), opened + 7);
}

// Owner and totals are those of the first test's first call; the policy is what differs.
TEST_F(AccountLearningHistory, NothingIsRecordedWithTheCategoryOff) {
    AccountPersonalization& account = open(false);
    const qsizetype opened = account.saved().dirty.size();
    account.recordLearningHistory(u"mac-1"_s, {{u"2026-12-16"_s, HistoryDay{10, 5000, 2}}}, owner);
    settle();
    EXPECT_EQ(account.saved().dirty.size(), opened);
}

TEST_F(AccountLearningHistory, ADeletedRecordStartsAgainAtTheNextGeneration) {
    PersonalSyncState state;
    const QString entity =
        PersonalStorage::entityID(PersonalCategory::LearningHistory, u"historyStats\tc\td\twords"_s);
    PersonalRecord record;
    record.category = PersonalCategory::LearningHistory;
    record.entity = entity;
    // The tombstone stands at generation 2, so bringing the record back has to use 2 + 1 = 3.
    record.generation = 2;
    record.deleted = true;
    state.insertRecord(PersonalRecord::key(PersonalCategory::LearningHistory, entity), record);
    EXPECT_TRUE(AccountPersonalization::recordHistoryStatistics(state, u"c"_s,
                                                                {{u"d"_s, HistoryDay{1, 2, 3}}}, owner));
    // Only the words record was deleted, so only it is sent as a reset. The other two metrics have
    // no record yet and start with a plain set at generation 0.
    EXPECT_EQ(sentTexts(state, 0),
              (QStringList{u"reset 3 words=1"_s, u"set 0 audioMs=2"_s, u"set 0 count=3"_s}));
    const PersonalRecord* after =
        state.findRecord(PersonalRecord::key(PersonalCategory::LearningHistory, entity));
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->deleted);
    // The first call already stored these totals, so the second one changes nothing and returns
    // false.
    EXPECT_FALSE(AccountPersonalization::recordHistoryStatistics(state, u"c"_s,
                                                                 {{u"d"_s, HistoryDay{1, 2, 3}}}, owner));
}

} // namespace
