/*
 * Tests the Json helpers in both directions: values to compact UTF-8 bytes, text to values, and
 * values to integers, binary data, times and object members. How a failure shows depends on the
 * call: encode, parse and the integer conversions give an empty result, while the OrThrow and
 * require forms throw an EncodeError or DecodeError. The tests share no state, so their order does
 * not matter. The nesting test takes its input from two generators, one building values and one
 * building text.
 */
#include "base/Json.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

TEST(Json, EncodesSortedKeysEscapedSlashesAndRawUtf8) {
    // nlohmann reads a list of pairs that each start with a string as an object, so mid holds an
    // object, not an array of arrays.
    Json::Value v = {{"zeta", 1}, {"alpha", "a/b"}, {"mid", {{"y", true}, {"x", nullptr}}}, {"text", "中文"}};
    EXPECT_EQ(Json::encode(v).value(),
              QByteArray(R"({"alpha":"a\/b","mid":{"x":null,"y":true},"text":"中文","zeta":1})"));
}

TEST(Json, EncodeRefusesInvalidUtf8) {
    Json::Value v = std::string("\xff\xfe");
    EXPECT_FALSE(Json::encode(v).has_value());
    EXPECT_THROW(Json::encodeOrThrow(v), Json::EncodeError);
}

TEST(Json, EncodeRefusesNumbersThatAreNotFinite) {
    for (const double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
        // The bad number sits in an array inside an object, so the check has to reach nested
        // values. By default nlohmann's own dump writes null for such a number, which would lose
        // it without an error.
        const Json::Value v = {{"ok", 1.5}, {"bad", Json::Value::array({d})}};
        EXPECT_FALSE(Json::encode(v).has_value()) << d;
        EXPECT_THROW(Json::encodeOrThrow(v), Json::EncodeError) << d;
    }
}

namespace {
// Wraps 1 in depth containers, arrays on even steps and objects on odd ones: nested(2) is
// {"k":[1]}. Moving v avoids copying all the levels built so far.
Json::Value nested(int depth) {
    Json::Value v = 1;
    for (int i = 0; i < depth; ++i) {
        v = (i % 2 == 0) ? Json::Value::array({std::move(v)}) : Json::Value{{"k", std::move(v)}};
    }
    return v;
}

// nestedText(2) is [[0]]. The brackets balance, so depth is the only ground for refusing the text.
QByteArray nestedText(int depth, const char* open = "[", const char* close = "]") {
    return QByteArray(open).repeated(depth) + "0" + QByteArray(close).repeated(depth);
}
} // namespace

TEST(Json, NestingIsBoundedBothWays) {
    EXPECT_TRUE(Json::encode(nested(Json::maxDepth)).has_value());
    EXPECT_FALSE(Json::encode(nested(Json::maxDepth + 1)).has_value());
    EXPECT_THROW(Json::encodeOrThrow(nested(100'000)), Json::EncodeError); // overflowed the stack before

    EXPECT_TRUE(Json::parse(nestedText(Json::maxDepth)).has_value());
    EXPECT_FALSE(Json::parse(nestedText(Json::maxDepth + 1)).has_value());
    QByteArray objects;
    // The <= gives maxDepth + 1 opening braces, one over the limit.
    for (int i = 0; i <= Json::maxDepth; ++i) {
        objects += "{\"a\":";
    }
    EXPECT_FALSE(Json::parse(objects + "0" + QByteArray("}").repeated(Json::maxDepth + 1)).has_value());
    // Brackets inside strings do not nest, escaped quotes included.
    EXPECT_TRUE(Json::parse("[\"" + QByteArray("[\\\"{").repeated(2000) + "\"]").has_value());
    try {
        Json::parseOrThrow(nestedText(80'000));
        // Without this, a parse that succeeded would skip the checks below and pass.
        ADD_FAILURE() << "parsed";
    } catch (const Json::DecodeError& error) {
        EXPECT_EQ(error.domain(), QStringLiteral("Swift.DecodingError"));
        EXPECT_EQ(error.kind(), Json::DecodeError::Kind::DataCorrupted);
        EXPECT_TRUE(error.description().contains(QStringLiteral("deeper"))) << error.what();
    }
    EXPECT_FALSE(Json::forEachArrayElement(nestedText(80'000), [](const Json::Value&) {}));
}

TEST(Json, ParseIsStrict) {
    EXPECT_TRUE(Json::parse("{\"a\":1}").has_value());
    EXPECT_TRUE(Json::parse("12").has_value()); // top-level scalars are documents too
    EXPECT_FALSE(Json::parse("{\"a\":1} trailing").has_value());
    EXPECT_FALSE(Json::parse("{\"a\":").has_value());
    EXPECT_FALSE(Json::parse("").has_value());
}

TEST(Json, IntegersConvertOnlyWhenFiniteIntegralAndInRange) {
    struct Case {
        const char* json;
        std::optional<qint64> expected;
    };
    // Below -2^63 neighbouring doubles are 2048 apart, so a number 1 or 2 past the limit rounds
    // back onto it, while one 1025 past rounds to the next double down. A double equal to -2^63
    // must therefore be refused, though the exact integer is accepted.
    const Case cases[] = {
        {"42", 42},
        {"-7", -7},
        {"3.0", 3},
        {"3.5", std::nullopt},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"-9223372036854775809", std::nullopt}, // kept as a double by the parser, which rounds to -2^63
        {"-9223372036854775810", std::nullopt},
        {"-9223372036854776833", std::nullopt},
        {"1e300", std::nullopt},
        {"true", std::nullopt},
        {"\"5\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Json::toInt64(*Json::parse(c.json)), c.expected) << c.json;
    }
    // 2^31 fits qint64 but is one more than an int can hold.
    EXPECT_EQ(Json::toInt(*Json::parse("2147483648")), std::nullopt);
}

TEST(Json, QtIntegersConvertOnlyWhenWholeAndExactInADouble) {
    struct Case {
        const char* member;
        std::optional<qint64> expected;
    };
    // The limit lies below 2^53 (9007199254740992): 9000000000000002 is refused although a double
    // holds it exactly.
    const Case cases[] = {
        {"42", 42},
        {"-7", -7},
        {"3.0", 3},
        {"3.5", std::nullopt},
        {"9000000000000000", 9'000'000'000'000'000},
        {"-9000000000000000", -9'000'000'000'000'000},
        {"9000000000000002", std::nullopt},
        {"1e300", std::nullopt},
        {"true", std::nullopt},
        {"\"5\"", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        // QJsonDocument takes only an object or array at the top level, hence the wrapper. A
        // malformed row would read as Undefined, not as a parse error.
        const QByteArray document = QByteArray("{\"v\":") + c.member + "}";
        const QJsonValue value = QJsonDocument::fromJson(document).object().value(QStringLiteral("v"));
        EXPECT_EQ(Json::integerOf(value), c.expected) << c.member;
    }
    EXPECT_EQ(Json::integerOf(QJsonValue(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
    EXPECT_EQ(Json::integerOf(QJsonValue(QJsonValue::Undefined)), std::nullopt);
}

TEST(Json, DataAndReferenceDates) {
    // The length is explicit because the data starts with a zero byte, where a C string would end.
    const QByteArray data("\x00\x01binary", 8);
    EXPECT_EQ(Json::toData(Json::fromData(data)).value(), data);
    EXPECT_FALSE(Json::toData(Json::Value("not base64!")).has_value());
    EXPECT_DOUBLE_EQ(Json::referenceSecondsFromMs(978307200000), 0.0);
    // Reference second 0 is 978307200000 ms, so 1.5 adds 1500.
    EXPECT_EQ(Json::msFromReferenceSeconds(1.5), 978307201500);
    EXPECT_EQ(Json::msFromReferenceSeconds(-978307200.0), 0);
    // 9.3e15 seconds is finite and fits qint64, but times 1000 it passes the maximum of about
    // 9.22e18.
    for (const double seconds : {1e300, -1e300, 9.3e15, std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(Json::msFromReferenceSeconds(seconds), Json::DecodeError) << seconds;
    }
}

TEST(Json, StrictMembers) {
    const auto v = *Json::parse(R"({"s":"x","n":3,"b":false,"z":null,"wrong":1})");
    EXPECT_EQ(Json::requireString(v, "s"), QStringLiteral("x"));
    EXPECT_EQ(Json::requireInt64(v, "n"), 3);
    EXPECT_FALSE(Json::requireBool(v, "b"));
    EXPECT_THROW(Json::requireString(v, "missing"), Json::DecodeError);
    try {
        Json::requireInt64(v, "missing");
        ADD_FAILURE() << "decoded";
    } catch (const Error& error) { // one of the program's own errors, with the platform's domain and code
        EXPECT_EQ(error.domain(), QStringLiteral("Swift.DecodingError"));
        EXPECT_EQ(error.code(), 2); // key not found
    }
    EXPECT_THROW(Json::requireString(v, "z"), Json::DecodeError);
    EXPECT_THROW(Json::requireString(v, "wrong"), Json::DecodeError);
    // Null and missing both count as absent here, but a value of the wrong type still throws.
    EXPECT_EQ(Json::optionalString(v, "z"), std::nullopt);
    EXPECT_EQ(Json::optionalString(v, "missing"), std::nullopt);
    EXPECT_THROW(Json::optionalString(v, "wrong"), Json::DecodeError);
}
