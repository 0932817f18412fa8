/*
 * Checks that PersonalJsonWriter, which appends JSON text to a byte array, gives the same bytes as
 * encoding the tree built by toJson(). The first three tests use fixed values chosen for their
 * edge cases; the last builds whole states at random from the same texts and numbers. The bytes
 * from encoded() and from the sealed-file coding of a list of rows are held to the tree result as
 * well. The shared constants never change and the random generator is local to its test, so the
 * tests can run in any order.
 */
#include "personal/PersonalJsonWriter.h"
#include "personal/PersonalRecord.h"
#include "personal/PersonalSealedFile.h"
#include "personal/PersonalSyncState.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <limits>

namespace {

// What the tree encoder writes for a value: the bytes every stored file has had so far.
template <typename T>
QByteArray treeBytes(const T& value) {
    return Json::encodeOrThrow(value.toJson());
}

template <typename T>
QByteArray directBytes(const T& value) {
    // Starts empty because append adds to the array it is given, so the result holds the text of
    // this one value.
    QByteArray out;
    PersonalJsonWriter::append(out, value);
    return out;
}

template <typename T>
void expectSameBytes(const T& value) {
    const QByteArray tree = treeBytes(value);
    // EXPECT_EQ lets the test go on after a mismatch, so one run can report several differing
    // values.
    EXPECT_EQ(directBytes(value), tree);
}

// An unpaired high and an unpaired low surrogate. Both must be defined before trickyTexts, which
// is built from them: within one source file such variables are initialised from top to bottom.
const QString loneHigh = QString(QChar(0xD83D));
const QString loneLow = QString(QChar(0xDE00));

// Texts where a writer can go wrong: escapes, "/", every control character, text beyond ASCII on both sides
// of the surrogates, pairs and unpaired surrogates (written as the replacement character).
const QList<QString> trickyTexts = {
    QString(),
    QStringLiteral("plain"),
    QStringLiteral("quote \" backslash \\ slash / end"),
    QStringLiteral("\b\f\n\r\t"),
    QStringLiteral("\x01\x1f\x7f"),
    QString(QChar(0)) + QStringLiteral("nul"),
    QStringLiteral("café ü ß 中文 עברית"),
    QStringLiteral("\uFFFF\uE000\uFEFF"),
    QString::fromUtf8("emoji \xF0\x9F\x98\x80 pair"),
    QStringLiteral("lone ") + loneHigh + QStringLiteral(" high"),
    loneLow + QStringLiteral("/") + loneHigh,
    QString::fromUtf8("\xF0\x9F\x98\x80\xEF\xBF\xBF"),
    QStringLiteral("</script>"),
    QStringLiteral("\\u0041"),
};

// Covers zero, both signs and both ends of qint64. The minimum cannot be negated within qint64,
// which breaks a writer that strips the sign first and prints the digits after.
const QList<qint64> trickyNumbers = {0,
                                     1,
                                     -1,
                                     42,
                                     1'767'225'600'000,
                                     std::numeric_limits<qint64>::max(),
                                     std::numeric_limits<qint64>::min(),
                                     std::numeric_limits<qint64>::min() + 1,
                                     -1'000'000'000'000};

PersonalValues trickyValues() {
    PersonalValues values;
    for (qsizetype i = 0; i < trickyTexts.size(); ++i) {
        // The offset of three keeps a key and its value different, and the remainder wraps the
        // last three: key 13 gets (13 + 3) % 14 = 2, the text with quotes and backslashes.
        values.insert(trickyTexts[i], PersonalValue::string(trickyTexts[(i + 3) % trickyTexts.size()]));
    }
    for (qsizetype i = 0; i < trickyNumbers.size(); ++i) {
        values.insert(QStringLiteral("n%1").arg(i), PersonalValue::number(trickyNumbers[i]));
    }
    values.insert(QStringLiteral("yes"), PersonalValue::boolean(true));
    values.insert(QStringLiteral("no"), PersonalValue::boolean(false));
    return values;
}

QMap<QString, qint64> trickyIntegers() {
    QMap<QString, qint64> integers;
    for (qsizetype i = 0; i < trickyTexts.size(); ++i) {
        // Wraps around the shorter list: text 8 gets the last number and text 9 starts again at 0.
        integers.insert(trickyTexts[i], trickyNumbers[i % trickyNumbers.size()]);
    }
    return integers;
}

PersonalField field(const PersonalValue& value, qint64 clock, const QString& id) {
    return {value, clock, id};
}

PersonalRecord trickyRecord() {
    PersonalRecord record;
    record.category = PersonalCategory::LearningHistory;
    record.entity = QStringLiteral("a/b\"c");
    // The generation and the reset clock take opposite ends of the qint64 range, so one record
    // holds the longest number of either sign.
    record.generation = std::numeric_limits<qint64>::max();
    record.resetClock = std::numeric_limits<qint64>::min();
    record.deleted = true;
    const PersonalValues values = trickyValues();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        record.fields.insert(it.key(), field(it.value(), -5, it.key()));
    }
    record.components = trickyIntegers();
    record.conflicts.insert(QStringLiteral("text"),
                            {field(PersonalValue::string(QStringLiteral("x/y")), 1, QStringLiteral("i1")),
                             field(PersonalValue::number(-3), 2, QStringLiteral("i2"))});
    record.conflicts.insert(loneHigh, {});
    return record;
}

// Callers vary only seq, so a mismatch that appears for one seq and not for another points to how
// that member is written.
PersonalOperation trickyOperation(std::optional<qint64> seq) {
    return {QStringLiteral("id/1"),
            PersonalCategory::Associations,
            QStringLiteral("e\u00e9"),
            QStringLiteral("reset"),
            -7,
            std::numeric_limits<qint64>::max(),
            QStringLiteral("device\n"),
            QStringLiteral("payload+/=="),
            seq};
}

PersonalLocalOperation trickyLocalOperation() {
    return {QStringLiteral("id"),
            PersonalCategory::Settings,
            QStringLiteral("ent/ity"),
            QStringLiteral("set"),
            3,
            -1,
            QStringLiteral("dev"),
            trickyValues()};
}

} // namespace

TEST(PersonalJsonWriter, WritesTrickyValuesAsTheTreeEncoderDoes) {
    {
        SCOPED_TRACE("record with every kind of member");
        expectSameBytes(trickyRecord());
    }
    {
        SCOPED_TRACE("empty record");
        expectSameBytes(PersonalRecord{});
    }
    // An absent seq, a zero and the lowest number. Absent and zero must not be mixed up, as would
    // happen if the writer looked at the value and not at whether there is one.
    for (const auto seq : {std::optional<qint64>(), std::optional<qint64>(0),
                           std::optional<qint64>(std::numeric_limits<qint64>::min())}) {
        SCOPED_TRACE("operation");
        expectSameBytes(trickyOperation(seq));
    }
    expectSameBytes(trickyLocalOperation());
    expectSameBytes(PersonalLocalOperation{});
    PersonalLearningRow row{
        PersonalCategory::Corrections, QStringLiteral("\t/"), -1, true, trickyValues(), trickyIntegers()};
    expectSameBytes(row);
    expectSameBytes(PersonalLearningRow{});
    // Only the category changes between these comparisons, so a category written differently from
    // the tree shows up on its own.
    for (const auto category : PersonalCategories::all) {
        row.category = category;
        expectSameBytes(row);
    }
    PersonalLegacyMigration migration;
    expectSameBytes(migration);
    migration.snapshotId = QStringLiteral("snap/shot");
    migration.cursor = QString();
    migration.hasMore = true;
    migration.complete = true;
    migration.operations = {trickyOperation(1), trickyOperation(std::nullopt)};
    expectSameBytes(migration);
}

TEST(PersonalJsonWriter, WritesKeysInByteOrderAndOneMemberForKeysWithTheSameBytes) {
    // QString order puts U+FFFF after a surrogate pair; UTF-8 byte order puts it before. Two unpaired
    // surrogates both become U+FFFD, which the tree keeps once, with the value assigned last.
    PersonalValues values;
    // The map order is that of UTF-16 units, giving the values 6, 4, 1, 5, 3, 2. Three keys turn
    // into U+FFFD, with 4, 5 and 3, and the last one wins. The bytes to match therefore hold four
    // members: a with 6, U+FFFD with 3, U+FFFF with 2 and the pair with 1.
    values.insert(QString::fromUtf8("\xF0\x9F\x98\x80"), PersonalValue::number(1));
    values.insert(QStringLiteral("\uFFFF"), PersonalValue::number(2));
    values.insert(QStringLiteral("\uFFFD"), PersonalValue::number(3));
    values.insert(loneHigh, PersonalValue::number(4));
    values.insert(loneLow, PersonalValue::number(5));
    values.insert(QStringLiteral("a"), PersonalValue::number(6));
    const PersonalLearningRow row{PersonalCategory::Words, QStringLiteral("e"), 0, false, values, {}};
    expectSameBytes(row);

    PersonalSyncState state;
    PersonalRecord record;
    // The map keeps a copy, so setting the generation to 9 afterwards leaves this first record
    // alone. The records that share its encoded key differ from it, which makes it visible which
    // one was kept.
    state.records.insert(loneHigh, record);
    record.generation = 9;
    state.records.insert(loneLow, record);
    state.records.insert(QStringLiteral("\uFFFD"), record);
    state.records.insert(QString::fromUtf8("\xF0\x9F\x98\x80"), record);
    // Here the low surrogate comes last in map order, so false has to be the value that remains.
    state.policy.insert(loneHigh, true);
    state.policy.insert(loneLow, false);
    expectSameBytes(state);
}

TEST(PersonalJsonWriter, WritesStatesAsTheTreeEncoderDoes) {
    PersonalSyncState empty;
    expectSameBytes(empty);
    // Matching the writer alone would not show what the state itself hands out, so encoded() is
    // compared too.
    EXPECT_EQ(empty.encoded(), treeBytes(empty));

    PersonalSyncState full;
    full.records.insert(QStringLiteral("words|e"), trickyRecord());
    full.records.insert(QStringLiteral("words|f"), PersonalRecord{});
    full.pending = {trickyOperation(5)};
    full.quarantine = {trickyOperation(std::nullopt), trickyOperation(-1)};
    full.dirty = {trickyLocalOperation(), PersonalLocalOperation{}};
    for (const QString& text : trickyTexts) {
        full.markApplied(text);
    }
    full.cursor = QStringLiteral("cur/sor");
    full.revision = std::numeric_limits<qint64>::min();
    full.policy = {{QStringLiteral("words"), true}, {QStringLiteral("settings"), false}};
    full.lastSuccess = trickyIntegers();
    full.legacyMigration = PersonalLegacyMigration{QStringLiteral("s"), std::nullopt, true, {}, false};
    expectSameBytes(full);
    // Compares again with a map and a cursor that are assigned but empty, after the filled forms
    // above.
    full.lastSuccess = QMap<QString, qint64>();
    full.cursor = QString();
    expectSameBytes(full);
}

// Random states built from the tricky pieces: the direct writer, the state's stored bytes and the rows' file
// all match the tree encoder, and the bytes read back to the same state.
TEST(PersonalJsonWriter, MatchesTheTreeEncoderOverGeneratedStates) {
    // A fixed seed repeats the same draws on each run. The lambdas below hold the generator by
    // reference and advance this one sequence, so an added or removed draw changes all the states
    // after it.
    QRandomGenerator random(40);
    // Returns a copy of the element. The list must not be empty, since there would be no index to
    // draw.
    const auto pick = [&](const auto& list) {
        return list[random.bounded(int(list.size()))];
    };
    const auto text = [&] {
        QString out;
        // Uses zero to three pieces. Where one piece ends in a high surrogate and the next begins
        // with a low one, they join into a valid pair that neither piece has alone.
        for (int i = random.bounded(4); i > 0; --i) {
            out += pick(trickyTexts);
        }
        return out;
    };
    const auto value = [&] {
        switch (random.bounded(3)) {
        case 0:
            return PersonalValue::string(text());
        case 1:
            return PersonalValue::number(pick(trickyNumbers));
        default:
            return PersonalValue::boolean(random.bounded(2) == 1);
        }
    };
    const auto values = [&] {
        PersonalValues out;
        for (int i = random.bounded(5); i > 0; --i) {
            out.insert(text(), value());
        }
        return out;
    };
    const auto integers = [&] {
        QMap<QString, qint64> out;
        for (int i = random.bounded(4); i > 0; --i) {
            out.insert(text(), pick(trickyNumbers));
        }
        return out;
    };
    const auto category = [&] {
        return pick(PersonalCategories::all);
    };
    const auto operation = [&] {
        // Braces evaluate their elements from left to right, so these members are drawn in the
        // order written; the arguments of a plain call have no fixed order.
        return PersonalOperation{text(),
                                 category(),
                                 text(),
                                 text(),
                                 pick(trickyNumbers),
                                 pick(trickyNumbers),
                                 text(),
                                 text(),
                                 random.bounded(2) ? std::optional(pick(trickyNumbers)) : std::nullopt};
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        PersonalSyncState state;
        for (int i = random.bounded(30); i > 0; --i) {
            PersonalRecord record;
            record.category = category();
            record.entity = text();
            record.generation = pick(trickyNumbers);
            if (random.bounded(2)) {
                record.resetClock = pick(trickyNumbers);
            }
            record.deleted = random.bounded(2) == 1;
            for (int f = random.bounded(4); f > 0; --f) {
                record.fields.insert(text(), field(value(), pick(trickyNumbers), text()));
            }
            record.components = integers();
            for (int c = random.bounded(3); c > 0; --c) {
                // The entry exists from here on, even if the loop below appends nothing, so
                // conflict keys with empty lists occur too.
                QList<PersonalField>& list = record.conflicts[text()];
                for (int e = random.bounded(3); e > 0; --e) {
                    list.append(field(value(), pick(trickyNumbers), text()));
                }
            }
            // Uses a new text for the key, so it need not match record.entity. Repeated keys
            // overwrite, so the count drawn is only an upper limit of 29.
            state.records.insert(PersonalRecord::key(record.category, text()), record);
        }
        for (int i = random.bounded(4); i > 0; --i) {
            state.pending.append(operation());
            state.quarantine.append(operation());
            state.dirty.append({text(), category(), text(), text(), pick(trickyNumbers), pick(trickyNumbers),
                                text(), values()});
            state.markApplied(text());
            state.policy.insert(text(), random.bounded(2) == 1);
        }
        if (random.bounded(2)) {
            state.cursor = text();
        }
        if (random.bounded(2)) {
            state.lastSuccess = integers();
        }
        if (random.bounded(2)) {
            state.legacyMigration =
                PersonalLegacyMigration{text(),
                                        random.bounded(2) ? std::optional(text()) : std::nullopt,
                                        random.bounded(2) == 1,
                                        {operation(), operation()},
                                        random.bounded(2) == 1};
        }
        state.revision = pick(trickyNumbers);

        const QByteArray tree = treeBytes(state);
        // From here on a mismatch ends the test at once; the traced round tells how many states to
        // draw to reach it again.
        ASSERT_EQ(directBytes(state), tree);
        ASSERT_EQ(state.encoded(), tree);
        // The state is not const here, and a range-for over a shared Qt container that is not
        // const may detach it, that is, copy its data; std::as_const prevents that.
        for (const PersonalLocalOperation& op : std::as_const(state.dirty)) {
            ASSERT_EQ(op.encoded(), treeBytes(op));
        }

        QList<PersonalLearningRow> rows;
        // Built beside rows, from the same row objects and in the same order, so a mismatch below
        // can only come from the encoding.
        Json::Value rowsTree = Json::Value::array();
        for (const PersonalRecord& record : std::as_const(state.records)) {
            rows.append({record.category, record.entity, record.generation, record.deleted, record.values(),
                         record.components});
            rowsTree.push_back(rows.back().toJson());
        }
        ASSERT_EQ(PersonalSealedCoding<QList<PersonalLearningRow>>::encode(rows),
                  Json::encodeOrThrow(rowsTree));
    }
}
