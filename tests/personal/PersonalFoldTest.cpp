/*
 * Checks how PersonalProjection::fold merges operations into a PersonalSyncState and how rows()
 * reduces records to plain rows. op() builds an operation on one fixed entity, folded() passes a
 * list through fold() in list order from an empty state, and record() and conflictIds() read the
 * outcome back. List order stands for arrival order, so some tests fold the same operations in
 * several orders and expect one result. Generations decide whether an operation counts, clocks and
 * then ids settle a field's winner, and counts are kept per device beside the fields.
 */
#include "PersonalTestSupport.h"
#include "personal/PersonalProjection.h"
#include "personal/PersonalStorage.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using PersonalTest::operation;

namespace {
PersonalValue text(const QString& t) {
    return PersonalValue::string(t);
}
PersonalValue number(qint64 n) {
    return PersonalValue::number(n);
}

const QString key = u"word\tcafé"_s;
// Derived from the key through entityID, while op() passes the key itself; record() finds what
// op() wrote because both must arrive at the same entity.
const QString recordKey =
    PersonalRecord::key(PersonalCategory::Words, PersonalStorage::entityID(PersonalCategory::Words, key));

PersonalLocalOperation op(const QString& id, qint64 clock, const PersonalValues& fields = {},
                          qint64 generation = 0, const QString& kind = u"set"_s,
                          const QString& device = u"device-a"_s) {
    return operation(id, clock, key, fields, kind, generation, PersonalCategory::Words, device);
}

PersonalSyncState folded(const QList<PersonalLocalOperation>& ops) {
    PersonalSyncState state;
    for (const auto& o : ops) {
        PersonalProjection::fold(o, state);
    }
    return state;
}

// The reference points into the state, or at a lasting empty record when the key is absent. A call
// such as record(folded(ops)) hands in a temporary, so the caller must copy the result in the same
// statement. Absent and empty records look alike here; a test for existence has to ask
// state.records.
const PersonalRecord& record(const PersonalSyncState& state) {
    static const PersonalRecord none;
    const auto it = state.records.constFind(recordKey);
    return it == state.records.cend() ? none : *it;
}

QStringList conflictIds(const PersonalRecord& r, const QString& field) {
    QStringList ids;
    for (const auto& entry : r.conflicts.value(field)) {
        ids.append(entry.id);
    }
    return ids;
}
} // namespace

TEST(PersonalFold, AppliedIdsAreNeverFoldedAgain) {
    PersonalSyncState state = folded({op(u"a"_s, 1, {{u"text"_s, text(u"one"_s)}})});
    const PersonalSyncState before = state;
    // Clock 9 and a new value would win over clock 1 under any other id, so the unchanged state
    // shows that the repeated id alone stops the operation.
    PersonalProjection::fold(op(u"a"_s, 9, {{u"text"_s, text(u"two"_s)}}), state);
    EXPECT_EQ(state, before);
    EXPECT_EQ(record(state).fields.value(u"text"_s).value, text(u"one"_s));
}

TEST(PersonalFold, GenerationsAndDeletion) {
    // Each case folds the operations in order and checks the record that results (or that none exists).
    struct Case {
        const char* name;
        QList<PersonalLocalOperation> ops;
        bool exists;
        qint64 generation;
        // Empty until a reset has started a new generation; a reset that merely acts as a set
        // leaves it empty.
        std::optional<qint64> resetClock;
        bool deleted;
        PersonalValues values;
        QMap<QString, qint64> components;
    };
    const PersonalValues x = {{u"text"_s, text(u"x"_s)}};
    // A higher generation is entered through a reset alone. In the case with generation 2, the
    // record holds old = 2 and a count of 9; the reset at clock 7 drops both and applies its own
    // fields, leaving text = x and a count of 3, not the maximum 9. A delete keeps fields and
    // counts but refuses sets until a reset of a higher generation arrives. In the last case the
    // early set is marked applied when first ignored, so its second copy changes nothing even
    // after the reset.
    const Case cases[] = {
        {"set at generation 1 without a record is ignored",
         {op(u"a"_s, 1, x, 1)},
         false,
         0,
         {},
         false,
         {},
         {}},
        {"negative generation is ignored", {op(u"a"_s, 1, x, -1)}, false, 0, {}, false, {}, {}},
        {"set at generation 0 creates a record", {op(u"a"_s, 1, x)}, true, 0, {}, false, x, {}},
        {"reset at generation 0 acts as a set", {op(u"a"_s, 1, x, 0, u"reset"_s)}, true, 0, {}, false, x, {}},
        {"reset to a higher generation starts empty",
         {op(u"a"_s, 1, {{u"old"_s, number(1)}, {u"count"_s, number(9)}}),
          op(u"b"_s, 2, {{u"old"_s, number(2)}}),
          op(u"r"_s, 7, {{u"text"_s, text(u"x"_s)}, {u"count"_s, number(3)}}, 2, u"reset"_s)},
         true,
         2,
         7,
         false,
         x,
         {{u"device-a"_s, 3}}},
        {"older generation is ignored after a reset",
         {op(u"r"_s, 5, {}, 1, u"reset"_s), op(u"a"_s, 9, x, 0)},
         true,
         1,
         5,
         false,
         {},
         {}},
        {"delete keeps fields and refuses later sets",
         {op(u"a"_s, 1, x), op(u"d"_s, 2, {}, 0, u"delete"_s), op(u"b"_s, 3, {{u"text"_s, text(u"y"_s)}}),
          op(u"d2"_s, 4, {}, 0, u"delete"_s)},
         true,
         0,
         {},
         true,
         x,
         {}},
        {"delete carrying a count leaves components",
         {op(u"a"_s, 1, {{u"count"_s, number(2)}}), op(u"d"_s, 2, {{u"count"_s, number(9)}}, 0, u"delete"_s)},
         true,
         0,
         {},
         true,
         {},
         {{u"device-a"_s, 2}}},
        {"reset revives a deleted record empty",
         {op(u"a"_s, 1, x), op(u"d"_s, 2, {}, 0, u"delete"_s), op(u"r"_s, 3, {}, 1, u"reset"_s)},
         true,
         1,
         3,
         false,
         {},
         {}},
        {"a reset at the record's generation does not revive it",
         {op(u"a"_s, 1, x), op(u"d"_s, 2, {}, 0, u"delete"_s), op(u"r"_s, 3, {}, 0, u"reset"_s)},
         true,
         0,
         {},
         true,
         x,
         {}},
        {"set of a newer generation before its reset stays ignored",
         {op(u"early"_s, 10, {{u"late"_s, number(1)}}, 2), op(u"r"_s, 5, x, 2, u"reset"_s),
          op(u"early"_s, 10, {{u"late"_s, number(1)}}, 2)},
         true,
         2,
         5,
         false,
         x,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PersonalSyncState state = folded(c.ops);
        for (const auto& o : c.ops) {
            EXPECT_TRUE(state.hasApplied(o.id)); // ignored operations are marked applied too
        }
        EXPECT_EQ(state.records.contains(recordKey), c.exists);
        // record() would return its empty record here, and the checks below would examine that
        // instead.
        if (!c.exists) {
            continue;
        }
        const PersonalRecord& r = record(state);
        EXPECT_EQ(r.generation, c.generation);
        EXPECT_EQ(r.resetClock, c.resetClock);
        EXPECT_EQ(r.deleted, c.deleted);
        EXPECT_EQ(r.values(), c.values);
        EXPECT_EQ(r.components, c.components);
        EXPECT_FALSE(r.fields.contains(u"count"_s) || r.fields.contains(u"counterDeviceId"_s));
    }
}

TEST(PersonalFold, ResetDiscardsConflicts) {
    PersonalSyncState state =
        folded({op(u"a"_s, 1, {{u"text"_s, text(u"x"_s)}}), op(u"b"_s, 2, {{u"text"_s, text(u"y"_s)}})});
    // Without a conflict beforehand, the empty list after the reset would prove nothing.
    ASSERT_FALSE(record(state).conflicts.isEmpty());
    PersonalProjection::fold(op(u"r"_s, 3, {}, 1, u"reset"_s), state);
    EXPECT_TRUE(record(state).conflicts.isEmpty());
    EXPECT_TRUE(record(state).fields.isEmpty());
}

TEST(PersonalFold, EqualClocksAreSettledByTheGreaterIdInEitherOrder) {
    const auto first = op(u"id-a"_s, 5, {{u"text"_s, text(u"from a"_s)}});
    const auto second = op(u"id-b"_s, 5, {{u"text"_s, text(u"from b"_s)}});
    // Either arrival order must give the same winner and the same list. The clocks tie at 5, so
    // "id-b" wins as the greater id, and the list holds winner and loser alike.
    for (const auto& ops : {QList{first, second}, QList{second, first}}) {
        const PersonalRecord r = record(folded(ops));
        EXPECT_EQ(r.fields.value(u"text"_s), (PersonalField{text(u"from b"_s), 5, u"id-b"_s}));
        EXPECT_EQ(conflictIds(r, u"text"_s), (QStringList{u"id-a"_s, u"id-b"_s}));
    }
    // The later clock wins over the greater id.
    const PersonalRecord r = record(folded({op(u"z"_s, 4, {{u"text"_s, text(u"z"_s)}}), first}));
    EXPECT_EQ(r.fields.value(u"text"_s).id, u"id-a"_s);
}

TEST(PersonalFold, IdsCompareAsNormalisedText) {
    // "é" composed sorts after "f" as a scalar; decomposed ("e" + U+0301) it would sort before "f" by code
    // units. Both spellings are one text, ordered after NFC.
    for (const QString& accented : {u"\u00e9"_s, u"e\u0301"_s}) {
        const PersonalRecord r = record(folded({op(accented, 5, {{u"text"_s, text(u"accent"_s)}}),
                                                op(u"f"_s, 5, {{u"text"_s, text(u"plain"_s)}})}));
        // "f" arrives second, so neither arrival order nor raw code units can explain the win: by
        // code units the decomposed spelling would lose to it.
        EXPECT_EQ(r.fields.value(u"text"_s).value, text(u"accent"_s)) << accented.toStdString();
    }
}

TEST(PersonalFold, EntitiesMeetByCanonicalEquivalenceAndKeepTheirStoredBytes) {
    const QString composed = u"caf\u00e9"_s;
    const QString decomposed = u"cafe\u0301"_s;
    const auto on = [](const QString& entity, const QString& id, qint64 clock, const PersonalValues& fields) {
        PersonalLocalOperation o = op(id, clock, fields);
        o.entity = entity;
        return o;
    };
    const auto keyOf = [](const QString& entity) {
        return PersonalRecord::key(PersonalCategory::Words, entity);
    };
    for (const auto& [first, second] : {std::pair{decomposed, composed}, std::pair{composed, decomposed}}) {
        SCOPED_TRACE(first.toStdString());
        const PersonalSyncState state =
            folded({on(first, u"a"_s, 1, {{u"text"_s, text(u"one"_s)}}),
                    on(second, u"b"_s, 2, {{u"text"_s, text(u"two"_s)}}),
                    on(second, u"c"_s, 3, {{u"count"_s, number(4)}}), on(u"cafe"_s, u"d"_s, 4, {})});
        // "cafe" is another entity; the two spellings of "café" are one record, kept as first stored.
        ASSERT_EQ(state.records.size(), 2);
        ASSERT_TRUE(state.records.contains(keyOf(first)));
        const PersonalRecord& r = *state.records.constFind(keyOf(first));
        EXPECT_EQ(r.entity, first);
        EXPECT_EQ(r.fields.value(u"text"_s).value, text(u"two"_s));
        EXPECT_EQ(conflictIds(r, u"text"_s), (QStringList{u"a"_s, u"b"_s}));
        EXPECT_EQ(r.components.value(u"device-a"_s), 4);
        // Compares addresses: a lookup by the second spelling must reach the very element stored
        // under the first, not a copy or a separate record.
        EXPECT_EQ(state.findRecord(keyOf(second)), &r);
    }

    // A repository read back from its file, and records added to the map directly, are found the same way.
    PersonalSyncState stored = PersonalSyncState::decode(
        folded({on(decomposed, u"a"_s, 1, {{u"text"_s, text(u"one"_s)}})}).encoded());
    PersonalProjection::fold(on(composed, u"b"_s, 2, {{u"text"_s, text(u"two"_s)}}), stored);
    EXPECT_EQ(stored.records.size(), 1);
    PersonalRecord other;
    other.entity = u"nai\u0308ve"_s;
    // Inserting straight into the map bypasses fold(). An index kept by fold() alone would miss
    // this record, and the next operation would raise the size to 3.
    stored.records.insert(keyOf(other.entity), other);
    PersonalProjection::fold(on(u"na\u00efve"_s, u"c"_s, 3, {{u"text"_s, text(u"n"_s)}}), stored);
    EXPECT_EQ(stored.records.size(), 2);
    EXPECT_EQ(stored.records[keyOf(other.entity)].fields.value(u"text"_s).value, text(u"n"_s));

    // Twins stored before the fold compared canonically: every device folds into the same one, the least in
    // code unit order when neither is the NFC form.
    PersonalSyncState twins;
    // Both spellings normalise to U+1EAD but neither equals it, so no exact match settles the
    // choice. U+0302 comes before U+0323 in code units, which makes the second spelling in this
    // list the least.
    for (const QString& entity : {u"a\u0323\u0302"_s, u"a\u0302\u0323"_s}) {
        PersonalRecord twin;
        twin.entity = entity;
        twins.records.insert(keyOf(entity), twin);
    }
    PersonalProjection::fold(on(u"\u1ead"_s, u"e"_s, 5, {{u"text"_s, text(u"t"_s)}}), twins);
    EXPECT_EQ(twins.records.size(), 2);
    EXPECT_EQ(twins.records[keyOf(u"a\u0302\u0323"_s)].fields.size(), 1);
}

TEST(PersonalFold, SameValueMovesForwardWithoutConflict) {
    // Step by step: "a" sets x, "b" repeats it and moves the clock to 2, "c" changes the value and
    // lists b and c as competitors, and "d" repeats café in its other spelling and moves the clock
    // to 4.
    const PersonalRecord r =
        record(folded({op(u"a"_s, 1, {{u"text"_s, text(u"x"_s)}}), op(u"b"_s, 2, {{u"text"_s, text(u"x"_s)}}),
                       op(u"c"_s, 3, {{u"text"_s, text(u"cafe\u0301"_s)}}),
                       op(u"d"_s, 4, {{u"text"_s, text(u"caf\u00e9"_s)}})}));
    EXPECT_EQ(r.fields.value(u"text"_s).clock, 4);
    EXPECT_EQ(r.fields.value(u"text"_s).id, u"d"_s);
    // Only the change from "x" to "café" competed; the two spellings of "café" are one value.
    EXPECT_EQ(conflictIds(r, u"text"_s), (QStringList{u"b"_s, u"c"_s}));
}

TEST(PersonalFold, ConflictsKeepTheLatestTwentyAscending) {
    QList<PersonalLocalOperation> ops;
    // Counting down, the winner arrives first and each later operation loses to clock 25, so
    // losers have to enter the list too. Of the clocks 1 to 25 the five lowest drop out, leaving 6
    // to 25.
    for (int i = 25; i >= 1; --i) { // arrival order does not matter for which twenty stay
        ops.append(op(u"op-%1"_s.arg(i, 2, 10, QLatin1Char('0')), i, {{u"text"_s, number(i)}}));
    }
    const PersonalRecord r = record(folded(ops));
    QStringList expected;
    for (int i = 6; i <= 25; ++i) {
        expected.append(u"op-%1"_s.arg(i, 2, 10, QLatin1Char('0')));
    }
    EXPECT_EQ(conflictIds(r, u"text"_s), expected);
    EXPECT_EQ(r.fields.value(u"text"_s).value, number(25));
}

TEST(PersonalFold, CountersArePerDeviceMaxima) {
    struct Case {
        const char* name;
        QList<PersonalLocalOperation> ops;
        QMap<QString, qint64> components;
    };
    // The maximum is taken whatever the clocks say: 5 at clock 1 stays when 3 arrives at clock 2.
    // It starts from zero, so -3 gives max(0, -3) = 0 and still creates an entry. Without a usable
    // counterDeviceId the count goes to the operation's own device.
    const Case cases[] = {
        {"a smaller count keeps the maximum",
         {op(u"a"_s, 1, {{u"count"_s, number(5)}}), op(u"b"_s, 2, {{u"count"_s, number(3)}})},
         {{u"device-a"_s, 5}}},
        {"counterDeviceId names the device",
         {op(u"a"_s, 1, {{u"count"_s, number(4)}, {u"counterDeviceId"_s, text(u"device-b"_s)}})},
         {{u"device-b"_s, 4}}},
        {"a counterDeviceId that is not text is ignored",
         {op(u"a"_s, 1, {{u"count"_s, number(4)}, {u"counterDeviceId"_s, number(7)}})},
         {{u"device-a"_s, 4}}},
        {"a count that is not a number does nothing", {op(u"a"_s, 1, {{u"count"_s, text(u"4"_s)}})}, {}},
        {"counterDeviceId alone does nothing", {op(u"a"_s, 1, {{u"counterDeviceId"_s, text(u"b"_s)}})}, {}},
        {"a negative count starts from zero",
         {op(u"a"_s, 1, {{u"count"_s, number(-3)}})},
         {{u"device-a"_s, 0}}},
        {"devices count apart",
         {op(u"a"_s, 1, {{u"count"_s, number(2)}}),
          op(u"b"_s, 2, {{u"count"_s, number(6)}}, 0, u"set"_s, u"device-c"_s)},
         {{u"device-a"_s, 2}, {u"device-c"_s, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PersonalRecord r = record(folded(c.ops));
        EXPECT_EQ(r.components, c.components);
        EXPECT_TRUE(r.fields.isEmpty());
        EXPECT_TRUE(r.conflicts.isEmpty());
    }
}

TEST(PersonalFold, WinnersAndCountersDoNotDependOnOrderWithinAGeneration) {
    // "a" and "b" tie at clock 3, so text goes to the greater id. The flag from clock 3 beats the
    // one from clock 1. Counts give max(2, 7) = 7 for device-a and 4 for device-b.
    QList<PersonalLocalOperation> ops = {
        op(u"a"_s, 3, {{u"text"_s, text(u"a"_s)}, {u"count"_s, number(2)}}),
        op(u"b"_s, 3, {{u"text"_s, text(u"b"_s)}, {u"flag"_s, PersonalValue::boolean(true)}}),
        op(u"c"_s, 1, {{u"flag"_s, PersonalValue::boolean(false)}, {u"count"_s, number(7)}}),
        op(u"d"_s, 2, {{u"count"_s, number(4)}, {u"counterDeviceId"_s, text(u"device-b"_s)}}),
    };
    // next_permutation reaches all 4! = 24 orders only when it starts from the smallest, so the
    // list is sorted first, by the same comparison as in the loop.
    std::sort(ops.begin(), ops.end(), [](const auto& l, const auto& r) { return l.id < r.id; });
    const PersonalRecord reference = record(folded(ops));
    EXPECT_EQ(reference.values(),
              (PersonalValues{{u"text"_s, text(u"b"_s)}, {u"flag"_s, PersonalValue::boolean(true)}}));
    int orders = 0;
    do {
        const PersonalRecord r = record(folded(ops));
        // Winners and counters; the conflicts lists may differ by arrival order.
        ASSERT_EQ(r.fields, reference.fields);
        ASSERT_EQ(r.components, reference.components);
        ++orders;
    } while (std::next_permutation(ops.begin(), ops.end(),
                                   [](const auto& l, const auto& r) { return l.id < r.id; }));
    EXPECT_EQ(orders, 24);
}

TEST(PersonalProjection, RowsCarryValuesAndComponentsOnly) {
    PersonalRecord plain;
    plain.category = PersonalCategory::LearningHistory;
    plain.entity = u"e1"_s;
    plain.components = {{u"d"_s, 3}};
    EXPECT_EQ(plain.id(), u"learningHistory|e1"_s);

    PersonalRecord deleted;
    deleted.category = PersonalCategory::Settings;
    deleted.entity = u"e2"_s;
    deleted.generation = 4;
    deleted.deleted = true;
    deleted.resetClock = 10;
    deleted.fields = {{u"key"_s, PersonalField{text(u"v"_s), 11, u"x"_s}}};
    deleted.conflicts = {{u"key"_s, {PersonalField{text(u"w"_s), 9, u"y"_s}}}};
    // Differs from the deleted record in its reset clock and conflicts alone, so the equal rows at
    // the end show that neither reaches a row.
    PersonalRecord twin = deleted;
    twin.resetClock.reset();
    twin.conflicts.clear();

    EXPECT_TRUE(PersonalProjection::rows({}).isEmpty());
    QList<PersonalLearningRow> rows =
        PersonalProjection::rows({{plain.id(), plain}, {deleted.id(), deleted}});
    // Sorted by entity so that the checks by index do not depend on the order in which rows()
    // returns the records.
    std::sort(rows.begin(), rows.end(), [](const auto& l, const auto& r) { return l.entity < r.entity; });
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0],
              (PersonalLearningRow{PersonalCategory::LearningHistory, u"e1"_s, 0, false, {}, {{u"d"_s, 3}}}));
    // A deleted record still yields a row. Its field shrinks to the value: clock 11 and id "x" are
    // gone, while generation 4 stays.
    EXPECT_EQ(rows[1], (PersonalLearningRow{
                           PersonalCategory::Settings, u"e2"_s, 4, true, {{u"key"_s, text(u"v"_s)}}, {}}));
    EXPECT_EQ(PersonalProjection::rows({{twin.id(), twin}}),
              PersonalProjection::rows({{deleted.id(), deleted}}));
}
