/*
 * Edits a signed-in device's dictionary and checks which sync operations the edits leave and which
 * words remain afterwards. Hooks on DictionaryStore pass page edits to the account binding, which
 * puts operations in an inbox; these are folded into a sealed repository and projected back into
 * the word list. Tests compare saved state before and after an edit, then project again or restart
 * with a fresh store to show that the words come from storage and not from memory. An edit is
 * accepted only while the binding is ready, so tests wait for readiness before they edit. The diff
 * from word lists to operations is also driven directly with a table of cases.
 */
#include "PersonalizationFixture.h"

#include "base/NotificationCenter.h"
#include "learning/ContextualCorrectionStore.h"
#include "learning/DictionaryStore.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalStorage.h"

#include <QJsonObject>
#include <QProcess>
#include <QSet>

using namespace Qt::Literals::StringLiterals;
using Reply = StandInBackend::Reply;
using Word = DictionaryStore::Word;

namespace {

// The entity is derived from the text behind a "word" and tab prefix, so the text decides which
// record a word belongs to and the word's UUID plays no part. A rename therefore touches two
// records unless both spellings give the same entity.
QString recordKey(const QString& text) {
    return PersonalRecord::key(PersonalCategory::Words,
                               PersonalStorage::entityID(PersonalCategory::Words, u"word\t"_s + text));
}

QStringList texts(const QList<Word>& words) {
    QStringList result;
    for (const Word& word : words) {
        result.append(word.text);
    }
    return result;
}

// Comparing as sets ignores list order, which projection may change, and folds duplicates
// together. Use texts() or a size check where order or repetition matters.
QSet<QString> textSet(const QList<Word>& words) {
    const QStringList list = texts(words);
    return QSet<QString>(list.cbegin(), list.cend());
}

// The kinds and generations of the operations a step left to send, in order.
QStringList sent(const PersonalSyncState& state, qsizetype from = 0) {
    QStringList result;
    // Passing an earlier dirty.size() as from leaves out what was already queued, so a test sees
    // just the operations of its own step. A from at or past the end gives an empty list.
    for (qsizetype i = from; i < state.dirty.size(); ++i) {
        result.append(state.dirty[i].kind + u' ' + QString::number(state.dirty[i].generation));
    }
    return result;
}

// A signed-in device whose dictionary edits are recorded by its account binding, as the application wires it.
class AccountDictionaryChanges : public PersonalizationTest {
protected:
    AccountDictionaryChanges() {
        // The keys are served with sync disabled, so recorded operations stay in dirty where the
        // tests can count them.
        backend.on("POST", u"v1/sync/keys"_s,
                   Reply::json(QJsonObject{{u"personalizationKey"_s, QString(64, u'a')},
                                           {u"historyKey"_s, QString(64, u'b')},
                                           {u"enabled"_s, false}}));
        // The hooks belong to the class, not to one store, so they also serve a DictionaryStore
        // that a test creates later. Readiness has to tolerate a null binding because tests reset
        // it halfway; the two recorders below dereference it directly, so no edit may reach them
        // while it is null.
        DictionaryStore::setReadyForChanges([this] { return binding && binding->isReadyForChanges(); });
        DictionaryStore::setChangeRecorder([this](const QList<Word>& next, const QList<Word>& current) {
            return binding->recordDictionaryChange(next, current);
        });
        DictionaryStore::setWordBatchRecorder(
            [this](const QString& text) { binding->recordWordBatch(text); });
    }
    // The hooks outlive the fixture and hold its this pointer. Without clearing them, a store used
    // by a later test would call into a destroyed object.
    ~AccountDictionaryChanges() override {
        DictionaryStore::setReadyForChanges({});
        DictionaryStore::setChangeRecorder({});
        DictionaryStore::setWordBatchRecorder({});
    }

    AccountPersonalization& open() {
        signIn();
        AccountPersonalization& account = start();
        // EXPECT is used because ASSERT returns without a value and cannot compile in a function
        // that returns a reference. A timeout is thus reported, but the test goes on.
        EXPECT_TRUE(waitUntil([&] { return account.isReadyForChanges(); }));
        settle();
        return account;
    }

    // Reads the stored state again, as after another writer's change, and waits for its projection.
    void projectAgain() {
        NotificationCenter::instance().post(Notifications::personalSyncChanged);
        settle();
        waitUntil([&] { return binding->isReadyForChanges(); });
    }
};

TEST_F(AccountDictionaryChanges, EditsOnThePageSurviveTheNextProjectionAndARestart) {
    AccountPersonalization& account = open();
    // The baseline keeps operations left by opening the account out of the later comparison.
    const qsizetype opened = account.saved().dirty.size();
    ASSERT_TRUE(dictionary->add(u"Foo"_s));
    ASSERT_TRUE(dictionary->add(u"bar"_s));
    ASSERT_TRUE(dictionary->add(u"gone"_s));
    // The word is found by text because the list order is not assumed. Were the text missing,
    // indexOf would give -1 and value() a default Word, so the rename would not target Foo.
    dictionary->rename(dictionary->words().value(texts(dictionary->words()).indexOf(u"Foo"_s)).id, u"Baz"_s);
    const QUuid gone = dictionary->words().value(texts(dictionary->words()).indexOf(u"gone"_s)).id;
    dictionary->deleteWords({gone}, nullptr);
    EXPECT_NE(account.message(), u"Changes could not be saved. Try again."_s);
    // Three adds give three sets. Renaming Foo to Baz gives a delete of Foo and a set of Baz,
    // since each text has its own record, and removing "gone" gives the last delete. All are at
    // generation 0 because none of these records was deleted before its operation.
    EXPECT_EQ(sent(account.saved(), opened),
              (QStringList{u"set 0"_s, u"set 0"_s, u"set 0"_s, u"delete 0"_s, u"set 0"_s, u"delete 0"_s}));

    projectAgain();
    EXPECT_EQ(textSet(dictionary->words()), (QSet<QString>{u"Baz"_s, u"bar"_s}));

    // A new start reads only what was stored.
    binding.reset();
    // A fresh store replaces the old one so that no word can survive just by staying in memory.
    dictionary = std::make_unique<DictionaryStore>();
    AccountPersonalization& again = start();
    ASSERT_TRUE(waitUntil([&] { return again.isReadyForChanges(); }));
    settle();
    EXPECT_EQ(textSet(dictionary->words()), (QSet<QString>{u"Baz"_s, u"bar"_s}));
}

// An edit's operations wait in the inbox until the projection queue folds them into the repository; one
// that a process left there unfolded is read at the next start and still sent.
TEST_F(AccountDictionaryChanges, AnEditIsFoldedSoonAndOneLeftInTheInboxIsReadAtTheNextStart) {
    open();
    ASSERT_TRUE(dictionary->add(u"Page"_s));
    settle();
    EXPECT_EQ(PersonalInbox::count(owner), 0);
    // The repository is loaded from its file, bypassing the binding, so an empty inbox cannot be
    // mistaken for a fold when the operation was merely dropped.
    const auto stored = PersonalSealedFile::load<PersonalSyncState>(u"repository"_s, owner);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->findRecord(recordKey(u"Page"_s)));

    // With the binding gone nothing folds the inbox, so the static commit below leaves its
    // operation there, as a process that ended early would. Adding one word to the list gives one
    // inbox entry.
    binding.reset();
    const QList<Word> before = dictionary->words();
    QList<Word> after = before;
    after.append({QUuid::createUuid(), u"Waiting"_s, false, 800'000'000.0});
    AccountPersonalization::commitDictionaryChange(after, before, owner);
    ASSERT_EQ(PersonalInbox::count(owner), 1);

    dictionary = std::make_unique<DictionaryStore>();
    AccountPersonalization& again = start();
    ASSERT_TRUE(waitUntil([&] { return again.isReadyForChanges(); }));
    settle();
    EXPECT_EQ(textSet(dictionary->words()), (QSet<QString>{u"Page"_s, u"Waiting"_s}));
    EXPECT_EQ(PersonalInbox::count(owner), 0);
    // The operation read from the inbox goes behind those already stored, so "Waiting" is last
    // although "Page" is still unsent too.
    const PersonalLocalOperation& queued = again.saved().dirty.last();
    EXPECT_EQ(PersonalRecord::key(queued.category, queued.entity), recordKey(u"Waiting"_s));
}

TEST_F(AccountDictionaryChanges, UndoOfADeletionBringsTheWordBackWithItsIdAndDate) {
    open();
    ASSERT_TRUE(dictionary->add(u"Keep"_s));
    const Word before = dictionary->words().value(0);
    // The word is copied before removal because its id and date are needed to restore it, and the
    // list no longer has them afterwards.
    const QList<Word> removed{before};
    dictionary->remove({before.id});
    ASSERT_TRUE(dictionary->words().isEmpty());
    ASSERT_TRUE(dictionary->restore(removed));
    projectAgain();
    ASSERT_EQ(dictionary->words().size(), 1);
    EXPECT_EQ(dictionary->words()[0].id, before.id);
    // Dates are synced in whole milliseconds, so a date in seconds can move by up to 0.0005 on the
    // way through storage. The tolerance of 0.001 covers that.
    EXPECT_NEAR(dictionary->words()[0].added, before.added, 0.001);
}

struct DiffCase {
    // Becomes the suffix of the generated test's name, so it must be unique within the table and
    // made of letters and digits.
    const char* name;
    QList<std::pair<QString, bool>> records; // text, deleted; generation 3 each
    QStringList before;
    QStringList after;
    QStringList operations; // kind and generation, in order
};

class WordDifference : public AccountDictionaryChanges, public ::testing::WithParamInterface<DiffCase> {};

TEST_P(WordDifference, GivesTheOperationsOfWhatChanged) {
    const DiffCase& c = GetParam();
    PersonalSyncState state;
    for (const auto& [text, deleted] : c.records) {
        PersonalRecord record;
        record.category = PersonalCategory::Words;
        record.entity = PersonalStorage::entityID(PersonalCategory::Words, u"word\t"_s + text);
        // A generation other than the default 0 shows whether the diff read the record: operations
        // on it carry 3 or 4, while a text without a record gives 0.
        record.generation = 3;
        record.deleted = deleted;
        state.insertRecord(recordKey(text), record);
    }
    // Words keep their ids by text, so an unchanged text is an unchanged word.
    QHash<QString, QUuid> ids;
    const auto words = [&](const QStringList& list) {
        QList<Word> result;
        for (const QString& text : list) {
            if (!ids.contains(text)) {
                ids.insert(text, QUuid::createUuid());
            }
            result.append({ids.value(text), text, false, 100.0});
        }
        return result;
    };
    const QList<Word> current = words(c.before);
    const QList<Word> next = words(c.after);
    QStringList removed;
    for (const QString& text : c.before) {
        // The comparison is case-sensitive, so going from "Foo" to "foo" counts as removing "Foo"
        // even though both spellings share a record.
        if (!c.after.contains(text)) {
            removed.append(text);
        }
    }
    // The diff receives removals in text order, whatever the list order was: {b, a} is passed as
    // {a, b}.
    std::sort(removed.begin(), removed.end());
    AccountPersonalization::diffDictionaryWords(state, removed, owner, next, current);
    EXPECT_EQ(sent(state), c.operations);
    for (const PersonalLocalOperation& operation : std::as_const(state.dirty)) {
        // Holds in both directions: a delete carries no fields, and a set or reset must carry
        // some.
        EXPECT_EQ(operation.kind == u"delete"_s, operation.fields.isEmpty());
        EXPECT_EQ(operation.deviceId, PersonalStorage::deviceID());
        EXPECT_EQ(operation.id, operation.id.toLower());
    }
}

// A text without a record starts at generation 0. A delete uses the record's own generation, and
// adding over a deleted record resets it at one more, so 3 becomes 4. The case change runs through
// both: "Foo" is deleted at 3, then "foo" finds that same record deleted and resets it at 4, which
// is why removals must be handled before additions.
INSTANTIATE_TEST_SUITE_P(
    Cases, WordDifference,
    ::testing::Values(
        DiffCase{"RemovalIsOneDeleteAtTheRecordsGeneration",
                 {{u"Foo"_s, false}},
                 {u"Foo"_s, u"bar"_s},
                 {u"bar"_s},
                 {u"delete 3"_s}},
        DiffCase{"CaseChangeIsADeleteThenAResetOfTheSameRecord",
                 {{u"Foo"_s, false}},
                 {u"Foo"_s},
                 {u"foo"_s},
                 {u"delete 3"_s, u"reset 4"_s}},
        DiffCase{"AnUnchangedListGivesNothing", {{u"Foo"_s, false}}, {u"Foo"_s}, {u"Foo"_s}, {}},
        DiffCase{"ANewWordWithoutARecordIsASetAtZero", {}, {}, {u"New"_s}, {u"set 0"_s}},
        DiffCase{"ANewWordOverADeletedRecordIsAReset", {{u"Old"_s, true}}, {}, {u"Old"_s}, {u"reset 4"_s}},
        DiffCase{"RemovalWithoutARecordIsADeleteAtZero", {}, {u"Lone"_s}, {}, {u"delete 0"_s}},
        DiffCase{"RemovalsGoInTextOrderBeforeAdditions",
                 {},
                 {u"b"_s, u"a"_s},
                 {u"c"_s},
                 {u"delete 0"_s, u"delete 0"_s, u"set 0"_s}}),
    [](const ::testing::TestParamInfo<DiffCase>& info) { return std::string(info.param.name); });

TEST_F(AccountDictionaryChanges, TheWordFieldsCarryTheDateInWholeMilliseconds) {
    const QUuid id = QUuid::createUuid();
    const PersonalValues fields = AccountPersonalization::wordFields({id, u"Velmora"_s, true, 0.0006});
    EXPECT_EQ(fields.value(u"type"_s).stringValue(), u"word"_s);
    EXPECT_EQ(fields.value(u"text"_s).stringValue(), u"Velmora"_s);
    EXPECT_EQ(fields.value(u"id"_s).stringValue(), id.toString(QUuid::WithoutBraces).toLower());
    EXPECT_EQ(fields.value(u"auto"_s), PersonalValue::boolean(true));
    // A date of 0 maps to 978'307'200'000 ms after 1970. Truncation would lose the 0.6 ms here,
    // while the 0.4 ms in the next check must go down, so together they pin rounding to the
    // nearest.
    EXPECT_EQ(fields.value(u"added"_s).numberValue(), 978'307'200'001); // 0.6 ms rounds up
    EXPECT_EQ(AccountPersonalization::wordFields({id, u"x"_s, false, 0.0004}).value(u"added"_s).numberValue(),
              978'307'200'000);
    // The sum is -0.6 ms, which truncation would turn into 0.
    EXPECT_EQ(AccountPersonalization::wordFields({id, u"x"_s, false, -978'307'200.0006})
                  .value(u"added"_s)
                  .numberValue(),
              -1); // before 1970: away from zero
}

TEST_F(AccountDictionaryChanges, ABatchRecordsEachNewWordOnceAndTakesItOffTheBlocklist) {
    AccountPersonalization& account = open();
    ASSERT_TRUE(dictionary->add(u"Existing"_s));
    // The blocklist holds "alpha" in lower case while the batch adds "Alpha", so its removal shows
    // that case is ignored. "other" must stay.
    PersonalSealedFile::save(QSet<QString>{u"alpha"_s, u"other"_s},
                             ContextualCorrectionStore::blocklistFileName, owner);
    const qsizetype before = account.saved().dirty.size();
    const QString sixty(60, u'x');
    // Lines are trimmed and blank ones skipped. " alpha " repeats "Alpha" and "existing" repeats
    // "Existing", both ignoring case, with the first spelling kept. The 61-character line is
    // dropped while the one of 60 passes, and its carriage return is not counted. Two new words
    // remain, hence two sets and a list of three.
    dictionary->addLines(u"Alpha\n alpha \n\n"_s + QString(61, u'y') + u"\n"_s + sixty + u"\r\nexisting\n"_s);
    EXPECT_FALSE(account.isReadyForChanges()); // a batch in flight keeps other edits out
    ASSERT_TRUE(waitUntil([&] { return account.isReadyForChanges() && dictionary->words().size() == 3; }));
    settle();
    EXPECT_EQ(textSet(dictionary->words()), (QSet<QString>{u"Existing"_s, u"Alpha"_s, sixty}));
    EXPECT_EQ(sent(account.saved(), before), (QStringList{u"set 0"_s, u"set 0"_s}));
    EXPECT_EQ(PersonalSealedFile::load<QSet<QString>>(ContextualCorrectionStore::blocklistFileName, owner),
              QSet<QString>{u"other"_s});

    // Nothing new: nothing recorded, the blocklist left as it is.
    PersonalSealedFile::save(QSet<QString>{u"existing"_s}, ContextualCorrectionStore::blocklistFileName,
                             owner);
    const qsizetype after = account.saved().dirty.size();
    dictionary->addLines(u"EXISTING\n\n"_s);
    ASSERT_TRUE(waitUntil([&] { return account.isReadyForChanges(); }));
    settle();
    EXPECT_EQ(account.saved().dirty.size(), after);
    EXPECT_EQ(PersonalSealedFile::load<QSet<QString>>(ContextualCorrectionStore::blocklistFileName, owner),
              QSet<QString>{u"existing"_s});
}

TEST_F(AccountDictionaryChanges, ALockHeldByAnotherProcessRefusesTheEditWithAMessageAndKeepsTheList) {
    AccountPersonalization& account = open();
    ASSERT_TRUE(dictionary->add(u"First"_s));
    const PersonalSyncState saved = account.saved();

    // Another process of the product in the middle of a long change; the lock dies with the process.
    // It says so once it holds the lock: a probe could see this process's own fold of the first edit.
    QProcess holder;
    // The path arrives as $0, so it needs no quoting inside the script. Descriptor 9 keeps the
    // lock, and exec hands it to sleep under the same process id, so kill() below ends the actual
    // holder. The 30 seconds limit how long the lock lasts if the test stops early.
    holder.start(u"sh"_s, {u"-c"_s, u"exec 9>>\"$0\" && flock -x 9 && echo held && exec sleep 30"_s,
                           PersonalStorage::folder(owner) + u"/learning.lock"_s});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(waitUntil([&] {
        holder.waitForReadyRead(50);
        // peek leaves the bytes in the buffer, so a partial read can be tested again on the next
        // poll.
        return holder.peek(16).startsWith("held");
    }));

    EXPECT_FALSE(dictionary->add(u"Second"_s));
    EXPECT_EQ(texts(dictionary->words()), QStringList{u"First"_s});
    EXPECT_EQ(account.message(), u"Changes could not be saved. Try again."_s);
    // The whole state is compared, so a refused edit may not leave even a queued operation behind.
    EXPECT_EQ(account.saved(), saved);

    holder.kill();
    // The lock is released once the process has ended, not when the signal is sent, so the retry
    // has to wait for that.
    holder.waitForFinished();
    EXPECT_TRUE(dictionary->add(u"Second"_s));
    projectAgain();
    EXPECT_EQ(textSet(dictionary->words()), (QSet<QString>{u"First"_s, u"Second"_s}));
}

TEST_F(AccountDictionaryChanges, AnEditDuringABatchWaitsForItsProjectionAndIsThenRecorded) {
    AccountPersonalization& account = open();
    const QString message = account.message();
    dictionary->addLines(u"One\nTwo"_s);
    // The recorder is called directly here to see its own answer: false, with no message, unlike
    // the failure to get the lock.
    EXPECT_FALSE(account.recordDictionaryChange({{QUuid::createUuid(), u"x"_s, false, 0}}, {}));
    EXPECT_EQ(account.message(), message);     // refused without a word
    EXPECT_FALSE(dictionary->add(u"Later"_s)); // kept for after the batch's projection
    ASSERT_TRUE(waitUntil([&] { return textSet(dictionary->words()).contains(u"Later"_s); }));
    settle();
    EXPECT_EQ(textSet(dictionary->words()), (QSet<QString>{u"One"_s, u"Two"_s, u"Later"_s}));
    // The word could so far be in the list alone. Projecting from stored state again shows that
    // "Later" was recorded as well.
    projectAgain();
    EXPECT_EQ(textSet(dictionary->words()), (QSet<QString>{u"One"_s, u"Two"_s, u"Later"_s}));
}

} // namespace
