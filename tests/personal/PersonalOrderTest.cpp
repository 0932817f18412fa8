/*
 * Pins the sort order of inbox entries, the JSON form of the projection cache's file stamp, and
 * the reader that hands the rows of a JSON array to a sink. The order tests turn (clock, id) pairs
 * into entries and compare the sorted result as text. The row tests use two entry points:
 * streamRows, where a malformed array surfaces as a storage failure, and decodeRowArray, where the
 * JSON decoder's own error comes through. Rows reach the sink as they are read, so an array that
 * turns out bad near its end has already delivered its earlier rows.
 */
#include "personal/PersonalOrder.h"
#include "PersonalTestSupport.h"
#include "personal/PersonalInbox.h"
#include "personal/PersonalReadProjectionCache.h"
#include "personal/PersonalStorage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace Qt::Literals::StringLiterals;
using PersonalReadProjectionCache::Stamp;
using PersonalTest::failureOf;

namespace {
// Gives each pair back as "clock id", so {5, "b"} comes out as "5 b". The file name in the entry
// is left out of the result, because only the operation's clock and id are meant to decide the
// order.
QStringList sortedIds(QList<std::pair<qint64, QString>> clocksAndIds) {
    QList<PersonalInbox::Entry> entries;
    for (const auto& [clock, id] : clocksAndIds) {
        entries.append({u"file-"_s + id, PersonalTest::operation(id, clock)});
    }
    PersonalInbox::sort(entries);
    QStringList out;
    for (const auto& entry : entries) {
        out.append(QString::number(entry.second.clock) + u' ' + entry.second.id);
    }
    return out;
}
} // namespace

TEST(PersonalOrder, ClockThenIdInNormalisedScalarOrder) {
    // The clock decides first: "z" has the largest id but the smallest clock, so it leads. The id
    // only breaks the tie between the two entries at clock 5.
    EXPECT_EQ(sortedIds({{5, u"b"_s}, {3, u"z"_s}, {5, u"a"_s}}),
              (QStringList{u"3 z"_s, u"5 a"_s, u"5 b"_s}));
    // "é" precomposed is U+00E9, after "f"; decomposed it is the same text and sorts the same way.
    EXPECT_EQ(sortedIds({{1, u"f"_s}, {1, u"e\u0301"_s}, {1, u"e"_s}}),
              (QStringList{u"1 e"_s, u"1 f"_s, u"1 e\u0301"_s}));
    // Scalar values, not UTF-16 units: U+FF5E sorts before U+1F600 although its code unit is larger.
    EXPECT_EQ(sortedIds({{1, u"\U0001F600"_s}, {1, u"\uFF5E"_s}}),
              (QStringList{u"1 \uFF5E"_s, u"1 \U0001F600"_s}));
    EXPECT_EQ(sortedIds({{1, u"ab"_s}, {1, u"a"_s}}), (QStringList{u"1 a"_s, u"1 ab"_s})); // a prefix first

    EXPECT_TRUE(PersonalOrder::textEqual(u"\u00e9"_s, u"e\u0301"_s));
    // Normalising joins a letter with its accent but does not drop the accent, so plain "e" stays
    // a different text.
    EXPECT_FALSE(PersonalOrder::textEqual(u"e"_s, u"e\u0301"_s));
    EXPECT_EQ(PersonalOrder::compareText(u"\u00e9"_s, u"e\u0301"_s), 0);
}

TEST(PersonalOrder, SortIsStableForEqualClockAndId) {
    // Three entries share clock 2 and id "x" and differ only in their file names. The one at clock
    // 9 stands between them, so the sort has to move entries and could upset their order while
    // doing so.
    QList<PersonalInbox::Entry> entries = {{u"first"_s, PersonalTest::operation(u"x"_s, 2)},
                                           {u"other"_s, PersonalTest::operation(u"a"_s, 9)},
                                           {u"second"_s, PersonalTest::operation(u"x"_s, 2)},
                                           {u"third"_s, PersonalTest::operation(u"x"_s, 2)}};
    PersonalInbox::sort(entries);
    EXPECT_EQ(entries[0].first, u"first"_s);
    EXPECT_EQ(entries[1].first, u"second"_s);
    EXPECT_EQ(entries[2].first, u"third"_s);
    EXPECT_EQ(entries[3].first, u"other"_s);
}

TEST(PersonalReadProjectionCache, StampFormKeepsUnsigned64BitValuesWhole) {
    const QByteArray bytes = PersonalTest::golden("stamp.json");
    const Stamp stamp = Stamp::fromJson(Json::parse(bytes).value());
    // The largest unsigned value, 18446744073709551615, does not fit a signed 64-bit integer, so a
    // detour through qint64 would lose it.
    EXPECT_EQ(stamp.device, std::numeric_limits<quint64>::max());
    // This is 2^53 + 1; read as a double it would become 9007199254740992.
    EXPECT_EQ(stamp.inode, 9007199254740993ull); // beyond a double's exact range
    EXPECT_EQ(stamp.name, u"learning.sealed"_s);
    // Encoding must give back the stored bytes exactly, so key order and number format belong to
    // the form as well.
    EXPECT_EQ(Json::encode(stamp.toJson()).value(), bytes);
    // Each key is required. It is erased from a fresh parse every time, so one missing key alone
    // must cause the error.
    for (const char* key : {"name", "device", "inode", "size", "modifiedSeconds", "modifiedNanos",
                            "changedSeconds", "changedNanos"}) {
        Json::Value json = Json::parse(bytes).value();
        json.erase(key);
        EXPECT_THROW(Stamp::fromJson(json), Json::DecodeError) << key;
    }
    Json::Value negative = Json::parse(bytes).value();
    // A negative number must be refused, not wrapped: -1 converted to quint64 is the very value
    // the stored stamp holds as its device.
    negative["device"] = -1;
    EXPECT_THROW(Stamp::fromJson(negative), Json::DecodeError);
    Stamp changed = stamp;
    changed.changedNanos += 1;
    EXPECT_NE(changed, stamp);
}

TEST(PersonalRowStream, ReadsOneElementAtATime) {
    const QByteArray row =
        R"({"category":"words","components":{},"deleted":false,"entity":"e","fields":{},"generation":0})";
    // The entity decodes to }]"{[ and the field to a]}b\, so the strings hold unbalanced brackets,
    // an escaped quote and a backslash just before the closing quote. A scan for the end of an
    // element has to follow strings and escapes, or it would stop too early.
    const QByteArray tricky =
        R"({"category":"words","components":{"d":1},"deleted":false,"entity":"}]\"{[","fields":{"t":"a]}b\\"},"generation":2})";
    // At most one of the two flags is set; with neither, the whole text must be read without an
    // error.
    struct Case {
        const char* name;
        QByteArray text;
        int rows;         // rows handed to the sink
        bool storageFail; // fails with storage (else succeeds or fails in the decoder)
        bool decodeFail;
    };
    // The row count includes rows delivered before an error: "[row,]" hands over one row and then
    // fails on the trailing comma. A sink must therefore not take a received row as proof that the
    // whole array is good.
    const Case cases[] = {
        {"empty array", "[]", 0, false, false},
        {"whitespace around and inside", " \t\r\n[ \n ]\n ", 0, false, false},
        {"one row", "[" + row + "]", 1, false, false},
        {"brackets and quotes inside strings", "[" + tricky + " , " + row + "]", 2, false, false},
        {"empty text", "", 0, true, false},
        {"spaces only", "   ", 0, true, false},
        {"a bare object", row, 0, true, false},
        {"trailing comma", "[" + row + ",]", 1, true, false},
        {"missing comma", "[" + row + row + "]", 1, true, false},
        {"element is a number", "[1]", 0, true, false},
        {"text after the array", "[" + row + "] x", 1, true, false},
        {"missing closing bracket", "[" + row, 1, true, false},
        {"unterminated element", "[{\"a\":\"}]", 0, true, false},
        {"form feed is not whitespace", "\f[]", 0, true, false},
        {"balanced but not a row", "[" + row + ",{\"category\":\"words\"}]", 1, false, true},
        {"balanced but not JSON", "[" + row + ",{,}]", 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int received = 0;
        QStringList entities;
        const auto sink = [&](PersonalLearningRow&& r) {
            ++received;
            entities.append(r.entity);
        };
        // Faults in the shape of the array go through streamRows. An element whose brackets
        // balance but whose content is wrong goes through decodeRowArray, so that the decoder's
        // error can be told from a storage failure.
        if (c.storageFail) {
            EXPECT_EQ(failureOf([&] { PersonalStorage::streamRows(c.text, sink); }),
                      PersonalCrypto::Failure::Kind::Storage);
        } else if (c.decodeFail) {
            EXPECT_THROW(PersonalStorage::decodeRowArray(c.text, sink), Json::DecodeError);
        } else {
            EXPECT_NO_THROW(PersonalStorage::decodeRowArray(c.text, sink));
        }
        EXPECT_EQ(received, c.rows);
    }
    QStringList entities;
    PersonalStorage::streamRows(QByteArray("[" + tricky + "]"), [&](PersonalLearningRow&& r) {
        entities.append(r.entity);
        EXPECT_EQ(r.fields.value(u"t"_s), PersonalValue::string(u"a]}b\\"_s));
    });
    EXPECT_EQ(entities, QStringList{u"}]\"{["_s});
}

TEST(PersonalRowStream, SinkFailureStopsTheStream) {
    const QByteArray row =
        R"({"category":"words","components":{},"deleted":false,"entity":"e","fields":{},"generation":0})";
    int received = 0;
    // The sink's own exception type has to reach the caller unchanged. The array holds two good
    // rows, so a count of 1 shows that the second was not handed over after the first had failed.
    EXPECT_THROW(PersonalStorage::streamRows(QByteArray("[" + row + "," + row + "]"),
                                             [&](PersonalLearningRow&&) {
                                                 ++received;
                                                 throw std::runtime_error("sink full");
                                             }),
                 std::runtime_error);
    EXPECT_EQ(received, 1);
}
