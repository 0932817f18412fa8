/*
 * Holds the direct JSON writer and reader to the results of the tree encoder and decoder. Writer
 * tests encode a value both ways and compare the bytes; the values are fixed tricky ones first,
 * then states that a seeded StateGenerator mixes from the same texts and numbers. Reader tests
 * pass encoded states, hand-altered JSON and randomly damaged JSON to expectReadAsTheTree. There
 * the direct reader may decline a text unless told otherwise, but a state it does return must
 * equal the one the tree decoder reads. The shared constants never change and each generator is
 * local to its test, so the tests can run in any order.
 */
#include "personal/PersonalJsonReader.h"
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
    QByteArray out;
    PersonalJsonWriter::append(out, value);
    return out;
}

template <typename T>
void expectSameBytes(const T& value) {
    const QByteArray tree = treeBytes(value);
    EXPECT_EQ(directBytes(value), tree);
}

// The two halves of the pair D83D DE00, which together make U+1F600. They must stay above
// trickyTexts: variables like these are initialised in order of definition within a source file,
// and the list is built from them.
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

// The minimum, -9223372036854775808, has no positive counterpart in qint64, so a writer that
// negates before printing the digits would overflow on it. The minimum plus one is the lowest
// value that can be negated.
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
        // Takes the value three places on from its key, so the two differ. Key 0 gets text 3, the
        // one made of control escapes; key 11 gets (11 + 3) % 14 = 0, the empty text.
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
        // There are 14 texts but 9 numbers, so the index wraps: text 9 gets number 0 and text 13
        // gets number 4, which is 1767225600000.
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
    record.generation = std::numeric_limits<qint64>::max();
    record.resetClock = std::numeric_limits<qint64>::min();
    record.deleted = true;
    const PersonalValues values = trickyValues();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // The key serves as the id too, which sends each tricky text through the writer both as a
        // member name and as a string value.
        record.fields.insert(it.key(), field(it.value(), -5, it.key()));
    }
    record.components = trickyIntegers();
    record.conflicts.insert(QStringLiteral("text"),
                            {field(PersonalValue::string(QStringLiteral("x/y")), 1, QStringLiteral("i1")),
                             field(PersonalValue::number(-3), 2, QStringLiteral("i2"))});
    // An empty list under a key that is not valid Unicode: two edge cases in one entry.
    record.conflicts.insert(loneHigh, {});
    return record;
}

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
    // Zero stands beside the empty optional because the two must stay apart: a writer that tests
    // the value instead of its presence would treat a seq of 0 as absent.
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
    // In UTF-16 order the map holds a, D83D, D83D DE00, DE00, FFFD, FFFF with the values 6, 4, 1,
    // 5, 3, 2. The values 4, 5 and 3 all fall on the key U+FFFD, and the last of them, 3, stays.
    // In byte order the members are then a: 6, U+FFFD (EF BF BD): 3, U+FFFF (EF BF BF): 2 and the
    // pair (F0 9F 98 80): 1.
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
    // QMap::insert stores a copy, so this record keeps the default generation while the later ones
    // get 9. A writer that kept the first of the keys that turn into U+FFFD, not the last, would
    // show up here.
    state.records.insert(loneHigh, record);
    record.generation = 9;
    state.records.insert(loneLow, record);
    state.records.insert(QStringLiteral("\uFFFD"), record);
    state.records.insert(QString::fromUtf8("\xF0\x9F\x98\x80"), record);
    state.policy.insert(loneHigh, true);
    state.policy.insert(loneLow, false);
    expectSameBytes(state);
}

TEST(PersonalJsonWriter, WritesStatesAsTheTreeEncoderDoes) {
    PersonalSyncState empty;
    expectSameBytes(empty);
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
    // The map and the cursor are now assigned but empty, a case that neither the untouched state
    // above nor the filled one covers.
    full.lastSuccess = QMap<QString, qint64>();
    full.cursor = QString();
    expectSameBytes(full);
}

// Random states built from the tricky pieces.
class StateGenerator {
public:
    // The same seed gives the same sequence of draws, so a failing round can be repeated by
    // drawing all the rounds before it again. The states may still differ between compilers: C++
    // does not fix the order in which the arguments of a call such as insert(text(), value()) are
    // evaluated.
    explicit StateGenerator(quint32 seed)
        : m_random(seed) {}

    PersonalSyncState state() {
        PersonalSyncState state;
        for (int i = bounded(30); i > 0; --i) {
            PersonalRecord record;
            record.category = category();
            record.entity = text();
            record.generation = number();
            if (bounded(2)) {
                record.resetClock = number();
            }
            record.deleted = bounded(2) == 1;
            for (int f = bounded(4); f > 0; --f) {
                record.fields.insert(text(), field(value(), number(), text()));
            }
            record.components = integers();
            for (int c = bounded(3); c > 0; --c) {
                // operator[] creates the entry at once, so when the inner loop draws 0 the record
                // keeps a conflict key with an empty list. A text drawn again finds its existing
                // list and adds to it.
                QList<PersonalField>& list = record.conflicts[text()];
                for (int e = bounded(3); e > 0; --e) {
                    list.append(field(value(), number(), text()));
                }
            }
            // The key is made from a fresh text, not from record.entity, so the tests must not
            // count on the two agreeing. A key drawn twice replaces the earlier record, which can
            // leave fewer records than the loop made.
            state.records.insert(PersonalRecord::key(record.category, text()), record);
        }
        for (int i = bounded(4); i > 0; --i) {
            state.pending.append(operation());
            state.quarantine.append(operation());
            state.dirty.append({text(), category(), text(), text(), number(), number(), text(), values()});
            state.markApplied(text());
            state.policy.insert(text(), bounded(2) == 1);
        }
        // This member and the two after it are each set on an even draw and otherwise keep their
        // default, so set and unset members can meet in any combination.
        if (bounded(2)) {
            state.cursor = text();
        }
        if (bounded(2)) {
            state.lastSuccess = integers();
        }
        if (bounded(2)) {
            state.legacyMigration = PersonalLegacyMigration{text(),
                                                            bounded(2) ? std::optional(text()) : std::nullopt,
                                                            bounded(2) == 1,
                                                            {operation(), operation()},
                                                            bounded(2) == 1};
        }
        state.revision = number();
        return state;
    }

    // Public because the damage test draws its edits from the same sequence, which makes them as
    // repeatable as the states. The result runs from 0 to n - 1, so n must be positive.
    int bounded(int n) { return m_random.bounded(n); }

private:
    template <typename List>
    auto pick(const List& list) {
        return list[bounded(int(list.size()))];
    }
    QString text() {
        QString out;
        // Joins up to three pieces, and the seams can make new cases. Drawing the low-slash-high
        // text twice puts a high surrogate directly before a low one, so the middle becomes a
        // valid U+1F600 while both ends stay unpaired.
        for (int i = bounded(4); i > 0; --i) {
            out += pick(trickyTexts);
        }
        return out;
    }
    qint64 number() { return pick(trickyNumbers); }
    PersonalCategory category() { return pick(PersonalCategories::all); }
    PersonalValue value() {
        switch (bounded(3)) {
        case 0:
            return PersonalValue::string(text());
        case 1:
            return PersonalValue::number(number());
        default:
            return PersonalValue::boolean(bounded(2) == 1);
        }
    }
    PersonalValues values() {
        PersonalValues out;
        for (int i = bounded(5); i > 0; --i) {
            out.insert(text(), value());
        }
        return out;
    }
    QMap<QString, qint64> integers() {
        QMap<QString, qint64> out;
        for (int i = bounded(4); i > 0; --i) {
            out.insert(text(), number());
        }
        return out;
    }
    PersonalOperation operation() {
        return PersonalOperation{text(), category(), text(),
                                 text(), number(),   number(),
                                 text(), text(),     bounded(2) ? std::optional(number()) : std::nullopt};
    }

    QRandomGenerator m_random;
};

// The direct writer, the state's stored bytes and the rows' file all match the tree encoder.
TEST(PersonalJsonWriter, MatchesTheTreeEncoderOverGeneratedStates) {
    StateGenerator generator(40);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const PersonalSyncState state = generator.state();
        const QByteArray tree = treeBytes(state);
        ASSERT_EQ(directBytes(state), tree);
        ASSERT_EQ(state.encoded(), tree);
        for (const PersonalLocalOperation& op : std::as_const(state.dirty)) {
            ASSERT_EQ(op.encoded(), treeBytes(op));
        }

        QList<PersonalLearningRow> rows;
        // Grows in step with rows, each element taken from the row just appended, so both sides
        // hold the same rows in the same order, that of the record keys.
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

namespace {
// The tree decoder's reading of a repository text, or none when it refuses it.
std::optional<PersonalSyncState> treeState(const QByteArray& json) {
    // Only Json::DecodeError counts as a refusal. Another exception leaves this function and fails
    // the calling test, so it cannot pass for a text that was merely declined.
    try {
        return PersonalSyncState::fromJson(Json::parseOrThrow(json));
    } catch (const Json::DecodeError&) {
        return std::nullopt;
    }
}

// Whatever the direct reader reads, the tree decoder reads the same; with `mustRead` it has to read it.
void expectReadAsTheTree(const QByteArray& json, bool mustRead) {
    SCOPED_TRACE(json.left(300).toStdString());
    const auto direct = PersonalJsonReader::state(json);
    if (mustRead) {
        ASSERT_TRUE(direct.has_value());
    }
    // A refusal ends the check without asking the tree decoder. The comparison is therefore
    // one-way: it does not report texts that the tree reads and the direct reader declines.
    if (!direct) {
        return;
    }
    const auto tree = treeState(json);
    // Fails when the direct reader accepted what the tree refuses, and guards the dereference
    // below. The ASSERT macros return from this helper only, so a caller's loop goes on to its
    // next text.
    ASSERT_TRUE(tree.has_value());
    ASSERT_EQ(*direct, *tree);
    ASSERT_EQ(direct->encoded(), tree->encoded());
}
} // namespace

TEST(PersonalJsonReader, ReadsWrittenStatesAsTheTreeDecoderDoes) {
    StateGenerator generator(41);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // Text from encoded() is the form the direct reader must handle itself, so declining it is
        // a failure even where the tree decoder could read it.
        expectReadAsTheTree(generator.state().encoded(), true);
    }
    expectReadAsTheTree(PersonalSyncState().encoded(), true);
}

// Valid JSON the store does not write, and damage: the direct reader leaves each to the tree decoder, which
// reads the valid ones its own way (a fraction that is whole, the last of two equal keys, escaped pairs).
TEST(PersonalJsonReader, LeavesOtherFormsToTheTreeDecoder) {
    const QByteArray base = R"({"applied":["a"],"dirty":[],"pending":[],"policy":{"words":true},)"
                            R"("quarantine":[],"records":{},"revision":7})";
    // Without this check a mistake in base could make the reader decline every variant below, and
    // the test would pass having compared nothing.
    ASSERT_TRUE(PersonalJsonReader::state(base).has_value());
    expectReadAsTheTree(" \n" + base + "\t\r ", true);
    // The replace cases work on copies because replace edits in place. "7}" occurs once in base,
    // at the end, so those cases touch only the revision: 9223372036854775808 is one above the
    // qint64 maximum, -9223372036854775808 is the minimum and still fits, -9223372036854775809 is
    // one below. Among the raw bytes put into the applied text, C3 A9 is a valid é, C0 AF an
    // overlong form, ED A0 80 an encoded surrogate and F4 90 80 80 a code point above U+10FFFF.
    const QList<QByteArray> others = {
        "",
        "[]",
        "null",
        "\xEF\xBB\xBF" + base,
        base + "x",
        base.left(base.size() - 1),
        QByteArray(base).replace("7}", "7.0}"),
        QByteArray(base).replace("7}", "7e0}"),
        QByteArray(base).replace("7}", "07}"),
        QByteArray(base).replace("7}", "-0}"),
        QByteArray(base).replace("7}", "9223372036854775808}"),
        QByteArray(base).replace("7}", "-9223372036854775808}"),
        QByteArray(base).replace("7}", "-9223372036854775809}"),
        QByteArray(base).replace("7}", "18446744073709551616}"),
        QByteArray(base).replace("7}", "true}"),
        QByteArray(base).replace("\"revision\":7", "\"revision\":7,\"revision\":8"),
        QByteArray(base).replace("\"revision\":7", "\"revision\":7,\"extra\":{\"a\":[1]}"),
        QByteArray(base).replace("\"revision\":7", "\"revision\":7,\"cursor\":null"),
        QByteArray(base).replace("\"revision\":7", "\"revision\":null"),
        QByteArray(base).replace(",\"revision\":7", ""),
        QByteArray(base).replace("{\"words\":true}", "{\"words\":true,\"expression\":false}"),
        QByteArray(base).replace("{\"words\":true}", "{\"words\":true,\"words\":false}"),
        QByteArray(base).replace("{\"words\":true}", "{\"words\":1}"),
        QByteArray(base).replace("[\"a\"]", "[\"\\ud83d\\ude00\"]"),
        QByteArray(base).replace("[\"a\"]", "[\"\\ud83d\"]"),
        QByteArray(base).replace("[\"a\"]", "[\"\\u00e9\\u0000\\/\\n\"]"),
        QByteArray(base).replace("[\"a\"]", "[\"\\x\"]"),
        QByteArray(base).replace("[\"a\"]", "[\"\xC3\xA9\"]"),
        QByteArray(base).replace("[\"a\"]", "[\"\xC0\xAF\"]"),
        QByteArray(base).replace("[\"a\"]", "[\"\xED\xA0\x80\"]"),
        QByteArray(base).replace("[\"a\"]", "[\"\xF4\x90\x80\x80\"]"),
        QByteArray(base).replace("[\"a\"]", "[\"\x01\"]"),
        QByteArray(base).replace("[\"a\"]", "[\"a\",]"),
        QByteArray(base).replace("[\"a\"]", "[1]"),
        QByteArray(base).replace("\"records\":{}", "\"records\":[]"),
    };
    for (const QByteArray& json : others) {
        expectReadAsTheTree(json, false);
    }
}

// Random damage to written states: whatever the direct reader still reads, the tree decoder reads the same,
// so a damaged file is never read differently, nor read where the tree refuses it.
TEST(PersonalJsonReader, NeverReadsDamagedTextDifferentlyFromTheTree) {
    StateGenerator generator(42);
    // The characters JSON is built from: brackets, separators, quote, backslash, number parts and
    // the letters of true, false and null. Damage made with them is likelier to leave text that
    // still parses than arbitrary bytes are.
    const QByteArray significant = R"({}[]:,"\/-.0123456789eEtrufalsn )";
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        QByteArray json = generator.state().encoded();
        for (int edits = 1 + generator.bounded(3); edits > 0; --edits) {
            // Drawn from the current size, since an earlier edit may have changed it. A removal
            // that reaches past the end just cuts the text there.
            const int at = generator.bounded(int(json.size()));
            // About one byte in four can be any of the 256 values, which brings in broken UTF-8
            // and control characters.
            const char byte = generator.bounded(4) == 0
                                  ? char(generator.bounded(256))
                                  : significant[generator.bounded(int(significant.size()))];
            switch (generator.bounded(3)) {
            case 0:
                json[at] = byte;
                break;
            case 1:
                json.remove(at, 1 + generator.bounded(3));
                break;
            default:
                json.insert(at, byte);
            }
        }
        // No reading is demanded, as most damage may spoil the text; a replacement can also put
        // back the byte that was there and leave it whole.
        expectReadAsTheTree(json, false);
    }
}
