/*
 * Pins down how a sync state is split into the lists and sets the stores take, in what order
 * records come, which outside JSON numbers count as integers, and when a caching keychain may
 * answer by itself. The projection tests build records with make(), gather them with stateOf() and
 * compare what AccountProjection::build() returns, mostly by record id. The cache tests put a
 * CachedKeychain before an in-memory store that can be told to fail, which shows whether an answer
 * came from the cache or the store.
 */
#include "sync/AccountProjection.h"
#include "personal/PersonalSyncState.h"
#include "platform/CachedKeychain.h"
#include "support/InMemoryKeychain.h"
#include "sync/AccountPersonalizationSteps.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace Qt::Literals::StringLiterals;

namespace {

// Each value becomes a field with the same revision data (1 and "op"), so records made here differ
// only in what the caller passes.
PersonalRecord make(PersonalCategory category, const QString& entity, const PersonalValues& values = {},
                    bool deleted = false, qint64 generation = 0) {
    PersonalRecord record;
    record.category = category;
    record.entity = entity;
    record.deleted = deleted;
    record.generation = generation;
    for (auto it = values.begin(); it != values.end(); ++it) {
        record.fields.insert(it.key(), PersonalField{it.value(), 1, u"op"_s});
    }
    return record;
}

PersonalValue text(const QString& value) {
    return PersonalValue::string(value);
}

PersonalSyncState stateOf(const QList<PersonalRecord>& records) {
    PersonalSyncState state;
    for (const PersonalRecord& record : records) {
        state.insertRecord(record.id(), record);
    }
    return state;
}

// An id reads "category|entity", for example "words|a", so one string checks both parts of the
// order.
QStringList ids(const QList<PersonalRecord>& records) {
    QStringList list;
    for (const PersonalRecord& record : records) {
        list << record.id();
    }
    return list;
}

using C = PersonalCategory;

TEST(RecordOrder, GroupsCategoriesAlphabeticallyThenEntitiesByCharacterCode) {
    QList<PersonalRecord> records{
        make(C::Words, u"a"_s),           make(C::Settings, u"z"_s),  make(C::Associations, u"m"_s),
        make(C::LearningHistory, u"b"_s), make(C::Frequency, u"c"_s), make(C::Expression, u"d"_s),
        make(C::Corrections, u"e"_s),     make(C::Words, u"B"_s),
    };
    sortInRecordOrder(records);
    // Within words, "B" (code 66) comes before "a" (code 97): the comparison is by character code
    // and not by a locale's alphabet.
    EXPECT_EQ(ids(records),
              (QStringList{u"associations|m"_s, u"corrections|e"_s, u"expression|d"_s, u"frequency|c"_s,
                           u"learningHistory|b"_s, u"settings|z"_s, u"words|B"_s, u"words|a"_s}));
}

TEST(RecordOrder, IsStableAndLeavesShortAndSortedListsAlone) {
    QList<PersonalRecord> empty;
    sortInRecordOrder(empty);
    EXPECT_TRUE(empty.isEmpty());

    // Equal keys keep their order: told apart by a field.
    QList<PersonalRecord> same{
        make(C::Words, u"x"_s, {{u"n"_s, text(u"1"_s)}}), make(C::Words, u"x"_s, {{u"n"_s, text(u"2"_s)}}),
        make(C::Associations, u"y"_s), make(C::Words, u"x"_s, {{u"n"_s, text(u"3"_s)}})};
    sortInRecordOrder(same);
    ASSERT_EQ(same.size(), 4);
    EXPECT_EQ(same[0].category, C::Associations);
    // The associations record moves to the front and the three equal words keep their input order,
    // so index 1 holds "1", index 2 "2" and index 3 "3".
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(same[i].values().value(u"n"_s).stringValue(), QString::number(i));
    }
    const QList<PersonalRecord> sorted = same;
    sortInRecordOrder(same);
    EXPECT_EQ(same, sorted);

    // Keys compare after NFC: a decomposed "é" is the precomposed one, not an "e" sorting first.
    QList<PersonalRecord> accents{make(C::Words, u"e\u0301b"_s), make(C::Words, u"\u00e9a"_s)};
    sortInRecordOrder(accents);
    EXPECT_EQ(accents[0].entity, u"\u00e9a"_s);
}

TEST(AccountProjectionBuild, AnEmptyStateGivesEmptyItems) {
    const AccountProjection projection = AccountProjection::build(PersonalSyncState());
    EXPECT_TRUE(projection.all.isEmpty());
    EXPECT_TRUE(projection.live.isEmpty());
    // With no deleted records the stamp is an empty string.
    EXPECT_EQ(projection.deletionStamp, QString());
    EXPECT_TRUE(projection.blocked.isEmpty());
    EXPECT_TRUE(projection.protectedTexts.isEmpty());
    EXPECT_EQ(projection.conflicts, 0);
}

TEST(AccountProjectionBuild, DeletionStampIsSortedWhateverTheMapOrder) {
    const QList<PersonalRecord> records{
        make(C::Words, u"bb"_s, {}, true, 3),          make(C::Words, u"aa"_s, {}, true, 12),
        make(C::LearningHistory, u"h"_s, {}, true, 1), make(C::Settings, u"s"_s, {}, true, 5), // not stamped
        make(C::Words, u"live"_s, {}, false, 9),                                               // not deleted
    };
    // Each stamped record adds its id, a colon and its generation, joined by "|". The order
    // follows the id and not the generation, so aa:12 stands before bb:3. Feeding the same records
    // in reverse must give the same text, or an unchanged set of deletions would look like a new
    // one.
    const QString expected = u"learningHistory|h:1|words|aa:12|words|bb:3"_s;
    EXPECT_EQ(AccountProjection::build(stateOf(records)).deletionStamp, expected);
    QList<PersonalRecord> reversed(records.rbegin(), records.rend());
    EXPECT_EQ(AccountProjection::build(stateOf(reversed)).deletionStamp, expected);
}

TEST(AccountProjectionBuild, SortsRecordsIntoTheItemsTheStoresTake) {
    // Leaving the last argument empty omits the "auto" field altogether, which is a different case
    // from storing false.
    const auto word = [](const QString& entity, const QString& value,
                         std::optional<PersonalValue> automatic) {
        PersonalValues values{{u"type"_s, text(u"word"_s)}, {u"text"_s, text(value)}};
        if (automatic) {
            values.insert(u"auto"_s, *automatic);
        }
        return make(C::Words, entity, values);
    };
    // One field with two competing values counts as 2 conflicts below, so the count is of values
    // and not of records or fields.
    PersonalRecord conflicted = make(C::Settings, u"lang"_s, {{u"value"_s, text(u"en"_s)}});
    conflicted.conflicts.insert(
        u"value"_s, {PersonalField{text(u"de"_s), 1, u"a"_s}, PersonalField{text(u"fr"_s), 2, u"b"_s}});
    PersonalSyncState state = stateOf({
        word(u"w1"_s, u"Typed"_s, std::nullopt),
        word(u"w2"_s, u"Learned"_s, PersonalValue::boolean(true)),
        word(u"w3"_s, u"Unchecked"_s, PersonalValue::boolean(false)),
        word(u"w4"_s, u"Odd"_s, text(u"true"_s)), // not a boolean: the user's word
        make(C::Words, u"w5"_s, {{u"text"_s, text(u"NoType"_s)}}),
        make(C::Words, u"w6"_s, {{u"type"_s, text(u"phrase"_s)}, {u"text"_s, text(u"Other"_s)}}),
        make(C::Words, u"d1"_s, {{u"right"_s, text(u"Right"_s)}, {u"text"_s, text(u"Text"_s)}}, true),
        make(C::Corrections, u"d2"_s, {{u"text"_s, text(u"OnlyText"_s)}}, true),
        make(C::Corrections, u"d3"_s, {{u"right"_s, PersonalValue::number(4)}}, true),
        make(C::Expression, u"e1"_s),
        make(C::Settings, u"gone"_s, {}, true),
        conflicted,
    });
    state.policy = {{u"words"_s, true}};
    const AccountProjection projection = AccountProjection::build(state);

    // A live record counts as a word only when its type is "word": w5 has no type and w6 has
    // another one, so both are left out here though they stay among the live records.
    EXPECT_EQ(ids(projection.words),
              (QStringList{u"words|w1"_s, u"words|w2"_s, u"words|w3"_s, u"words|w4"_s}));
    // Every word is protected unless "auto" is the boolean true. That leaves out only "Learned"; a
    // missing field, false and the text "true" all protect.
    EXPECT_EQ(projection.protectedTexts, (QSet<QString>{u"Typed"_s, u"Unchecked"_s, u"Odd"_s}));
    // A deleted record blocks its "right" text if it has one and falls back to "text" otherwise,
    // so d1 gives "Right" and not "Text", while d2 gives "OnlyText".
    EXPECT_EQ(projection.blocked, (QSet<QString>{u"Right"_s, u"OnlyText"_s}));
    EXPECT_EQ(ids(projection.expressions), QStringList{u"expression|e1"_s});
    // Compared as sets, so the order of settings is left open. The deleted "gone" is included:
    // unlike words, settings are passed on with their deletions.
    const QStringList settings = ids(projection.settings);
    EXPECT_EQ(QSet<QString>(settings.begin(), settings.end()),
              (QSet<QString>{u"settings|gone"_s, u"settings|lang"_s}));
    EXPECT_EQ(projection.conflicts, 2);
    // 12 records less the 4 deleted ones (d1, d2, d3 and gone) leave 8 live.
    EXPECT_EQ(projection.live.size(), 8);
    EXPECT_EQ(projection.all.size(), 12);
    EXPECT_EQ(projection.policy, state.policy);
}

TEST(OutsideNumbers, BecomeIntegersOnlyWhenWholeFiniteAndInRange) {
    // The number goes through the JSON parser first, so integerOf() sees the same kind of value it
    // would get from parsed outside data.
    const auto epoch = [](const char* json) {
        const QJsonObject object = QJsonDocument::fromJson(QByteArray(R"({"epoch":)") + json + "}").object();
        return AccountSteps::integerOf(object.value(u"epoch"_s));
    };
    EXPECT_EQ(epoch("7"), 7);
    EXPECT_EQ(epoch("0"), 0);
    EXPECT_EQ(epoch("-3"), -3);
    // This is 2^53 + 1, which a double cannot hold; a detour through double would round it to
    // 9007199254740992.
    EXPECT_EQ(epoch("9007199254740993"), 9007199254740993LL);
    EXPECT_EQ(epoch("-9223372036854775808"), std::numeric_limits<qint64>::min());
    EXPECT_EQ(epoch("1.5"), std::nullopt);
    // Whole and finite, but far beyond what qint64 can hold, so the range has to be checked before
    // any conversion.
    EXPECT_EQ(epoch("1e300"), std::nullopt);
    // Other JSON types are refused and not converted, even a string or an array that contains a 7.
    EXPECT_EQ(epoch("\"7\""), std::nullopt);
    EXPECT_EQ(epoch("true"), std::nullopt);
    EXPECT_EQ(epoch("null"), std::nullopt);
    EXPECT_EQ(epoch("[7]"), std::nullopt);
}

// ---- The keychain cache

bool everything(const QString&, const QString&) {
    return true;
}

TEST(CachedKeychainTest, KeepsCertainAnswersAndAsksAgainWhenTheStoreCannotAnswer) {
    InMemoryKeychain store;
    // The predicate picks what may be cached: every account name but "other".
    CachedKeychain cache(store, [](const QString&, const QString& account) { return account != u"other"_s; });
    const QString service = u"svc"_s;
    ASSERT_TRUE(
        cache.writeTextVerified(service, u"flag"_s, u"1"_s, Keychain::Accessibility::AfterFirstUnlock));
    // The verified write may count hits itself, so the reads are measured from here.
    const int afterWrite = cache.hits();
    EXPECT_EQ(cache.readText(service, u"flag"_s), u"1"_s);
    EXPECT_EQ(cache.read(service, u"missing"_s).status, Keychain::Status::NotFound);
    EXPECT_EQ(cache.read(service, u"missing"_s).status, Keychain::Status::NotFound);
    // The flag is one hit, as the write left its value remembered. The first read of "missing"
    // asks the store, and the second is the other hit, because a certain NotFound is remembered
    // too.
    EXPECT_EQ(cache.hits(), afterWrite + 2);

    // Now the store is locked: what was read stays, nothing new is remembered as missing.
    store.failWith(Keychain::Status::Unavailable);
    EXPECT_EQ(cache.readText(service, u"flag"_s), u"1"_s);
    // Unavailable says nothing about whether the item exists, so it must not be kept as an answer.
    EXPECT_EQ(cache.read(service, u"never"_s).status, Keychain::Status::Unavailable);
    EXPECT_EQ(cache.read(service, u"other"_s).status, Keychain::Status::Unavailable); // not cached at all
    store.failWith(std::nullopt);
    // Written to the store directly, behind the cache's back. The cache can find "x" only by
    // asking again, which proves that the earlier Unavailable was not remembered as a missing
    // item.
    ASSERT_TRUE(
        store.writeTextVerified(service, u"never"_s, u"x"_s, Keychain::Accessibility::AfterFirstUnlock));
    EXPECT_EQ(cache.readText(service, u"never"_s), u"x"_s);
}

TEST(CachedKeychainTest, WritesGoThroughAndTheReadBackAsksTheStore) {
    InMemoryKeychain store;
    CachedKeychain cache(store, &everything);
    const QString service = u"svc"_s;
    // The remembered NotFound has to give way to the write that follows, or the item would still
    // look missing.
    EXPECT_EQ(cache.read(service, u"item"_s).status, Keychain::Status::NotFound); // remembered
    ASSERT_TRUE(
        cache.writeTextVerified(service, u"item"_s, u"a"_s, Keychain::Accessibility::AfterFirstUnlock));
    EXPECT_EQ(store.readText(service, u"item"_s), u"a"_s);
    EXPECT_EQ(cache.readText(service, u"item"_s), u"a"_s);
    // A store that refuses the write makes the verified write fail, not the remembered value answer it.
    store.failWith(Keychain::Status::Failure);
    // The refused write must not leave "b" in the cache either: once the store answers again, the
    // value read is still "a".
    EXPECT_FALSE(
        cache.writeTextVerified(service, u"item"_s, u"b"_s, Keychain::Accessibility::AfterFirstUnlock));
    store.failWith(std::nullopt);
    EXPECT_EQ(cache.readText(service, u"item"_s), u"a"_s);
    EXPECT_EQ(cache.remove(service, u"item"_s), Keychain::Status::Success);
    // Removing through the cache must also drop the remembered "a", or this read would still find
    // it.
    EXPECT_EQ(cache.read(service, u"item"_s).status, Keychain::Status::NotFound);
}

} // namespace
