/*
 * Checks the JSON forms of the personal sync types against golden files, and the rules by which
 * their values compare. Most tests first pass a golden form to expectStrictRoundTrip, which
 * decodes it, encodes it again and breaks one required member at a time. They then change single
 * members of a freshly parsed copy to see which changes end in Json::DecodeError. Required members
 * may be neither absent nor null, while for optional ones null reads as absent and an absent one
 * is not written.
 */
#include "PersonalTestSupport.h"
#include "personal/PersonalSyncState.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using PersonalTest::golden;
using namespace Qt::Literals::StringLiterals;

namespace {
template <typename T>
T decodeJson(const QByteArray& bytes) {
    return T::fromJson(Json::parse(bytes).value());
}

template <typename T>
QByteArray encodeJson(const T& value) {
    return Json::encode(value.toJson()).value();
}

// Checks that the golden form decodes, re-encodes to the same bytes, and that dropping any required member
// (or setting it to null) makes the whole record fail.
template <typename T>
void expectStrictRoundTrip(const char* goldenName, std::initializer_list<const char*> required) {
    SCOPED_TRACE(goldenName);
    const QByteArray bytes = golden(goldenName);
    // An empty golden form would make the parse below fail with a less helpful message.
    ASSERT_FALSE(bytes.isEmpty());
    const T value = decodeJson<T>(bytes);
    // Comparing bytes, not parsed values, also pins the order of the members, the spacing and the
    // way numbers are written.
    EXPECT_EQ(encodeJson(value), bytes);
    EXPECT_EQ(decodeJson<T>(encodeJson(value)), value);
    for (const char* key : required) {
        SCOPED_TRACE(key);
        // Parsed again for each key, so that one removal does not carry over and cause the next
        // failure.
        Json::Value json = Json::parse(bytes).value();
        // Guards the list itself: a misspelled name would erase nothing, and the decoder would
        // seem at fault.
        ASSERT_TRUE(json.contains(key));
        json.erase(key);
        EXPECT_THROW(T::fromJson(json), Json::DecodeError);
        // Puts the member back with a null value, which a decoder could treat differently from a
        // missing one.
        json[key] = nullptr;
        EXPECT_THROW(T::fromJson(json), Json::DecodeError);
    }
    Json::Value extra = Json::parse(bytes).value();
    // Members the type does not know are ignored and change nothing in the value.
    extra["unknownMember"] = 1;
    EXPECT_EQ(T::fromJson(extra), value);
}
} // namespace

TEST(PersonalCategory, RawValuesMatchExactly) {
    const QStringList raw = {u"words"_s,      u"frequency"_s, u"associations"_s,   u"corrections"_s,
                             u"expression"_s, u"settings"_s,  u"learningHistory"_s};
    // Must hold before the loop, which uses one index for both lists. The order counts too, as
    // entry i of one belongs to entry i of the other.
    ASSERT_EQ(PersonalCategories::all.size(), size_t(raw.size()));
    for (size_t i = 0; i < PersonalCategories::all.size(); ++i) {
        EXPECT_EQ(PersonalCategories::rawValue(PersonalCategories::all[i]), raw[qsizetype(i)]);
        EXPECT_EQ(PersonalCategories::fromRaw(raw[qsizetype(i)]), PersonalCategories::all[i]);
    }
    // Matching is exact: other capitals, a leading space and a null string all give no category.
    for (const QString& other : {u"Words"_s, u"learninghistory"_s, u" words"_s, QString()}) {
        EXPECT_FALSE(PersonalCategories::fromRaw(other)) << other.toStdString();
    }
}

// The JSON type alone decides the kind, so "7" in quotes stays text although it looks like a
// number.
TEST(PersonalValue, ReadsTextThenIntegerThenBoolean) {
    struct Case {
        const char* json;
        // No value means that the JSON must be refused.
        std::optional<PersonalValue> expected;
    };
    // The edges are whole numbers and 64 bits: 7.0 counts as 7 but 7.5 is refused, and the lowest
    // qint64 is accepted while 9223372036854775808, one above the highest, is not.
    const Case cases[] = {
        {R"("7")", PersonalValue::string(u"7"_s)},
        {"7", PersonalValue::number(7)},
        {"-9223372036854775808", PersonalValue::number(std::numeric_limits<qint64>::min())},
        {"7.0", PersonalValue::number(7)},
        {"true", PersonalValue::boolean(true)},
        {"false", PersonalValue::boolean(false)},
        {"7.5", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"null", std::nullopt},
        {"{}", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Json::Value json = Json::parse(c.json).value();
        if (c.expected) {
            const PersonalValue value = PersonalValue::fromJson(json);
            EXPECT_EQ(value, *c.expected);
            EXPECT_EQ(value.kind(), c.expected->kind());
            // 7.0 is written back as the integer 7, so the input itself does not serve as the
            // expected form there.
            EXPECT_EQ(value.toJson(), json.is_number_float() ? Json::Value(7) : json);
        } else {
            EXPECT_THROW(PersonalValue::fromJson(json), Json::DecodeError);
        }
    }
}

// The kind is part of equality, so 1 never equals true. Texts are equal if they are canonically
// equivalent, but capitals still count.
TEST(PersonalValue, KindsNeverMeetAndTextsCompareCanonically) {
    EXPECT_NE(PersonalValue::number(1), PersonalValue::boolean(true));
    EXPECT_NE(PersonalValue::string(u"true"_s), PersonalValue::boolean(true));
    EXPECT_NE(PersonalValue::string(u"7"_s), PersonalValue::number(7));
    EXPECT_NE(PersonalValue::number(0), PersonalValue::boolean(false));
    // One composed character on the left, an e followed by a combining accent on the right.
    EXPECT_EQ(PersonalValue::string(u"caf\u00e9"_s), PersonalValue::string(u"cafe\u0301"_s));
    EXPECT_NE(PersonalValue::string(u"Café"_s), PersonalValue::string(u"café"_s));
    EXPECT_EQ(PersonalValue::string(u"x"_s).stringValue(), u"x"_s);
    // Asking for another kind gives no value; nothing is converted.
    EXPECT_FALSE(PersonalValue::string(u"x"_s).numberValue());
    EXPECT_EQ(PersonalValue::number(3).numberValue(), 3);
    EXPECT_EQ(PersonalValue::boolean(false).boolValue(), false);
}

TEST(PersonalLocalOperation, GoldenFormIsExactAndStrict) {
    expectStrictRoundTrip<PersonalLocalOperation>(
        "local-operation.json",
        {"id", "category", "entity", "kind", "generation", "clock", "deviceId", "fields"});
    const auto op = decodeJson<PersonalLocalOperation>(golden("local-operation.json"));
    EXPECT_EQ(op.category, PersonalCategory::Words);
    EXPECT_EQ(op.generation, 2);
    EXPECT_EQ(op.fields.value(u"text"_s), PersonalValue::string(u"café/au lait"_s));
    EXPECT_EQ(op.fields.value(u"count"_s), PersonalValue::number(3));
    EXPECT_EQ(PersonalLocalOperation::decode(op.encoded()), op);
}

TEST(PersonalLocalOperation, BadMembersFailTheWholeOperation) {
    const Json::Value good = Json::parse(golden("local-operation.json")).value();
    // Each entry spoils one member by its type, its spelling or a fraction. A single bad member
    // must fail the operation, with no default put in its place.
    const std::pair<const char*, Json::Value> bad[] = {
        {"category", "Words"},
        {"category", "word"},
        {"category", 1},
        {"generation", "2"},
        {"generation", 2.5},
        {"clock", true},
        {"fields", "x"},
        {"fields", Json::Value::array()},
        {"id", 1},
        {"deviceId", false},
    };
    for (const auto& [key, value] : bad) {
        SCOPED_TRACE(std::string(key) + " = " + value.dump());
        // Starts from the good form each time, so each failure has exactly one cause.
        Json::Value json = good;
        json[key] = value;
        EXPECT_THROW(PersonalLocalOperation::fromJson(json), Json::DecodeError);
    }
    Json::Value badField = good;
    // Values inside fields follow the rules of PersonalValue, where 1.5 is neither text, whole
    // number nor boolean.
    badField["fields"]["text"] = 1.5;
    EXPECT_THROW(PersonalLocalOperation::fromJson(badField), Json::DecodeError);
    // Valid JSON of the wrong shape and, below, text that breaks off both end in the same
    // DecodeError, so a caller has one type to catch.
    EXPECT_THROW(PersonalLocalOperation::decode("[]"), Json::DecodeError);
    EXPECT_THROW(PersonalLocalOperation::decode("{\"id\":"), Json::DecodeError);
}

TEST(PersonalLocalOperation, FieldInsertionOrderDoesNotMatter) {
    PersonalLocalOperation a = PersonalTest::operation(u"x"_s, 1);
    // Copied before any field is added, so the two can differ only in their fields.
    PersonalLocalOperation b = a;
    a.fields.insert(u"one"_s, PersonalValue::number(1));
    a.fields.insert(u"two"_s, PersonalValue::string(u"2"_s));
    b.fields.insert(u"two"_s, PersonalValue::string(u"2"_s));
    b.fields.insert(u"one"_s, PersonalValue::number(1));
    EXPECT_EQ(a, b);
    // Equal operations must also give equal bytes, whatever order their fields were added in.
    EXPECT_EQ(a.encoded(), b.encoded());
    // Replaces the number 1 under the same key with true, which is enough to make the two differ.
    b.fields.insert(u"one"_s, PersonalValue::boolean(true));
    EXPECT_NE(a, b);
}

TEST(PersonalOperation, SeqIsWrittenOnlyWhenPresent) {
    // seq is left out of this list because it may be absent or null.
    expectStrictRoundTrip<PersonalOperation>(
        "operation.json", {"id", "category", "entity", "kind", "generation", "clock", "deviceId", "payload"});
    PersonalOperation op = decodeJson<PersonalOperation>(golden("operation.json"));
    EXPECT_EQ(op.seq, 0); // zero is a value, written with its key
    op.seq.reset();
    const Json::Value json = op.toJson();
    EXPECT_FALSE(json.contains("seq"));
    EXPECT_EQ(PersonalOperation::fromJson(json), op);
    Json::Value nullSeq = json;
    nullSeq["seq"] = nullptr;
    EXPECT_EQ(PersonalOperation::fromJson(nullSeq).seq, std::nullopt);
    PersonalOperation withSeq = op;
    withSeq.seq = 5;
    // An absent seq and a seq of 5 are different operations, although all else is equal.
    EXPECT_NE(withSeq, op);
    // Optional does not mean lenient: a seq that is present must still be a number.
    nullSeq["seq"] = "5";
    EXPECT_THROW(PersonalOperation::fromJson(nullSeq), Json::DecodeError);
}

TEST(PersonalLearningRow, GoldenFormIsExactAndStrict) {
    expectStrictRoundTrip<PersonalLearningRow>(
        "row.json", {"category", "entity", "generation", "deleted", "fields", "components"});
    Json::Value json = Json::parse(golden("row.json")).value();
    // Component values are numbers, and digits in quotes are not converted.
    json["components"]["device-a"] = "7";
    EXPECT_THROW(PersonalLearningRow::fromJson(json), Json::DecodeError);
}

TEST(PersonalRecord, GoldenFormIsExactAndStrict) {
    expectStrictRoundTrip<PersonalRecord>(
        "record.json", {"category", "entity", "generation", "deleted", "fields", "components", "conflicts"});
    PersonalRecord record = decodeJson<PersonalRecord>(golden("record.json"));
    EXPECT_EQ(record.resetClock, 3);
    // The id joins the raw category and the entity with a bar.
    EXPECT_EQ(record.id(), u"settings|e3"_s);
    EXPECT_EQ(record.conflicts.value(u"text"_s).size(), 2);
    record.resetClock.reset();
    const Json::Value json = record.toJson();
    EXPECT_FALSE(json.contains("resetClock"));
    Json::Value nullClock = json;
    nullClock["resetClock"] = nullptr;
    EXPECT_EQ(PersonalRecord::fromJson(nullClock), record);
    Json::Value badConflict = json;
    // An object is refused as the conflicts of a field even when it is empty.
    badConflict["conflicts"]["text"] = Json::Value::object();
    EXPECT_THROW(PersonalRecord::fromJson(badConflict), Json::DecodeError);
}

TEST(PersonalSyncState, EmptyStateWritesEveryRequiredMember) {
    const PersonalSyncState empty;
    EXPECT_EQ(empty.encoded(), golden("empty-state.json"));
    EXPECT_EQ(PersonalSyncState::decode(golden("empty-state.json")), empty);
    // An empty list or a starting value is still written, and leaving it out is an error, not a
    // short form for empty.
    for (const char* key : {"records", "pending", "quarantine", "dirty", "applied", "revision", "policy"}) {
        SCOPED_TRACE(key);
        Json::Value json = Json::parse(golden("empty-state.json")).value();
        json.erase(key);
        EXPECT_THROW(PersonalSyncState::fromJson(json), Json::DecodeError);
    }
}

TEST(PersonalSyncState, FullStateRoundTripsAndOptionalsReadNullAsAbsent) {
    expectStrictRoundTrip<PersonalSyncState>(
        "full-state.json", {"records", "pending", "quarantine", "dirty", "applied", "revision", "policy"});
    Json::Value json = Json::parse(golden("full-state.json")).value();
    // These three may be null, which must read the same as a missing member.
    json["lastSuccess"] = nullptr;
    json["cursor"] = nullptr;
    json["legacyMigration"] = nullptr;
    const PersonalSyncState state = PersonalSyncState::fromJson(json);
    EXPECT_FALSE(state.lastSuccess);
    EXPECT_FALSE(state.cursor);
    EXPECT_FALSE(state.legacyMigration);

    Json::Value migration = Json::parse(golden("full-state.json")).value();
    // The migration as a whole is optional, but once it is present its own members are required.
    migration["legacyMigration"].erase("hasMore");
    EXPECT_THROW(PersonalSyncState::fromJson(migration), Json::DecodeError);
    Json::Value badPolicy = Json::parse(golden("full-state.json")).value();
    // The number 0 is refused here; it does not pass for false.
    badPolicy["policy"]["history"] = 0;
    EXPECT_THROW(PersonalSyncState::fromJson(badPolicy), Json::DecodeError);
}

TEST(PersonalSyncState, AppliedSetIgnoresArrayOrderAndMeetsCanonically) {
    Json::Value json = Json::parse(golden("empty-state.json")).value();
    // Four entries with "a" twice leave three in the set, and the order they came in is lost.
    json["applied"] = {"c", "a", "b", "a"};
    PersonalSyncState state = PersonalSyncState::fromJson(json);
    json["applied"] = {"b", "c", "a"};
    EXPECT_EQ(PersonalSyncState::fromJson(json), state);
    EXPECT_EQ(state.applied.size(), 3);
    // Written in sorted order, so equal sets give equal bytes.
    EXPECT_EQ(Json::parse(state.encoded()).value()["applied"], Json::parse(R"(["a","b","c"])").value());

    // Marked with a combining accent and found under the composed character, while the capital
    // letter below is another id.
    state.markApplied(u"e\u0301"_s);
    EXPECT_TRUE(state.hasApplied(u"\u00e9"_s));
    EXPECT_FALSE(state.hasApplied(u"E\u0301"_s));
}

TEST(PersonalSyncSession, KeyIsDeviceIDWithCapitals) {
    expectStrictRoundTrip<PersonalSyncSession>("session.json", {"owner", "token", "deviceID", "generation"});
    Json::Value json = Json::parse(golden("session.json")).value();
    // Moves the value to the spelling that operations use. The session must refuse it, since its
    // own key is deviceID.
    json["deviceId"] = json["deviceID"];
    json.erase("deviceID");
    EXPECT_THROW(PersonalSyncSession::fromJson(json), Json::DecodeError);
    const auto session = PersonalSyncSession::decode(golden("session.json"));
    EXPECT_EQ(session.owner, u"alice@example.com"_s);
    PersonalSyncSession other = session;
    // In a session the generation is text, unlike the number in an operation, and it counts in the
    // comparison.
    other.generation = u"x"_s;
    EXPECT_NE(other, session);
}
